/*
 * Serves a fixed set of files linked into the program: one table, built on first use, pairs each
 * path with a view of the linked bytes, and both the bundle list and the lookup by path read from
 * it.
 */
#include "jslib/packages/embedded.h"

#include <array>

// The two symbols bracket a file: its first byte and the one past its last. C linkage keeps the
// names unmangled, so they must match the linked symbols exactly.
#define JSLIB_DECLARE(sym) extern "C" const char sym##_begin[], sym##_end[];
JSLIB_DECLARE(jslib_pkg_bcd)
JSLIB_DECLARE(jslib_pkg_buffer)
JSLIB_DECLARE(jslib_pkg_lodash)
JSLIB_DECLARE(jslib_pkg_crypto_js)
JSLIB_DECLARE(jslib_pkg_moment)
JSLIB_DECLARE(jslib_pkg_xml_js)
JSLIB_DECLARE(jslib_pkg_formulajs)
JSLIB_DECLARE(jslib_pkg_iconv_lite)
JSLIB_DECLARE(jslib_pkg_app)
JSLIB_DECLARE(jslib_pkg_package_json)
JSLIB_DECLARE(jslib_pkg_package_lock_json)
#undef JSLIB_DECLARE

namespace jslib::packages {
namespace {

// The length is the distance between the symbols, so the data needs no terminating zero.
#define JSLIB_FILE(path, sym)                                                         \
  File {                                                                              \
    path, std::string_view(sym##_begin, static_cast<size_t>(sym##_end - sym##_begin)) \
  }

const std::array<File, 11>& All() {
  static const std::array<File, 11> files = {
      JSLIB_FILE("packages/bcd.js", jslib_pkg_bcd),
      JSLIB_FILE("packages/buffer.js", jslib_pkg_buffer),
      JSLIB_FILE("packages/lodash.js", jslib_pkg_lodash),
      JSLIB_FILE("packages/crypto-js.js", jslib_pkg_crypto_js),
      JSLIB_FILE("packages/moment.js", jslib_pkg_moment),
      JSLIB_FILE("packages/xml-js.js", jslib_pkg_xml_js),
      JSLIB_FILE("packages/formulajs.js", jslib_pkg_formulajs),
      JSLIB_FILE("packages/iconv-lite.js", jslib_pkg_iconv_lite),
      JSLIB_FILE("packages/app.js", jslib_pkg_app),
      JSLIB_FILE("packages/package.json", jslib_pkg_package_json),
      JSLIB_FILE("packages/package-lock.json", jslib_pkg_package_lock_json),
  };
  return files;
}
#undef JSLIB_FILE

}  // namespace

std::span<const File> Bundles() {
  // The count relies on the table's order: a ninth bundle has to go before app.js, with this
  // number and the array size raised.
  return std::span<const File>(All()).first(8);
}

std::optional<std::string_view> Read(std::string_view path) {
  for (const auto& f : All()) {
    // Matches the whole path, "packages/" included.
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace jslib::packages
