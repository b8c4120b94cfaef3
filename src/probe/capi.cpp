// The C API of ipaprobe/ipaprobe.h over probe::run: sources from the caller's callback, memory or
// a file, options copied and checked, results owned by one object, and no exception across the
// boundary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "core/limits.h"
#include "ipaprobe/ipaprobe.h"
#include "port/file.h"
#include "probe/probe.h"

#if defined(__cpp_exceptions) || defined(__EXCEPTIONS) || defined(_CPPUNWIND)
#define IPAPROBE_EXCEPTIONS 1
#else
#define IPAPROBE_EXCEPTIONS 0
#endif

#ifdef IPAPROBE_PROJECT_VERSION
static_assert(std::string_view(IPAPROBE_VERSION) == IPAPROBE_PROJECT_VERSION,
              "the header's version and the project's differ");
#endif

struct ipaprobe_result {
  ipaprobe::probe::Identity identity;
};

namespace ipaprobe {
namespace {

// The caller's callback as a source, over a copy of what the caller gave: a callback that
// changes its ipaprobe_source changes nothing here. Anything but the whole length asked for is a
// failure: the archive reader never asks for bytes beyond the size, so a short count means the
// source broke.
class CallbackSource final : public core::Source {
 public:
  explicit CallbackSource(const ipaprobe_source& source) : source_(source) {}

  std::uint64_t size() const override { return source_.size; }

  bool read_at(std::uint64_t offset, std::span<char> out) override {
    if (out.empty()) return true;
    std::int64_t got = -1;
#if IPAPROBE_EXCEPTIONS
    // A callback written in C++ may throw; that is its failure, and it stops here.
    try {
      got = source_.read_at(source_.user, offset, out.data(), out.size());
    } catch (...) {
      return false;
    }
#else
    got = source_.read_at(source_.user, offset, out.data(), out.size());
#endif
    return got >= 0 && static_cast<std::uint64_t>(got) == out.size();
  }

