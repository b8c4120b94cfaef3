// probe() for browsers, on a page or in a Worker: a Uint8Array or an ArrayBuffer from memory; a
// Blob (a File from an <input>, a drop) read with FileReaderSync where there is one (a Worker)
// and otherwise through a cache of fetched ranges; an http(s) URL with Range requests.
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

const wasmUrl = new URL('../ipaprobe.wasm', import.meta.url);

const probeSource = createProbe(async () => {
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new Error(`ipaprobe: ${wasmUrl}: HTTP ${response.status}`);
  // Compiling while it downloads needs the application/wasm type; without it, compile after.
  if (response.headers.get('Content-Type') === 'application/wasm') {
    return WebAssembly.compileStreaming(response);
  }
  return WebAssembly.compile(await response.arrayBuffer());
});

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
 * Reads an iOS application archive and resolves to its five values, or rejects with an
 * IpaprobeError whose reason is the library's.
 */
export async function probe(input) {
  const url = httpUrl(input);
  if (url) return probeSource(() => httpSource(url));
  const bytes = asBytes(input);
  if (bytes) return probeSource(async () => bytesSource(bytes));
  if (isBlob(input)) {
    const inWorker = typeof FileReaderSync !== 'undefined';
    return probeSource(async () => (inWorker ? syncBlobSource(input) : blobSource(input)));
  }
  throw new TypeError(
    'ipaprobe: probe() takes an http(s) URL, a Uint8Array, an ArrayBuffer or a Blob',
  );
}
