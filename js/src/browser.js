// probe() for browsers, on a page or in a Worker: a Uint8Array or an ArrayBuffer from memory; a
// Blob (a File from an <input>, a drop) read with FileReaderSync where there is one (a Worker)
// and otherwise through a cache of fetched ranges, as are an http(s) URL (with Range requests)
// and a reader of the caller's.
import {
  IpaprobeError,
  MAX_KEYS,
  callOptions,
  compileModule,
  createProbe,
  fetchModule,
} from './core.js';
import {
  SyncSource,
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

// Where relative URLs lead: the page's base, or a Worker's location.
function base() {
  return globalThis.document?.baseURI ?? globalThis.location?.href;
}

// A module from a URL (a string relative to the page, or a URL), or what compileModule() takes.
async function loadFrom(source, advice) {
  if (typeof source === 'string' || source instanceof URL) {
    return fetchModule(new URL(source, base()), advice);
  }
  return compileModule(source, 'what init() was given', advice);
}

const { init: initModule, probeSource } = createProbe(loadFrom, {
  location: 'URL',
  fix: "serve ipaprobe.wasm there, beside the package's src/ (a bundler must copy it along)",
});

/**
 * Loads the module that probe() runs, from a URL (relative to the page), a Response, its bytes
 * or a compiled WebAssembly.Module; without an argument, from beside the package's src/.
 * probe() does the latter itself on first use: init() is for a module kept elsewhere (a bundle,
 * a CDN, a runtime that compiles modules at deploy only), and for paying the compilation up
 * front.
 */
export function init(source) {
  return initModule(source);
}

// In a Worker a Blob can be read synchronously, so the library's call runs once.
function syncBlobSource(blob) {
  const reader = new FileReaderSync();
  return new SyncSource(blob.size, (offset, target) => {
    const slice = blob.slice(offset, offset + target.length);
    const bytes = new Uint8Array(reader.readAsArrayBuffer(slice));
    if (bytes.length !== target.length) return false;
    target.set(bytes);
    return true;
  });
}

/**
 * Reads an iOS application archive and resolves to its five values (and extra, the keys
 * asked for), or rejects with an IpaprobeError whose reason is the library's (or the package's
 * own). Options: keys, recoverWrappedOffsets, signal (ends the call with its reason); for a
 * URL, headers, credentials and fetch.
 */
export async function probe(input, options) {
  const settings = callOptions(options);
  const url = httpUrl(input, base());
  if (url) return probeSource((opened) => httpSource(url, settings, opened), settings);
  const bytes = asBytes(input);
  if (bytes) return probeSource(async () => bytesSource(bytes), settings);
  if (isBlob(input)) {
    const inWorker = typeof FileReaderSync !== 'undefined';
    return probeSource(async () => (inWorker ? syncBlobSource(input) : blobSource(input)),
      settings);
  }
  if (isReader(input)) {
    return probeSource(async () => readerSource(input, settings.signal), settings);
  }
  throw new TypeError(
    'ipaprobe: probe() takes a URL, a Uint8Array, an ArrayBuffer, a Blob or a reader ' +
      '({ size, read(offset, length) })',
  );
}
