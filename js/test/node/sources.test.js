// How each kind of source behaves when it is slow, stuck, changing or hostile, and what the
// options of a call do: a FIFO in place of a file, a server that never answers, a file that
// changes between range requests, secrets in URLs, headers and transports of the caller's,
// readers of the caller's.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { inspect } from 'node:util';

import { probe } from 'ipaprobe';
import { generateArchive, generatedValues, hello, serve, withServer } from '../helpers.js';

let dir;
let typical; // its manifest lies before its last 64 KiB: a call takes two range requests
let typicalValues;

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
  typical = generateArchive('typical', dir);
  typicalValues = generatedValues(typical);
});

after(() => {
  rmSync(dir, { recursive: true, force: true });
});

describe('files', () => {
  test('a FIFO is refused at once, with the event loop running meanwhile', {
    skip: process.platform === 'win32' && 'no FIFOs on Windows',
  }, async () => {
    const fifo = path.join(dir, 'pipe.ipa');
    execFileSync('mkfifo', [fifo]);
    // A writer that comes after 2 s ends an open that waits for one: without it, a call that
    // blocked would hang the test instead of failing it.
    const writer = spawn('sh', ['-c', 'sleep 2 && exec 3>"$1"', 'sh', fifo], { stdio: 'ignore' });
    try {
      await probe(hello); // the module is compiled, so that the call gets to the file at once
      const started = performance.now();
      const timer = new Promise((resolve) => setTimeout(() => resolve(performance.now()), 10));
      await assert.rejects(probe(fifo), (error) => {
        assert.equal(error.reason, 'IPAPROBE_OPEN_FAILED');
        assert.match(error.cause.message, /not a file/);
        return true;
      });
      const late = (await timer) - started;
      assert.ok(late < 1000, `a 10 ms timer fired after ${late.toFixed(0)} ms`);
    } finally {
      writer.kill();
    }
  });
});

describe('a signal', () => {
  // A server that takes every request and never answers it; `waiting` resolves with the first.
  function hangingServer() {
    let arrived;
    const waiting = new Promise((resolve) => {
      arrived = resolve;
    });
    return serve(() => hello, {
      answer: ({ request }) => {
        arrived(request);
        return 'hang';
      },
    }).then((server) => Object.assign(server, { waiting }));
  }

  test('ends a call to a server that never answers, and closes its connection', async () => {
    const server = await hangingServer();
    try {
      const controller = new AbortController();
      const call = probe(`${server.origin}/Hello.ipa`, { signal: controller.signal });
      const request = await server.waiting;
      const closed = new Promise((resolve) => request.socket.once('close', resolve));
      controller.abort();
      await assert.rejects(call, (error) => error === controller.signal.reason);
      assert.equal(controller.signal.reason.name, 'AbortError');
      await closed;
    } finally {
      await server.close();
    }
  });

  test('of AbortSignal.timeout() ends the call when its time is up', async () => {
    const server = await hangingServer();
    try {
      const started = performance.now();
      await assert.rejects(probe(`${server.origin}/Hello.ipa`, {
        signal: AbortSignal.timeout(100),
      }), { name: 'TimeoutError' });
      const took = performance.now() - started;
      assert.ok(took < 2000, `${took.toFixed(0)} ms`);
    } finally {
      await server.close();
    }
  });

  test('stops the reads of a source that does not heed it, and of one not yet read', async () => {
    const bytes = readFileSync(typical);
    for (const abortAt of [0, 1]) {
      const controller = new AbortController();
      if (abortAt === 0) controller.abort();
      let reads = 0;
      const reader = {
        size: bytes.length,
        read(offset, length, { signal }) {
          assert.equal(signal, controller.signal);
          reads += 1;
          if (reads === abortAt) controller.abort();
          return bytes.subarray(offset, offset + length);
        },
      };
      await assert.rejects(probe(reader, { signal: controller.signal }), { name: 'AbortError' });
      assert.equal(reads, abortAt);
    }
  });
});

