// The library through its C API: the reason given for each rule, the values and document of
// real archives, hostile read callbacks, many calls at once, and memory that each call gives
// back.
#include "ipaprobe/ipaprobe.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plist/bplist_writer.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_plist::BplistWriter;
using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

constexpr const char* kManifestName = "Payload/A.app/Info.plist";
constexpr const char* kStoreName = "iTunesMetadata.plist";

std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

std::string key_string(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>";
}

const std::string kManifest = xml_plist(
    key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleVersion", "7") +
    key_string("CFBundleDisplayName", "A &lt;b&gt;") + key_string("MinimumOSVersion", "16.0"));

std::string store(const std::string& bundle_id, const std::string& item_id = "42") {
  return xml_plist("<key>itemId</key><integer>" + item_id + "</integer>" +
                   key_string("softwareVersionBundleId", bundle_id));
}

EntrySpec entry(const std::string& name, const std::string& data) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  return e;
}

std::string archive_of(std::vector<EntrySpec> entries) {
  ArchiveSpec layout;
  layout.entries = std::move(entries);
  return testing_zip::build_archive(layout);
}

// What one call gave: the status, and the document on success.
struct Outcome {
  ipaprobe_status status = IPAPROBE_OK;
  std::string document;
};

Outcome probe_memory(const std::string& archive) {
  ipaprobe_result* result = nullptr;
  Outcome outcome;
  outcome.status = ipaprobe_probe_memory(archive.data(), archive.size(), &result);
  if (outcome.status == IPAPROBE_OK) {
    std::size_t length = 0;
    const char* document = ipaprobe_result_document(result, &length);
    outcome.document.assign(document, length);
  } else {
    EXPECT_EQ(result, nullptr);
  }
  ipaprobe_result_free(result);
  return outcome;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// An item id whose text doubles with every level of shared arrays.
std::string exponential_item_id(int levels) {
  BplistWriter w;
  w.ref_size = 2;
  BplistWriter::Ref level = w.array({w.integer(7)});
  for (int i = 0; i < levels; ++i) level = w.array({level, level});
  w.dictionary({{w.ascii("itemId"), level}});
  return w.build();
}

TEST(Reasons, EachRuleRefusesWithItsOwnStatus) {
  auto damaged = [](auto change) {
    EntrySpec manifest = entry(kManifestName, kManifest);
    change(manifest);
    return archive_of({manifest});
  };
  ArchiveSpec miscounted;
  miscounted.entries = {entry(kManifestName, kManifest), entry("Payload/B.app/Info.plist", "")};
  miscounted.entry_count = 3;
  const std::string good_store = store("a.b");

  struct Case {
    const char* what;
    std::string archive;
    ipaprobe_status status;
  };
  const std::vector<Case> cases = {
      {"plain text", "not an archive at all, just some text of more than 22 bytes",
       IPAPROBE_NOT_ZIP},
      {"empty file", "", IPAPROBE_NOT_ZIP},
      // The directory's count is checked before any name counts.
      {"two manifests in a miscounted directory", testing_zip::build_archive(miscounted),
       IPAPROBE_NOT_ZIP},
      {"no manifest", archive_of({entry("Payload/A.app/Other.plist", kManifest)}),
       IPAPROBE_NO_MANIFEST},
      {"no entries", archive_of({}), IPAPROBE_NO_MANIFEST},
      {"two manifests", archive_of({entry(kManifestName, kManifest), entry(kManifestName, "")}),
       IPAPROBE_TWO_MANIFESTS},
      {"manifest declared over the cap",
       damaged([](EntrySpec& e) { e.declared_size = 4 * 1024 * 1024 + 1; }),
       IPAPROBE_ENTRY_TOO_LARGE},
      {"unknown method", damaged([](EntrySpec& e) { e.method = 12; }), IPAPROBE_UNSUPPORTED_ENTRY},
      {"bad local header", damaged([](EntrySpec& e) { e.bad_local_signature = true; }),
       IPAPROBE_UNSUPPORTED_ENTRY},
      {"CRC-32 mismatch", damaged([](EntrySpec& e) { e.crc32 = 1; }), IPAPROBE_DAMAGED_ENTRY},
      {"damaged DEFLATE data", damaged([](EntrySpec& e) { e.compressed = "\xff\xff\xff"; }),
       IPAPROBE_DAMAGED_ENTRY},
      {"manifest not a property list", archive_of({entry(kManifestName, "<plist><dict>")}),
       IPAPROBE_MANIFEST_NOT_PLIST},
      {"manifest an array", archive_of({entry(kManifestName, "(a, b)")}),
       IPAPROBE_MANIFEST_NOT_PLIST},
      {"no identifier", archive_of({entry(kManifestName, "{CFBundleVersion = 7;}")}),
       IPAPROBE_NO_IDENTIFIER},
      {"no version", archive_of({entry(kManifestName, "{CFBundleIdentifier = a.b;}")}),
       IPAPROBE_NO_VERSION},
      {"two store metadata",
       archive_of({entry(kManifestName, kManifest), entry(kStoreName, good_store),
                   entry(kStoreName, good_store)}),
       IPAPROBE_TWO_STORE_METADATA},
      // The first store metadata is checked whole before the second counts.
      {"other app, then a second store metadata",
       archive_of({entry(kManifestName, kManifest), entry(kStoreName, store("c.d")),
                   entry(kStoreName, good_store)}),
       IPAPROBE_OTHER_APP},
      {"store metadata not a property list",
       archive_of({entry(kManifestName, kManifest), entry(kStoreName, "<plist>")}),
       IPAPROBE_STORE_METADATA_NOT_PLIST},
      {"store metadata over the cap",
       [&] {
         EntrySpec big = entry(kStoreName, good_store);
         big.declared_size = 5 * 1024 * 1024;
         return archive_of({entry(kManifestName, kManifest), big});
       }(),
       IPAPROBE_ENTRY_TOO_LARGE},
      {"store metadata of another app",
       archive_of({entry(kManifestName, kManifest), entry(kStoreName, store("a.B"))}),
       IPAPROBE_OTHER_APP},
      {"item id too long",
       archive_of({entry(kManifestName, kManifest), entry(kStoreName, exponential_item_id(40))}),
       IPAPROBE_ITEM_ID_TOO_LONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(ipaprobe_status_name(probe_memory(c.archive).status),
                 ipaprobe_status_name(c.status));
  }
}

TEST(Reasons, EveryStatusHasItsOwnNameAndAMessage) {
  std::set<std::string> names;
  for (int value = IPAPROBE_OK; value <= IPAPROBE_OUT_OF_MEMORY; ++value) {
    const auto status = static_cast<ipaprobe_status>(value);
    const std::string name = ipaprobe_status_name(status);
    EXPECT_EQ(name.rfind("IPAPROBE_", 0), 0u) << name;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_GT(std::string(ipaprobe_status_message(status)).size(), 10u) << name;
  }
  EXPECT_STREQ(ipaprobe_status_name(IPAPROBE_NO_MANIFEST), "IPAPROBE_NO_MANIFEST");
  EXPECT_STREQ(ipaprobe_status_name(static_cast<ipaprobe_status>(31)), "IPAPROBE_UNKNOWN");
  EXPECT_STREQ(ipaprobe_version(), IPAPROBE_VERSION);
}

TEST(Results, ValuesAreTheBytesAndTheDocumentCarriesThemEscaped) {
  const std::string archive =
      archive_of({entry(kManifestName, kManifest), entry(kStoreName, store("a.b", "123"))});
  ipaprobe_result* result = nullptr;
  ASSERT_EQ(ipaprobe_probe_memory(archive.data(), archive.size(), &result), IPAPROBE_OK);
  const std::map<ipaprobe_field, std::string> expected = {
      {IPAPROBE_APP_STORE_ID, "123"}, {IPAPROBE_BUILD, "7"},    {IPAPROBE_BUNDLE_ID, "a.b"},
      {IPAPROBE_MINIMUM_OS, "16.0"},  {IPAPROBE_NAME, "A <b>"},
  };
  for (const auto& [field, value] : expected) {
    std::size_t length = 99;
    const char* bytes = ipaprobe_result_value(result, field, &length);
    EXPECT_EQ(std::string(bytes, length), value);
    EXPECT_EQ(bytes[length], '\0');
  }
  std::size_t length = 99;
  EXPECT_STREQ(ipaprobe_result_value(result, static_cast<ipaprobe_field>(7), &length), "");
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(ipaprobe_result_document(result, nullptr),
               R"({"appStoreID":"123","build":"7","bundleID":"a.b","minimumOS":"16.0",)"
               R"("name":"A \u003cb\u003e"})"
               "\n");
  ipaprobe_result_free(result);
  ipaprobe_result_free(nullptr);
}

TEST(Results, RealArchivesGiveTheCommandsDocument) {
  const std::string root = IPAPROBE_TEST_DATA;
  const std::string listing = read_file(root + "/ipa/expected.json");
  // expected.json maps "ipa/<path>" to the exact line, without its line feed, or to "FAIL".
  std::size_t checked = 0;
  for (std::size_t at = listing.find("\"ipa/"); at != std::string::npos;
       at = listing.find("\"ipa/", at)) {
    const std::size_t name_end = listing.find('"', at + 1);
    const std::string name = listing.substr(at + 1, name_end - at - 1);
    const std::size_t value_start = listing.find('"', name_end + 1);
    std::string value;
    std::size_t i = value_start + 1;
    for (; listing[i] != '"'; ++i) {
      if (listing[i] == '\\') {
        const char escaped = listing[++i];
        value += escaped == 'n' ? '\n' : escaped;  // \" and \\ are all the file holds
      } else {
        value += listing[i];
      }
    }
    at = i;
    SCOPED_TRACE(name);
    const Outcome outcome = probe_memory(read_file(root + "/" + name));
    if (value == "FAIL") {
      EXPECT_NE(outcome.status, IPAPROBE_OK);
    } else {
      EXPECT_EQ(outcome.status, IPAPROBE_OK) << ipaprobe_status_name(outcome.status);
      EXPECT_EQ(outcome.document, value + "\n");
    }
    ++checked;
  }
  EXPECT_GT(checked, 30u);
}

TEST(Arguments, NullPointersAreRefused) {
  ipaprobe_result* result = reinterpret_cast<ipaprobe_result*>(&result);
  EXPECT_EQ(ipaprobe_probe(nullptr, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(result, nullptr);
  const ipaprobe_source no_callback = {100, nullptr, nullptr};
  EXPECT_EQ(ipaprobe_probe(&no_callback, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(ipaprobe_probe_with_options(&no_callback, nullptr, &result), IPAPROBE_INVALID_ARGUMENT);
  const std::string archive = archive_of({entry(kManifestName, kManifest)});
  EXPECT_EQ(ipaprobe_probe_memory(archive.data(), archive.size(), nullptr),
            IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(ipaprobe_probe_memory(nullptr, 10, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(ipaprobe_probe_memory(nullptr, 0, &result), IPAPROBE_NOT_ZIP);
}

// A source over an archive in memory that misbehaves as it is told, and checks what it is
// asked for.
struct Hostile {
  enum class Behaviour { kHonest, kFails, kShort, kLong, kThrows, kChanging };

  std::string archive;
  Behaviour behaviour = Behaviour::kHonest;
  int spoiled_read = -1;  // the read that misbehaves; -1: every read
  int reads = 0;
  std::size_t largest_read = 0;
  bool out_of_range = false;

  ipaprobe_source source() { return {archive.size(), &Hostile::serve, this}; }

  static std::int64_t serve(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& self = *static_cast<Hostile*>(user);
    const int read = self.reads++;
    self.largest_read = std::max(self.largest_read, length);
    if (offset > self.archive.size() || length > self.archive.size() - offset ||
        length > 4 * 1024 * 1024 + 1) {
      self.out_of_range = true;
      return -1;
    }
    auto* out = static_cast<char*>(buffer);
    self.archive.copy(out, length, static_cast<std::size_t>(offset));
    const auto wanted = static_cast<std::int64_t>(length);
    if (self.spoiled_read != -1 && read != self.spoiled_read) return wanted;
    switch (self.behaviour) {
      case Behaviour::kHonest:
        return wanted;
      case Behaviour::kFails:
        return -1;
      case Behaviour::kShort:
        return wanted - 1;
      case Behaviour::kLong:
        return wanted + 1;
      case Behaviour::kThrows:
        throw std::runtime_error("the storage went away");
      case Behaviour::kChanging:
        for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(out[i] + read);
        return wanted;
    }
    return wanted;
  }
};

ipaprobe_status probe_source(Hostile& hostile) {
  const ipaprobe_source source = hostile.source();
  ipaprobe_result* result = nullptr;
  const ipaprobe_status status = ipaprobe_probe(&source, &result);
  EXPECT_EQ(result == nullptr, status != IPAPROBE_OK);
  ipaprobe_result_free(result);
  return status;
}

// A directory longer than the end of the file that the end-record search reads, so that the
// directory, the manifest and the store metadata each take a read of their own.
const std::string kStoreArchive = [] {
  ArchiveSpec layout;
  layout.entries = {entry("Payload/A.app/Executable", std::string(5000, 'x')),
                    entry(kManifestName, kManifest), entry(kStoreName, store("a.b"))};
  for (int i = 0; i < 30; ++i) {
    layout.entries.push_back(entry("Payload/A.app/Assets/image" + std::to_string(i) + ".png", ""));
  }
  layout.entries[1].descriptor = EntrySpec::Descriptor::kSigned;
  layout.comment = "a comment";
  return testing_zip::build_archive(layout);
}();

TEST(HostileSource, EveryReadThatFailsOrComesBackWrongEndsInReadFailed) {
  Hostile honest{kStoreArchive};
  ASSERT_EQ(probe_source(honest), IPAPROBE_OK);
  const int reads = honest.reads;
  ASSERT_GE(reads, 4);  // the end records, the directory, each entry's header with its data
  for (const auto behaviour : {Hostile::Behaviour::kFails, Hostile::Behaviour::kShort,
                               Hostile::Behaviour::kLong, Hostile::Behaviour::kThrows}) {
    for (int spoiled = 0; spoiled < reads; ++spoiled) {
      SCOPED_TRACE("behaviour " + std::to_string(static_cast<int>(behaviour)) + " at read " +
                   std::to_string(spoiled));
      Hostile hostile{kStoreArchive, behaviour, spoiled};
      EXPECT_STREQ(ipaprobe_status_name(probe_source(hostile)), "IPAPROBE_READ_FAILED");
      EXPECT_LE(hostile.reads, spoiled + 1);  // nothing more is asked once a read fails
    }
  }
}

TEST(HostileSource, BytesThatChangeBetweenReadsNeverCrashNorRunAway) {
  for (int spoiled = -1; spoiled < 12; ++spoiled) {
    SCOPED_TRACE("changing from read " + std::to_string(spoiled));
    Hostile hostile{kStoreArchive, Hostile::Behaviour::kChanging, spoiled};
    probe_source(hostile);
    EXPECT_FALSE(hostile.out_of_range);
    EXPECT_LT(hostile.reads, 50);
  }
  Hostile shrunk{kStoreArchive};
  shrunk.archive.resize(shrunk.archive.size() / 2);
  const ipaprobe_source wrong_size = {kStoreArchive.size(), &Hostile::serve, &shrunk};
  ipaprobe_result* result = nullptr;
  EXPECT_EQ(ipaprobe_probe(&wrong_size, &result), IPAPROBE_READ_FAILED);
}

// The directory's read size trades reads against memory and changes nothing else: every size,
// the bounds it is held to, and a record longer than the smallest buffer give one result.
TEST(Options, DirectoryReadSizeChangesOnlyHowTheDirectoryIsRead) {
  std::vector<EntrySpec> entries;
  for (int i = 0; i < 300; ++i) {
    entries.push_back(entry("Payload/A.app/Assets/image" + std::to_string(i) + ".png", "x"));
  }
  entries.push_back(entry(kManifestName, kManifest));
  entries.push_back(entry(kStoreName, store("a.b")));
  const std::string many = archive_of(entries);
  entries.push_back(entry(std::string(60000, 'n'), "a record longer than the smallest buffer"));
  const std::string long_record = archive_of(entries);

  for (const std::string* archive : {&many, &long_record}) {
    const Outcome expected = probe_memory(*archive);
    ASSERT_EQ(expected.status, IPAPROBE_OK);
    int previous_reads = 0;
    for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{5000},
                                   std::size_t{32768}, std::size_t{0}, SIZE_MAX}) {
      SCOPED_TRACE("read size " + std::to_string(size));
      Hostile source{*archive};
      const ipaprobe_source served = source.source();
      ipaprobe_options options = {};
      options.directory_read_size = size;
      ipaprobe_result* result = nullptr;
      ASSERT_EQ(ipaprobe_probe_with_options(&served, &options, &result), IPAPROBE_OK);
      EXPECT_EQ(ipaprobe_result_document(result, nullptr), expected.document);
      ipaprobe_result_free(result);
      if (archive == &many) {
        // Larger reads are fewer, and none is larger than asked for.
        const std::size_t bound =
            size == 0 ? std::size_t{1} << 20 : std::clamp<std::size_t>(size, 4096, 4 << 20);
        EXPECT_LE(source.largest_read, bound);
        if (previous_reads != 0) {
          EXPECT_LE(source.reads, previous_reads);
        }
        previous_reads = source.reads;
      }
    }
    Hostile source{*archive};
    const ipaprobe_source served = source.source();
    ipaprobe_result* result = nullptr;
    ASSERT_EQ(ipaprobe_probe_with_options(&served, nullptr, &result), IPAPROBE_OK);
    EXPECT_EQ(ipaprobe_result_document(result, nullptr), expected.document);
    ipaprobe_result_free(result);
  }
}

TEST(Concurrency, CallsOnManyThreadsAtOnceGetTheirOwnResults) {
  const std::vector<std::pair<std::string, Outcome>> work = {
      {kStoreArchive, probe_memory(kStoreArchive)},
      {archive_of({entry(kManifestName, kManifest), entry(kStoreName, store("x.y"))}),
       {IPAPROBE_OTHER_APP, ""}},
      {archive_of({entry(kManifestName, "{CFBundleIdentifier = c.d; CFBundleVersion = 1;}")}),
       probe_memory(
           archive_of({entry(kManifestName, "{CFBundleIdentifier = c.d; CFBundleVersion = 1;}")}))},
  };
  ASSERT_EQ(work[0].second.status, IPAPROBE_OK);
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const auto& [archive, expected] = work[static_cast<std::size_t>(t + i) % work.size()];
        Hostile hostile{archive};
        const ipaprobe_source source = hostile.source();
        ipaprobe_result* result = nullptr;
        const ipaprobe_status status = ipaprobe_probe(&source, &result);
        const std::string document =
            result != nullptr ? ipaprobe_result_document(result, nullptr) : "";
        if (status != expected.status || document != expected.document) ++wrong;
        ipaprobe_result_free(result);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Memory, EachCallGivesBackWhatItTook) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  const std::string large_manifest =
      xml_plist(key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleVersion", "7") +
                key_string("Padding", std::string(3 * 1024 * 1024, 'p')));
  const std::vector<std::string> archives = {
      kStoreArchive, archive_of({entry(kManifestName, large_manifest)}),
      archive_of({entry(kManifestName, kManifest), entry(kStoreName, store("x.y"))})};
  for (const std::string& archive : archives) probe_memory(archive);  // first-use allocations
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 20; ++i) {
    for (const std::string& archive : archives) probe_memory(archive);
  }
  EXPECT_EQ(mallinfo2().uordblks, before);
#else
  GTEST_SKIP() << "counting the heap in use needs glibc's allocator, which sanitizers replace";
#endif
}

}  // namespace

}  // namespace ipaprobe
