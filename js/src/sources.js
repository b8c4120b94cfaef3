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
  // file so that a read near the end brings what lies before it. Either stops where the next
  // range held begins.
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
 * An http(s) URL read with Range requests. The first request asks for the last MIN_FETCH_BYTES,
 * which gives the size (from Content-Range) and the bytes a reader of an archive asks for first.
 * Every later request must be answered with exactly the range asked for.
 */
export async function httpSource(url) {
  const first = await fetch(url, { headers: { Range: `bytes=-${MIN_FETCH_BYTES}` } });
  let size;
  let tail;
  if (first.status === 206) {
    const range = parseContentRange(first.headers.get('Content-Range'));
    if (!range || range.size === undefined) {
      throw new Error(`${url}: a ranged answer without the size in Content-Range`);
    }
    size = range.size;
    tail = { start: range.start, bytes: await bodyOfRange(url, first, range) };
  } else if (first.status === 200) {
    // A server that ignores Range sends the whole file: that is the whole archive, in memory.
    const bytes = new Uint8Array(await first.arrayBuffer());
    size = bytes.length;
    tail = { start: 0, bytes };
  } else if (first.status === 416) {
    // Only an empty file has no last bytes to give.
    const range = parseContentRange(first.headers.get('Content-Range'));
    if (!range || range.size !== 0) throw new Error(`${url}: HTTP 416`);
    size = 0;
    tail = null;
  } else {
    throw new Error(`${url}: HTTP ${first.status}`);
  }
  const source = new CachedSource(size, async (start, end) => {
    const response = await fetch(url, { headers: { Range: `bytes=${start}-${end - 1}` } });
    const range = parseContentRange(response.headers.get('Content-Range'));
    if (response.status !== 206 || !range || range.start !== start || range.end !== end) {
      throw new Error(`${url}: no answer of bytes ${start}-${end - 1} (HTTP ${response.status})`);
    }
    return bodyOfRange(url, response, range);
  });
  if (tail) source.add(tail.start, tail.bytes);
  return source;
}

// The body of a ranged answer, which must hold exactly the range its Content-Range names.
async function bodyOfRange(url, response, range) {
  const bytes = new Uint8Array(await response.arrayBuffer());
  if (bytes.length !== range.end - range.start) {
    throw new Error(`${url}: the answer's length disagrees with its Content-Range`);
  }
  return bytes;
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

/** Whether the input is an http(s) URL, as a string or a URL. */
export function httpUrl(input) {
  if (typeof input === 'string') return /^https?:\/\//i.test(input) ? input : null;
  if (typeof URL !== 'undefined' && input instanceof URL) {
    return input.protocol === 'http:' || input.protocol === 'https:' ? input.href : null;
  }
  return null;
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
