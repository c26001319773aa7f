'use strict';
// Runs expressions in a fresh Node.js context holding the same library bundles and aliases as a
// script VM, and prints their JSON texts as one JSON array.
// Usage: node node_harness.js <bundle folder> <file with a JSON array of expressions>
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const [dir, file] = process.argv.slice(2);
const context = vm.createContext({});
const order = ['bcd', 'buffer', 'lodash', 'crypto-js', 'moment', 'xml-js', 'formulajs', 'iconv-lite'];
for (const name of order) {
  const source = fs.readFileSync(path.join(dir, name + '.js'), 'utf8');
  vm.runInContext(source, context, { filename: 'packages/' + name + '.js' });
}
vm.runInContext(
  '_ = lodash; CryptoJS = cryptoJs; Buffer = Buffer.Buffer; formulajs = formulajsformulajs;' +
    ' iconv = iconvLite;',
  context,
);
const out = JSON.parse(fs.readFileSync(file, 'utf8')).map((expr) => {
  try {
    return vm.runInContext('JSON.stringify((function(){ return ' + expr + '; })())', context);
  } catch (e) {
    return 'error: ' + String(e);
  }
});
process.stdout.write(JSON.stringify(out));
