// Sources of archive bytes for core.js, for every kind of input: those that answer a read at
// once, and those that answer later through a cache of fetched ranges. None of them knows
// anything of ZIP archives: they serve the byte ranges the library asks for.

// The smallest range fetched on a miss, and the largest: a run of misses that each begin where
// the bytes held end (the library walking a central directory) fetches twice what it continues
// each time, so that a walk of n bytes costs about log3(n / 64 KiB) rounds.
export const MIN_FETCH_BYTES = 64 * 1024;
export const MAX_FETCH_BYTES = 32 * 1024 * 1024;

/** A source whose reads are answered at once by read(offset, target) → boolean. */
export class SyncSource {
  constructor(size, read) {
    this.size = size;
    this.read = read;
    this.error = undefined;
    this.missed = false;
  }
}

/** A source over bytes in memory. */
export function bytesSource(bytes) {
  return new SyncSource(bytes.length, (offset, target) => {
    target.set(bytes.subarray(offset, offset + target.length));
    return true;
  });
}

/**
 * A source over fetchRange(start, end) → Promise<Uint8Array>, which gives exactly the bytes
 * from start up to end. Reads are answered from the ranges fetched so far, across the seams of
 * ranges that touch; the first read in a round that they cannot answer is remembered, fails,
 * and fetchMissing() fetches a range that holds it. Ranges never overlap and are never copied
 * into one another: copying megabytes into fresh memory costs more than a round.
 */
export class CachedSource {
  constructor(size, fetchRange) {
    this.size = size;
    this.error = undefined;
    this.#fetchRange = fetchRange;
  }

  /** Whether a read in this round could not be answered; fetchMissing() fetches it. */
  get missed() {
    return this.#miss !== null;
  }

  #fetchRange;
  #ranges = []; // { start, end, bytes }, in order, none overlapping another
  #miss = null;

  read(offset, target) {
    const end = offset + target.length;
    let index = this.#indexHolding(offset);
    let at = offset;
    while (index >= 0 && index < this.#ranges.length && at < end) {
      const range = this.#ranges[index];
      if (range.start > at) break;
      const take = Math.min(end, range.end);
      target.set(range.bytes.subarray(at - range.start, take - range.start), at - offset);
      at = take;
      index += 1;
    }
    if (at >= end) return true;
    this.#miss ??= { offset, end };
    return false;
  }

  async fetchMissing() {
    const { offset, end } = this.#miss;
    this.#miss = null;
    const [start, stop] = this.#plan(offset, end);
    this.add(start, await this.#fetchRange(start, stop));
  }

  /** Keeps bytes fetched from start, which overlap no range kept. */
  add(start, bytes) {
    const range = { start, end: start + bytes.length, bytes };
    const index = this.#ranges.findIndex((r) => r.start > start);
    this.#ranges.splice(index < 0 ? this.#ranges.length : index, 0, range);
  }

  // The index of the range that holds offset, or -1.
  #indexHolding(offset) {
    return this.#ranges.findIndex((r) => r.start <= offset && offset < r.end);
  }

  // The range to fetch for a miss of [offset, end), from the first byte of it not held. A miss
  // that begins in bytes held, or where they end, continues them (the library walking on
  // through a central directory): the fetch is twice as long as the stretch of touching ranges
  // it continues. Any other fetch takes at least MIN_FETCH_BYTES, pulled back from the end of the
  // file so that a read near the end brings what lies before it, and begins MIN_FETCH_BYTES
  // early when the miss runs on into bytes held. Either stops where the next range held begins.
  #plan(offset, end) {
    const ranges = this.#ranges;
    let index = ranges.findIndex((r) => r.start <= offset && offset <= r.end);
    let start;
    let want = MIN_FETCH_BYTES;
    if (index >= 0) {
      while (index + 1 < ranges.length && ranges[index + 1].start === ranges[index].end) index += 1;
      let first = index;
      while (first > 0 && ranges[first - 1].end === ranges[first].start) first -= 1;
      start = ranges[index].end;
      want = Math.max(want, Math.min(2 * (start - ranges[first].start), MAX_FETCH_BYTES));
    } else {
      start = Math.max(0, Math.min(offset, this.size - want));
      // A miss that runs on into bytes held (the library reading a central directory up to the
      // end record it found) fills the gap, and brings want bytes before it too: there lie the
      // entries written last, which the library often reads next (the store metadata, and in
      // most real archives of tests/data/ipa the manifest). On the benchmark's typical archive
      // that is 3 reads instead of 4, and probe(path) 0.80 to 1.11 ms instead of 1.15 to 1.68
      // ms in three alternating runs of `node bench/js-run.mjs --only typical --skip
      // app-info-parser ipa-extract-info` on a shared 15-core machine.
      const after = ranges.find((r) => r.start > offset);
      if (after && end > after.start) start = Math.max(0, offset - want);
      for (const range of ranges) {
        if (range.end <= offset) start = Math.max(start, range.end);
      }
    }
    let stop = Math.min(this.size, Math.max(end, start + want));
    const next = ranges.find((r) => r.start >= start && r.start < stop);
    if (next) stop = next.start;
    return [start, stop];
  }
}

