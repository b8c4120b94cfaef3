/* ipaprobe: who an iOS application archive (.ipa) is, read from any random-access source.
 *
 * One call, ipaprobe_probe(), reads the archive's end records and central directory, finds the
 * bundle manifest Payload/<name>.app/Info.plist and the optional store metadata
 * iTunesMetadata.plist, reads and decodes them under a 4 MiB cap, applies the rules, and gives
 * either the five values and the one-line JSON document that the ipaprobe command prints, or
 * the reason the archive was refused. It reads only what it needs through the caller's
 * read_at callback: a few kilobytes for a typical archive, whatever the archive's size.
 *
 * The library keeps no global state and never exits, prints or throws: calls on different
 * sources may run at once on any number of threads. A call copies what it is given (the source,
 * the options and their keys) before it reads, and works on that copy: a callback that changes
 * them changes nothing. Everything it returns is owned by the result object and freed with
 * ipaprobe_result_free().
 *
 * A call takes at most about 6 KiB of the calling thread's stack, whatever the input: nesting
 * is followed with stacks on the heap, not by recursion. The deepest documents the readers
 * accept take about 3 KiB in each form (XML, binary and text), and the first calls in a process
 * up to 3 KiB more while the dynamic linker binds them, so a 64 KiB thread stack is ample.
 */
#ifndef IPAPROBE_IPAPROBE_H
#define IPAPROBE_IPAPROBE_H

#include <stddef.h>
#include <stdint.h>

#define IPAPROBE_VERSION "0.3.0"
/* major * 1000000 + minor * 1000 + patch, for comparisons in the preprocessor */
#define IPAPROBE_VERSION_NUMBER 3000

#if defined(_WIN32)
#if defined(IPAPROBE_BUILDING_SHARED)
#define IPAPROBE_API __declspec(dllexport)
#elif defined(IPAPROBE_USING_SHARED)
#define IPAPROBE_API __declspec(dllimport)
#else
#define IPAPROBE_API
#endif
#elif defined(__GNUC__)
#define IPAPROBE_API __attribute__((visibility("default")))
#else
#define IPAPROBE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Why a call failed. The values are stable: new ones are only ever added at the end.
 * ipaprobe_status_name() gives each one's name, ipaprobe_status_message() a sentence. */
