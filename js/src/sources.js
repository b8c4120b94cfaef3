// Sources of archive bytes for core.js, for every kind of input: those that answer a read at
// once, and those that answer later through a cache of fetched ranges. None of them knows
// anything of ZIP archives: they serve the byte ranges the library asks for.

// The smallest range fetched on a miss, and the largest: a run of misses that each begin where
// the last fetch ended (the library walking a central directory) doubles the range each time,
// so that a walk of n bytes costs about log2(n / 64 KiB) rounds.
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
 * from start up to end. Reads are answered from the ranges fetched so far; the first read in a
 * round that they cannot answer is remembered, fails, and fetchMissing() fetches a range that
 * holds it. Ranges that touch are merged, so that a read across their seam is answered too.
 */
export class CachedSource {
  constructor(size, fetchRange) {
    this.size = size;
    this.error = undefined;
    this.missed = false;
    this.fetches = 0;
    this.fetchedBytes = 0;
    this.#fetchRange = fetchRange;
  }

  #fetchRange;
  #ranges = []; // { start, bytes }, in order, none touching another
  #miss = null;

  read(offset, target) {
    const end = offset + target.length;
    const range = this.#ranges.find((r) => r.start <= offset && end <= r.start + r.bytes.length);
    if (range) {
      target.set(range.bytes.subarray(offset - range.start, end - range.start));
      return true;
    }
    if (!this.missed) {
      this.missed = true;
      this.#miss = { offset, end };
    }
    return false;
  }

  async fetchMissing() {
    const { offset, end } = this.#miss;
    this.#miss = null;
    this.missed = false;
    const [start, stop] = this.#plan(offset, end);
    const bytes = await this.#fetchRange(start, stop);
    this.fetches += 1;
    this.fetchedBytes += bytes.length;
    this.add(start, bytes);
  }

  /** Keeps bytes fetched from start, merging them with the ranges they touch. */
  add(start, bytes) {
    let merged = { start, bytes };
    const kept = [];
    for (const range of this.#ranges) {
      const rangeEnd = range.start + range.bytes.length;
      const mergedEnd = merged.start + merged.bytes.length;
      if (rangeEnd < merged.start || range.start > mergedEnd) {
        kept.push(range);
        continue;
      }
      const first = Math.min(range.start, merged.start);
      const joined = new Uint8Array(Math.max(rangeEnd, mergedEnd) - first);
      joined.set(range.bytes, range.start - first);
      joined.set(merged.bytes, merged.start - first);
      merged = { start: first, bytes: joined };
    }
    kept.push(merged);
    kept.sort((a, b) => a.start - b.start);
    this.#ranges = kept;
  }

  // The range to fetch for a miss of [offset, end). A miss that begins in a range held, or
  // where one ends, continues it (the library walking on through a central directory): the
  // fetch starts at that range's end and is twice its length. Any other fetch takes at least
  // MIN_FETCH_BYTES from the miss on, pulled back from the end of the file so that a read near
  // the end brings what lies before it. Either stops where the next range held begins.
  #plan(offset, end) {
    let start;
    let want;
    const continued = this.#ranges.find(
      (r) => r.start <= offset && offset <= r.start + r.bytes.length,
    );
    if (continued) {
      start = continued.start + continued.bytes.length;
      want = Math.max(MIN_FETCH_BYTES, Math.min(2 * continued.bytes.length, MAX_FETCH_BYTES));
    } else {
      want = MIN_FETCH_BYTES;
      start = Math.max(0, Math.min(offset, this.size - want));
      for (const range of this.#ranges) {
        const rangeEnd = range.start + range.bytes.length;
        if (rangeEnd <= offset) start = Math.max(start, rangeEnd);
      }
    }
    let stop = Math.min(this.size, Math.max(end, start + want));
    const next = this.#ranges.find((r) => r.start > start && r.start < stop);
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
    tail = { start: range.start, bytes: new Uint8Array(await first.arrayBuffer()) };
    if (tail.bytes.length !== range.end - range.start) {
      throw new Error(`${url}: the answer's length disagrees with its Content-Range`);
    }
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
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length !== end - start) {
      throw new Error(`${url}: the answer's length disagrees with its Content-Range`);
    }
    return bytes;
  });
  source.fetches = 1;
  if (tail) {
    source.fetchedBytes = tail.bytes.length;
    source.add(tail.start, tail.bytes);
  }
  return source;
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
