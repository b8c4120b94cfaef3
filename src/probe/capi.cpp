// The C API of ipaprobe/ipaprobe.h over probe::run: sources from the caller's callback or
// memory, results owned by one object, and no exception across the boundary.
#include <cstdint>
#include <new>
#include <string_view>

#include "ipaprobe/ipaprobe.h"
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

// The caller's callback as a source. Anything but the whole length asked for is a failure: the
// archive reader never asks for bytes beyond the size, so a short count means the source broke.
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
  const ipaprobe_source& source_;
};

ipaprobe_status probe_source(core::Source& source, ipaprobe_result** result,
                             const probe::Settings& settings = {}) {
#if IPAPROBE_EXCEPTIONS
  // Allocation is the only thing below that throws.
  try {
#endif
    auto identity = probe::run(source, settings);
    if (!identity) return identity.error();
    *result = new ipaprobe_result{std::move(identity).value()};
    return IPAPROBE_OK;
#if IPAPROBE_EXCEPTIONS
  } catch (const std::bad_alloc&) {
    return IPAPROBE_OUT_OF_MEMORY;
  }
#endif
}

struct StatusText {
  const char* name;
  const char* message;
};

// Indexed by status value.
constexpr StatusText kStatusTexts[] = {
    {"IPAPROBE_OK", "the archive was read"},
    {"IPAPROBE_INVALID_ARGUMENT", "a null source, read callback or result pointer"},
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
};
constexpr StatusText kUnknownStatus = {"IPAPROBE_UNKNOWN", "an unknown status"};
static_assert(std::size(kStatusTexts) == IPAPROBE_OUT_OF_MEMORY + 1);

const StatusText& text_of(ipaprobe_status status) {
  const auto index = static_cast<std::size_t>(status);
  return index < std::size(kStatusTexts) ? kStatusTexts[index] : kUnknownStatus;
}

}  // namespace
}  // namespace ipaprobe

extern "C" {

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
  ipaprobe::probe::Settings settings;
  if (options != nullptr && options->directory_read_size != 0) {
    settings.directory_buffer_bytes = options->directory_read_size;  // the reader bounds it
  }
  ipaprobe::CallbackSource archive(*source);
  return ipaprobe::probe_source(archive, result, settings);
}

ipaprobe_status ipaprobe_probe_memory(const void* data, std::size_t size,
                                      ipaprobe_result** result) {
  if (result != nullptr) *result = nullptr;
  if ((data == nullptr && size != 0) || result == nullptr) return IPAPROBE_INVALID_ARGUMENT;
  ipaprobe::core::MemorySource archive(std::string_view(static_cast<const char*>(data), size));
  return ipaprobe::probe_source(archive, result);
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
