// How the library reads an archive, through its C API with a source that records every call:
// what each archive costs in callback calls, that no bytes are asked for twice, and that
// offsets anywhere in a 64-bit file are reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

EntrySpec entry(const std::string& name, const std::string& data, std::uint16_t method = 8) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  e.method = method;
  return e;
}

// Bytes that DEFLATE cannot shrink, so that an entry of them keeps its size in the archive.
std::string noise(std::size_t bytes) {
  std::string data(bytes, '\0');
  std::uint32_t state = 2463534242u;
  for (char& c : data) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  return data;
}

// Hex digits of noise: text that DEFLATE shrinks only to about half, for a manifest whose
// compressed form spans several windows of input.
std::string hex_noise(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : noise(bytes / 2)) {
    text.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    text.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return text;
}

// Every archive of tests/data/ipa: its callback calls and bytes, exactly. Most cost three calls,
// the end of the file (which holds the end records and the directory's end), the rest of the
// directory, and the manifest's header with its data; an archive whose directory, or whole self,
// lies in the last 1,024 bytes costs fewer.
TEST(Reads, RealArchivesCostTheirFewCallsAndAskForNoByteTwice) {
  struct Case {
    const char* archive;
    std::size_t calls;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"app-info/apple-tv.ipa", 3, 8551},
      {"app-info/embedded.ipa", 3, 3719},
      {"app-info/ipad.ipa", 3, 4166},
      {"app-info/iphone.ipa", 3, 2891},
      {"fastlane/ContainsWatchApp.ipa", 2, 2404},
      {"fastlane/Example1.ipa", 3, 3247},
      {"fastlane/IncorrectlySigned.ipa", 2, 2185},
      {"fastlane/cocoapods-ExampleProductName.ipa", 3, 5429},
      {"fastlane/iOSAppOnly.ipa", 2, 1141},
      {"fastlane/multipleSchemes-ExampleProductName.ipa", 3, 3118},
      {"fastlane/no-app-bundle.ipa", 1, 142},
      {"fastlane/not-an-ipa.ipa", 0, 0},
      {"fastlane/very capable app.ipa", 3, 3254},
      {"fastlane/very-capable-app.ipa", 3, 3249},
      {"fastlane/with_no_swift.ipa", 1, 210},
      {"fastlane/with_swift_twice.ipa", 2, 2477},
      {"iOSDeviceManager/AppStub.ipa", 3, 4823},
      {"iOSDeviceManager/Permissions.ipa", 3, 11380},
      {"ipa-metadata/testApp-binaryPlist.ipa", 1, 661},
      {"ipa-metadata/testApp.ipa", 1, 1024},
      {"ipa_analyzer/ios-simple-objc.ipa", 3, 3058},
      {"isign/NotAnApp.ipa", 1, 207},
      {"isign/SimpleSaucyApp.ipa", 3, 4937},
      {"owasp-mastg/UnCrackable_Level1.ipa", 3, 5832},
      {"pliney/pliney-test.ipa", 3, 2531},
      {"read_ipa/MultiG.ipa", 3, 4828},
      {"run_loop/CalSmoke.ipa", 3, 10285},
      {"run_loop/chou.ipa", 3, 2207},
      {"sentry-cli/invalid.ipa", 0, 0},
      {"sentry-cli/ipa.ipa", 2, 1703},
      {"sentry-cli/ipa_with_asset.ipa", 3, 3840},
      {"sentry-cli/unexpected.ipa", 3, 2942},
      {"shorebird/app_file_space.ipa", 3, 11233},
      {"shorebird/base.ipa", 3, 9545},
      {"shorebird/no_plist.ipa", 2, 18722},
      {"shorebird/no_version.ipa", 3, 6586},
  };
  const std::string root = std::string(IPAPROBE_TEST_DATA) + "/ipa/";
  std::size_t archives = 0;
  for (const auto& found : std::filesystem::recursive_directory_iterator(root)) {
    if (found.path().extension() == ".ipa") ++archives;
  }
  EXPECT_EQ(cases.size(), archives) << "an archive of tests/data/ipa without its row here";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::string bytes = read_file(root + c.archive);
    ASSERT_FALSE(bytes.empty() && c.calls > 0);
    RecordingSource file(bytes);
    probe(file);
    EXPECT_EQ(file.reads.size(), c.calls);
    EXPECT_EQ(file.bytes_read(), c.bytes);
    EXPECT_EQ(file.bytes_read_again(), 0u);
  }
}