typedef enum ipaprobe_status {
  IPAPROBE_OK = 0,
  /* An argument that no call can take: a null result pointer, source or read_at callback; null
   * data with a size above 0; a null path; options of a size that is neither 0 nor from that
   * of the first layout to 4,096 bytes, a null keys array or key, more than IPAPROBE_MAX_KEYS
   * keys, or a setting that this version of the library does not know. */
  IPAPROBE_INVALID_ARGUMENT = 1,
  /* The read_at callback failed: it returned anything but the length asked for. */
  IPAPROBE_READ_FAILED = 2,
  /* Not a readable ZIP archive: no end-of-central-directory record within the last 65,557
   * bytes, a comment or ZIP64 end record past the end, a central directory outside the file,
   * or fewer or more directory records than the end record counts. */
  IPAPROBE_NOT_ZIP = 3,
  /* No entry named exactly Payload/<name>.app/Info.plist. */
  IPAPROBE_NO_MANIFEST = 4,
  /* Two entries that are both a bundle manifest (two apps, or one name stored twice). */
  IPAPROBE_TWO_MANIFESTS = 5,
  /* The manifest or the store metadata declares or holds more than 4,194,304 bytes. */
  IPAPROBE_ENTRY_TOO_LARGE = 6,
  /* The manifest or the store metadata cannot be opened: its local header is missing or
   * damaged, or it is compressed with a method other than stored (0) or DEFLATE (8). With
   * recover_wrapped_offsets, also: none of the places its wrapped offset may stand for holds a
   * local header that agrees with its directory record, more than one does, or there are more
   * than 16 such places (an archive of over 64 GiB). */
  IPAPROBE_UNSUPPORTED_ENTRY = 7,
  /* The manifest's or the store metadata's data is damaged: invalid DEFLATE data, data cut
   * short, a size, CRC-32 or data descriptor that disagrees with the central directory. */
  IPAPROBE_DAMAGED_ENTRY = 8,
  /* The manifest is not a property list (XML, binary or text form) with a dictionary at its
   * top. */
  IPAPROBE_MANIFEST_NOT_PLIST = 9,
  /* CFBundleIdentifier is missing, empty or not a text string. */
  IPAPROBE_NO_IDENTIFIER = 10,
  /* CFBundleVersion is missing, empty or not a text string. */
  IPAPROBE_NO_VERSION = 11,
  /* Two entries named iTunesMetadata.plist at the root of the archive. */
  IPAPROBE_TWO_STORE_METADATA = 12,
  /* iTunesMetadata.plist is not a property list with a dictionary at its top. */
  IPAPROBE_STORE_METADATA_NOT_PLIST = 13,
  /* The store metadata's softwareVersionBundleId names another app than the manifest's
   * CFBundleIdentifier. */
  IPAPROBE_OTHER_APP = 14,
  /* The store metadata's itemId renders to more than 64 MiB, or more once escaped for JSON. */
  IPAPROBE_ITEM_ID_TOO_LONG = 15,
  /* Memory ran out. */
  IPAPROBE_OUT_OF_MEMORY = 16,
  /* ipaprobe_probe_file(): the path cannot be opened for reading, or is not a regular file.
   * On POSIX systems errno says why when the call returns. */
  IPAPROBE_OPEN_FAILED = 17,
  /* The archive is larger than 4 GiB and was written without ZIP64 records, so its 32-bit
   * offsets wrapped (Xcode writes large apps so): it has no ZIP64 end records, and its end
   * record's directory offset agrees with where the directory really starts (where it ends,
   * less its size) only modulo 2^32. Given in place of the reason for a refusal that reading at
   * wrapped offsets can cause: IPAPROBE_NOT_ZIP for a directory whose records do not add up,
   * IPAPROBE_UNSUPPORTED_ENTRY for a local header that is missing or damaged (not for an
   * unknown method), IPAPROBE_DAMAGED_ENTRY. Every other reason stands, since the directory's
   * own fields or the entries' content decide it: no manifest or two, an entry over the cap,
   * the property-list, manifest and store metadata rules, a failing read callback, memory.
   * recover_wrapped_offsets reads such an archive; with it set, this reason is never given. */
  IPAPROBE_WRAPPED_OFFSETS = 18
} ipaprobe_status;

/* The five values of a result, in the order of the document's keys. */
typedef enum ipaprobe_field {
  IPAPROBE_APP_STORE_ID = 0, /* itemId of the store metadata as text; empty without one */
  IPAPROBE_BUILD = 1,        /* CFBundleVersion; never empty */
  IPAPROBE_BUNDLE_ID = 2,    /* CFBundleIdentifier; never empty */
  IPAPROBE_MINIMUM_OS = 3,   /* MinimumOSVersion when it is text; else empty */
  IPAPROBE_NAME = 4          /* CFBundleDisplayName when it is non-empty text, else CFBundleName
                                when it is text, else empty */
} ipaprobe_field;

/* The archive, as the caller serves it.
 *
 * read_at must copy the length bytes of the archive that begin at offset into buffer and
 * return length. Any other return value (a negative one for an error, or a short count) ends
 * the call with IPAPROBE_READ_FAILED. The library asks only for bytes within size, never for
 * more than 4,194,305 bytes at once, and may ask for the same bytes more than once; it does
 * not keep buffer after the callback returns. A callback that serves bytes that change between
 * calls gets a failure or a result consistent with some of the bytes it served, never a crash. */
typedef struct ipaprobe_source {
  uint64_t size;
  int64_t (*read_at)(void* user, uint64_t offset, void* buffer, size_t length);
  void* user; /* handed to read_at unchanged */
} ipaprobe_source;

typedef struct ipaprobe_result ipaprobe_result;

