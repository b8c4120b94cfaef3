// How much probe() reads: only what the library asks for, counted at the file and over HTTP on
// an archive over 4 GiB that is mostly a hole, and the rounds of range fetches on one whose
// central directory takes megabytes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { syncBuiltinESMExports } from 'node:module';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawnSync } from 'node:child_process';

import { probe } from 'ipaprobe';
import {
  commandOutcome,
  generateArchive,
  generatedValues as expected,
  hello,
  helloValues,
  serve,
} from '../helpers.js';

const KIB = 1024;
let dir;
let sparse;
let wide;
let typical; // its manifest lies before its last 64 KiB: a call takes two range requests
let server;

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
  sparse = generateArchive('huge-sparse', dir);
  wide = generateArchive('wide', dir);
  typical = generateArchive('typical', dir);
});

after(async () => {
  await server?.close();
  rmSync(dir, { recursive: true, force: true });
});

// Every positioned read of a file goes through fs.read; this counts them for one call.
async function countingFileReads(run) {
  const original = fs.read;
  const reads = [];
  fs.read = (fd, buffer, offset, length, position, callback) => {
    reads.push({ position, length });
    return original(fd, buffer, offset, length, position, callback);
  };
  syncBuiltinESMExports();
  try {
    return { result: await run(), reads };
  } finally {
    fs.read = original;
    syncBuiltinESMExports();
  }
}

describe('the sparse archive over 4 GiB', () => {
  test('is read in a handful of reads, from beyond 4 GiB', async (t) => {
    assert.ok(fs.statSync(sparse).size > 4 * 1024 * KIB * KIB);
    const { result, reads } = await countingFileReads(() => probe(sparse));
    assert.deepEqual(result, expected(sparse));
    const bytes = reads.reduce((sum, read) => sum + read.length, 0);
    t.diagnostic(`${reads.length} reads, ${bytes} bytes`);
    assert.ok(reads.length <= 4, `${reads.length} reads`);
    assert.ok(bytes <= 256 * KIB, `${bytes} bytes`);
    assert.ok(reads.some((read) => read.position > 2 ** 32));
  });

  test('over HTTP takes a handful of range requests', async (t) => {
    server = await serve((urlPath) => (urlPath === '/sparse.ipa' ? sparse : null));
    assert.deepEqual(await probe(`${server.origin}/sparse.ipa`), expected(sparse));
    const bytes = server.requests.reduce((sum, request) => sum + request.bytes, 0);
    t.diagnostic(`${server.requests.length} requests, ${bytes} bytes`);
    assert.ok(server.requests.every((request) => request.range !== null));
    assert.ok(server.requests.length <= 4, `${server.requests.length} requests`);
    assert.ok(bytes <= 256 * KIB, `${bytes} bytes`);
    await server.close();
    server = null;
  });
});

describe('a central directory longer than the first read', () => {
  // As an archive from the store is laid out: the manifest and the store metadata are the last
  // entries written, right before a directory of 2,000 entries (about 200 KiB).
  const WRITE = `
import plistlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for index in range(2000):
        archive.writestr(f"Payload/Deep.app/Resources/strings/item{index:05d}.strings", b"x")
    archive.writestr("Payload/Deep.app/Info.plist", plistlib.dumps({
        "CFBundleIdentifier": "com.example.deep", "CFBundleVersion": "7"}))
    archive.writestr("iTunesMetadata.plist", plistlib.dumps({
        "itemId": 1234, "softwareVersionBundleId": "com.example.deep"}))
`;

  test('is fetched with the entries just before it, in one more read', async () => {
    const deep = path.join(dir, 'deep.ipa');
    const run = spawnSync('python3', ['-c', WRITE, deep], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const { values } = commandOutcome(deep);
    const { result, reads } = await countingFileReads(() => probe(deep));
    assert.deepEqual(result, values);
    assert.equal(reads.length, 2, JSON.stringify(reads));
    server = await serve(() => deep);
    assert.deepEqual(await probe(`${server.origin}/deep.ipa`), values);
    assert.equal(server.requests.length, 2);
    await server.close();
    server = null;
  });
});

describe('a central directory of megabytes', () => {
  test('is fetched in ranges that grow geometrically, over HTTP and from a Blob', async (t) => {
    const directoryBytes = 70_000 * 80; // its records are at least this long
    server = await serve((urlPath) => (urlPath === '/wide.ipa' ? wide : null));
    assert.deepEqual(await probe(new URL(`${server.origin}/wide.ipa`)), expected(wide));
    const requests = server.requests.length;
    t.diagnostic(`HTTP: ${requests} requests`);
    // 64 KiB, then twice what is held each time, so that the bytes held triple: about log3 of
    // the directory's size in 64 KiB rounds, well within log2.
    const rounds = Math.ceil(Math.log2(directoryBytes / (64 * KIB))) + 4;
    assert.ok(requests <= rounds, `${requests} requests`);
    await server.close();
    server = null;

    const blob = await fs.openAsBlob(wide);
    let slices = 0;
    const slice = blob.slice.bind(blob);
    blob.slice = (...range) => {
      slices += 1;
      return slice(...range);
    };
    assert.deepEqual(await probe(blob), expected(wide));
    t.diagnostic(`Blob: ${slices} slices read`);
    assert.ok(slices <= rounds, `${slices} slices`);
  });
});

describe('HTTP', () => {
  test('a server that ignores Range sends the archive once, which serves', async () => {
    server = await serve(() => hello, { ignoreRange: true });
    assert.deepEqual(await probe(`${server.origin}/Hello.ipa`), helloValues);
    assert.equal(server.requests.length, 1);
    await server.close();
    server = null;
  });

  test('a small archive takes one request', async () => {
    server = await serve(() => hello);
    assert.deepEqual(await probe(`${server.origin}/Hello.ipa`), helloValues);
    assert.deepEqual(
      server.requests.map((r) => r.range),
      [[0, readFileSync(hello).length]],
    );
    await server.close();
    server = null;
  });

  test('a URL that cannot be opened fails the open, a later request the read', async () => {
    // Each answer by its index: the first, or a later one.
    const cases = [
      ['a missing file', () => 404, 'IPAPROBE_OPEN_FAILED', /HTTP 404/],
      ['a forbidden file', () => 403, 'IPAPROBE_OPEN_FAILED', /HTTP 403/],
      ['a later request that fails', (index) => (index === 0 ? null : 500),
        'IPAPROBE_READ_FAILED', /no answer of bytes \d+-\d+ \(HTTP 500\)/],
    ];
    for (const [what, status, reason, cause] of cases) {
      server = await serve(() => typical, {
        answer: ({ index, headers }) => status(index) ?? headers,
      });
      await assert.rejects(probe(`${server.origin}/typical.ipa`), (error) => {
        assert.equal(error.reason, reason, what);
        assert.match(error.cause.message, cause, what);
        return true;
      });
      await server.close();
      server = null;
    }
    server = await serve(() => null);
    const origin = server.origin;
    await server.close();
    server = null;
    await assert.rejects(probe(`${origin}/gone.ipa`), (error) => {
      assert.equal(error.reason, 'IPAPROBE_OPEN_FAILED');
      assert.ok(error.cause instanceof Error);
      return true;
    });
  });
});
