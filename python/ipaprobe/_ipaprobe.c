/* _ipaprobe: the library's C API for Python. One function, probe(), over a path, a bytes-like
 * object or a binary file object, with the GIL released while the library works; results as
 * the result types that ipaprobe/__init__.py defines and hands over (set_result_types()), and
 * refusals as the module's IpaprobeError. Nothing here decides anything about an archive: every
 * rule is the library's. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "ipaprobe/ipaprobe.h"

typedef struct {
  PyObject* error_type;  /* ipaprobe.IpaprobeError */
  PyObject* result_type; /* ipaprobe.Result, or NULL until set_result_types() */
  PyObject* raw_type;    /* ipaprobe.RawValues, likewise */
  PyObject* scratch; /* a bytearray that reads from file objects reuse (file_read_into), or NULL */
} module_state;

static module_state* state_of(PyObject* module) {
  return (module_state*)PyModule_GetState(module);
}

/* The exception being raised, normalised, with its traceback; NULL when there is none. Clears
 * it. */
static PyObject* take_exception(void) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == NULL) return NULL;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != NULL) {
    PyException_SetTraceback(value, traceback);
    Py_DECREF(traceback);
  }
  Py_DECREF(type);
  return value;
#endif
}

/* Raises exception again, as it is, traceback included. Steals the reference. */
static void raise_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = (PyObject*)Py_TYPE(exception);
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

/* Raises IpaprobeError for a status the library refused with. */
static void raise_refusal(module_state* state, ipaprobe_status status) {
  PyObject* error = PyObject_CallFunction(state->error_type, "s", ipaprobe_status_message(status));
  if (error == NULL) return;
  PyObject* reason = PyUnicode_FromString(ipaprobe_status_name(status));
  if (reason == NULL || PyObject_SetAttrString(error, "reason", reason) < 0) {
    Py_XDECREF(reason);
    Py_DECREF(error);
    return;
  }
  Py_DECREF(reason);
  PyErr_SetObject(state->error_type, error);
  Py_DECREF(error);
}

/* --- Text -------------------------------------------------------------------------------- */

/* Length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing
 * above U+10FFFF) that begins at text[i], or 0 when none does. Requires i < length. */
static size_t utf8_sequence_length(const unsigned char* text, size_t length, size_t i) {
  const unsigned char lead = text[i];
  if (lead < 0x80) return 1;
  size_t count;
  unsigned char low = 0x80, high = 0xBF; /* allowed range of the second byte */
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (length - i < count) return 0;
  if (text[i + 1] < low || text[i + 1] > high) return 0;
  for (size_t k = 2; k < count; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) return 0;
  }
  return count;
}

/* A value's bytes as str, as the document's JSON escaping gives them: well-formed UTF-8 as it
 * is, and each byte that begins no well-formed sequence as U+FFFD. (Python's "replace" handler
 * would put one U+FFFD for a whole truncated sequence instead.) */
static PyObject* text_of(const char* bytes, size_t length) {
  PyObject* text = PyUnicode_DecodeUTF8(bytes, (Py_ssize_t)length, "strict");
  if (text != NULL || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
  PyErr_Clear();
  /* Each byte becomes at most the three of U+FFFD; values are bounded by the library's caps. */
  if (length > (size_t)PY_SSIZE_T_MAX / 3) return PyErr_NoMemory();
  char* mended = PyMem_Malloc(length * 3 + 1);
  if (mended == NULL) return PyErr_NoMemory();
  const unsigned char* in = (const unsigned char*)bytes;
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    const size_t count = utf8_sequence_length(in, length, i);
    if (count == 0) {
      memcpy(mended + out, "\xEF\xBF\xBD", 3);
      out += 3;
      i += 1;
    } else {
      memcpy(mended + out, bytes + i, count);
      out += count;
      i += count;
    }
  }
  text = PyUnicode_DecodeUTF8(mended, (Py_ssize_t)out, "strict");
  PyMem_Free(mended);
  return text;
}

static PyObject* bytes_of(const char* bytes, size_t length) {
  return PyBytes_FromStringAndSize(bytes, (Py_ssize_t)length);
}