/* Reads the archive. On IPAPROBE_OK, *result is a new result that the caller frees with
 * ipaprobe_result_free(); on any other status, *result is set to NULL (when result itself is
 * not NULL). */
IPAPROBE_API ipaprobe_status ipaprobe_probe(const ipaprobe_source* source,
                                            ipaprobe_result** result);

/* The most extra manifest keys one call can keep (ipaprobe_options.keys). Each one kept is built
 * whole, so their number bounds the work and memory a call may take besides its usual. */
#define IPAPROBE_MAX_KEYS 64

/* Settings of one call. Set size and the defaults with IPAPROBE_OPTIONS_INIT or
 * ipaprobe_options_init(), then change what you need:
 *
 *   ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
 *   options.keys = keys;
 *   options.key_count = 2;
 *
 * Settings are only ever added at the end, and size says how many the caller knows of: a
 * library newer than the caller's header takes the defaults for the rest, and one older refuses
 * with IPAPROBE_INVALID_ARGUMENT a setting beyond those it knows that is not zero. A size of 0
 * (a struct zeroed whole, as "ipaprobe_options options = {0};" leaves it) is taken as the first
 * layout, the five fields below, with which every later layout begins. NULL in place of options
 * gives the defaults. The call reads the options, and copies the keys, before it reads the
 * archive.
 *
 * Version 0.2's options were one field, directory_read_size, without a size, which no library
 * can tell from a size: a program built against 0.2 must be rebuilt. The shared library's file
 * name carries the version of this interface (libipaprobe.so.0.3, libipaprobe-0.3.dll), so that
 * such a program goes on loading the library it was built for. */
typedef struct ipaprobe_options {
  /* sizeof(ipaprobe_options), as the caller's header declares it */
  size_t size;
  /* The most bytes of the central directory that one read_at call asks for, which is also the
   * size of the buffer the call holds for them: 0 for the default, 1,048,576 (262,144 for
   * ipaprobe_probe_file() and the memory calls, whose reads cost no request); other values are
   * taken within 4,096 and 4,194,304. Larger reads mean fewer callback calls, which pays in a
   * process that makes many calls and so reuses the memory each time. */
  size_t directory_read_size;
  /* Top-level keys of the bundle manifest to keep besides those the rules read, for example
   * "CFBundleShortVersionString": key_count NUL-terminated keys, compared byte for byte. The
   * result gives each one's text (ipaprobe_result_key()). Only what is named is kept; every
   * other value is checked and dropped as always. At most IPAPROBE_MAX_KEYS. */
  const char* const* keys;
  size_t key_count;
  /* Not zero: read an archive over 4 GiB whose 32-bit offsets wrapped because it was written
   * without ZIP64 records (see IPAPROBE_WRAPPED_OFFSETS). Its directory is read from where it
   * ends, less its size, and the local header of each entry the call reads (the manifest and the
   * store metadata) is looked for at each place below the directory whose offset is the
   * recorded one modulo 2^32, one small read each, up to 16 places: exactly one must hold a
   * local header whose name and sizes agree with the directory record (sizes of zero agree
   * where a data descriptor follows the data), or the entry is refused with
   * IPAPROBE_UNSUPPORTED_ENTRY. Everything else is read and checked as in any archive. An archive
   * whose offsets did not wrap is read exactly as without the option. 0, the default, reads
   * archives as the ipaprobe command does. */
  int recover_wrapped_offsets;
} ipaprobe_options;

#define IPAPROBE_OPTIONS_INIT \
  { sizeof(ipaprobe_options), 0, NULL, 0, 0 }

/* Sets *options to IPAPROBE_OPTIONS_INIT, for languages that cannot use the macro. */
IPAPROBE_API void ipaprobe_options_init(ipaprobe_options* options);

/* ipaprobe_probe() with the settings in options, which may be NULL. */
IPAPROBE_API ipaprobe_status ipaprobe_probe_with_options(const ipaprobe_source* source,
                                                         const ipaprobe_options* options,
                                                         ipaprobe_result** result);

