// The JavaScript side of the WebAssembly module, shared by the Node and browser entry points: it
// instantiates the module, runs the library's one call over a source, and turns the outcome
// into the five values or an IpaprobeError. Every rule lives in the module; this layer only
// moves bytes.
//
// The library reads through a synchronous callback. A source that can answer at once (a
// buffer, a Blob inside a Worker) answers it directly and the call runs once. A source that can
// only answer later (a file in Node, a Blob on a page, HTTP, a reader of the caller's) is read
// through a cache of fetched ranges: the call is deterministic given the bytes, so when it asks
// for a range the cache lacks, that read fails, the range is fetched (with read-ahead), and the
// call runs again. It gets past one more miss each round; see README.md for why this design.
import { SourceChanged, discard, urlForMessages, viewBytes } from './sources.js';

// The order of ipaprobe_field.
const FIELDS = ['appStoreID', 'build', 'bundleID', 'minimumOS', 'name'];
const IPAPROBE_OK = 0;
const IPAPROBE_INVALID_ARGUMENT = 1;
const IPAPROBE_READ_FAILED = 2;
const IPAPROBE_OUT_OF_MEMORY = 16;
const IPAPROBE_OPEN_FAILED = 17;
// ipaprobe_key_state
const IPAPROBE_KEY_TEXT = 0;

/** The most extra manifest keys one call can keep: IPAPROBE_MAX_KEYS of the library. */
export const MAX_KEYS = 64;

// ipaprobe_options as the module lays it out: wasm32, so size_t and pointers are 4 bytes.
// ipaprobe_options_init() fills it, and create() checks the size it writes against this one.
const OPTIONS = { bytes: 20, keys: 8, keyCount: 12, recover: 16 };

// Values are the property lists' bytes, normally UTF-8; a leading U+FEFF is a character of the
// value, not a byte-order mark to drop.
const utf8 = new TextDecoder('utf-8', { ignoreBOM: true });
const utf8Encoder = new TextEncoder();

/** Why probe() refused an archive: `reason` is the library's status name, as in ipaprobe.h. */
export class IpaprobeError extends Error {
  constructor(reason, message, options) {
    super(message, options);
    this.name = 'IpaprobeError';
    this.reason = reason;
  }
}

// Thrown by the module's out_of_memory import to abandon a call; it never leaves this file.
class ModuleAborted extends Error {}

// WASI functions that the C and C++ runtimes link for paths the library never takes (a
// message to standard error before a trap). Each fails with ENOSYS.
const ENOSYS = 52;
function wasiStubs(module) {
  const stubs = {};
  for (const { module: from, name, kind } of WebAssembly.Module.imports(module)) {
    if (from === 'wasi_snapshot_preview1' && kind === 'function') stubs[name] = () => ENOSYS;
  }
  return stubs;
}

