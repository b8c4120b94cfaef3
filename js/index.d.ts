// Types of the ipaprobe package: probe(), init() for where its module comes from, and the error
// they reject with.

/**
 * The five values of an archive, the strings the `ipaprobe` command prints in its JSON line
 * (before JSON escaping), in the line's key order.
 *
 * Each is the bytes of a property-list string, normally UTF-8, decoded as `TextDecoder` decodes
 * UTF-8 with `ignoreBOM: true`: a leading U+FEFF is kept, and an ill-formed sequence becomes
 * U+FFFD, one for each maximal ill-formed part (the command writes one `\ufffd` for each byte,
 * so the two differ only on ill-formed UTF-8).
 */
export interface Identity {
  /** `itemId` of the store metadata (iTunesMetadata.plist) as text; empty without one. */
  appStoreID: string;
  /** `CFBundleVersion`; never empty. */
  build: string;
  /** `CFBundleIdentifier`; never empty. */
  bundleID: string;
  /** `MinimumOSVersion` when it is text; else empty. */
  minimumOS: string;
  /**
   * `CFBundleDisplayName` when it is non-empty text, else `CFBundleName` when it is text, else
   * empty.
   */
  name: string;
}

/**
 * What the manifest holds under each key of `options.keys`: its text, decoded as the five values
 * are, or null where its top-level dictionary has no such key or holds anything but a text
 * string under it (a number, a boolean, an array, a dictionary, a date, data). An object without
 * a prototype, frozen, with each key asked for once.
 */
export type Extra<K extends string = string> = { readonly [key in K]: string | null };

/** The most keys `options.keys` can name: the library's `IPAPROBE_MAX_KEYS`, 64. */
export declare const MAX_KEYS: number;

/**
 * Why a call was refused: the library's status names, as in `ipaprobe.h`, and the package's own
 * two, `IPAPROBE_SOURCE_CHANGED` and `IPAPROBE_MODULE_UNAVAILABLE`.
 */
export type Reason =
  /**
   * The source could not be read once open: a read that failed, a later range request that was
   * refused or answered wrongly, a reader that failed; see `cause`.
   */
  | 'IPAPROBE_READ_FAILED'
  /**
   * The source could not be opened: a path or `file:` URL that is missing or names no regular
   * file (a folder, a FIFO), a URL whose first request failed (a 404, a 403, no server); see
   * `cause`.
   */
  | 'IPAPROBE_OPEN_FAILED'
  /** Not a readable ZIP archive. */
  | 'IPAPROBE_NOT_ZIP'
  /** No entry named exactly `Payload/<name>.app/Info.plist`. */
  | 'IPAPROBE_NO_MANIFEST'
  /** Two bundle manifests. */
  | 'IPAPROBE_TWO_MANIFESTS'
  /** The manifest or the store metadata declares or holds more than 4,194,304 bytes. */
  | 'IPAPROBE_ENTRY_TOO_LARGE'
  /** A damaged local header, or a compression method other than stored or DEFLATE. */
  | 'IPAPROBE_UNSUPPORTED_ENTRY'
  /** Damaged compressed data, or a size or CRC-32 that disagrees. */
  | 'IPAPROBE_DAMAGED_ENTRY'
  /** The manifest is not a property list with a dictionary at its top. */
  | 'IPAPROBE_MANIFEST_NOT_PLIST'
  /** `CFBundleIdentifier` missing, empty or not text. */
  | 'IPAPROBE_NO_IDENTIFIER'
  /** `CFBundleVersion` missing, empty or not text. */
  | 'IPAPROBE_NO_VERSION'
  /** Two `iTunesMetadata.plist` entries. */
  | 'IPAPROBE_TWO_STORE_METADATA'
  /** The store metadata is not a property list with a dictionary at its top. */
  | 'IPAPROBE_STORE_METADATA_NOT_PLIST'
  /** The store metadata's `softwareVersionBundleId` names another app. */
  | 'IPAPROBE_OTHER_APP'
  /** The store metadata's `itemId` renders to more than 64 MiB. */
  | 'IPAPROBE_ITEM_ID_TOO_LONG'
  /** The module's memory ran out. */
  | 'IPAPROBE_OUT_OF_MEMORY'
  /**
   * The archive is over 4 GiB and was written without ZIP64 records, so that its 32-bit offsets
   * wrapped (as Xcode writes large apps): `recoverWrappedOffsets: true` reads it.
   */
  | 'IPAPROBE_WRAPPED_OFFSETS'
  /**
   * The archive's size (a reader's `size`) is negative, not a whole number, or over 2^53; or
   * `options.keys` names more than `MAX_KEYS` keys; or the module does not know a setting of the
   * call. The message says which.
   */
  | 'IPAPROBE_INVALID_ARGUMENT'
  /**
   * The package's own: the file behind a URL changed between two range requests (another ETag,
   * Last-Modified or size), so that what was read is of two versions.
   */
  | 'IPAPROBE_SOURCE_CHANGED'
  /**
   * The package's own: the WebAssembly module could not be fetched, read, compiled or
   * instantiated; the message says what to do, `cause` holds the error.
   */
  | 'IPAPROBE_MODULE_UNAVAILABLE';

