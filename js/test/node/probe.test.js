// probe() against the command on every real archive and example, through each kind of input
// Node takes: the same five values where the command prints a document, a rejection with the
// library's reason where it fails.
import assert from 'node:assert/strict';
import { openAsBlob, readFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import * as path from 'node:path';
import { pathToFileURL } from 'node:url';
import { describe, test } from 'node:test';

import { IpaprobeError, probe } from 'ipaprobe';
import { MODULE_UNAVAILABLE, SOURCE_CHANGED } from '../../src/core.js';
import { commandOutcome, packageDir, realArchives, repoRoot } from '../helpers.js';

// Each kind of input, made from a path. A Blob goes through the cache of fetched ranges, the
// others through reads that are answered at once.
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
    const hello = path.join(repoRoot, 'examples', 'Hello.ipa');
    for (const options of [42, { signal: {} }, { fetch: 'fetch' }]) {
      await assert.rejects(probe(hello, options), TypeError);
    }
    await assert.rejects(probe('http://exa mple.com/?token=1'), TypeError);
  });
});

test('calls at once share the module and keep their sources apart', async () => {
  const hello = path.join(repoRoot, 'examples', 'Hello.ipa');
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