/* --- Keys -------------------------------------------------------------------------------- */

/* The extra keys as the library takes them: each str as UTF-8, each bytes as it is. */
typedef struct {
  PyObject* given;   /* the caller's keys, as a list or tuple */
  PyObject* encoded; /* a tuple of bytes, one for each */
  const char** names;
  Py_ssize_t count;
} key_list;

static void keys_free(key_list* keys) {
  Py_CLEAR(keys->given);
  Py_CLEAR(keys->encoded);
  PyMem_Free((void*)keys->names);
  keys->names = NULL;
}

static int keys_read(PyObject* keys, key_list* out) {
  memset(out, 0, sizeof *out);
  if (PyUnicode_Check(keys) || PyBytes_Check(keys)) {
    PyErr_SetString(PyExc_TypeError, "keys must be a sequence of keys, not one key");
    return -1;
  }
  out->given = PySequence_Fast(keys, "keys must be an iterable of str or bytes");
  if (out->given == NULL) return -1;
  out->count = PySequence_Fast_GET_SIZE(out->given);
  out->encoded = PyTuple_New(out->count);
  out->names = PyMem_New(const char*, out->count > 0 ? (size_t)out->count : 1);
  if (out->encoded == NULL || out->names == NULL) {
    if (out->names == NULL) PyErr_NoMemory();
    keys_free(out);
    return -1;
  }
  for (Py_ssize_t i = 0; i < out->count; ++i) {
    PyObject* key = PySequence_Fast_GET_ITEM(out->given, i);
    PyObject* encoded;
    if (PyUnicode_Check(key)) {
      encoded = PyUnicode_AsUTF8String(key);
      if (encoded == NULL) goto fail;
    } else if (PyBytes_Check(key)) {
      encoded = key;
      Py_INCREF(encoded);
    } else {
      PyErr_Format(PyExc_TypeError, "a key must be str or bytes, not %.100s",
                   Py_TYPE(key)->tp_name);
      goto fail;
    }
    PyTuple_SET_ITEM(out->encoded, i, encoded);
    const char* name = PyBytes_AS_STRING(encoded);
    if (strlen(name) != (size_t)PyBytes_GET_SIZE(encoded)) {
      PyErr_SetString(PyExc_ValueError, "a key cannot hold a NUL byte");
      goto fail;
    }
    out->names[i] = name;
  }
  return 0;
fail:
  keys_free(out);
  return -1;
}

/* --- Results ----------------------------------------------------------------------------- */

/* An instance of type, a named tuple type, holding items: what its _make() gives, without a
 * call into Python. Steals the reference to items. */
static PyObject* named_tuple(PyObject* type, PyObject* items) {
  if (items == NULL) return NULL;
  PyObject* arguments = PyTuple_Pack(1, items);
  Py_DECREF(items);
  if (arguments == NULL) return NULL;
  PyObject* made = PyTuple_Type.tp_new((PyTypeObject*)type, arguments, NULL);
  Py_DECREF(arguments);
  return made;
}

/* Puts a read-only view of the dict mapping into items at index. Steals mapping; 0, or -1 with
 * an exception set. */
static int set_view(PyObject* items, Py_ssize_t index, PyObject* mapping) {
  PyObject* view = PyDictProxy_New(mapping);
  Py_DECREF(mapping);
  if (view == NULL) return -1;
  PyTuple_SET_ITEM(items, index, view);
  return 0;
}

/* The result as a Result: the five values and the document as str, extra mapping each key as
 * given to its text or None, and raw, a RawValues, the same as bytes. */
