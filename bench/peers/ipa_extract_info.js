// ipa-extract-info as its README shows it: read the manifest from an open file, print the
// bundle identifier. A binary manifest comes back as a one-element array.
'use strict';
const fs = require('fs');
const path = require('path');
const nodeModules = require('module').createRequire(
  path.join(process.env.BENCH_NODE_DIR || path.join(__dirname, '..', '.cache', 'node'), 'x.js'));
const extract = nodeModules('ipa-extract-info');

extract(fs.openSync(process.argv[2], 'r')).then(({ info }) => {
  const manifest = Array.isArray(info) ? info[0] : info;
  console.log(manifest.CFBundleIdentifier);
}).catch((error) => {
  console.error(String(error));
  process.exit(1);
});
