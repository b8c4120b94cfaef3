// Fuzzes the ZIP reader over an archive in memory: open, list, then open and read entries.
#include <vector>

#include "core/limits.h"
#include "core/source.h"
#include "fuzz_input.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  auto archive = zip::Archive::open(std::make_unique<core::MemorySource>(input.view()));
  if (!archive) return 0;
  std::vector<char> buffer(64 * 1024);
  std::size_t opened = 0;
  for (const zip::Entry& entry : archive->entries()) {
    if (entry.declared_size > limits::kEntryCap) continue;
    if (++opened > 64) break;  // a few entries exercise the reader; thousands only slow it
    auto reader = archive->open_entry(entry);
    if (!reader) continue;
    std::uint64_t total = 0;
    while (true) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
      total += *got;
      if (total > entry.declared_size) fuzz::violated();  // a reader never hands on more
    }
    reader->close();
  }
  archive->close();
  return 0;
}