static PyObject* result_object(module_state* state, const ipaprobe_result* result,
                               const key_list* keys) {
  static const ipaprobe_field fields[] = {IPAPROBE_BUNDLE_ID, IPAPROBE_BUILD, IPAPROBE_NAME,
                                          IPAPROBE_MINIMUM_OS, IPAPROBE_APP_STORE_ID};
  enum {
    kFields = sizeof fields / sizeof fields[0],
    kExtraIndex = kFields + 1, /* after the document, in both types */
    kRawIndex = kFields + 2,
  };
  if (state->result_type == NULL || state->raw_type == NULL) {
    PyErr_SetString(PyExc_RuntimeError, "the ipaprobe package has not set its result types");
    return NULL;
  }
  PyObject* values = PyTuple_New(kRawIndex + 1);
  PyObject* raw = PyTuple_New(kExtraIndex + 1);
  PyObject* extra = PyDict_New();
  PyObject* raw_extra = PyDict_New();
  if (values == NULL || raw == NULL || extra == NULL || raw_extra == NULL) goto fail;
  for (Py_ssize_t i = 0; i <= kFields; ++i) {
    size_t length = 0;
    const char* bytes = i < kFields ? ipaprobe_result_value(result, fields[i], &length)
                                    : ipaprobe_result_document(result, &length);
    PyObject* value = text_of(bytes, length);
    if (value == NULL) goto fail;
    PyTuple_SET_ITEM(values, i, value);
    value = bytes_of(bytes, length);
    if (value == NULL) goto fail;
    PyTuple_SET_ITEM(raw, i, value);
  }
  for (Py_ssize_t i = 0; i < keys->count; ++i) {
    const char* bytes = NULL;
    size_t length = 0;
    PyObject* key = PySequence_Fast_GET_ITEM(keys->given, i);
    PyObject *value = Py_None, *raw_value = Py_None;
    Py_INCREF(value);
    Py_INCREF(raw_value);
    if (ipaprobe_result_key(result, (size_t)i, &bytes, &length) == IPAPROBE_KEY_TEXT) {
      Py_DECREF(value);
      Py_DECREF(raw_value);
      value = text_of(bytes, length);
      raw_value = value != NULL ? bytes_of(bytes, length) : NULL;
    }
    const int failed = value == NULL || raw_value == NULL ||
                       PyDict_SetItem(extra, key, value) < 0 ||
                       PyDict_SetItem(raw_extra, key, raw_value) < 0;
    Py_XDECREF(value);
    Py_XDECREF(raw_value);
    if (failed) goto fail;
  }
  /* The slots not yet set are NULL, which a tuple's deallocation passes over. */
  const int viewed = set_view(raw, kExtraIndex, raw_extra);
  raw_extra = NULL;
  if (viewed < 0) goto fail;
  raw = named_tuple(state->raw_type, raw);
  if (raw == NULL) goto fail;
  PyTuple_SET_ITEM(values, kRawIndex, raw);
  raw = NULL;
  const int viewed_extra = set_view(values, kExtraIndex, extra);
  extra = NULL;
  if (viewed_extra < 0) goto fail;
  return named_tuple(state->result_type, values);
fail:
  Py_XDECREF(values);
  Py_XDECREF(raw);
  Py_XDECREF(extra);
  Py_XDECREF(raw_extra);
  return NULL;
}

/* Turns the library's outcome into the function's: a Result, or IpaprobeError. Frees the
 * result. */
static PyObject* outcome(PyObject* module, ipaprobe_status status, ipaprobe_result* result,
                         const key_list* keys) {
  if (status != IPAPROBE_OK) {
    raise_refusal(state_of(module), status);
    return NULL;
  }
  PyObject* made = result_object(state_of(module), result, keys);
  ipaprobe_result_free(result);
  return made;
}

/* --- Sources ----------------------------------------------------------------------------- */

static PyObject* probe_path(PyObject* module, PyObject* source, const ipaprobe_options* options,
                            const key_list* keys) {
  PyObject* path = PyOS_FSPath(source);
  if (path == NULL) return NULL;
  PyObject* encoded = NULL;
  if (!PyUnicode_FSConverter(path, &encoded)) { /* also refuses a NUL in the path */
    Py_DECREF(path);
    return NULL;
  }
  ipaprobe_result* result = NULL;
  ipaprobe_status status;
  int open_errno;
  Py_BEGIN_ALLOW_THREADS
    errno = 0;
    status = ipaprobe_probe_file(PyBytes_AS_STRING(encoded), options, &result);
    open_errno = errno;
  Py_END_ALLOW_THREADS
  Py_DECREF(encoded);
  PyObject* value = NULL;
  if (status == IPAPROBE_OPEN_FAILED) {
    /* The OSError subclass that open() would raise: FileNotFoundError, IsADirectoryError... */
    errno = open_errno;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  } else {
    value = outcome(module, status, result, keys);
  }
  Py_DECREF(path);
  return value;
}

