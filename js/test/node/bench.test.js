// The benchmark's count of the reads probe() makes (bench/js-run.mjs): it wraps fs.read for
// the whole process, peers included, so every form of the call must still work through it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { counted } from '../../../bench/js-run.mjs';
import { hello } from '../helpers.js';

// fs.read(fd, ...args, callback) as a promise of the bytes read.
function read(fd, ...args) {
  return new Promise((resolve, reject) => {
    fs.read(fd, ...args, (error, got, buffer) => (error ? reject(error) : resolve(
      buffer.subarray(0, got))));
  });
}

test("fs.read keeps each of its forms through the benchmark's count of reads", async () => {
  const wanted = fs.readFileSync(hello).subarray(10, 20);
  const forms = {
    'fd, buffer, offset, length, position': () => [Buffer.alloc(10), 0, 10, 10],
    'fd, buffer, options': () => [Buffer.alloc(10), { position: 10 }],
    'fd, options': () => [{ buffer: Buffer.alloc(10), position: 10 }],
  };
  const fd = fs.openSync(hello, 'r');
  try {
    for (const counting of [false, true]) {
      Object.assign(counted, { on: counting ? 'reads' : null, reads: 0, bytes: 0 });
      counted.fds.clear();
      if (counting) counted.fds.add(fd);
      for (const [form, args] of Object.entries(forms)) {
        assert.deepEqual(await read(fd, ...args()), wanted, `${form}, counting ${counting}`);
      }
      const all = Object.keys(forms).length;
      assert.deepEqual([counted.reads, counted.bytes], counting ? [all, 10 * all] : [0, 0]);
    }
  } finally {
    counted.on = null;
    fs.closeSync(fd);
  }
});
