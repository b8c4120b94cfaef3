// probe() for Node: a Uint8Array (a Buffer too) or an ArrayBuffer from memory; a path, a file:
// URL, an open FileHandle, a Blob and an http(s) URL through a cache of ranges read
// asynchronously (positioned reads of the file, slices of the Blob, Range requests).
import * as fs from 'node:fs';
import { readFile as readWholeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import { IpaprobeError, createProbe } from './core.js';
import {
  CachedSource,
  asBytes,
  blobSource,
  bytesSource,
  httpSource,
  httpUrl,
  isBlob,
} from './sources.js';

export { IpaprobeError };

const probeSource = createProbe(async () =>
  WebAssembly.compile(await readWholeFile(new URL('../ipaprobe.wasm', import.meta.url))),
);

// Files are read asynchronously, so that a slow disk or network file system holds up only the
// call that reads it, never the event loop. The descriptor functions of node:fs are looked up
// at each call, so that the tests and the benchmark can count the reads.
const viaCallback = (name) => (...args) =>
  new Promise((resolve, reject) => {
    fs[name](...args, (error, value) => (error ? reject(error) : resolve(value)));
  });
const openFile = viaCallback('open');
const statFile = viaCallback('fstat');
const readFile = viaCallback('read');
const closeFile = viaCallback('close');

function fileSource(fd, size) {
  return new CachedSource(size, async (start, end) => {
    const bytes = new Uint8Array(end - start);
    let done = 0;
    while (done < bytes.length) {
      const got = await readFile(fd, bytes, done, bytes.length - done, start + done);
      if (got === 0) throw new Error('the file ended before its size');
      done += got;
    }
    return bytes;
  });
}

// O_NONBLOCK: a FIFO without a writer opens at once, to be refused as no file, where a plain
// open would hold a thread of the pool until a writer comes. Reads of a file ignore the flag.
async function openPath(path) {
  const fd = await openFile(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0));
  try {
    const stat = await statFile(fd);
    if (!stat.isFile()) throw new Error(`${path}: not a file`);
    const source = fileSource(fd, stat.size);
    source.close = () => closeFile(fd);
    return source;
  } catch (error) {
    await closeFile(fd);
    throw error;
  }
}

function isFileHandle(input) {
  return typeof input === 'object' && input !== null && typeof input.fd === 'number' &&
    typeof input.stat === 'function';
}

/**
 * Reads an iOS application archive and resolves to its five values, or rejects with an
 * IpaprobeError whose reason is the library's.
 */
export async function probe(input) {
  const url = httpUrl(input);
  if (url) return probeSource(() => httpSource(url));
  if (typeof input === 'string') return probeSource(() => openPath(input));
  if (input instanceof URL && input.protocol === 'file:') {
    return probeSource(() => openPath(fileURLToPath(input)));
  }
  const bytes = asBytes(input);
  if (bytes) return probeSource(async () => bytesSource(bytes));
  if (isBlob(input)) return probeSource(async () => blobSource(input));
  if (isFileHandle(input)) {
    return probeSource(async () => {
      const stat = await input.stat();
      if (!stat.isFile()) throw new Error('the FileHandle is not a file');
      return fileSource(input.fd, stat.size);
    });
  }
  throw new TypeError(
    'ipaprobe: probe() takes a path, a file: or http(s) URL, a FileHandle, a Uint8Array, an ' +
      'ArrayBuffer or a Blob',
  );
}