static PyObject* probe_buffer(PyObject* module, PyObject* source, const ipaprobe_options* options,
                              const key_list* keys) {
  /* Held for the call: the bytes cannot be resized or freed (an mmap cannot be closed) meanwhile.
   * Another thread may still write into a writable buffer; the library then reads bytes that
   * change, which ends in a reason, never a crash. */
  Py_buffer view;
  if (PyObject_GetBuffer(source, &view, PyBUF_SIMPLE) < 0) return NULL;
  ipaprobe_result* result = NULL;
  ipaprobe_status status;
  Py_BEGIN_ALLOW_THREADS
    status = ipaprobe_probe_memory_with_options(view.buf, (size_t)view.len, options, &result);
  Py_END_ALLOW_THREADS
  PyBuffer_Release(&view);
  return outcome(module, status, result, keys);
}

/* A binary file object as the library's source: each read seeks, then reads exactly the range the
 * library asks for, with the GIL taken for that time only. */
typedef struct {
  module_state* state;
  PyObject* seek;
  PyObject* readinto; /* NULL when the object has none; read serves instead */
  PyObject* read;
  PyThreadState* thread; /* this thread's state while the library works without the GIL */
  PyObject* exception;   /* the first exception that seek or read raised */
} file_reader;

/* The largest scratch bytearray kept from one read to the next: the library's default directory
 * read. */
#define SCRATCH_KEPT_BYTES ((Py_ssize_t)1 << 20)

/* Fills buffer's length bytes through read(), the file object's bytes copied in. 1, 0 or -1 as
 * file_fill(). */
static int file_read(file_reader* reader, char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    PyObject* data = PyObject_CallFunction(reader->read, "n", (Py_ssize_t)(length - done));
    if (data == NULL) return -1;
    if (data == Py_None) {
      Py_DECREF(data);
      return 0;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
      Py_DECREF(data);
      return -1;
    }
    const size_t got = (size_t)view.len;
    if (got > length - done) {
      PyErr_Format(PyExc_OSError, "read() returned %zu bytes, more than the %zu asked for", got,
                   length - done);
    } else {
      memcpy(buffer + done, view.buf, got);
      done += got;
    }
    PyBuffer_Release(&view);
    Py_DECREF(data);
    if (PyErr_Occurred()) return -1;
    if (got == 0) return 0;
  }
  return 1;
}

/* Fills buffer's length bytes through readinto(). The file object reads into a bytearray of ours,
 * copied into buffer afterwards: the library's buffer is never handed out, so an object that
 * keeps what it was given cannot reach it after the call. 1, 0 or -1 as file_fill().
 *
 * The bytearray is kept for the next read when nobody else holds it. A new one for each read
 * made reads of the typical archive's 263 KiB directory through an open file take 175 µs instead
 * of 80 on the benchmark's VM: with the library's own buffer of that size beside it, the
 * allocator gave the memory back at every call and faulted it in again at the next
 * (bench/python_bench.py --only typical, the file object's row). */
