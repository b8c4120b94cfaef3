// Runs before `npm pack` and `npm publish`. The package is nothing without its WebAssembly
// module, which is built from the repository's C++ sources and is no file of the repository:
// build it (scripts/build-wasm is incremental, so an up-to-date module costs seconds), or stop
// and say what is needed. Without this, a clean checkout packs a package whose every call fails.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import * as path from 'node:path';
import { fileURLToPath } from 'node:url';

const packageDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const buildWasm = path.join(packageDir, '..', 'scripts', 'build-wasm');
const wasm = path.join(packageDir, 'ipaprobe.wasm');

function fail(message) {
  console.error(`ipaprobe prepack: ${message}`);
  process.exit(1);
}

if (existsSync(buildWasm)) {
  // Its output goes to standard error: npm pack prints the tarball's name on standard output.
  const run = spawnSync(buildWasm, { stdio: ['ignore', 2, 2] });
  if (run.status !== 0) {
    fail(`scripts/build-wasm failed (${run.error?.message ?? `status ${run.status}`}), so ` +
      'there is no ipaprobe.wasm to pack: it needs Debian\'s clang, lld and libc++ 22 for ' +
      "wasm32-wasi and zlib's source, which it installs as root or with sudo");
  }
} else if (!existsSync(wasm)) {
  fail(`${wasm} is missing, and this folder is not in the ipaprobe repository, whose ` +
    'scripts/build-wasm builds it: pack the package from the repository\'s js/ folder');
}
if (!existsSync(wasm)) fail(`${wasm} is missing after scripts/build-wasm`);
