// probe() for Node: a path, a file: URL or an open FileHandle is read with positioned reads
// that answer the library at once; a Uint8Array (a Buffer too) or an ArrayBuffer from memory;
// a Blob through a cache of fetched ranges; an http(s) URL with Range requests.
import * as fs from 'node:fs';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import { IpaprobeError, createProbe } from './core.js';
import {
  SyncSource,
  asBytes,
  blobSource,
  bytesSource,
  httpSource,
  httpUrl,
  isBlob,
} from './sources.js';

export { IpaprobeError };

const probeSource = createProbe(async () =>
  WebAssembly.compile(await readFile(new URL('../ipaprobe.wasm', import.meta.url))),
);

// A local file is opened and read synchronously: the library's reads are few and small (a few
// kilobytes for a typical archive), and each positioned read, like the open itself, costs less
// than the promise round trip an asynchronous one would take.
function fileSource(fd, size) {
  return new SyncSource(size, (offset, target) => {
    let done = 0;
    while (done < target.length) {
      const got = fs.readSync(fd, target, done, target.length - done, offset + done);
      if (got === 0) return false;
      done += got;
    }
    return true;
  });
}

function openPath(path) {
  const fd = fs.openSync(path, 'r');
  try {
    const stat = fs.fstatSync(fd);
    if (!stat.isFile()) throw new Error(`${path}: not a file`);
    const source = fileSource(fd, stat.size);
    source.close = () => fs.closeSync(fd);
    return source;
  } catch (error) {
    fs.closeSync(fd);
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
  if (typeof input === 'string') return probeSource(async () => openPath(input));
  if (input instanceof URL && input.protocol === 'file:') {
    return probeSource(async () => openPath(fileURLToPath(input)));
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