 private:
  const ipaprobe_source source_;
};

// The first layout of the options, the one that brought size: what a size of 0 stands for, and
// the least size taken. Settings are only ever added at the end of ipaprobe_options, each
// growing the struct (one added in the tail padding of the last would leave sizeof unchanged,
// so that an older library could not see it), and every later layout begins with this one.
struct FirstLayout {
  std::size_t size;
  std::size_t directory_read_size;
  const char* const* keys;
  std::size_t key_count;
  int recover_wrapped_offsets;
};
constexpr std::size_t kFirstLayoutBytes = sizeof(FirstLayout);
static_assert(offsetof(FirstLayout, recover_wrapped_offsets) ==
              offsetof(ipaprobe_options, recover_wrapped_offsets));
static_assert(kFirstLayoutBytes <= sizeof(ipaprobe_options));
// No caller's header will declare options this large; a size beyond it is a caller's mistake.
constexpr std::size_t kMaxOptionsBytes = 4096;
static_assert(IPAPROBE_MAX_KEYS == limits::kMaxExtraKeys);

// Copies the caller's options, and their keys, into settings. Fields beyond those this version
// knows must be zero: a caller compiled against a newer header asked for something this library
// cannot do.
ipaprobe_status read_options(const ipaprobe_options* given, probe::Settings& settings) {
  if (given == nullptr) return IPAPROBE_OK;
  std::size_t size = given->size;
  if (size == 0) size = kFirstLayoutBytes;  // a struct zeroed whole, its size not set
  if (size < kFirstLayoutBytes || size > kMaxOptionsBytes) return IPAPROBE_INVALID_ARGUMENT;
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  std::memcpy(&options, given, std::min(size, sizeof options));
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  for (std::size_t i = sizeof options; i < size; ++i) {
    if (bytes[i] != 0) return IPAPROBE_INVALID_ARGUMENT;
  }
  if (options.directory_read_size != 0) {
    settings.directory_buffer_bytes = options.directory_read_size;  // the reader bounds it
  }
  if (options.key_count > limits::kMaxExtraKeys) return IPAPROBE_INVALID_ARGUMENT;
  if (options.key_count > 0 && options.keys == nullptr) return IPAPROBE_INVALID_ARGUMENT;
  settings.extra_keys.reserve(options.key_count);
  for (std::size_t i = 0; i < options.key_count; ++i) {
    if (options.keys[i] == nullptr) return IPAPROBE_INVALID_ARGUMENT;
    settings.extra_keys.emplace_back(options.keys[i]);
  }
  settings.recover_wrapped_offsets = options.recover_wrapped_offsets != 0;
  return IPAPROBE_OK;
}

// Reads the options, then the archive that open() gives, into *result; directory_bytes is the
// directory's read size unless the options say. Allocation, here and below, is the only thing
// that throws.
template <typename Open>
ipaprobe_status probe_source(const ipaprobe_options* options, ipaprobe_result** result,
                             std::size_t directory_bytes, Open open) {
#if IPAPROBE_EXCEPTIONS
  try {
#endif
    probe::Settings settings;
    settings.directory_buffer_bytes = directory_bytes;
    if (const ipaprobe_status status = read_options(options, settings); status != IPAPROBE_OK) {
      return status;
    }
    auto source = open();
    if (!source) return source.error();
    auto identity = probe::run(**source, settings);
    if (!identity) return identity.error();
    *result = new ipaprobe_result{std::move(identity).value()};
    return IPAPROBE_OK;
#if IPAPROBE_EXCEPTIONS
  } catch (const std::bad_alloc&) {
    return IPAPROBE_OUT_OF_MEMORY;
  }
#endif
}

using OpenedSource = core::Result<std::unique_ptr<core::Source>, ipaprobe_status>;

struct StatusText {
  const char* name;
  const char* message;
};

// Indexed by status value.
constexpr StatusText kStatusTexts[] = {
    {"IPAPROBE_OK", "the archive was read"},
    {"IPAPROBE_INVALID_ARGUMENT",
     "an invalid argument: a null result pointer, source, read_at callback or path, null data "
     "with a size above 0, or options of an unknown size, with null keys, more than 64 keys or "
     "a setting this version does not know"},
    {"IPAPROBE_READ_FAILED", "the source's read callback failed"},
    {"IPAPROBE_NOT_ZIP", "the archive is not a readable ZIP archive"},
    {"IPAPROBE_NO_MANIFEST", "the archive has no bundle manifest Payload/<name>.app/Info.plist"},
    {"IPAPROBE_TWO_MANIFESTS", "the archive has more than one bundle manifest"},
    {"IPAPROBE_ENTRY_TOO_LARGE",
     "the bundle manifest or the store metadata is larger than 4,194,304 bytes"},
    {"IPAPROBE_UNSUPPORTED_ENTRY",
     "the bundle manifest or the store metadata has a damaged local header or a compression "
     "method other than stored or DEFLATE"},
    {"IPAPROBE_DAMAGED_ENTRY",
     "the data of the bundle manifest or the store metadata is damaged or disagrees with its "
     "size or CRC-32"},
    {"IPAPROBE_MANIFEST_NOT_PLIST",
     "the bundle manifest is not a property list with a dictionary at its top"},
    {"IPAPROBE_NO_IDENTIFIER", "CFBundleIdentifier is missing, empty or not text"},
    {"IPAPROBE_NO_VERSION", "CFBundleVersion is missing, empty or not text"},
    {"IPAPROBE_TWO_STORE_METADATA", "the archive has more than one iTunesMetadata.plist"},
    {"IPAPROBE_STORE_METADATA_NOT_PLIST",
     "iTunesMetadata.plist is not a property list with a dictionary at its top"},
    {"IPAPROBE_OTHER_APP",
     "the store metadata's softwareVersionBundleId differs from CFBundleIdentifier"},
    {"IPAPROBE_ITEM_ID_TOO_LONG", "the store metadata's itemId renders to more than 64 MiB"},
    {"IPAPROBE_OUT_OF_MEMORY", "memory ran out"},
    {"IPAPROBE_OPEN_FAILED", "the file cannot be opened for reading or is not a regular file"},
    {"IPAPROBE_WRAPPED_OFFSETS",
     "the archive is over 4 GiB without ZIP64 records, so its offsets wrapped; the "
     "recover_wrapped_offsets option reads it"},
};
constexpr StatusText kUnknownStatus = {"IPAPROBE_UNKNOWN", "an unknown status"};
static_assert(std::size(kStatusTexts) == IPAPROBE_WRAPPED_OFFSETS + 1);

const StatusText& text_of(ipaprobe_status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < std::size(kStatusTexts) ? kStatusTexts[index] : kUnknownStatus;
}

}  // namespace
}  // namespace ipaprobe

