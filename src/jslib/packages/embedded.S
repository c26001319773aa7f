/* The preloaded library bundles and their recipe, linked into the program as read-only data.
   The bundles are made at build time; the assembler finds them on its include path. */
#define EMBED(sym, file)          \
  .global sym##_begin;            \
  .global sym##_end;              \
  .balign 16;                     \
  sym##_begin:;                   \
  .incbin file;                   \
  sym##_end:;                     \
  .byte 0

  .section .rodata.jslib_packages, "a"
EMBED(jslib_pkg_bcd, "bcd.js")
EMBED(jslib_pkg_buffer, "buffer.js")
EMBED(jslib_pkg_lodash, "lodash.js")
EMBED(jslib_pkg_crypto_js, "crypto-js.js")
EMBED(jslib_pkg_moment, "moment.js")
EMBED(jslib_pkg_xml_js, "xml-js.js")
EMBED(jslib_pkg_formulajs, "formulajs.js")
EMBED(jslib_pkg_iconv_lite, "iconv-lite.js")
EMBED(jslib_pkg_app, "app.js")
EMBED(jslib_pkg_package_json, "package.json")
EMBED(jslib_pkg_package_lock_json, "package-lock.json")

  .section .note.GNU-stack, "", @progbits
