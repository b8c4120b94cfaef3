// probe() for Node: a Uint8Array (a Buffer too) or an ArrayBuffer from memory; a path, a file:
// URL, an open FileHandle, a Blob, a reader of the caller's and an http(s) URL through a cache
// of ranges read asynchronously (positioned reads of the file, slices of the Blob, the reader's
// reads, Range requests).
import * as fs from 'node:fs';
import { readFile as readWholeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import {
  IpaprobeError,
  MAX_KEYS,
  callOptions,
  compileModule,
  createProbe,
  fetchModule,
  moduleError,
} from './core.js';
import {
  CachedSource,
  asBytes,
  blobSource,
  bytesSource,
  httpSource,
  httpUrl,
  isBlob,
  isReader,
  readerSource,
} from './sources.js';

export { IpaprobeError, MAX_KEYS };

// A module from a path, a file: or http(s) URL (a string or a URL), or what compileModule()
// takes; failures end with advice.
async function loadFrom(source, advice) {
  const url = httpUrl(source);
  if (url) return fetchModule(url, advice);
  let path = null;
  if (typeof source === 'string') {
    path = source.startsWith('file:') ? fileURLToPath(source) : source;
  } else if (source instanceof URL && source.protocol === 'file:') {
    path = fileURLToPath(source);
  }
  if (path === null) return compileModule(source, 'what init() was given', advice);
  let bytes;
  try {
    bytes = await readWholeFile(path);
  } catch (error) {
    throw moduleError(`the WebAssembly module could not be read from ${path}`, error, advice);
  }
  return compileModule(bytes, path, advice);
}

const { init: initModule, probeSource } = createProbe(loadFrom, {
  location: 'location',
  fix: 'a package packed without it lacks it (npm pack builds it)',
});

/**
 * Loads the module that probe() runs, from a path, a file: or http(s) URL, a Response, its
 * bytes or a compiled WebAssembly.Module; without an argument, from beside the package's src/.
 * probe() does the latter itself on first use: init() is for a module kept elsewhere, and for
 * paying the compilation up front.
 */
export function init(source) {
  return initModule(source);
}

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
  let reading = Promise.resolve();
  const source = new CachedSource(size, (start, end) => {
    const read = readRange(fd, start, end);
    reading = read.catch(() => {});
    return read;
  });
  source.reading = () => reading;
  return source;
}

async function readRange(fd, start, end) {
  const bytes = new Uint8Array(end - start);
  let done = 0;
  while (done < bytes.length) {
    const got = await readFile(fd, bytes, done, bytes.length - done, start + done);
    if (got === 0) throw new Error('the file ended before its size');
    done += got;
  }
  return bytes;
}

// O_NONBLOCK: a FIFO without a writer opens at once, to be refused as no file, where a plain
// open would hold a thread of the pool until a writer comes. Reads of a file ignore the flag.
//
// Each trip to the thread pool costs about as much as the next; what counts is their number,
// not how many run at once. Taking the path's stat in the same trip as the open, so as to read
// the file's end in the same trip as the fstat, made a path no faster (bench/js-run.mjs, the
// benchmark's typical archive and three real ones), nor did reading into memory left unzeroed.
async function openPath(path, opened) {
  const fd = await openFile(path, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0));
  try {
    const stat = await statFile(fd);
    if (!stat.isFile()) throw new Error(`${path}: not a file`);
    opened();
    const source = fileSource(fd, stat.size);
    // A read still in flight (the call was aborted) ends before the descriptor is closed, so
    // that it cannot read from another file given the same number.
    source.close = () => source.reading().then(() => closeFile(fd));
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
 * Reads an iOS application archive and resolves to its five values (and extra, the keys
 * asked for), or rejects with an IpaprobeError whose reason is the library's (or the package's
 * own). Options: keys, recoverWrappedOffsets, signal (ends the call with its reason); for an
 * http(s) URL, headers, credentials and fetch.
 */
export async function probe(input, options) {
  const settings = callOptions(options);
  const url = httpUrl(input);
  if (url) return probeSource((opened) => httpSource(url, settings, opened), settings);
  if (typeof input === 'string') {
    return probeSource((opened) => openPath(input, opened), settings);
  }
  if (input instanceof URL && input.protocol === 'file:') {
    return probeSource((opened) => openPath(fileURLToPath(input), opened), settings);
  }
  const bytes = asBytes(input);
  if (bytes) return probeSource(async () => bytesSource(bytes), settings);
  if (isBlob(input)) return probeSource(async () => blobSource(input), settings);
  if (isFileHandle(input)) {
    return probeSource(async () => {
      const stat = await input.stat();
      // As with a path, anything but a regular file is one that cannot be opened.
      if (!stat.isFile()) throw new Error('the FileHandle is not a file');
      return fileSource(input.fd, stat.size);
    }, settings);
  }
  if (isReader(input)) {
    return probeSource(async () => readerSource(input, settings.signal), settings);
  }
  throw new TypeError(
    'ipaprobe: probe() takes a path, a file: or http(s) URL, a FileHandle, a Uint8Array, an ' +
      'ArrayBuffer, a Blob or a reader ({ size, read(offset, length) })',
  );
}
