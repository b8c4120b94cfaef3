// Fuzzes the ZIP reader over an archive in memory: open, walk the directory, and open and read
// the first entries as the walk gives them.
#include <vector>

#include "core/limits.h"
#include "core/source.h"
#include "fuzz_input.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  core::MemorySource source(input.view());
  auto archive = zip::Archive::open(source);
  if (!archive) return 0;
  std::vector<char> buffer(64 * 1024);
  std::size_t opened = 0;
  zip::Directory directory = archive->directory();
  while (const zip::Entry* listed = directory.next()) {
    const zip::Entry entry = *listed;
    if (entry.declared_size > limits::kEntryCap) continue;
    if (++opened > 64) continue;  // a few entries exercise the reader; thousands only slow it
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
  // The walk's end is final.
  const zip::Error error = directory.error();
  if (directory.next() != nullptr || directory.error() != error) fuzz::violated();
  return 0;
}
