// probe() against the command on every real archive and example, through each kind of input
// Node takes: the same five values where the command prints a document, a rejection with the
// library's reason where it fails.
import assert from 'node:assert/strict';
import { mkdtempSync, openAsBlob, readFileSync, rmSync } from 'node:fs';
import { open } from 'node:fs/promises';
import * as os from 'node:os';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';
import { inspect } from 'node:util';

import { IpaprobeError, MAX_KEYS, probe } from 'ipaprobe';
import { MODULE_UNAVAILABLE, SOURCE_CHANGED } from '../../src/core.js';
import {
  commandOutcome,
  generateArchive,
  hello,
  packageDir,
  realArchives,
  repoRoot,
  serve,
} from '../helpers.js';

// Each kind of input, made from a path. A path, a file: URL, a FileHandle and a Blob go through
// the cache of fetched ranges, the bytes in memory through reads that are answered at once.
const INPUTS = {
  path: async (file) => file,
  'file: URL': async (file) => pathToFileURL(file),
  Buffer: async (file) => readFileSync(file),
  ArrayBuffer: async (file) => {
    const bytes = readFileSync(file);
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
  },
  Blob: async (file) => openAsBlob(file),
  FileHandle: async (file) => open(file),
};

async function outcome(input) {
  try {
    return { values: await probe(input) };
  } catch (error) {
    return { error };
  }
}

describe('probe() gives what the command prints', () => {
  for (const archive of realArchives()) {
    test(archive, async () => {
      const file = path.join(repoRoot, archive);
      const expected = commandOutcome(file);
      for (const [kind, make] of Object.entries(INPUTS)) {
        const input = await make(file);
        const got = await outcome(input);
        if (kind === 'FileHandle') await input.close();
        if (expected.values) {
          assert.deepEqual(got, { values: expected.values }, `${kind}: ${got.error?.stack}`);
          // The keys in the document's order, so that the object reads like the line.
          assert.deepEqual(Object.keys(got.values), Object.keys(expected.values));
          continue;
        }
        assert.ok(got.error instanceof IpaprobeError, `${kind}: resolved, the command failed`);
        assert.match(got.error.reason, /^IPAPROBE_[A-Z_]+$/);
        // The archive was read: its failure is the archive's, not the source's.
        assert.notEqual(got.error.reason, 'IPAPROBE_READ_FAILED', kind);
        assert.ok(got.error.message.length > 'ipaprobe: '.length, kind);
      }
    });
  }
});

describe('rejections carry the reason', () => {
  const cases = [
    ['store metadata of another app', 'examples/Mismatched.ipa', 'IPAPROBE_OTHER_APP'],
    ['no manifest', 'tests/data/ipa/shorebird/no_plist.ipa', 'IPAPROBE_NO_MANIFEST'],
    ['not a ZIP archive', 'tests/data/ipa/fastlane/not-an-ipa.ipa', 'IPAPROBE_NOT_ZIP'],
  ];
  for (const [name, archive, reason] of cases) {
    test(name, async () => {
      await assert.rejects(probe(path.join(repoRoot, archive)), (error) => {
        assert.ok(error instanceof Error && error instanceof IpaprobeError);
        assert.equal(error.name, 'IpaprobeError');
        assert.equal(error.reason, reason);
        assert.match(error.message, /^ipaprobe: /);
        return true;
      });
    });
  }

  test('every reason a call can give is in the types and the README', () => {
    const header = readFileSync(path.join(repoRoot, 'include', 'ipaprobe', 'ipaprobe.h'), 'utf8');
    const statuses = /typedef enum ipaprobe_status \{([^]*?)\} ipaprobe_status;/.exec(header)[1];
    const reasons = [...statuses.matchAll(/\b(IPAPROBE_[A-Z_]+) = \d+/g)]
      .map((match) => match[1])
      .filter((name) => name !== 'IPAPROBE_OK')
      .concat(SOURCE_CHANGED, MODULE_UNAVAILABLE)
      .sort();
    const types = readFileSync(path.join(packageDir, 'index.d.ts'), 'utf8');
    const union = /export type Reason =([^]*?'IPAPROBE_[A-Z_]+');/.exec(types)[1];
    assert.deepEqual([...union.matchAll(/'(IPAPROBE_[A-Z_]+)'/g)].map((m) => m[1]).sort(), reasons);
    const readme = readFileSync(path.join(packageDir, 'README.md'), 'utf8');
    const rows = [...readme.matchAll(/^\| `(IPAPROBE_[A-Z_]+)` \|/gm)].map((m) => m[1]).sort();
    assert.deepEqual(rows, reasons);
  });

  test('an empty input is no ZIP archive', async () => {
    await assert.rejects(probe(new Uint8Array(0)), { reason: 'IPAPROBE_NOT_ZIP' });
  });

  test('a path that names no file fails the open, with the cause', async () => {
    const missing = path.join(repoRoot, 'no-such.ipa');
    const directory = await open(repoRoot);
    const inputs = [missing, pathToFileURL(missing), repoRoot, pathToFileURL(repoRoot), directory];
    try {
      for (const input of inputs) {
        await assert.rejects(probe(input), (error) => {
          assert.equal(error.reason, 'IPAPROBE_OPEN_FAILED', String(input));
          assert.ok(error.cause instanceof Error, String(input));
          assert.ok(error.message.endsWith(error.cause.message), error.message);
          return true;
        });
      }
    } finally {
      await directory.close();
    }
  });

  test('what is not an input, or not an option, is a TypeError', async () => {
    const inputs = [undefined, 42, {}, { read: () => {} }, new URL('ftp://example.com/a.ipa')];
    for (const input of inputs) await assert.rejects(probe(input), TypeError);
    for (const options of [42, { signal: {} }, { fetch: 'fetch' }]) {
      await assert.rejects(probe(hello, options), TypeError);
    }
    await assert.rejects(probe('http://exa mple.com/?token=1'), TypeError);
  });
});

