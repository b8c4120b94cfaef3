// How the library reads an archive, through its C API with a source that records every call:
// offsets anywhere in a 64-bit file are reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ipaprobe/ipaprobe.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

constexpr const char* kManifestName = "Payload/A.app/Info.plist";
constexpr const char* kStoreName = "iTunesMetadata.plist";
const std::string kManifest =
    "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
    "<key>CFBundleVersion</key><string>7</string></dict></plist>";
const std::string kStore =
    "<plist><dict><key>itemId</key><integer>42</integer>"
    "<key>softwareVersionBundleId</key><string>a.b</string></dict></plist>";
const std::string kDocument =
    R"({"appStoreID":"42","build":"7","bundleID":"a.b","minimumOS":"","name":""})"
    "\n";

// A file of size bytes that holds bytes at offset and zeros everywhere else, as a sparse file
// does; it records every read it serves.
struct RecordingSource {
  // The bytes at offset of a file that ends with them, unless size says otherwise.
  explicit RecordingSource(std::string_view held, std::uint64_t at = 0, std::uint64_t file_size = 0)
      : bytes(held), offset(at), size(file_size != 0 ? file_size : at + held.size()) {}

  std::string_view bytes;
  std::uint64_t offset;
  std::uint64_t size;
  struct Read {
    std::uint64_t offset;
    std::size_t length;
  };
  std::vector<Read> reads;
  bool out_of_range = false;

  static std::int64_t serve(void* user, std::uint64_t at, void* buffer, std::size_t length) {
    auto& self = *static_cast<RecordingSource*>(user);
    self.reads.push_back({at, length});
    if (at > self.size || length > self.size - at) {
      self.out_of_range = true;
      return -1;
    }
    auto* out = static_cast<char*>(buffer);
    std::memset(out, 0, length);
    // The part of [at, at + length) that the held bytes cover.
    const std::uint64_t from = std::max(at, self.offset);
    const std::uint64_t to = std::min(at + length, self.offset + self.bytes.size());
    if (from < to) {
      std::memcpy(out + (from - at), self.bytes.data() + (from - self.offset), to - from);
    }
    return static_cast<std::int64_t>(length);
  }

  std::uint64_t bytes_read() const {
    std::uint64_t total = 0;
    for (const Read& read : reads) total += read.length;
    return total;
  }

  // Bytes asked for that an earlier read had asked for already.
  std::uint64_t bytes_read_again() const {
    std::vector<Read> sorted = reads;
    std::sort(sorted.begin(), sorted.end(),
              [](const Read& a, const Read& b) { return a.offset < b.offset; });
    std::uint64_t again = 0, covered_to = 0;
    for (const Read& read : sorted) {
      const std::uint64_t end = read.offset + read.length;
      if (read.offset < covered_to) again += std::min(end, covered_to) - read.offset;
      covered_to = std::max(covered_to, end);
    }
    return again;
  }
};

struct Probed {
  ipaprobe_status status = IPAPROBE_OK;
  std::string document;
};

Probed probe(RecordingSource& file) {
  const ipaprobe_source source = {file.size, &RecordingSource::serve, &file};
  ipaprobe_result* result = nullptr;
  Probed probed;
  probed.status = ipaprobe_probe(&source, &result);
  if (result != nullptr) probed.document = ipaprobe_result_document(result, nullptr);
  ipaprobe_result_free(result);
  return probed;
}

EntrySpec entry(const std::string& name, const std::string& data, std::uint16_t method = 8) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  e.method = method;
  return e;
}

// An archive offset is any unsigned 64-bit value: archives that lie beyond 2^63 in a file that
// large (served sparsely), whether their offsets count from the file's start or from data put
// ahead of them, and one that ends at the last byte a 64-bit size allows.
TEST(Offsets, ArchivesBeyond2To63AreRead) {
  constexpr std::uint64_t kBeyond = (std::uint64_t{1} << 63) + 12345;
  auto layout_at = [](std::uint64_t base) {
    ArchiveSpec layout;
    layout.entries = {entry(kManifestName, kManifest), entry(kStoreName, kStore)};
    for (EntrySpec& e : layout.entries) e.zip64 = true;
    layout.zip64_end = true;
    layout.base_offset = base;
    return layout;
  };
  const std::string counted_from_start = testing_zip::build_archive(layout_at(kBeyond));
  const std::string counted_from_itself = testing_zip::build_archive(layout_at(0));
  const std::uint64_t at_the_end =
      std::numeric_limits<std::uint64_t>::max() - counted_from_start.size();
  const std::string ending_at_the_end = testing_zip::build_archive(layout_at(at_the_end));
  ASSERT_EQ(ending_at_the_end.size(), counted_from_start.size());
  struct Case {
    const char* what;
    const std::string* archive;
    std::uint64_t at;
  };
  const std::vector<Case> cases = {
      {"offsets counted from the file's start", &counted_from_start, kBeyond},
      {"offsets counted from the archive's start", &counted_from_itself, kBeyond},
      {"archive ending at 2^64 - 1", &ending_at_the_end, at_the_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSource file(*c.archive, c.at);
    const Probed probed = probe(file);
    EXPECT_EQ(probed.status, IPAPROBE_OK) << ipaprobe_status_name(probed.status);
    EXPECT_EQ(probed.document, kDocument);
    EXPECT_FALSE(file.out_of_range);
  }
}

}  // namespace

}  // namespace ipaprobe
