// How each kind of source behaves when it is slow, stuck or hostile: a FIFO in place of a file.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { probe } from 'ipaprobe';
import { repoRoot } from '../helpers.js';

const hello = path.join(repoRoot, 'examples', 'Hello.ipa');

let dir;

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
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
        assert.equal(error.reason, 'IPAPROBE_READ_FAILED');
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