describe('extra keys', () => {
  const helloValues = commandOutcome(hello).values;
  // Text, an array, a boolean, a key the manifest lacks, a key that differs only in case, and
  // one asked for twice; then a name that an object with a prototype would take as its own.
  const keys = ['CFBundleShortVersionString', 'UIDeviceFamily', 'LSRequiresIPhoneOS',
    'CFBundleGetInfoString', 'cfbundleshortversionstring', 'CFBundleShortVersionString',
    '__proto__'];
  const extra = {
    CFBundleShortVersionString: '1.4',
    UIDeviceFamily: null,
    LSRequiresIPhoneOS: null,
    CFBundleGetInfoString: null,
    cfbundleshortversionstring: null,
    ['__proto__']: null,
  };

  test('give each key\'s text or null, through every kind of input', async () => {
    const bytes = readFileSync(hello);
    const server = await serve(() => hello);
    const kinds = {
      ...INPUTS,
      reader: async () => ({
        size: bytes.length,
        read: (offset, length) => bytes.subarray(offset, offset + length),
      }),
      'http URL': async () => `${server.origin}/Hello.ipa`,
    };
    try {
      for (const [kind, make] of Object.entries(kinds)) {
        const input = await make(hello);
        const got = await probe(input, { keys });
        if (kind === 'FileHandle') await input.close();
        const { extra: gotExtra, ...values } = got;
        assert.deepEqual(values, helloValues, kind);
        assert.deepEqual({ ...gotExtra }, extra, kind);
        assert.equal(Object.getPrototypeOf(gotExtra), null, kind);
        assert.ok(Object.isFrozen(gotExtra), kind);
        assert.deepEqual(Object.keys(got), [...Object.keys(helloValues), 'extra'], kind);
      }
    } finally {
      await server.close();
    }
  });

  test('are the keys of the last of several runs over a source read in rounds', async () => {
    // The typical archive's manifest lies far from its directory: a reader of it is read in
    // rounds, the library's call run again after each.
    const dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
    try {
      const typical = generateArchive('typical', dir);
      const bytes = readFileSync(typical);
      let reads = 0;
      const reader = {
        size: bytes.length,
        read: async (offset, length) => {
          reads += 1;
          return bytes.subarray(offset, offset + length);
        },
      };
      const got = await probe(reader, { keys: ['CFBundleDisplayName', 'CFBundleIcons'] });
      assert.ok(reads > 1, `${reads} reads`);
      assert.deepEqual({ ...got.extra }, { CFBundleDisplayName: 'Bénch Typical',
        CFBundleIcons: null });
      assert.equal(got.name, 'Bénch Typical');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('are absent unless asked for, and empty when none are', async () => {
    assert.ok(!('extra' in await probe(hello)));
    const got = await probe(hello, { keys: [] });
    assert.deepEqual({ ...got.extra }, {});
    // Any iterable of strings serves, and a refusal stays a refusal.
    const fromSet = await probe(hello, { keys: new Set(['CFBundleShortVersionString']) });
    assert.deepEqual({ ...fromSet.extra }, { CFBundleShortVersionString: '1.4' });
    const mismatched = path.join(repoRoot, 'examples', 'Mismatched.ipa');
    await assert.rejects(probe(mismatched, { keys }), { reason: 'IPAPROBE_OTHER_APP' });
  });

  test('are kept up to the library\'s limit, and one more is an invalid argument', async () => {
    const header = readFileSync(path.join(repoRoot, 'include', 'ipaprobe', 'ipaprobe.h'), 'utf8');
    assert.equal(MAX_KEYS, Number(/#define IPAPROBE_MAX_KEYS (\d+)/.exec(header)[1]));
    const many = Array.from({ length: MAX_KEYS + 1 }, (_, index) => `Key${index}`);
    const kept = await probe(hello, { keys: many.slice(0, MAX_KEYS) });
    assert.equal(Object.keys(kept.extra).length, MAX_KEYS);
    await assert.rejects(probe(hello, { keys: many }), (error) => {
      assert.equal(error.reason, 'IPAPROBE_INVALID_ARGUMENT');
      assert.equal(error.message,
        `ipaprobe: options.keys names ${MAX_KEYS + 1} keys, more than the ${MAX_KEYS} a call ` +
        'can keep');
      return true;
    });
  });

  test('that are no strings, or no key the library can be given, are a TypeError', async () => {
    const wrong = ['CFBundleVersion', [1], [null], ['a\0b'], ['\ud800'], ['x\udc00y'], 42, {}];
    for (const given of wrong) {
      await assert.rejects(probe(hello, { keys: given }), TypeError, inspect(given));
    }
    await assert.rejects(probe(hello, { recoverWrappedOffsets: 1 }), TypeError);
  });
});

test('calls at once share the module and keep their sources apart', async () => {
  const other = path.join(repoRoot, 'examples', 'Mismatched.ipa');
  const blob = await openAsBlob(hello);
  const outcomes = await Promise.allSettled([probe(blob), probe(other), probe(hello), probe(blob)]);
  assert.deepEqual(
    outcomes.map((o) => o.status),
    ['fulfilled', 'rejected', 'fulfilled', 'fulfilled'],
  );
  assert.deepEqual(outcomes[0].value, outcomes[2].value);
  assert.deepEqual(outcomes[3].value, outcomes[2].value);
});
