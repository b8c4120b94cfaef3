// app-info-parser as its README shows it: parse the archive, print the bundle identifier.
'use strict';
const path = require('path');
const nodeModules = require('module').createRequire(
  path.join(process.env.BENCH_NODE_DIR || path.join(__dirname, '..', '.cache', 'node'), 'x.js'));
const AppInfoParser = nodeModules('app-info-parser');

new AppInfoParser(process.argv[2]).parse().then((info) => {
  console.log(info.CFBundleIdentifier);
}).catch((error) => {
  console.error(String(error));
  process.exit(1);
});