static int file_read_into(file_reader* reader, char* buffer, size_t length) {
  module_state* state = reader->state;
  PyObject* chunk = state->scratch;
  if (chunk != NULL && (size_t)PyByteArray_GET_SIZE(chunk) >= length) {
    state->scratch = NULL; /* ours alone until it is given back */
  } else {
    chunk = PyByteArray_FromStringAndSize(NULL, (Py_ssize_t)length);
    if (chunk == NULL) return -1;
  }
  /* While this view exists the bytearray cannot be resized. */
  PyObject* view = PyMemoryView_FromObject(chunk);
  int filled = -1;
  size_t done = 0;
  if (view == NULL) goto done;
  while (done < length) {
    PyObject* target = PySequence_GetSlice(view, (Py_ssize_t)done, (Py_ssize_t)length);
    if (target == NULL) goto done;
    PyObject* count = PyObject_CallOneArg(reader->readinto, target);
    Py_DECREF(target);
    if (count == NULL) goto done;
    if (count == Py_None) {
      Py_DECREF(count);
      filled = 0;
      goto done;
    }
    const Py_ssize_t got = PyLong_AsSsize_t(count);
    Py_DECREF(count);
    if (got == -1 && PyErr_Occurred()) goto done;
    if (got < 0 || (size_t)got > length - done) {
      PyErr_Format(PyExc_OSError, "readinto() returned %zd, outside 0 to %zu", got, length - done);
      goto done;
    }
    if (got == 0) {
      filled = 0;
      goto done;
    }
    done += (size_t)got;
  }
  memcpy(buffer, PyByteArray_AS_STRING(chunk), length);
  filled = 1;
done:
  Py_XDECREF(view);
  /* Kept only when no view of it is left anywhere (each holds a reference), and when it is
   * larger than the one kept already. */
  if (Py_REFCNT(chunk) == 1 && PyByteArray_GET_SIZE(chunk) <= SCRATCH_KEPT_BYTES &&
      (state->scratch == NULL ||
       PyByteArray_GET_SIZE(state->scratch) < PyByteArray_GET_SIZE(chunk))) {
    Py_XSETREF(state->scratch, chunk);
  } else {
    Py_DECREF(chunk);
  }
  return filled;
}

/* Fills length bytes of buffer with those at offset. 1 when they are all there, 0 when the file
 * object gave fewer (end of file, or nothing now from a non-blocking one), -1 with an exception
 * set. */
static int file_fill(file_reader* reader, uint64_t offset, char* buffer, size_t length) {
  PyObject* position = PyLong_FromUnsignedLongLong(offset);
  if (position == NULL) return -1;
  PyObject* moved = PyObject_CallOneArg(reader->seek, position);
  Py_DECREF(position);
  if (moved == NULL) return -1;
  Py_DECREF(moved);
  return reader->readinto != NULL ? file_read_into(reader, buffer, length)
                                  : file_read(reader, buffer, length);
}

static int64_t file_read_at(void* user, uint64_t offset, void* buffer, size_t length) {
  file_reader* reader = user;
  if (reader->exception != NULL) return -1; /* the call is failing already */
  PyEval_RestoreThread(reader->thread);
  const int filled = file_fill(reader, offset, buffer, length);
  if (filled < 0) reader->exception = take_exception();
  reader->thread = PyEval_SaveThread();
  return filled == 1 ? (int64_t)length : -1;
}

/* obj.name into *out: 1 when there is one, 0 (and *out NULL) when there is none, -1 on an error
 * other than AttributeError. */