describe('a file that changes between range requests', () => {
  // What each answer after the first says of the file, against what the first said.
  const cases = [
    ['its ETag', { ETag: '"1"' }, { ETag: '"2"' }, /ETag went from "1" to "2"/],
    [
      'its Last-Modified, without an ETag',
      { 'Last-Modified': 'Mon, 01 Dec 2025 10:00:00 GMT' },
      { 'Last-Modified': 'Tue, 02 Dec 2025 10:00:00 GMT' },
      /Last-Modified went from Mon, 01 Dec 2025 10:00:00 GMT to Tue/,
    ],
    ['its size', {}, { 'Content-Range': null }, /size went from \d+ to \d+ bytes/],
  ];
  for (const [what, first, later, message] of cases) {
    test(`is refused as changed when ${what} changes`, async () => {
      await withServer(() => typical, {
        answer: ({ index, headers }) => {
          const changed = { ...headers, ...(index === 0 ? first : later) };
          if (changed['Content-Range'] === null) {
            changed['Content-Range'] = headers['Content-Range'].replace(/\/(\d+)$/,
              (_, size) => `/${Number(size) + 1}`);
          }
          return changed;
        },
      }, async (server) => {
        await assert.rejects(probe(`${server.origin}/typical.ipa`), (error) => {
          assert.equal(error.reason, 'IPAPROBE_SOURCE_CHANGED');
          assert.match(error.message, /^ipaprobe: the archive changed while it was read: /);
          assert.match(error.message, message);
          return true;
        });
        assert.equal(server.requests.length, 2);
      });
    });
  }

  test('reads when every answer names the same version', async () => {
    await withServer(() => typical, {
      answer: ({ headers }) => ({ ...headers, ETag: '"1"', 'Last-Modified': 'Mon, 01 Dec 2025' }),
    }, async (server) => {
      assert.deepEqual(await probe(`${server.origin}/typical.ipa`), typicalValues);
      assert.equal(server.requests.length, 2);
    });
  });
});

describe('remote sources', () => {
  test('take headers, a credentials mode and a fetch of the caller', async () => {
    await withServer(() => typical, {}, async (server) => {
      const calls = [];
      const viaCaller = (url, init) => {
        calls.push(init);
        return fetch(url, init);
      };
      const signal = new AbortController().signal;
      const values = await probe(`${server.origin}/typical.ipa`, {
        headers: { Authorization: 'Bearer abc' },
        credentials: 'include',
        fetch: viaCaller,
        signal,
      });
      assert.deepEqual(values, typicalValues);
      assert.equal(calls.length, 2);
      for (const init of calls) {
        assert.equal(init.credentials, 'include');
        assert.equal(init.signal, signal);
      }
      assert.deepEqual(server.requests.map((r) => r.headers.authorization), [
        'Bearer abc',
        'Bearer abc',
      ]);
      assert.match(server.requests[1].headers.range, /^bytes=\d+-\d+$/);
    });
  });

  test('refuse a first answer of more than was asked for, before holding its body', async () => {
    const claims = ['bytes 0-4294967295/4294967296', 'bytes 100-199/150'];
    for (const claim of claims) {
      await withServer(() => typical, {
        answer: ({ headers }) => ({ ...headers, 'Content-Range': claim }),
      }, async (server) => {
        await assert.rejects(probe(`${server.origin}/typical.ipa`), (error) => {
          assert.equal(error.reason, 'IPAPROBE_READ_FAILED');
          assert.match(error.message, /not the last 65536 or fewer asked for$/);
          return true;
        });
      });
    }
  });

  test('keep the query, fragment and credentials of a URL out of every message', async () => {
    const secret = 'S3CR3T';
    // Answers by their index among the requests for the same path, whatever came before.
    const answered = new Map();
    await withServer((urlPath) => (urlPath === '/missing.ipa' ? null : typical), {
      answer: ({ request, headers }) => {
        const urlPath = new URL(request.url, 'http://x').pathname;
        const index = answered.get(urlPath) ?? 0;
        answered.set(urlPath, index + 1);
        if (urlPath === '/changed.ipa') return { ...headers, ETag: `"${index}"` };
        // The second request, for a range before the last 64 KiB, answered with another range
        // of the same file.
        if (urlPath === '/wrong.ipa' && index === 1) {
          return { ...headers,
            'Content-Range': headers['Content-Range'].replace(/^bytes \d+-\d+/, 'bytes 0-0') };
        }
        return headers;
      },
    }, async (server) => {
      const gone = await serve(() => null);
      const goneOrigin = gone.origin;
      await gone.close();
      const host = server.origin.slice('http://'.length);
      const cases = [
        [`${server.origin}/missing.ipa?token=${secret}#${secret}`, 'IPAPROBE_OPEN_FAILED',
          /HTTP 404$/],
        [`${server.origin}/changed.ipa?token=${secret}`, 'IPAPROBE_SOURCE_CHANGED',
          /ETag went from "0" to "1"$/],
        [`${server.origin}/wrong.ipa?X-Amz-Signature=${secret}`, 'IPAPROBE_READ_FAILED',
          /no answer of bytes \d+-\d+ \(HTTP 206\)$/],
        [`http://user:${secret}@${host}/typical.ipa`, 'IPAPROBE_OPEN_FAILED',
          /a URL with a user name or password/],
        [`${goneOrigin}/typical.ipa?token=${secret}`, 'IPAPROBE_OPEN_FAILED', /fetch failed/],
      ];
      for (const [url, reason, message] of cases) {
        await assert.rejects(probe(url), (error) => {
          assert.equal(error.reason, reason, url);
          assert.match(error.message, message, url);
          const everything = inspect(error, { depth: null });
          assert.ok(!everything.includes(secret), everything);
          assert.ok(everything.includes(new URL(url).pathname), everything);
          return true;
        });
      }
    });
  });
});