/** The error probe() and init() reject with. `message` says what was wrong. */
export declare class IpaprobeError extends Error {
  constructor(reason: Reason, message: string, options?: { cause?: unknown });
  name: 'IpaprobeError';
  reason: Reason;
  /**
   * With IPAPROBE_OPEN_FAILED, IPAPROBE_READ_FAILED and IPAPROBE_MODULE_UNAVAILABLE, the error
   * of the source or of the loading (Node's, fetch's, the reader's, WebAssembly's) when there is
   * one.
   */
  cause?: unknown;
}

/** An open file of Node's `fs/promises` (a `FileHandle`), or anything with its fd and stat(). */
export interface FileHandleLike {
  readonly fd: number;
  stat(): Promise<{ size: number; isFile(): boolean }>;
}

/**
 * A source of the caller's: object storage, a cache. `read` gives the `length` bytes at
 * `offset` (always within `size`), or a promise of them; probe() keeps them until it settles,
 * so they must not change until then. Fewer bytes, or an error, fail the call with
 * IPAPROBE_READ_FAILED.
 */
export interface Reader {
  /** The archive's size in bytes: a whole number up to 2^53. */
  readonly size: number;
  read(
    offset: number,
    length: number,
    options: { signal?: AbortSignal },
  ): ArrayBufferView | ArrayBuffer | PromiseLike<ArrayBufferView | ArrayBuffer>;
}

/**
 * What probe() reads:
 * - a string that starts with `http://` or `https://`, or such a `URL`: read with `Range`
 *   requests (the server must answer them, and across origins expose `Content-Range`); in a
 *   browser, any other string is a URL relative to the page (a Worker's location);
 * - a `Uint8Array` (a Node `Buffer` too) or an `ArrayBuffer`;
 * - a `Blob`, a `File` among them;
 * - a `Reader`;
 * - in Node only: any other string, a path; a `file:` URL; an open `FileHandle`, which probe()
 *   leaves open.
 */
export type Input = string | URL | Uint8Array | ArrayBuffer | Blob | Reader | FileHandleLike;

/** Settings of one probe() call. */
export interface ProbeOptions {
  /**
   * Top-level keys of the bundle manifest to give besides the five values, in `extra` (for
   * example `CFBundleShortVersionString`, the marketing version): at most `MAX_KEYS` strings,
   * compared as UTF-8 byte for byte. A key that is not a string, or holds a NUL or a lone
   * surrogate, is a TypeError.
   */
  keys?: Iterable<string>;
  /**
   * Reads an archive over 4 GiB whose 32-bit offsets wrapped because it was written without
   * ZIP64 records, which is refused otherwise with IPAPROBE_WRAPPED_OFFSETS (as the `ipaprobe`
   * command refuses it). An archive whose offsets did not wrap reads the same with it. Off by
   * default.
   */
  recoverWrappedOffsets?: boolean;
  /**
   * Ends the call: it rejects at once with the signal's reason (an `AbortError`, or a
   * `TimeoutError` from `AbortSignal.timeout(ms)`), and fetches and reads no more.
   */
  signal?: AbortSignal;
  /** For a URL: headers sent with every range request (an `Authorization`, say). */
  headers?: HeadersInit;
  /** For a URL: the `credentials` mode of each request (`'include'` for cookies across origins). */
  credentials?: RequestCredentials;
  /** For a URL: the `fetch` that sends each request, in place of the global one. */
  fetch?: (input: string, init: RequestInit) => Promise<Response>;
}

/**
 * Reads an iOS application archive (.ipa), only the parts of it that are needed, and resolves to
 * its five values, with `extra` when `options.keys` is given, or rejects with an IpaprobeError
 * (a TypeError for an input of no kind above, or options of the wrong type; the signal's reason
 * once it aborts).
 */
export declare function probe<K extends string>(
  input: Input,
  options: ProbeOptions & { keys: Iterable<K> },
): Promise<Identity & { extra: Extra<K> }>;
export declare function probe(input: Input, options?: ProbeOptions): Promise<Identity>;

/**
 * Loads the WebAssembly module that probe() runs, and resolves once it is ready; rejects with
 * IPAPROBE_MODULE_UNAVAILABLE when it cannot, after which probe() loads the default again.
 * Without an argument, the module beside the package's `src/` (what probe() loads itself on
 * first use); else from a URL (relative to the page in a browser; in Node also a path or a
 * `file:` URL), a `Response` or a promise of one, the module's bytes, or a compiled
 * `WebAssembly.Module` (`import wasm from 'ipaprobe/ipaprobe.wasm'` where a runtime compiles
 * modules at deploy only).
 */
export declare function init(
  source?:
    | string
    | URL
    | Response
    | PromiseLike<Response>
    | ArrayBufferView
    | ArrayBuffer
    | WebAssembly.Module,
): Promise<void>;