static int optional_attribute(PyObject* object, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(object, name);
  if (*out != NULL) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

/* seek(0, whence), and the position it returns, which some file-like objects leave to tell(). */
static PyObject* seek_to(PyObject* file, PyObject* seek, int whence) {
  PyObject* position = PyObject_CallFunction(seek, "ii", 0, whence);
  if (position == NULL || position != Py_None) return position;
  Py_DECREF(position);
  return PyObject_CallMethod(file, "tell", NULL);
}

/* The library's call over the file object, whose size is size. */
static PyObject* read_file_object(PyObject* module, file_reader* reader, uint64_t size,
                                  const ipaprobe_options* options, const key_list* keys) {
  const ipaprobe_source source = {size, file_read_at, reader};
  ipaprobe_result* result = NULL;
  reader->thread = PyEval_SaveThread();
  const ipaprobe_status status = ipaprobe_probe_with_options(&source, options, &result);
  PyEval_RestoreThread(reader->thread);
  if (reader->exception == NULL) return outcome(module, status, result, keys);
  /* The file object's own failure, raised as itself: the library only saw a failed read. */
  ipaprobe_result_free(result);
  raise_exception(reader->exception);
  reader->exception = NULL;
  return NULL;
}

static PyObject* probe_file_object(PyObject* module, PyObject* file, file_reader* reader,
                                   const ipaprobe_options* options, const key_list* keys) {
  PyObject* start = seek_to(file, reader->seek, SEEK_CUR);
  if (start == NULL) return NULL;
  PyObject* value = NULL;
  PyObject* end = seek_to(file, reader->seek, SEEK_END);
  if (end != NULL) {
    const unsigned long long size = PyLong_AsUnsignedLongLong(end);
    Py_DECREF(end);
    if (!(size == (unsigned long long)-1 && PyErr_Occurred())) {
      value = read_file_object(module, reader, size, options, keys);
    }
  }
  /* Back where the caller left it, as a finally clause would: an exception here is raised with
   * the one before it, if any, as its context. */
  PyObject* pending = take_exception();
  PyObject* moved = PyObject_CallOneArg(reader->seek, start);
  Py_DECREF(start);
  if (moved == NULL) {
    Py_XDECREF(value);
    if (pending != NULL) {
      PyObject* raised = take_exception();
      PyException_SetContext(raised, pending); /* steals pending */
      raise_exception(raised);
    }
    return NULL;
  }
  Py_DECREF(moved);
  if (pending != NULL) raise_exception(pending);
  return value;
}

/* A source that is neither a path nor a buffer: a file object with seek() and readinto(), or
 * seek() and read(). */
static PyObject* probe_object(PyObject* module, PyObject* source, const ipaprobe_options* options,
                              const key_list* keys) {
  file_reader reader = {state_of(module), NULL, NULL, NULL, NULL, NULL};
  PyObject* value = NULL;
  if (optional_attribute(source, "seek", &reader.seek) < 0) goto done;
  if (reader.seek != NULL && optional_attribute(source, "readinto", &reader.readinto) < 0) {
    goto done;
  }
  if (reader.seek != NULL && reader.readinto == NULL &&
      optional_attribute(source, "read", &reader.read) < 0) {
    goto done;
  }
  if (reader.seek != NULL && (reader.readinto != NULL || reader.read != NULL)) {
    value = probe_file_object(module, source, &reader, options, keys);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "probe() takes a path, a bytes-like object or a binary file object with "
                 "seek() and read(), not %.100s",
                 Py_TYPE(source)->tp_name);
  }
done:
  Py_XDECREF(reader.seek);
  Py_XDECREF(reader.readinto);
  Py_XDECREF(reader.read);
  return value;
}

/* probe(source, keys, recover_wrapped_offsets): the whole call, which gives a Result of the
 * types that set_result_types() set. */
static PyObject* probe(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_Format(PyExc_TypeError, "probe() takes 3 arguments (%zd given)", nargs);
    return NULL;
  }
  PyObject* source = args[0];
  const int recover = PyObject_IsTrue(args[2]);
  if (recover < 0) return NULL;
  key_list keys;
  if (keys_read(args[1], &keys) < 0) return NULL;
  ipaprobe_options options;
  ipaprobe_options_init(&options);
  options.keys = keys.names;
  options.key_count = (size_t)keys.count;
  options.recover_wrapped_offsets = recover;

  PyObject* value;
  /* A str is never a buffer: it is a path, as an os.PathLike is. */
  if (PyObject_CheckBuffer(source)) {
    value = probe_buffer(module, source, &options, &keys);
  } else if (PyUnicode_Check(source) ||
             PyObject_HasAttrString((PyObject*)Py_TYPE(source), "__fspath__")) {
    value = probe_path(module, source, &options, &keys);
  } else {
    value = probe_object(module, source, &options, &keys);
  }
  keys_free(&keys);
  return value;
}

/* --- The module -------------------------------------------------------------------------- */

PyDoc_STRVAR(probe_doc,
             "probe(source, keys, recover_wrapped_offsets, /)\n--\n\n"
             "Reads the archive that source is (a path, a bytes-like object or a binary file\n"
             "object) and gives a Result, or raises IpaprobeError.\n"
             "ipaprobe.probe() is the function to call.");

/* set_result_types(result_type, raw_type): the named tuple types that probe() gives. */
static PyObject* set_result_types(PyObject* module, PyObject* const* args, Py_ssize_t count) {
  if (count != 2) {
    PyErr_SetString(PyExc_TypeError, "set_result_types() takes two named tuple types");
    return NULL;
  }
  for (Py_ssize_t i = 0; i < 2; ++i) {
    if (!PyType_Check(args[i]) || !PyType_IsSubtype((PyTypeObject*)args[i], &PyTuple_Type)) {
      PyErr_SetString(PyExc_TypeError, "set_result_types() takes two named tuple types");
      return NULL;
    }
  }
  module_state* state = state_of(module);
  Py_INCREF(args[0]);
  Py_XSETREF(state->result_type, args[0]);
  Py_INCREF(args[1]);
  Py_XSETREF(state->raw_type, args[1]);
  Py_RETURN_NONE;
}