/* ipaprobe_probe_with_options() over the regular file at path (UTF-8 on Windows, the system's
 * bytes elsewhere), read with positioned reads and closed before the call returns. A path that
 * cannot be opened, or names a directory, a FIFO or anything but a regular file, gives
 * IPAPROBE_OPEN_FAILED. */
IPAPROBE_API ipaprobe_status ipaprobe_probe_file(const char* path, const ipaprobe_options* options,
                                                 ipaprobe_result** result);

/* ipaprobe_probe() over size bytes at data, which must stay unchanged during the call. */
IPAPROBE_API ipaprobe_status ipaprobe_probe_memory(const void* data, size_t size,
                                                   ipaprobe_result** result);

/* ipaprobe_probe_memory() with the settings in options, which may be NULL. */
IPAPROBE_API ipaprobe_status ipaprobe_probe_memory_with_options(const void* data, size_t size,
                                                                const ipaprobe_options* options,
                                                                ipaprobe_result** result);

/* One value's bytes, with a NUL after them; *length (when length is not NULL) gets their
 * number, which counts no NUL. A value holds the bytes of the property list as they were,
 * normally UTF-8; it may hold any bytes, a NUL among them, so read it by its length. Valid
 * until the result is freed. An unknown field gives "" and a length of 0. */
IPAPROBE_API const char* ipaprobe_result_value(const ipaprobe_result* result, ipaprobe_field field,
                                               size_t* length);

/* The result document: one compact JSON object with the five values under appStoreID, build,
 * bundleID, minimumOS and name, escaped so that it is valid UTF-8 (HTML-safe, each byte of
 * ill-formed UTF-8 as \ufffd), and one line feed: exactly what the ipaprobe command prints. */
IPAPROBE_API const char* ipaprobe_result_document(const ipaprobe_result* result, size_t* length);

/* What the manifest holds under an extra key (ipaprobe_options.keys). */
typedef enum ipaprobe_key_state {
  IPAPROBE_KEY_TEXT = 0,    /* a text string: its bytes are the value */
  IPAPROBE_KEY_MISSING = 1, /* the manifest's top-level dictionary has no such key */
  IPAPROBE_KEY_NOT_TEXT = 2 /* the key holds a number, date, data, array, dictionary, UID,
                               boolean or no value */
} ipaprobe_key_state;

/* How many extra keys the call was asked for: options.key_count, 0 without options. */
IPAPROBE_API size_t ipaprobe_result_key_count(const ipaprobe_result* result);

/* The extra key at index, in the order of options.keys: its state, and in *value (when value is
 * not NULL) its text with a NUL after it, or "" unless the state is IPAPROBE_KEY_TEXT; *length
 * (when length is not NULL) gets the text's number of bytes. Like the five values, the text may
 * hold any bytes. An index beyond the count gives IPAPROBE_KEY_MISSING. Valid until the result is
 * freed. */
IPAPROBE_API ipaprobe_key_state ipaprobe_result_key(const ipaprobe_result* result, size_t index,
                                                    const char** value, size_t* length);

/* The extra key at index as it was asked for, with a NUL after it; "" beyond the count. */
IPAPROBE_API const char* ipaprobe_result_key_name(const ipaprobe_result* result, size_t index);

/* Frees the result and everything it holds. NULL is allowed. */
IPAPROBE_API void ipaprobe_result_free(ipaprobe_result* result);

/* The status's name as it is spelt in this header, for example "IPAPROBE_NO_MANIFEST", or
 * "IPAPROBE_UNKNOWN" for a value this version does not know. */
IPAPROBE_API const char* ipaprobe_status_name(ipaprobe_status status);

/* A sentence in English saying what the status means, without a final full stop. */
IPAPROBE_API const char* ipaprobe_status_message(ipaprobe_status status);

/* IPAPROBE_VERSION of the library that is running, which may be newer than the header. */
IPAPROBE_API const char* ipaprobe_version(void);

#ifdef __cplusplus
}
#endif

#endif /* IPAPROBE_IPAPROBE_H */