/** A Blob (a File too) read with slice().arrayBuffer(). */
export function blobSource(blob) {
  return new CachedSource(blob.size, async (start, end) => {
    const bytes = new Uint8Array(await blob.slice(start, end).arrayBuffer());
    if (bytes.length !== end - start) throw new Error('the Blob gave fewer bytes than its size');
    return bytes;
  });
}

/**
 * A reader of the caller's: { size, read(offset, length) } whose read gives the bytes at offset,
 * or a promise of them, as a Uint8Array, another view or an ArrayBuffer, which probe() keeps
 * until it settles and which must stay unchanged until then. It is also handed { signal }.
 * A size that is not a number goes to the library as NaN, which it refuses as an invalid
 * argument, as it does a negative or fractional size or one over 2^53.
 */
export function readerSource(reader, signal) {
  const size = typeof reader.size === 'number' ? reader.size : NaN;
  return new CachedSource(size, async (start, end) => {
    const length = end - start;
    const got = await reader.read(start, length, { signal });
    const bytes = viewBytes(got);
    if (!bytes) throw new TypeError('the reader gave no bytes (a Uint8Array or an ArrayBuffer)');
    if (bytes.length !== length) {
      throw new Error(`the reader gave ${bytes.length} bytes for the ${length} at ${start}`);
    }
    return bytes;
  });
}

/** Whether the input is a reader of the caller's: an object with a size and a read(). */
export function isReader(input) {
  return typeof input === 'object' && input !== null && 'size' in input &&
    typeof input.read === 'function';
}

/** The bytes of any view (a Uint8Array, a Buffer, a DataView) or of an ArrayBuffer, or null. */
export function viewBytes(value) {
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  return value instanceof ArrayBuffer ? new Uint8Array(value) : null;
}

/**
 * Where a URL points, for messages: its origin and path, without the user name, password, query
 * or fragment, which may hold secrets (a signed URL's token).
 */
export function urlForMessages(url) {
  return `${url.origin}${url.pathname}`;
}

/** The file behind a source changed while it was read: what was read is of two versions. */
export class SourceChanged extends Error {}

/**
 * An http(s) URL (a URL object) read with Range requests. The first request asks for the last
 * MIN_FETCH_BYTES, which gives the size (from Content-Range), the validator that names this
 * version of the file (ETag, else Last-Modified) and the bytes a reader of an archive asks for
 * first. Every later request must be answered with exactly the range asked for, of the same
 * size and validator: an answer of another version is SourceChanged. Each request carries the
 * caller's headers and credentials mode, goes through its fetch, and stops on its signal.
 * opened() is called once the first request is answered with bytes of the file: a failure
 * before (no answer, an HTTP error) means the URL could not be opened.
 */