// Archives made in code: a 100,000-byte entry that is never read, the manifest, 40 small
// entries and the store metadata, then the end records; each case changes one thing.
TEST(Reads, EachLayoutCostsTheCallsItNeeds) {
  constexpr std::size_t kUnreadBytes = 100000;
  // An entry's first read guesses where its data ends from its directory record, with room
  // for a longer local extra field and a descriptor: that much past the store metadata's data
  // may be asked for again where the directory follows it.
  constexpr std::uint64_t kGuessedPastBytes = 128;
  struct Case {
    const char* what;
    std::function<void(ArchiveSpec&)> change;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      // The end of the file, the directory's front, the manifest, the store metadata.
      {"plain", [](ArchiveSpec&) {}, 4},
      {"ZIP64 end records and extra fields",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         for (EntrySpec& e : s.entries) e.zip64 = true;
       },
       4},
      {"data descriptors",
       [](ArchiveSpec& s) {
         for (EntrySpec& e : s.entries) e.descriptor = EntrySpec::Descriptor::kSigned;
       },
       4},
      {"stored entries",
       [](ArchiveSpec& s) {
         for (EntrySpec& e : s.entries) e.method = 0;
       },
       4},
      {"offsets adjusted for data ahead",
       [](ArchiveSpec& s) {
         s.prefix = std::string(65536, 'p');
         s.adjust_offsets_for_prefix = true;
       },
       4},
      // The four bytes at the declared place say that the directory is not there.
      {"offsets as they were before data was put ahead",
       [](ArchiveSpec& s) { s.prefix = std::string(65536, 'p'); }, 5},
      // The second look at the end reads only what the first did not, which here holds all
      // that is needed.
      {"comment of 2,000 bytes", [](ArchiveSpec& s) { s.comment = std::string(2000, 'c'); }, 2},
      {"comment of 65,535 bytes", [](ArchiveSpec& s) { s.comment = std::string(65535, 'c'); }, 5},
      // Three windows of compressed input.
      {"manifest of 150,000 compressed bytes",
       [](ArchiveSpec& s) {
         s.entries[1].data =
             "<plist><dict><key>CFBundleIdentifier</key><string>a.b</string>"
             "<key>CFBundleVersion</key><string>7</string><key>n</key><string>" +
             hex_noise(300000) + "</string></dict></plist>";
       },
       6},
      // The directory in two reads, a whole buffer of 1 MiB and the rest up to where the first
      // look began.
      {"directory of 1.6 MB",
       [](ArchiveSpec& s) {
         for (int i = 0; i < 20000; ++i) {
           s.entries.push_back(entry("Payload/A.app/More/item" + std::to_string(i), ""));
         }
       },
       5},
      {"whole archive within the end's first look",
       [](ArchiveSpec& s) { s.entries = {entry(kManifestName, kManifest)}; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec layout;
    layout.entries = {entry("Payload/A.app/A", noise(kUnreadBytes)),
                      entry(kManifestName, kManifest)};
    for (int i = 0; i < 40; ++i) {
      layout.entries.push_back(
          entry("Payload/A.app/Assets/image" + std::to_string(i) + ".png", "x"));
    }
    layout.entries.push_back(entry(kStoreName, kStore));
    c.change(layout);
    const std::string bytes = testing_zip::build_archive(layout);
    RecordingSource file(bytes);
    const Probed probed = probe(file);
    ASSERT_EQ(probed.status, IPAPROBE_OK) << ipaprobe_status_name(probed.status);
    EXPECT_EQ(file.reads.size(), c.calls);
    EXPECT_LE(file.bytes_read_again(), kGuessedPastBytes);
    // Nothing of the unread entry is asked for, but what a search of the end for a long
    // comment takes of it.
    const bool long_comment = layout.comment.size() > 1000;
    if (layout.entries.size() > 1) {
      EXPECT_LE(file.bytes_read(), bytes.size() - kUnreadBytes + (long_comment ? 22 + 65535 : 0));
    }
  }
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
