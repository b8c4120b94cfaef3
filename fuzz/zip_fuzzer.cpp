// Fuzzes the ZIP reader over an archive in memory: open, walk the directory, and open and read
// the first entries as the walk gives them; then walk it again for a few names.
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "core/source.h"
#include "fuzz_input.h"
#include "zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipaprobe;
  fuzz::Input input(data, size);
  core::MemorySource source(input.view());
  auto archive = zip::Archive::open(source);
  if (!archive) return 0;
  std::vector<char> buffer(64 * 1024);
  std::size_t opened = 0;
  // The names a walk for these endings must give, in order.
  constexpr std::string_view kEndings[] = {".plist", "/a"};
  std::vector<std::string> ending_names;
  zip::Directory directory = archive->directory();
  while (directory.next()) {
    const zip::Entry entry = directory.entry();
    if (entry.name.ends_with(kEndings[0]) || entry.name.ends_with(kEndings[1])) {
      ending_names.emplace_back(entry.name);
    }
    if (entry.name != directory.name()) fuzz::violated();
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
  }
  // The walk's end is final.
  const zip::Error error = directory.error();
  if (directory.next() || directory.error() != error) fuzz::violated();

  // A walk for names with given endings passes over the others but ends as the whole walk did.
  zip::Directory search = archive->directory();
  std::size_t found = 0;
  while (search.next_ending_with(kEndings)) {
    if (found >= ending_names.size() || search.name() != ending_names[found]) fuzz::violated();
    ++found;
  }
  if (found != ending_names.size() || search.error() != error) fuzz::violated();
  return 0;
}