export async function httpSource(url, { headers, credentials, fetch: fetchOption, signal } = {},
  opened = () => {}) {
  const where = urlForMessages(url);
  // fetch() refuses such a URL with a message that holds it whole.
  if (url.username || url.password) {
    throw new Error(`${where}: a URL with a user name or password; send them in headers`);
  }
  const fetchFunction = fetchOption ?? globalThis.fetch;
  const request = async (range) => {
    const sent = new Headers(headers);
    sent.set('Range', range);
    try {
      return await fetchFunction(url.href, { headers: sent, credentials, signal });
    } catch (error) {
      if (signal?.aborted) throw error;
      throw new Error(`${where}: ${error?.message ?? error}`, { cause: error });
    }
  };

  const first = await request(`bytes=-${MIN_FETCH_BYTES}`);
  let size;
  let tail = null;
  if (first.status === 206 || first.status === 200) opened();
  if (first.status === 206) {
    const range = parseContentRange(first.headers.get('Content-Range'));
    if (!range || range.size === undefined || range.start === undefined) {
      discard(first);
      throw new Error(`${where}: a ranged answer without its range and size in Content-Range`);
    }
    // Its body is held whole: no more than was asked for, within the file.
    if (range.end - range.start > MIN_FETCH_BYTES || range.end > range.size) {
      discard(first);
      throw new Error(`${where}: an answer of bytes ${range.start}-${range.end - 1} of ` +
        `${range.size}, not the last ${MIN_FETCH_BYTES} or fewer asked for`);
    }
    size = range.size;
    tail = { start: range.start, bytes: await bodyOfRange(where, first, range) };
  } else if (first.status === 200) {
    // A server that ignores Range sends the whole file: that is the whole archive, in memory.
    const bytes = new Uint8Array(await first.arrayBuffer());
    size = bytes.length;
    tail = { start: 0, bytes };
  } else if (first.status === 416) {
    // Only an empty file has no last bytes to give.
    discard(first);
    const range = parseContentRange(first.headers.get('Content-Range'));
    if (!range || range.size !== 0) throw new Error(`${where}: HTTP 416`);
    opened();
    size = 0;
  } else {
    discard(first);
    throw new Error(`${where}: HTTP ${first.status}`);
  }

  const validator = ['ETag', 'Last-Modified']
    .map((name) => [name, first.headers.get(name)])
    .find(([, value]) => value !== null);
  const source = new CachedSource(size, async (start, end) => {
    const response = await request(`bytes=${start}-${end - 1}`);
    const range = parseContentRange(response.headers.get('Content-Range'));
    const changed = changeOf(response, range, size, validator);
    if (changed) {
      discard(response);
      throw new SourceChanged(`${where}: ${changed}`);
    }
    if (response.status !== 206 || range?.start !== start || range.end !== end) {
      discard(response);
      throw new Error(`${where}: no answer of bytes ${start}-${end - 1} (HTTP ${response.status})`);
    }
    return bodyOfRange(where, response, range);
  });
  if (tail) source.add(tail.start, tail.bytes);
  return source;
}

// How an answer shows another version of the file than the first answer did, or null: another
// size in its Content-Range, or another value of the validator. An answer without the validator
// tells nothing (a 206 carries the ETag that a 200 would, but Last-Modified need not come).
function changeOf(response, range, size, validator) {
  if (range?.size !== undefined && range.size !== size) {
    return `its size went from ${size} to ${range.size} bytes`;
  }
  if (validator && response.ok) {
    const [name, value] = validator;
    const now = response.headers.get(name);
    if (now !== null && now !== value) return `its ${name} went from ${value} to ${now}`;
  }
  return null;
}

// The body of a ranged answer, which must hold exactly the range its Content-Range names: read
// into a buffer of that length, and refused as soon as it runs longer, so that a server cannot
// make it hold more than it asked for.
async function bodyOfRange(where, response, range) {
  const bytes = new Uint8Array(range.end - range.start);
  let at = 0;
  const wrong = () => new Error(`${where}: the answer's length disagrees with its Content-Range`);
  if (!response.body) {
    if (bytes.length !== 0) throw wrong();
    return bytes;
  }
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (value.length > bytes.length - at) {
      reader.cancel().catch(() => {});
      throw wrong();
    }
    bytes.set(value, at);
    at += value.length;
  }
  if (at !== bytes.length) throw wrong();
  return bytes;
}

/** Lets go of an answer whose body is not wanted, so that a large one is not downloaded. */
export function discard(response) {
  response.body?.cancel().catch(() => {});
}

// "bytes FIRST-LAST/SIZE", "bytes FIRST-LAST/*" or "bytes */SIZE", as { start, end, size }
// with end exclusive; null for anything else.
function parseContentRange(header) {
  const match = /^bytes (?:(\d+)-(\d+)|\*)\/(\d+|\*)$/.exec(header?.trim() ?? '');
  if (!match) return null;
  const range = {};
  if (match[1] !== undefined) {
    range.start = Number(match[1]);
    range.end = Number(match[2]) + 1;
  }
  if (match[3] !== '*') range.size = Number(match[3]);
  return range;
}

/**
 * The http(s) URL that the input names, as a URL, or null: a URL, or a string that is an
 * absolute http(s) URL or, given a base (a page's), one relative to it.
 */
export function httpUrl(input, base) {
  let url = null;
  if (typeof input === 'string') {
    const absolute = /^https?:\/\//i.test(input);
    if (absolute || base !== undefined) {
      try {
        url = new URL(input, absolute ? undefined : base);
      } catch {
        // The error of URL() holds the input, which may hold a secret.
        throw new TypeError('ipaprobe: the input is not a valid URL');
      }
    }
  } else if (typeof URL !== 'undefined' && input instanceof URL) {
    url = input;
  }
  return url && (url.protocol === 'http:' || url.protocol === 'https:') ? url : null;
}

/** The bytes of a Uint8Array (a Buffer too) or an ArrayBuffer, or null. */
export function asBytes(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  return null;
}

export function isBlob(input) {
  return typeof Blob !== 'undefined' && input instanceof Blob;
}