describe('a reader of the caller', () => {
  test('reads through read(offset, length), whatever kind of bytes it gives', async () => {
    const bytes = readFileSync(typical);
    const kinds = {
      'a promise of a Uint8Array': (slice) => Promise.resolve(new Uint8Array(slice)),
      'a Buffer': (slice) => slice,
      'an ArrayBuffer': (slice) => slice.buffer.slice(slice.byteOffset, slice.byteOffset +
        slice.length),
      'a DataView': (slice) => new DataView(slice.buffer, slice.byteOffset, slice.length),
    };
    for (const [kind, give] of Object.entries(kinds)) {
      const reads = [];
      const reader = {
        size: bytes.length,
        read: (offset, length) => {
          reads.push([offset, length]);
          return give(bytes.subarray(offset, offset + length));
        },
      };
      assert.deepEqual(await probe(reader), typicalValues, kind);
      assert.ok(reads.every(([offset, length]) => offset + length <= bytes.length), kind);
    }
  });

  test('that fails, or gives the wrong bytes, fails the read with the cause', async () => {
    const bytes = readFileSync(hello);
    const cases = [
      ['throws', () => {
        throw new Error('no such object');
      }, /no such object/],
      ['rejects', () => Promise.reject(new Error('timed out')), /timed out/],
      ['gives fewer bytes', (offset, length) => bytes.subarray(offset, offset + length - 1),
        /gave \d+ bytes for the \d+ at \d+/],
      ['gives no bytes', () => 'text', /gave no bytes/],
    ];
    for (const [what, read, cause] of cases) {
      await assert.rejects(probe({ size: bytes.length, read }), (error) => {
        assert.equal(error.reason, 'IPAPROBE_READ_FAILED', what);
        assert.match(error.cause.message, cause, what);
        return true;
      });
    }
  });

  test('of a size that is no whole number up to 2^53 is an invalid argument', async () => {
    for (const size of [-1, 1.5, 2 ** 53 + 2, NaN, Infinity, '100', 10n]) {
      let reads = 0;
      const reader = {
        size,
        read: () => {
          reads += 1;
          return new Uint8Array(0);
        },
      };
      await assert.rejects(probe(reader), (error) => {
        assert.equal(error.reason, 'IPAPROBE_INVALID_ARGUMENT', String(size));
        assert.equal(error.message,
          "ipaprobe: the archive's size is negative, not a whole number, or over 2^53 bytes");
        return true;
      });
      assert.equal(reads, 0);
    }
  });
});