PyDoc_STRVAR(set_result_types_doc,
             "set_result_types(result_type, raw_type, /)\n--\n\n"
             "The named tuple types that probe() gives: ipaprobe.Result and ipaprobe.RawValues.");

static PyMethodDef module_methods[] = {
    {"probe", (PyCFunction)(void (*)(void))probe, METH_FASTCALL, probe_doc},
    {"set_result_types", (PyCFunction)(void (*)(void))set_result_types, METH_FASTCALL,
     set_result_types_doc},
    {NULL, NULL, 0, NULL},
};

PyDoc_STRVAR(error_doc,
             "The library refused the archive, or the arguments.\n\n"
             "reason is the library's name for why, for example 'IPAPROBE_NO_MANIFEST'; the\n"
             "message says the same in a sentence.");

/* The reasons' names in the order of their values, as this library knows them. */
static PyObject* reason_names(void) {
  PyObject* names = PyList_New(0);
  if (names == NULL) return NULL;
  for (int status = IPAPROBE_OK + 1;; ++status) {
    const char* name = ipaprobe_status_name((ipaprobe_status)status);
    if (strcmp(name, "IPAPROBE_UNKNOWN") == 0) break;
    PyObject* text = PyUnicode_FromString(name);
    if (text == NULL || PyList_Append(names, text) < 0) {
      Py_XDECREF(text);
      Py_DECREF(names);
      return NULL;
    }
    Py_DECREF(text);
  }
  PyObject* tuple = PyList_AsTuple(names);
  Py_DECREF(names);
  return tuple;
}

static int module_exec(PyObject* module) {
  module_state* state = state_of(module);
  PyObject* attributes = Py_BuildValue("{sO}", "reason", Py_None);
  if (attributes == NULL) return -1;
  state->error_type =
      PyErr_NewExceptionWithDoc("ipaprobe.IpaprobeError", error_doc, PyExc_ValueError, attributes);
  Py_DECREF(attributes);
  if (state->error_type == NULL) return -1;
  Py_INCREF(state->error_type);
  if (PyModule_AddObject(module, "IpaprobeError", state->error_type) < 0) {
    Py_DECREF(state->error_type);
    return -1;
  }
  PyObject* reasons = reason_names();
  if (reasons == NULL || PyModule_AddObject(module, "REASONS", reasons) < 0) {
    Py_XDECREF(reasons);
    return -1;
  }
  if (PyModule_AddStringConstant(module, "LIBRARY_VERSION", ipaprobe_version()) < 0) return -1;
  if (PyModule_AddIntConstant(module, "MAX_KEYS", IPAPROBE_MAX_KEYS) < 0) return -1;
  return 0;
}

static int module_traverse(PyObject* module, visitproc visit, void* arg) {
  Py_VISIT(state_of(module)->error_type);
  Py_VISIT(state_of(module)->result_type);
  Py_VISIT(state_of(module)->raw_type);
  Py_VISIT(state_of(module)->scratch);
  return 0;
}

static int module_clear(PyObject* module) {
  Py_CLEAR(state_of(module)->error_type);
  Py_CLEAR(state_of(module)->result_type);
  Py_CLEAR(state_of(module)->raw_type);
  Py_CLEAR(state_of(module)->scratch);
  return 0;
}

static void module_free(void* module) {
  module_clear((PyObject*)module);
}

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, module_exec},
    {0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    .m_name = "ipaprobe._ipaprobe",
    .m_doc = "The ipaprobe library's C API; use the ipaprobe package.",
    .m_size = sizeof(module_state),
    .m_methods = module_methods,
    .m_slots = module_slots,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

PyMODINIT_FUNC PyInit__ipaprobe(void) {
  return PyModuleDef_Init(&module_def);
}