extern "C" {

void ipaprobe_options_init(ipaprobe_options* options) {
  if (options != nullptr) *options = IPAPROBE_OPTIONS_INIT;
}

ipaprobe_status ipaprobe_probe(const ipaprobe_source* source, ipaprobe_result** result) {
  return ipaprobe_probe_with_options(source, nullptr, result);
}

ipaprobe_status ipaprobe_probe_with_options(const ipaprobe_source* source,
                                            const ipaprobe_options* options,
                                            ipaprobe_result** result) {
  if (result != nullptr) *result = nullptr;
  if (source == nullptr || source->read_at == nullptr || result == nullptr) {
    return IPAPROBE_INVALID_ARGUMENT;
  }
  const ipaprobe_source copy = *source;
  const auto open = [&]() -> ipaprobe::OpenedSource {
    return std::unique_ptr<ipaprobe::core::Source>(
        std::make_unique<ipaprobe::CallbackSource>(copy));
  };
  return ipaprobe::probe_source(options, result, ipaprobe::limits::kDirectoryBufferBytes, open);
}

ipaprobe_status ipaprobe_probe_memory(const void* data, std::size_t size,
                                      ipaprobe_result** result) {
  return ipaprobe_probe_memory_with_options(data, size, nullptr, result);
}

ipaprobe_status ipaprobe_probe_memory_with_options(const void* data, std::size_t size,
                                                   const ipaprobe_options* options,
                                                   ipaprobe_result** result) {
  if (result != nullptr) *result = nullptr;
  if ((data == nullptr && size != 0) || result == nullptr) return IPAPROBE_INVALID_ARGUMENT;
  const std::string_view bytes(static_cast<const char*>(data), size);
  const auto open = [&]() -> ipaprobe::OpenedSource {
    return std::unique_ptr<ipaprobe::core::Source>(
        std::make_unique<ipaprobe::core::MemorySource>(bytes));
  };
  return ipaprobe::probe_source(options, result, ipaprobe::limits::kLocalDirectoryBufferBytes,
                                open);
}

ipaprobe_status ipaprobe_probe_file(const char* path, const ipaprobe_options* options,
                                    ipaprobe_result** result) {
  if (result != nullptr) *result = nullptr;
  if (path == nullptr || result == nullptr) return IPAPROBE_INVALID_ARGUMENT;
  const auto open = [&]() -> ipaprobe::OpenedSource {
    const auto native = ipaprobe::port::native_path(path);
    if (!native) return IPAPROBE_OPEN_FAILED;
    auto file = ipaprobe::port::open_file(*native);
    if (!file) return IPAPROBE_OPEN_FAILED;
    return file;
  };
  return ipaprobe::probe_source(options, result, ipaprobe::limits::kLocalDirectoryBufferBytes,
                                open);
}

const char* ipaprobe_result_value(const ipaprobe_result* result, ipaprobe_field field,
                                  std::size_t* length) {
  const std::string* value = nullptr;
  if (result != nullptr) {
    const ipaprobe::probe::Identity& identity = result->identity;
    switch (field) {
      case IPAPROBE_APP_STORE_ID:
        value = &identity.app_store_id;
        break;
      case IPAPROBE_BUILD:
        value = &identity.build;
        break;
      case IPAPROBE_BUNDLE_ID:
        value = &identity.bundle_id;
        break;
      case IPAPROBE_MINIMUM_OS:
        value = &identity.minimum_os;
        break;
      case IPAPROBE_NAME:
        value = &identity.name;
        break;
    }
  }
  if (length != nullptr) *length = value != nullptr ? value->size() : 0;
  return value != nullptr ? value->c_str() : "";
}

const char* ipaprobe_result_document(const ipaprobe_result* result, std::size_t* length) {
  if (length != nullptr) *length = result != nullptr ? result->identity.document.size() : 0;
  return result != nullptr ? result->identity.document.c_str() : "";
}

std::size_t ipaprobe_result_key_count(const ipaprobe_result* result) {
  return result != nullptr ? result->identity.extra_keys.size() : 0;
}

ipaprobe_key_state ipaprobe_result_key(const ipaprobe_result* result, std::size_t index,
                                       const char** value, std::size_t* length) {
  const ipaprobe::probe::ExtraKey* key = nullptr;
  if (result != nullptr && index < result->identity.extra_keys.size()) {
    key = &result->identity.extra_keys[index];
  }
  const bool text = key != nullptr && key->state == IPAPROBE_KEY_TEXT;
  if (value != nullptr) *value = text ? key->text.c_str() : "";
  if (length != nullptr) *length = text ? key->text.size() : 0;
  return key != nullptr ? key->state : IPAPROBE_KEY_MISSING;
}

const char* ipaprobe_result_key_name(const ipaprobe_result* result, std::size_t index) {
  if (result == nullptr || index >= result->identity.extra_keys.size()) return "";
  return result->identity.extra_keys[index].name.c_str();
}

void ipaprobe_result_free(ipaprobe_result* result) {
  delete result;
}

const char* ipaprobe_status_name(ipaprobe_status status) {
  return ipaprobe::text_of(status).name;
}

const char* ipaprobe_status_message(ipaprobe_status status) {
  return ipaprobe::text_of(status).message;
}

const char* ipaprobe_version(void) {
  return IPAPROBE_VERSION;
}

}  // extern "C"
