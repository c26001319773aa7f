'use strict';
// Bundles each preloaded library into a standalone script that defines one global.
// Usage: node app.js <output folder>
const path = require('path');
const fs = require('fs');
const esbuild = require('esbuild');

const out = path.resolve(process.argv[2] || 'dist');
const here = __dirname;

// Order matters: the script VM runs the bundles in this order.
const bundles = [
  { file: 'bcd.js', entry: './lib/bcd.js', global: 'bcd' },
  { file: 'buffer.js', entry: 'buffer', global: 'Buffer' },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: 'moment', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', entry: '@formulajs/formulajs', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite' },
];

// Node built-ins: buffer and string_decoder come from npm, the rest are empty.
const builtins = {
  name: 'builtins',
  setup(build) {
    const npm = (name) => require.resolve(name + '/', { paths: [here] });
    build.onResolve({ filter: /^(buffer|string_decoder)\/?$/ }, (args) => ({
      path: npm(args.path.replace(/\/$/, '')),
    }));
    build.onResolve({ filter: /^(stream|crypto)$/ }, () => ({
      path: path.join(here, 'lib', 'empty.js'),
    }));
  },
};

async function main() {
  fs.mkdirSync(out, { recursive: true });
  for (const b of bundles) {
    await esbuild.build({
      stdin: {
        contents: `module.exports = require(${JSON.stringify(b.entry)});`,
        resolveDir: here,
        sourcefile: b.file,
      },
      bundle: true,
      format: 'iife',
      globalName: b.global,
      platform: 'browser',
      target: 'es2017',
      minify: true,
      drop: ['console'],
      legalComments: 'eof',
      charset: 'utf8',
      plugins: [builtins],
      outfile: path.join(out, b.file),
      logLevel: 'warning',
    });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