class Instance {
  static async create(module) {
    const self = new Instance();
    const imports = {
      env: {
        read_at: (offset, pointer, length) => self.#read(offset, pointer, length),
        out_of_memory: () => {
          throw new ModuleAborted();
        },
      },
      wasi_snapshot_preview1: wasiStubs(module),
    };
    const instance = await WebAssembly.instantiate(module, imports);
    self.#exports = instance.exports;
    self.#exports._initialize();
    // Two words for out-parameters: the result pointer and a value's length.
    self.#scratch = self.#exports.malloc(8);
    if (self.#scratch === 0) throw new Error('ipaprobe: the module could not allocate');
    self.#checkLayout();
    return self;
  }

  #exports;
  #scratch;
  #source = null;

  // Runs the library once over source with the call's settings (keys, as UTF-8 bytes, and
  // recover). Gives { status } or { values }, with values.extra when keys were asked for.
  run(source, { keys, encodedKeys, recover }) {
    const exports = this.#exports;
    const options = this.#options(encodedKeys ?? [], recover);
    if (options === 0) return { status: IPAPROBE_OUT_OF_MEMORY };
    this.#source = source;
    let status;
    try {
      status = exports.ipaprobe_wasm_probe_with_options(source.size, options, this.#scratch);
    } finally {
      this.#source = null;
      exports.free(options);
    }
    if (status !== IPAPROBE_OK) return { status };
    const result = this.#word(0);
    try {
      const values = {};
      FIELDS.forEach((field, index) => {
        const pointer = exports.ipaprobe_result_value(result, index, this.#scratch + 4);
        values[field] = utf8.decode(this.#bytes(pointer, this.#word(4)));
      });
      if (keys) {
        // Keyed by the names as given, with no prototype whose names could collide with them.
        const extra = Object.create(null);
        keys.forEach((key, index) => {
          const state = exports.ipaprobe_result_key(result, index, this.#scratch,
            this.#scratch + 4);
          extra[key] = state === IPAPROBE_KEY_TEXT ?
            utf8.decode(this.#bytes(this.#word(0), this.#word(4))) : null;
        });
        values.extra = Object.freeze(extra);
      }
      return { values };
    } finally {
      exports.ipaprobe_result_free(result);
    }
  }

  // ipaprobe_options_init() writes the size of ipaprobe_options as the module lays it out; the
  // calls write its fields where OPTIONS says, which holds only for the same size.
  #checkLayout() {
    const exports = this.#exports;
    const options = exports.malloc(OPTIONS.bytes);
    if (options === 0) throw new Error('ipaprobe: the module could not allocate');
    exports.ipaprobe_options_init(options);
    const bytes = new DataView(exports.memory.buffer).getUint32(options, true);
    exports.free(options);
    if (bytes !== OPTIONS.bytes) {
      throw moduleError('the WebAssembly module lays out its options otherwise (is it this ' +
        "package's ipaprobe.wasm?)");
    }
  }

  // An ipaprobe_options in the module's memory, followed by the keys' pointers and their
  // NUL-terminated bytes, all in one allocation that the caller frees; 0 when memory ran out.
  #options(encodedKeys, recover) {
    const exports = this.#exports;
    const pointers = OPTIONS.bytes;
    const texts = pointers + 4 * encodedKeys.length;
    const bytes = encodedKeys.reduce((sum, key) => sum + key.length + 1, texts);
    const options = exports.malloc(bytes);
    if (options === 0) return 0;
    exports.ipaprobe_options_init(options);
    const words = new DataView(exports.memory.buffer);
    const memory = new Uint8Array(exports.memory.buffer);
    let at = options + texts;
    encodedKeys.forEach((key, index) => {
      words.setUint32(options + pointers + 4 * index, at, true);
      memory.set(key, at);
      memory[at + key.length] = 0;
      at += key.length + 1;
    });
    words.setUint32(options + OPTIONS.keys, options + pointers, true);
    words.setUint32(options + OPTIONS.keyCount, encodedKeys.length, true);
    words.setInt32(options + OPTIONS.recover, recover ? 1 : 0, true);
    return options;
  }

  statusName(status) {
    return this.#string(this.#exports.ipaprobe_status_name(status));
  }

  statusMessage(status) {
    return this.#string(this.#exports.ipaprobe_status_message(status));
  }

  #read(offset, pointer, length) {
    try {
      return this.#source.read(offset, this.#bytes(pointer, length)) ? length : -1;
    } catch (error) {
      // Thrown through the module, an error would abandon the call with its memory still
      // allocated; the library is told the read failed, and the error is kept for the caller.
      this.#source.error ??= error;
      return -1;
    }
  }

  // A view of the module's memory, taken anew each time: the memory's buffer is replaced
  // whenever it grows.
  #bytes(pointer, length) {
    return new Uint8Array(this.#exports.memory.buffer, pointer, length);
  }

  #word(offset) {
    return new DataView(this.#exports.memory.buffer).getUint32(this.#scratch + offset, true);
  }

  #string(pointer) {
    const memory = new Uint8Array(this.#exports.memory.buffer);
    const end = memory.indexOf(0, pointer);
    return utf8.decode(memory.subarray(pointer, end));
  }
}

// The package's own reasons, beside the library's status names: the module could not be had,
// and a source changed between two of its reads.
export const MODULE_UNAVAILABLE = 'IPAPROBE_MODULE_UNAVAILABLE';
export const SOURCE_CHANGED = 'IPAPROBE_SOURCE_CHANGED';

// What to do about a module that could not be had, for an init() that takes `location` (a
// URL, say) among the rest.
function initAdvice(location) {
  return `call init() with its ${location}, a Response, its bytes or a compiled WebAssembly.Module`;
}
const INIT_ADVICE = initAdvice('URL');

/**
 * The error for a module that could not be had: what failed, why (cause, when there is an
 * error), and what to do.
 */
export function moduleError(what, cause, advice = INIT_ADVICE) {
  const why = cause === undefined ? '' : `: ${cause?.message ?? cause}`;
  return new IpaprobeError(MODULE_UNAVAILABLE, `ipaprobe: ${what}${why}; ${advice}`,
    cause === undefined ? undefined : { cause });
}

/**
 * A WebAssembly.Module from what init() takes besides a location: a module, its bytes (any
 * view or an ArrayBuffer), or a Response (or a promise of any of them, whose rejection is a
 * module that could not be had), named `where` in messages, whose failures end with `advice`.
 * A Response sent as application/wasm is compiled while it downloads; any other, after.
 */
export async function compileModule(given, where, advice = INIT_ADVICE) {
  let source;
  try {
    source = await given;
  } catch (error) {
    // A fetch of the caller's that failed (no server, no network): the module could not be had.
    throw moduleError(`the WebAssembly module could not be had from ${where}`, error, advice);
  }
  if (source instanceof WebAssembly.Module) return source;
  const bytes = viewBytes(source);
  if (!bytes && !isResponse(source)) {
    throw new TypeError('ipaprobe: init() takes a URL, a Response, bytes or a WebAssembly.Module');
  }
  if (!bytes && URL.canParse?.(source.url)) where = urlForMessages(new URL(source.url));
  if (!bytes && !source.ok) {
    discard(source);
    throw moduleError(`the WebAssembly module could not be fetched from ${where}`,
      new Error(`HTTP ${source.status}`), advice);
  }
  try {
    return await (bytes ? WebAssembly.compile(bytes) : compileResponse(source));
  } catch (error) {
    throw moduleError(`the WebAssembly module from ${where} did not compile`, error, advice);
  }
}

/** The module fetched from a URL, failures ending with `advice`. */
export async function fetchModule(url, advice) {
  const where = urlForMessages(url);
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw moduleError(`the WebAssembly module could not be fetched from ${where}`, error, advice);
  }
  return compileModule(response, where, advice);
}

function isResponse(value) {
  return typeof value === 'object' && value !== null && typeof value.arrayBuffer === 'function' &&
    typeof value.status === 'number' && typeof value.headers?.get === 'function';
}

// Streaming compilation takes only a Response of the platform's own fetch, sent as
// application/wasm; any other (another fetch's, say) is compiled from its bytes.
async function compileResponse(response) {
  const type = response.headers.get('Content-Type')?.split(';')[0].trim().toLowerCase();
  if (type !== 'application/wasm' || typeof WebAssembly.compileStreaming !== 'function') {
    return WebAssembly.compile(await response.arrayBuffer());
  }
  const spare = response.clone();
  try {
    const compiled = await WebAssembly.compileStreaming(response);
    discard(spare);
    return compiled;
  } catch (error) {
    // Bytes that do not compile would not compile again.
    if (error instanceof WebAssembly.CompileError) throw error;
    return WebAssembly.compile(await spare.arrayBuffer());
  }
}

/**
 * Checks what probe() takes beside the input: { signal, headers, credentials, fetch, keys,
 * recoverWrappedOffsets }, and gives them as the call uses them, the keys copied and encoded.
 */
export function callOptions(options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw new TypeError('ipaprobe: the options are an object');
  const { signal, fetch, keys, recoverWrappedOffsets } = options;
  if (signal != null &&
      !(typeof signal.aborted === 'boolean' && typeof signal.addEventListener === 'function')) {
    throw new TypeError('ipaprobe: options.signal is an AbortSignal');
  }
  if (fetch != null && typeof fetch !== 'function') {
    throw new TypeError('ipaprobe: options.fetch is a function');
  }
  if (recoverWrappedOffsets != null && typeof recoverWrappedOffsets !== 'boolean') {
    throw new TypeError('ipaprobe: options.recoverWrappedOffsets is a boolean');
  }
  const settings = { ...options, recover: recoverWrappedOffsets === true };
  if (keys != null) {
    if (typeof keys === 'string' || typeof keys[Symbol.iterator] !== 'function') {
      throw new TypeError('ipaprobe: options.keys is an array of strings');
    }
    // A copy, so that what the caller does with the array meanwhile changes nothing.
    settings.keys = [...keys];
    settings.encodedKeys = settings.keys.map((key) => {
      if (typeof key !== 'string') throw new TypeError('ipaprobe: options.keys holds a non-string');
      // The library takes NUL-terminated keys; and a lone surrogate has no UTF-8 form, so
      // encoding it would ask for another key (U+FFFD) than the one given.
      if (key.includes('\0')) throw new TypeError('ipaprobe: a key of options.keys holds a NUL');
      if (/\p{Cs}/u.test(key)) {
        throw new TypeError('ipaprobe: a key of options.keys holds a lone surrogate');
      }
      return utf8Encoder.encode(key);
    });
  }
  return settings;
}

function abortReason(signal) {
  return signal.reason ?? new DOMException('This operation was aborted', 'AbortError');
}

// The promise's outcome, or the signal's reason as soon as it aborts.
function unlessAborted(promise, signal) {
  if (!signal) return promise;
  if (signal.aborted) return Promise.reject(abortReason(signal));
  return new Promise((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
  });
}

// What the library found invalid in a call, which it says only as IPAPROBE_INVALID_ARGUMENT:
// the size, else the keys, else a setting that the module does not know (a module older than
// this package).
function invalidArgument({ size, keys }) {
  if (!(Number.isInteger(size) && size >= 0 && size <= 2 ** 53)) {
    return "the archive's size is negative, not a whole number, or over 2^53 bytes";
  }
  if (keys && keys.length > MAX_KEYS) {
    return `options.keys names ${keys.length} keys, more than the ${MAX_KEYS} a call can keep`;
  }
  return 'the module does not know a setting of the call';
}

/**
 * The probe function and init() of a platform, over the module that init(source) loads with
 * loadFrom(source, advice) → Promise<Module>, whose failures end with advice. Without a source,
 * and on first use unless init() was called first, the module is the package's own, beside its
 * src/ folder. `location` names what the platform's init() takes as a place (a URL, say), and
 * `fix` what brings the module to the package's place when it is missing there.
 *
 * init(source) resolves once the module is ready to run.
 *
 * probeSource(openSource, settings) takes openSource(opened) → Promise<source>, where a source
 * is { size, read(offset, target) → boolean, error, missed, fetchMissing(), close() }: read
 * fills target with the bytes at offset or returns false when it cannot yet, and then
 * fetchMissing() gets them (see sources.js). A source that has to be opened calls opened() once
 * it is: a failure before that (a missing file, an HTTP 404) rejects with IPAPROBE_OPEN_FAILED,
 * one after (a read, a wrong answer) with IPAPROBE_READ_FAILED, the failure as the cause in
 * both. settings are what callOptions() gives; their signal ends the call at once with its
 * reason.
 */
export function createProbe(loadFrom, { location, fix }) {
  const advice = initAdvice(location);
  let module = null;
  let instance = null;

  // Where a bundle has no import.meta.url, the caller says where the module is with init().
  async function loadDefault() {
    if (typeof import.meta.url !== 'string') {
      throw moduleError('where the WebAssembly module lies is unknown here (no import.meta.url, ' +
        'as in a bundle of format iife or cjs)', undefined, advice);
    }
    return loadFrom(new URL('../ipaprobe.wasm', import.meta.url), `${fix}, or ${advice}`);
  }

  // A module or an instance that failed to come is tried again by the next call; the module
  // from the default location unless init() is called again.
  async function currentInstance() {
    module ??= loadDefault();
    const pending = (instance ??= instantiate(module));
    try {
      return await pending;
    } catch (error) {
      if (instance === pending) module = instance = null;
      throw error;
    }
  }

  async function instantiate(loading) {
    const compiled = await loading;
    try {
      return await Instance.create(compiled);
    } catch (error) {
      if (error instanceof IpaprobeError) throw error; // it says what is wrong with the module
      throw moduleError('the WebAssembly module could not be instantiated (is it this ' +
        "package's ipaprobe.wasm?)", error, advice);
    }
  }

  async function init(source) {
    module = source === undefined ? loadDefault() : loadFrom(source, advice);
    instance = null;
    await currentInstance();
  }

  // The error for a status; call, for IPAPROBE_INVALID_ARGUMENT, is { size, keys }.
  function refusal(running, status, cause, call) {
    const reason = running.statusName(status);
    const message = status === IPAPROBE_INVALID_ARGUMENT ?
      `ipaprobe: ${invalidArgument(call)}` : `ipaprobe: ${running.statusMessage(status)}`;
    if ((status !== IPAPROBE_READ_FAILED && status !== IPAPROBE_OPEN_FAILED) ||
        cause === undefined) {
      return new IpaprobeError(reason, message);
    }
    return new IpaprobeError(reason, `${message}: ${cause?.message ?? cause}`, { cause });
  }

  async function probeSource(openSource, settings = {}) {
    const { signal } = settings;
    const until = (promise) => unlessAborted(promise, signal);
    let running = await until(currentInstance());
    // A source that fails before it says it is open could not be opened; after, it could not
    // be read.
    let open = false;
    const opening = openSource(() => {
      open = true;
    });
    let source;
    try {
      source = await until(opening);
    } catch (error) {
      if (signal?.aborted) {
        // What opens after all is closed, unread.
        opening.then((late) => late.close?.()).catch(() => {});
        throw abortReason(signal);
      }
      throw refusal(running, open ? IPAPROBE_READ_FAILED : IPAPROBE_OPEN_FAILED, error);
    }
    try {
      for (;;) {
        running = await until(currentInstance());
        let outcome;
        try {
          outcome = running.run(source, settings);
        } catch (error) {
          // The call was abandoned midway, with whatever it held in the module's memory: the
          // next call gets a fresh instance.
          instance = null;
          if (!(error instanceof ModuleAborted)) throw error;
          outcome = { status: IPAPROBE_OUT_OF_MEMORY };
        }
        if (source.missed) {
          try {
            await until(source.fetchMissing());
          } catch (error) {
            if (signal?.aborted) throw abortReason(signal);
            if (error instanceof SourceChanged) {
              throw new IpaprobeError(SOURCE_CHANGED,
                `ipaprobe: the archive changed while it was read: ${error.message}`);
            }
            throw refusal(running, IPAPROBE_READ_FAILED, error);
          }
          continue;
        }
        if (outcome.values) return outcome.values;
        throw refusal(running, outcome.status, source.error,
          { size: source.size, keys: settings.keys });
      }
    } finally {
      // An aborted call does not wait for a read in flight to end before its source closes.
      const closing = source.close?.();
      if (signal?.aborted) Promise.resolve(closing).catch(() => {});
      else await closing;
    }
  }

  return { init, probeSource };
}
