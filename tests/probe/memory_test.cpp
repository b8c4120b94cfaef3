// The directory walk takes the same memory whatever the number of entries: the most heap one
// call has in use at once, counted by this program's own operator new, is the same for a
// directory of 200,000 entries as for one of 3,000. zlib's own state, from malloc, is not
// counted; its size does not depend on the archive.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/limits.h"
#include "ipaprobe/ipaprobe.h"
#include "support/zip_writer.h"

namespace {

// Each block carries its size in front of it, so that an unsized delete knows what it frees.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void* counted_new(std::size_t bytes) noexcept {
  auto* block = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = bytes;
  const std::size_t now = in_use += bytes;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return block + kHeader;
}

void counted_delete(void* memory) noexcept {
  if (memory == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(memory) - kHeader;
  in_use -= *reinterpret_cast<std::size_t*>(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t bytes) {
  if (void* memory = counted_new(bytes)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
  if (void* memory = counted_new(bytes)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return counted_new(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return counted_new(bytes);
}
void operator delete(void* memory) noexcept {
  counted_delete(memory);
}
void operator delete[](void* memory) noexcept {
  counted_delete(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  counted_delete(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  counted_delete(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  counted_delete(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  counted_delete(memory);
}

namespace ipaprobe {

namespace {

using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

// The most heap the call had in use at once, beyond what was in use before it.
std::size_t peak_of_one_call(const std::string& archive) {
  const std::size_t before = in_use.load();
  peak = before;
  ipaprobe_result* result = nullptr;
  const ipaprobe_status status = ipaprobe_probe_memory(archive.data(), archive.size(), &result);
  EXPECT_EQ(status, IPAPROBE_OK) << ipaprobe_status_name(status);
  ipaprobe_result_free(result);
  EXPECT_EQ(in_use.load(), before);  // and it gave everything back
  return peak.load() - before;
}

// An archive of entries stored empty, with the manifest half way through the directory.
std::string archive_of(std::size_t entries, std::size_t name_bytes) {
  ArchiveSpec layout;
  layout.zip64_end = true;
  layout.entries.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    EntrySpec e;
    e.method = 0;
    e.name = "Payload/A.app/" + std::to_string(i) + "/";
    e.name.resize(name_bytes, 'n');
    layout.entries.push_back(e);
  }
  EntrySpec& manifest = layout.entries[entries / 2];
  manifest.name = "Payload/A.app/Info.plist";
  manifest.method = 8;
  manifest.data =
      "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
      "<key>CFBundleVersion</key><string>7</string></dict></plist>";
  return testing_zip::build_archive(layout);
}

TEST(Memory, ADirectoryOf200000EntriesTakesWhatOneOf3000Does) {
  // Both directories are longer than the longest read the walk may take, so that both walks
  // fill a whole buffer, and the 3,000 entries' longer names make no difference either.
  const std::string typical = archive_of(3000, 1500);
  const std::string wide = archive_of(200000, 30);
  ASSERT_GT(typical.size() / 2, limits::kMaxDirectoryBufferBytes);

  const std::size_t typical_peak = peak_of_one_call(typical);
  const std::size_t wide_peak = peak_of_one_call(wide);
  // Kept per entry, even a few bytes would add hundreds of kilobytes here.
  EXPECT_LE(wide_peak, typical_peak + 16 * 1024)
      << "3,000 entries: " << typical_peak << " bytes, 200,000: " << wide_peak;
  // And what the walk takes is its buffer and little else.
  EXPECT_LE(typical_peak, limits::kLocalDirectoryBufferBytes + 256 * 1024) << typical_peak;
}

}  // namespace

}  // namespace ipaprobe
