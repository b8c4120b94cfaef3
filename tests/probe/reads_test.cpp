// How the library reads an archive, through its C API with a source that records every call:
// what each archive costs in callback calls, that no bytes are asked for twice, and that
// offsets anywhere in a 64-bit file are reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ipaprobe/ipaprobe.h"
#include "support/run.h"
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

// A file that holds a few regions of bytes and zeros everywhere else, as a sparse file does; it
// records every read it serves.
struct RecordingSource {
  // The bytes at offset of a file that ends with them, unless size says otherwise.
  explicit RecordingSource(std::string_view held, std::uint64_t at = 0,
                           std::uint64_t file_size = 0) {
    file.put(at, held);
    if (file_size != 0) file.size = file_size;
  }
  explicit RecordingSource(testing_zip::SparseFile sparse) : file(std::move(sparse)) {}

  testing_zip::SparseFile file;
  struct Read {
    std::uint64_t offset;
    std::size_t length;
    bool operator==(const Read&) const = default;
  };
  std::vector<Read> reads;
  bool out_of_range = false;

  static std::int64_t serve(void* user, std::uint64_t at, void* buffer, std::size_t length) {
    auto& self = *static_cast<RecordingSource*>(user);
    self.reads.push_back({at, length});
    if (at > self.file.size || length > self.file.size - at) {
      self.out_of_range = true;
      return -1;
    }
    self.file.read(at, static_cast<char*>(buffer), length);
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

Probed probe(RecordingSource& file, bool recover_wrapped_offsets = false) {
  const ipaprobe_source source = {file.file.size, &RecordingSource::serve, &file};
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.recover_wrapped_offsets = recover_wrapped_offsets ? 1 : 0;
  ipaprobe_result* result = nullptr;
  Probed probed;
  probed.status = ipaprobe_probe_with_options(&source, &options, &result);
  if (result != nullptr) probed.document = ipaprobe_result_document(result, nullptr);
  ipaprobe_result_free(result);
  return probed;
}

using testing_run::read_file;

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

// The recovery of wrapped offsets, asked for on an archive whose offsets did not wrap: the same
// outcome from the same reads.
void expect_the_option_changes_nothing(std::string_view bytes, const Probed& without,
                                       const std::vector<RecordingSource::Read>& reads) {
  RecordingSource file(bytes);
  const Probed with = probe(file, true);
  EXPECT_STREQ(ipaprobe_status_name(with.status), ipaprobe_status_name(without.status));
  EXPECT_EQ(with.document, without.document);
  EXPECT_TRUE(file.reads == reads) << "other reads with the option";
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
    const Probed probed = probe(file);
    EXPECT_EQ(file.reads.size(), c.calls);
    EXPECT_EQ(file.bytes_read(), c.bytes);
    EXPECT_EQ(file.bytes_read_again(), 0u);
    expect_the_option_changes_nothing(bytes, probed, file.reads);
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
    expect_the_option_changes_nothing(bytes, probed, file.reads);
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

// ---------------------------------------------------------------------------------------------
// Archives over 4 GiB written as Xcode writes them: no ZIP64 record, every size, offset and
// count in its 32-bit or 16-bit field, keeping the low bits. Served sparsely: a few regions of
// bytes, and zeros for the large entries' data.

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

using testing_zip::wrapped_entry;
using testing_zip::WrappedArchive;
using testing_zip::WrappedEntrySpec;

// The app's asset catalogue: a stored entry of more than 4 GiB.
WrappedEntrySpec assets(const std::string& name = "Payload/A.app/Assets.car") {
  return testing_zip::zero_entry(name, k4GiB + 1024 * 1024);
}

// The manifest, the store metadata and the large entries in each order, and the reasons a
// refusal gives: without the option, the archive reads only where its entries lie in the
// directory's 4 GiB segment, and a refusal that the wrap can cause says so; with it, every
// layout reads, and the reason is the one the archive's content gives.
TEST(WrappedOffsets, TheOptionFindsTheEntriesWhereverTheyLie) {
  const std::string no_identifier =
      "<plist><dict><key>CFBundleVersion</key><string>7</string>"
      "</dict></plist>";
  const std::string other_app =
      "<plist><dict><key>softwareVersionBundleId</key>"
      "<string>c.d</string></dict></plist>";
  std::vector<WrappedEntrySpec> many = {wrapped_entry(kManifestName, kManifest), assets()};
  for (int i = 0; i < 70000; ++i) {
    many.push_back(wrapped_entry("Payload/A.app/Assets/image" + std::to_string(i) + ".png", "", 0));
  }
  many.push_back(wrapped_entry(kStoreName, kStore));
  WrappedEntrySpec described = wrapped_entry(kManifestName, kManifest);
  described.descriptor = true;

  // A copy of the manifest's local header and data 4 GiB after it, in the assets' data.
  const auto manifest_copied = [](WrappedArchive& archive) {
    const std::uint64_t bytes = archive.local_header_offsets[1] - archive.local_header_offsets[0];
    archive.file.put(archive.local_header_offsets[0] + k4GiB,
                     archive.file.bytes_at(archive.local_header_offsets[0], bytes));
  };
  // The manifest's local header names another entry.
  const auto manifest_renamed = [](WrappedArchive& archive) {
    archive.file.put(archive.local_header_offsets[0] + 30, "Payload/A.app/Info.plisT");
  };
  // One byte of the data of a stored manifest, the second entry, changed, so that its CRC-32
  // disagrees.
  const auto manifest_damaged = [](WrappedArchive& archive) {
    archive.file.put(archive.local_header_offsets[1] + 30 + std::strlen(kManifestName) + 10, "?");
  };
  struct Case {
    const char* what;
    std::vector<WrappedEntrySpec> entries;
    ipaprobe_status without, with;  // a document on IPAPROBE_OK
    std::size_t calls_with;         // callback calls with the option
    std::function<void(WrappedArchive&)> change = nullptr;
  };
  // With the option: the end of the file, which holds the whole directory of a small one and
  // what lies just before it, then for each entry one read at each place and one for its header
  // and data, where the end already read does not hold them.
  const std::vector<Case> cases = {
      {"manifest and store metadata after the large entry",
       {assets(), wrapped_entry(kManifestName, kManifest), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_OK,
       IPAPROBE_OK,
       3},
      {"manifest before it",
       {wrapped_entry(kManifestName, kManifest), assets(), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_OK,
       5},
      {"store metadata before it",
       {wrapped_entry(kStoreName, kStore), assets(), wrapped_entry(kManifestName, kManifest)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_OK,
       5},
      {"manifest, store metadata and directory in three segments",
       {wrapped_entry(kManifestName, kManifest), assets(), wrapped_entry(kStoreName, kStore),
        assets("Payload/A.app/Movie.mov")},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_OK,
       9},
      {"a manifest with a data descriptor before it",
       {described, assets(), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_OK,
       5},
      // Six more for the directory of 5.5 MB, and the store metadata's header just before it.
      {"70,000 entries", many, IPAPROBE_WRAPPED_OFFSETS, IPAPROBE_OK, 13},
      // The content's rules give their own reasons, once the entry is read.
      {"manifest without an identifier, after it",
       {assets(), wrapped_entry(kManifestName, no_identifier)},
       IPAPROBE_NO_IDENTIFIER,
       IPAPROBE_NO_IDENTIFIER,
       2},
      {"manifest without an identifier, before it",
       {wrapped_entry(kManifestName, no_identifier), assets()},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_NO_IDENTIFIER,
       4},
      {"store metadata of another app before it",
       {wrapped_entry(kStoreName, other_app), assets(), wrapped_entry(kManifestName, kManifest)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_OTHER_APP,
       5},
      // The directory's own fields decide, wherever the entries lie.
      {"no manifest",
       {wrapped_entry("Payload/A.app/Other.plist", kManifest), assets()},
       IPAPROBE_NO_MANIFEST,
       IPAPROBE_NO_MANIFEST,
       1},
      {"manifest of an unknown method before it",
       {wrapped_entry(kManifestName, kManifest, 12), assets()},
       IPAPROBE_UNSUPPORTED_ENTRY,
       IPAPROBE_UNSUPPORTED_ENTRY,
       1},
      // Data that does not check out may be the wrap's doing, where the entry lies in another
      // segment: without the option, the reason cannot tell.
      {"damaged manifest after it",
       {assets(), wrapped_entry(kManifestName, kManifest, 0), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_DAMAGED_ENTRY,
       2,
       manifest_damaged},
      // No place holds it.
      {"manifest before it, its local header naming another entry",
       {wrapped_entry(kManifestName, kManifest), assets(), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_WRAPPED_OFFSETS,
       IPAPROBE_UNSUPPORTED_ENTRY,
       3,
       manifest_renamed},
      // The two places hold the same header: which one the record means is in doubt. Shifted,
      // the record means the copy, as in an archive behind 4 GiB of data.
      {"manifest before it, and a copy 4 GiB further on",
       {wrapped_entry(kManifestName, kManifest), assets(), wrapped_entry(kStoreName, kStore)},
       IPAPROBE_OK,
       IPAPROBE_UNSUPPORTED_ENTRY,
       3,
       manifest_copied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrappedArchive archive = testing_zip::build_wrapped_archive(c.entries);
    if (c.change) c.change(archive);
    ASSERT_GT(archive.file.size, k4GiB);
    for (const bool option : {false, true}) {
      SCOPED_TRACE(option ? "with the option" : "without it");
      RecordingSource file(archive.file);
      const Probed probed = probe(file, option);
      const ipaprobe_status expected = option ? c.with : c.without;
      EXPECT_STREQ(ipaprobe_status_name(probed.status), ipaprobe_status_name(expected));
      EXPECT_EQ(probed.document, expected == IPAPROBE_OK ? kDocument : "");
      EXPECT_FALSE(file.out_of_range);
      // No scan of the data: the directory, the end of the file and a little for each entry.
      EXPECT_LE(file.bytes_read(), archive.file.size - archive.directory_offset + 16 * 1024);
      if (option) {
        EXPECT_EQ(file.reads.size(), c.calls_with);
      }
    }
  }
}

// The same archive in a file on disk, which a sparse file holds in a few kilobytes: the file call
// says why it refuses it, and reads it with the option.
TEST(WrappedOffsets, AFileOnDiskReadsWithTheOption) {
  const WrappedArchive archive = testing_zip::build_wrapped_archive(
      {wrapped_entry(kManifestName, kManifest), assets(), wrapped_entry(kStoreName, kStore)});
  const std::string path = testing_run::temp_dir() + "/large.ipa";
  archive.file.write_to(path);
  ASSERT_EQ(std::filesystem::file_size(path), archive.file.size);
  ipaprobe_result* result = nullptr;
  EXPECT_EQ(ipaprobe_probe_file(path.c_str(), nullptr, &result), IPAPROBE_WRAPPED_OFFSETS);
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.recover_wrapped_offsets = 1;
  ASSERT_EQ(ipaprobe_probe_file(path.c_str(), &options, &result), IPAPROBE_OK);
  EXPECT_EQ(ipaprobe_result_document(result, nullptr), kDocument);
  ipaprobe_result_free(result);
  std::filesystem::remove(path);
}

}  // namespace

}  // namespace ipaprobe
