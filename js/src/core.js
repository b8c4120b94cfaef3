// The JavaScript side of the WebAssembly module, shared by the Node and browser entry points: it
// instantiates the module, runs the library's one call over a source, and turns the outcome
// into the five values or an IpaprobeError. Every rule lives in the module; this layer only
// moves bytes.
//
// The library reads through a synchronous callback. A source that can answer at once (a
// buffer, a local file, a Blob inside a Worker) answers it directly and the call runs once. A
// source that can only answer later (a Blob on a page, HTTP) is read through a cache of fetched
// ranges: the call is deterministic given the bytes, so when it asks for a range the cache
// lacks, that read fails, the range is fetched (with read-ahead), and the call runs again. It
// gets past one more miss each round; see README.md for why this design.

// The order of ipaprobe_field.
const FIELDS = ['appStoreID', 'build', 'bundleID', 'minimumOS', 'name'];
const IPAPROBE_OK = 0;
const IPAPROBE_READ_FAILED = 2;
const IPAPROBE_OUT_OF_MEMORY = 16;

// Values are the property lists' bytes, normally UTF-8; a leading U+FEFF is a character of the
// value, not a byte-order mark to drop.
const utf8 = new TextDecoder('utf-8', { ignoreBOM: true });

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
    return self;
  }

  #exports;
  #scratch;
  #source = null;

  // Runs the library once over source. Gives { status } or { values }.
  run(source) {
    const exports = this.#exports;
    this.#source = source;
    let status;
    try {
      status = exports.ipaprobe_wasm_probe(source.size, this.#scratch);
    } finally {
      this.#source = null;
    }
    if (status !== IPAPROBE_OK) return { status };
    const result = this.#word(0);
    try {
      const values = {};
      FIELDS.forEach((field, index) => {
        const pointer = exports.ipaprobe_result_value(result, index, this.#scratch + 4);
        values[field] = utf8.decode(this.#bytes(pointer, this.#word(4)));
      });
      return { values };
    } finally {
      exports.ipaprobe_result_free(result);
    }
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

/**
 * The probe function over a module that compileModule() gives (compiled once, on first use).
 * It takes openSource() → Promise<source>, where a source is { size, read(offset, target) →
 * boolean, error, missed, fetchMissing(), close() }: read fills target with the bytes at offset
 * or returns false when it cannot yet, and then fetchMissing() gets them (see sources.js).
 * Failures of the source itself (a file that cannot be opened, an HTTP error) reject with
 * IPAPROBE_READ_FAILED and the failure as the cause.
 */
export function createProbe(compileModule) {
  let module = null;
  let instance = null;

  // A module or an instance that failed to come is tried again by the next call.
  async function currentInstance() {
    try {
      module ??= compileModule();
      instance ??= Instance.create(await module);
      return await instance;
    } catch (error) {
      module = instance = null;
      throw error;
    }
  }

  function refusal(running, status, cause) {
    const reason = running.statusName(status);
    const message = `ipaprobe: ${running.statusMessage(status)}`;
    if (status !== IPAPROBE_READ_FAILED || cause === undefined) {
      return new IpaprobeError(reason, message);
    }
    return new IpaprobeError(reason, `${message}: ${cause?.message ?? cause}`, { cause });
  }

  return async function probeSource(openSource) {
    let running = await currentInstance();
    let source;
    try {
      source = await openSource();
    } catch (error) {
      throw refusal(running, IPAPROBE_READ_FAILED, error);
    }
    try {
      for (;;) {
        running = await currentInstance();
        let outcome;
        try {
          outcome = running.run(source);
        } catch (error) {
          // The call was abandoned midway, with whatever it held in the module's memory: the
          // next call gets a fresh instance.
          instance = null;
          if (!(error instanceof ModuleAborted)) throw error;
          outcome = { status: IPAPROBE_OUT_OF_MEMORY };
        }
        if (source.missed) {
          try {
            await source.fetchMissing();
          } catch (error) {
            throw refusal(running, IPAPROBE_READ_FAILED, error);
          }
          continue;
        }
        if (outcome.values) return outcome.values;
        throw refusal(running, outcome.status, source.error);
      }
    } finally {
      await source.close?.();
    }
  };
}
