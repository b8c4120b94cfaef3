// Types of the ipaprobe package: one function, probe(), and the error it rejects with.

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

/** Why an archive was refused: the library's status names, as in `ipaprobe.h`. */
export type Reason =
  /** The source could not be read: a file that cannot be opened, an HTTP error; see `cause`. */
  | 'IPAPROBE_READ_FAILED'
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
  /** An invalid argument (an archive size that is not a whole number up to 2^53). */
  | 'IPAPROBE_INVALID_ARGUMENT';

/** The error probe() rejects with. `message` is the library's sentence for the reason. */
export declare class IpaprobeError extends Error {
  name: 'IpaprobeError';
  reason: Reason;
  /** With IPAPROBE_READ_FAILED, the error of the source (Node's, fetch's) when there is one. */
  cause?: unknown;
}

/** An open file of Node's `fs/promises` (a `FileHandle`), or anything with its fd and stat(). */
export interface FileHandleLike {
  readonly fd: number;
  stat(): Promise<{ size: number; isFile(): boolean }>;
}

/**
 * What probe() reads:
 * - a string that starts with `http://` or `https://`, or such a `URL`: read with `Range`
 *   requests (the server must answer them, and across origins expose `Content-Range`);
 * - a `Uint8Array` (a Node `Buffer` too) or an `ArrayBuffer`;
 * - a `Blob`, a `File` among them;
 * - in Node only: any other string, a path; a `file:` URL; an open `FileHandle`, which probe()
 *   leaves open.
 */
export type Input = string | URL | Uint8Array | ArrayBuffer | Blob | FileHandleLike;

/**
 * Reads an iOS application archive (.ipa), only the parts of it that are needed, and resolves to
 * its five values, or rejects with an IpaprobeError (a TypeError for an input of no kind above).
 */
export declare function probe(input: Input): Promise<Identity>;
