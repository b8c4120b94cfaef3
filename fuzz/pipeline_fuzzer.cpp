// Fuzzes the whole job through the library's public call, with the input as the archive. The
// input's length also picks how the read callback behaves, so that the corpus's archives meet
// hostile sources too: honest, failing at one read, answering one read short, or serving bytes
// that change from one read to the next. Every call must end in a known status, and a success
// in a document that is one line of valid UTF-8 carrying exactly the five values.
#include <string>

#include "fuzz_input.h"
#include "ipaprobe/ipaprobe.h"
#include "json/json.h"

namespace ipaprobe {
namespace {

enum class Behaviour { kHonest, kFailsAtRead, kShortAtRead, kChanging };

struct Served {
  std::string_view archive;
  Behaviour behaviour = Behaviour::kHonest;
  unsigned read_to_spoil = 0;  // which read fails or comes back short
  unsigned reads = 0;
};

std::int64_t serve(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
  auto& served = *static_cast<Served*>(user);
  const unsigned read = served.reads++;
  if (offset > served.archive.size() || length > served.archive.size() - offset) {
    fuzz::violated();  // the library asks only for bytes within the size it was given
  }
  auto* out = static_cast<char*>(buffer);
  served.archive.copy(out, length, static_cast<std::size_t>(offset));
  switch (served.behaviour) {
    case Behaviour::kHonest:
      break;
    case Behaviour::kFailsAtRead:
      if (read == served.read_to_spoil) return -1;
      break;
    case Behaviour::kShortAtRead:
      if (read == served.read_to_spoil) return static_cast<std::int64_t>(length / 2);
      break;
    case Behaviour::kChanging:
      // Every later read of the same bytes sees them changed.
      for (std::size_t i = 0; i < length; i += 7) {
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ (read & 0xFFu));
      }
      break;
  }
  return static_cast<std::int64_t>(length);
}

void check(ipaprobe_status status, const ipaprobe_result* result) {
  if (status < IPAPROBE_OK || status > IPAPROBE_OUT_OF_MEMORY) fuzz::violated();
  if (status != IPAPROBE_OK) {
    if (result != nullptr) fuzz::violated();
    return;
  }
  std::string expected = "{";
  const char* keys[] = {"appStoreID", "build", "bundleID", "minimumOS", "name"};
  for (int field = IPAPROBE_APP_STORE_ID; field <= IPAPROBE_NAME; ++field) {
    std::size_t length = 0;
    const char* value = ipaprobe_result_value(result, static_cast<ipaprobe_field>(field), &length);
    if (value[length] != '\0') fuzz::violated();
    if (field != IPAPROBE_APP_STORE_ID) expected += ',';
    json::append_string(expected, keys[field]);
    expected += ':';
    json::append_string(expected, std::string_view(value, length));
  }
  expected += "}\n";
  std::size_t length = 0;
  const char* bytes = ipaprobe_result_document(result, &length);
  const std::string_view document(bytes, length);
  if (document != expected || document.find('\n') != document.size() - 1 ||
      !fuzz::is_valid_utf8(document)) {
    fuzz::violated();
  }
}

}  // namespace
}  // namespace ipaprobe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipaprobe;
  fuzz::Input input(data, size);
  Served served;
  served.archive = input.view();
  served.behaviour = static_cast<Behaviour>(size % 4 == 3 ? size / 4 % 4 : 0);
  served.read_to_spoil = static_cast<unsigned>(size / 16 % 8);

  const ipaprobe_source source = {size, serve, &served};
  ipaprobe_result* result = nullptr;
  const ipaprobe_status status = ipaprobe_probe(&source, &result);
  check(status, result);

  if (served.behaviour == Behaviour::kHonest) {
    // Memory and an honest callback are the same archive.
    ipaprobe_result* from_memory = nullptr;
    const ipaprobe_status memory_status =
        ipaprobe_probe_memory(input.view().data(), size, &from_memory);
    check(memory_status, from_memory);
    std::size_t a = 0, b = 0;
    const char* from_callback_document = ipaprobe_result_document(result, &a);
    const char* from_memory_document = ipaprobe_result_document(from_memory, &b);
    if (memory_status != status ||
        std::string_view(from_callback_document, a) != std::string_view(from_memory_document, b)) {
      fuzz::violated();
    }
    ipaprobe_result_free(from_memory);
  }
  ipaprobe_result_free(result);
  return 0;
}
