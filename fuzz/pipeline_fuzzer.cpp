// Fuzzes the whole job through the library's public call, with the input as the archive. The
// input's length also picks how the read callback behaves, so that the corpus's archives meet
// hostile sources too: honest, failing at one read, answering one read short, or serving bytes
// that change from one read to the next; whether the call recovers wrapped offsets; and whether
// an honest source serves the input with 4 GiB of zeros put in before its second local header,
// so that what follows lies 4 GiB further on than its 32-bit offsets say, as in an archive
// written past 4 GiB without ZIP64. Every call must end in a known status, and a success in a
// document that is one line of valid UTF-8 carrying exactly the five values.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "ipaprobe/ipaprobe.h"
#include "json/json.h"

namespace ipaprobe {
namespace {

enum class Behaviour { kHonest, kFailsAtRead, kShortAtRead, kChanging };

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

struct Served {
  std::string_view archive;
  // Zeros served in place of nothing at gap_at: the input's bytes from there on lie gap_bytes
  // further on.
  std::uint64_t gap_at = 0;
  std::uint64_t gap_bytes = 0;
  Behaviour behaviour = Behaviour::kHonest;
  unsigned read_to_spoil = 0;  // which read fails or comes back short
  unsigned reads = 0;

  std::uint64_t size() const { return archive.size() + gap_bytes; }

  // Copies the bytes at offset, the gap's as zeros.
  void copy(std::uint64_t offset, char* out, std::size_t length) const {
    const std::uint64_t end = offset + length;
    for (std::uint64_t at = offset; at < end;) {
      std::uint64_t next = end;
      if (at < gap_at) {
        next = std::min(end, gap_at);
        archive.copy(out + (at - offset), static_cast<std::size_t>(next - at),
                     static_cast<std::size_t>(at));
      } else if (at < gap_at + gap_bytes) {
        next = std::min(end, gap_at + gap_bytes);
        std::memset(out + (at - offset), 0, static_cast<std::size_t>(next - at));
      } else {
        archive.copy(out + (at - offset), static_cast<std::size_t>(end - at),
                     static_cast<std::size_t>(at - gap_bytes));
      }
      at = next;
    }
  }
};

std::int64_t serve(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
  auto& served = *static_cast<Served*>(user);
  const unsigned read = served.reads++;
  if (offset > served.size() || length > served.size() - offset) {
    fuzz::violated();  // the library asks only for bytes within the size it was given
  }
  auto* out = static_cast<char*>(buffer);
  served.copy(offset, out, length);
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

// The outcome of a call over a source of source_size bytes: a known status, and the reason for
// wrapped offsets only where they can have wrapped and are not being recovered.
void check(ipaprobe_status status, const ipaprobe_result* result, std::uint64_t source_size,
           bool recovering) {
  if (status < IPAPROBE_OK || status > IPAPROBE_WRAPPED_OFFSETS) fuzz::violated();
  if (status == IPAPROBE_OPEN_FAILED) fuzz::violated();
  if (status == IPAPROBE_WRAPPED_OFFSETS && (recovering || source_size <= k4GiB)) {
    fuzz::violated();
  }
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

ipaprobe_options options_recovering(bool recover) {
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.recover_wrapped_offsets = recover ? 1 : 0;
  return options;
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
  const bool recover = size / 128 % 2 == 1;
  if (size % 4 == 1) {
    // The second local header, where an archive's second entry begins.
    const std::size_t second = input.view().find("PK\x03\x04", 1);
    served.gap_at = second != std::string_view::npos ? second : size / 2;
    served.gap_bytes = k4GiB;
  }

  const ipaprobe_source source = {served.size(), serve, &served};
  const ipaprobe_options options = options_recovering(recover);
  ipaprobe_result* result = nullptr;
  const ipaprobe_status status = ipaprobe_probe_with_options(&source, &options, &result);
  check(status, result, served.size(), recover);

  if (served.behaviour == Behaviour::kHonest && served.gap_bytes == 0) {
    // Memory and an honest callback are the same archive; and one of under 4 GiB cannot have
    // offsets that wrapped, so the option changes nothing.
    const ipaprobe_options other = options_recovering(!recover);
    ipaprobe_result* from_memory = nullptr;
    const ipaprobe_status memory_status =
        ipaprobe_probe_memory_with_options(input.view().data(), size, &other, &from_memory);
    check(memory_status, from_memory, size, !recover);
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
