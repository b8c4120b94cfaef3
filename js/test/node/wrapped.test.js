// Archives over 4 GiB written without ZIP64 records, as Xcode writes large apps: every offset and
// size kept in its 32-bit field, wrapped. recoverWrappedOffsets reads them; without it they are
// refused with a reason of their own, and on every other archive it changes nothing.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import * as os from 'node:os';
import * as path from 'node:path';
import { describe, test } from 'node:test';

import { probe } from 'ipaprobe';
import { generateArchive, realArchives, repoRoot } from '../helpers.js';

const CRC_TABLE = Array.from({ length: 256 }, (_, byte) => {
  let crc = byte;
  for (let bit = 0; bit < 8; bit += 1) crc = crc & 1 ? 0xedb88320 ^ (crc >>> 1) : crc >>> 1;
  return crc >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function plist(entries) {
  const body = Object.entries(entries).map(([key, value]) => `<key>${key}</key>` +
    (typeof value === 'number' ? `<integer>${value}</integer>` : `<string>${value}</string>`));
  return new TextEncoder().encode('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">' +
    `<dict>${body.join('')}</dict></plist>\n`);
}

/**
 * A reader of an archive of stored entries, each { name, data } or { name, zeros } (that many
 * zero bytes, never held), written without ZIP64: offsets, sizes and the count in their 32-bit
 * and 16-bit fields, their low bits kept. It serves the headers and data it holds, and zeros
 * elsewhere, as a sparse file would.
 */
function wrappedArchive(entries) {
  const regions = [];
  const directory = [];
  let at = 0;
  const le = (bytes, values) => {
    const view = new DataView(bytes.buffer);
    let offset = 0;
    for (const [width, value] of values) {
      if (width === 2) view.setUint16(offset, Number(BigInt(value) & 0xffffn), true);
      else view.setUint32(offset, Number(BigInt(value) & 0xffffffffn), true);
      offset += width;
    }
    return bytes;
  };
  for (const entry of entries) {
    const name = new TextEncoder().encode(entry.name);
    const size = entry.zeros ?? entry.data.length;
    // The filler's data is never read, so its CRC-32 is never checked.
    const crc = entry.zeros === undefined ? crc32(entry.data) : 0;
    const local = le(new Uint8Array(30 + name.length), [[4, 0x04034b50], [2, 20], [2, 0], [2, 0],
      [4, 0], [4, crc], [4, size], [4, size], [2, name.length], [2, 0]]);
    local.set(name, 30);
    regions.push({ start: at, bytes: local });
    if (entry.data) regions.push({ start: at + local.length, bytes: entry.data });
    const record = le(new Uint8Array(46 + name.length), [[4, 0x02014b50], [2, 0x031e], [2, 20],
      [2, 0], [2, 0], [4, 0], [4, crc], [4, size], [4, size], [2, name.length], [2, 0], [2, 0],
      [2, 0], [2, 0], [4, 0], [4, at]]);
    record.set(name, 46);
    directory.push(record);
    at += local.length + size;
  }
  const directoryBytes = directory.reduce((sum, record) => sum + record.length, 0);
  for (const record of directory) {
    regions.push({ start: at, bytes: record });
    at += record.length;
  }
  const end = le(new Uint8Array(22), [[4, 0x06054b50], [2, 0], [2, 0], [2, entries.length],
    [2, entries.length], [4, directoryBytes], [4, at - directoryBytes], [2, 0]]);
  regions.push({ start: at, bytes: end });
  const size = at + end.length;
  return {
    size,
    read(offset, length) {
      const bytes = new Uint8Array(length);
      for (const region of regions) {
        const from = Math.max(offset, region.start);
        const to = Math.min(offset + length, region.start + region.bytes.length);
        if (from < to) {
          bytes.set(region.bytes.subarray(from - region.start, to - region.start), from - offset);
        }
      }
      return bytes;
    },
  };
}

const values = {
  appStoreID: '1234567890',
  build: '9001',
  bundleID: 'com.example.large',
  minimumOS: '16.0',
  name: 'Large Game',
};

// The manifest first, below 4 GiB, then 4.5 GiB of assets, then the store metadata beyond 4 GiB:
// the directory's offset wrapped, and the manifest's offset cannot be lined up with the rest.
const large = () => wrappedArchive([
  {
    name: 'Payload/Large.app/Info.plist',
    data: plist({
      CFBundleDisplayName: values.name,
      CFBundleIdentifier: values.bundleID,
      CFBundleShortVersionString: '3.1',
      CFBundleVersion: values.build,
      MinimumOSVersion: values.minimumOS,
    }),
  },
  { name: 'Payload/Large.app/Assets.car', zeros: 4.5 * 2 ** 30 },
  {
    name: 'iTunesMetadata.plist',
    data: plist({ itemId: Number(values.appStoreID), softwareVersionBundleId: values.bundleID }),
  },
]);

describe('an archive over 4 GiB whose offsets wrapped', () => {
  test('is refused with its own reason, and read with recoverWrappedOffsets', async () => {
    const archive = large();
    assert.ok(archive.size > 2 ** 32);
    await assert.rejects(probe(archive), (error) => {
      assert.equal(error.reason, 'IPAPROBE_WRAPPED_OFFSETS');
      assert.match(error.message, /^ipaprobe: /);
      return true;
    });
    assert.deepEqual(await probe(archive, { recoverWrappedOffsets: true }), values);
    const keyed = await probe(archive, {
      recoverWrappedOffsets: true,
      keys: ['CFBundleShortVersionString'],
    });
    assert.deepEqual({ ...keyed.extra }, { CFBundleShortVersionString: '3.1' });
  });

  test('is read in a few reads, none of the assets', async () => {
    const archive = large();
    const reads = [];
    const counting = {
      size: archive.size,
      read: (offset, length) => {
        reads.push([offset, length]);
        return archive.read(offset, length);
      },
    };
    assert.deepEqual(await probe(counting, { recoverWrappedOffsets: true }), values);
    const bytes = reads.reduce((sum, [, length]) => sum + length, 0);
    assert.ok(reads.length <= 6, JSON.stringify(reads));
    assert.ok(bytes <= 512 * 1024, `${bytes} bytes`);
  });
});

test('recoverWrappedOffsets changes nothing on an archive whose offsets did not wrap', async () => {
  const outcome = (promise) => promise.then((got) => ({ got }), (error) => ({
    reason: error.reason,
  }));
  for (const archive of realArchives()) {
    const bytes = readFileSync(path.join(repoRoot, archive));
    assert.deepEqual(await outcome(probe(bytes, { recoverWrappedOffsets: true })),
      await outcome(probe(bytes)), archive);
  }
  // Nor on one over 4 GiB with its ZIP64 records, read from its path.
  const dir = mkdtempSync(path.join(os.tmpdir(), 'ipaprobe-js-'));
  try {
    const sparse = generateArchive('huge-sparse', dir);
    assert.deepEqual(await probe(sparse, { recoverWrappedOffsets: true }), await probe(sparse));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
