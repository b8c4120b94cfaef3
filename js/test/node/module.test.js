// Where the WebAssembly module comes from: beside the package by default, or whatever init() is
// given; what a module that cannot be had says; and the package bundled as a classic script,
// where there is no import.meta.url.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';
import vm from 'node:vm';

import { init, probe } from 'ipaprobe';
import { hello, helloValues, iifeBundle, packageDir, serve } from '../helpers.js';
const wasmPath = path.join(packageDir, 'ipaprobe.wasm');
const wasmBytes = readFileSync(wasmPath);
let dir;
let server;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
  writeFileSync(path.join(dir, 'module.bin'), wasmBytes); // served as application/octet-stream
  server = await serve((urlPath) => ({
    '/ipaprobe.wasm': wasmPath,
    '/module.bin': path.join(dir, 'module.bin'),
  })[urlPath] ?? null);
});

after(async () => {
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
  await init(); // the package's own module again, for any test after these
});

// An IpaprobeError of the module, whose message says what to do.
function moduleUnavailable(what) {
  return (error) => {
    assert.equal(error.reason, 'IPAPROBE_MODULE_UNAVAILABLE');
    assert.match(error.message, what);
    assert.match(error.message, /call init\(\) with/);
    return true;
  };
}

describe('init()', () => {
  test('takes a module from anywhere, and probe() runs it', async () => {
    const compiled = await WebAssembly.compile(wasmBytes);
    const sources = {
      'a path': () => wasmPath,
      'a file: URL': () => pathToFileURL(wasmPath),
      'an http URL, sent as application/wasm': () => `${server.origin}/ipaprobe.wasm`,
      'an http URL, sent as application/octet-stream': () => new URL(`${server.origin}/module.bin`),
      'a Response': () => fetch(`${server.origin}/ipaprobe.wasm`),
      'a Response sent as application/octet-stream': () => fetch(`${server.origin}/module.bin`),
      'a Response of another fetch, sent as application/wasm': () => ({
        ok: true,
        status: 200,
        url: '',
        headers: new Headers({ 'Content-Type': 'application/wasm' }),
        arrayBuffer: async () => wasmBytes,
        clone() {
          return this;
        },
      }),
      'bytes': () => new Uint8Array(wasmBytes),
      'an ArrayBuffer': () => wasmBytes.buffer.slice(wasmBytes.byteOffset,
        wasmBytes.byteOffset + wasmBytes.length),
      'a compiled WebAssembly.Module': () => compiled,
      'nothing: the package\'s own': () => undefined,
    };
    for (const [what, make] of Object.entries(sources)) {
      const given = make();
      await init(what.startsWith('a Response') ? await given : given);
      assert.deepEqual(await probe(hello), helloValues, what);
    }
  });

  test('that fails says why and what to do, and the next call loads the default', async () => {
    const cases = [
      ['a missing file', path.join(dir, 'none.wasm'),
        /could not be read from .*none\.wasm: ENOENT/],
      ['an HTTP error', `${server.origin}/none.wasm`, /could not be fetched from .*: HTTP 404/],
      ['bytes that are no module', new Uint8Array([0, 97, 115, 109, 9]), /did not compile/],
      ['another module', new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]), /could not be instan/],
    ];
    for (const [what, source, message] of cases) {
      await assert.rejects(init(source), (error) => {
        moduleUnavailable(message)(error);
        // How a package comes to lack its module concerns its own place only.
        assert.doesNotMatch(error.message, /npm pack/, what);
        return true;
      }, what);
      assert.deepEqual(await probe(hello), helloValues, what);
    }
  });

  test('given a promise that rejects (a fetch with no server) says why', async () => {
    const gone = await serve(() => null);
    await gone.close();
    const fetching = fetch(`${gone.origin}/ipaprobe.wasm`);
    await assert.rejects(init(fetching), (error) => {
      moduleUnavailable(/could not be had from what init\(\) was given: fetch failed/)(error);
      assert.ok(error.cause instanceof TypeError, String(error.cause));
      return true;
    });
    assert.deepEqual(await probe(hello), helloValues);
  });

  test('of what is no module is a TypeError', async () => {
    for (const source of [42, {}, null]) await assert.rejects(init(source), TypeError);
  });
});

test('a package without its module says so on every call until it has one', async () => {
  // The package as npm pack would have made it without ipaprobe.wasm.
  const copy = path.join(dir, 'package');
  cpSync(path.join(packageDir, 'src'), path.join(copy, 'src'), { recursive: true });
  cpSync(path.join(packageDir, 'package.json'), path.join(copy, 'package.json'));
  const bare = await import(pathToFileURL(path.join(copy, 'src', 'node.js')));
  const missing = path.join(copy, 'ipaprobe.wasm');
  for (let call = 0; call < 2; call += 1) {
    await assert.rejects(bare.probe(hello), (error) => {
      moduleUnavailable(/could not be read from .*ipaprobe\.wasm: ENOENT/)(error);
      assert.ok(error.message.includes(missing), error.message);
      assert.match(error.message, /npm pack builds it/);
      assert.equal(error.cause.code, 'ENOENT');
      return true;
    });
  }
  cpSync(wasmPath, missing);
  assert.deepEqual(await bare.probe(hello), helloValues);
});

test('an IIFE bundle runs as a classic script, with no import.meta.url', async () => {
  const bundle = await iifeBundle('ipaprobeBundle');
  const context = vm.createContext({
    WebAssembly, TextDecoder, TextEncoder, URL, DOMException, Headers,
  });
  vm.runInContext(bundle, context);
  const bundled = context.ipaprobeBundle;
  const bytes = vm.runInContext('(bytes) => new Uint8Array(bytes)', context)(readFileSync(hello));
  await assert.rejects(bundled.probe(bytes), moduleUnavailable(/no import\.meta\.url/));
  await bundled.init(wasmBytes);
  assert.deepEqual({ ...(await bundled.probe(bytes)) }, helloValues);
});
