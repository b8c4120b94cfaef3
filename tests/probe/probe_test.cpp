// The library through its C API: the reason given for each rule, the values and document of
// real archives, hostile read callbacks, many calls at once, and memory that each call gives
// back.
#include "ipaprobe/ipaprobe.h"

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plist/bplist_writer.h"
#include "support/run.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_plist::BplistWriter;
using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

// The name alone makes an entry the manifest or the store metadata in these tests: the same plist
// bytes under Payload/A.app/Other.plist end in IPAPROBE_NO_MANIFEST.
constexpr const char* kManifestName = "Payload/A.app/Info.plist";
constexpr const char* kStoreName = "iTunesMetadata.plist";

// The body goes in as it stands, with nothing escaped, so callers hand over finished markup. The
// dictionary around it is the top-level value the library looks its keys up in.
std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

// Neither argument is escaped. A caller that wants "A <b>" as the value has to write "A
// &lt;b&gt;", as kManifest does.
std::string key_string(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>";
}

// Built during static initialisation. kStoreArchive further down is built from it, and variables
// of one source file are initialised in the order they are defined, so this one must stay above
// it.
const std::string kManifest = xml_plist(
    key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleVersion", "7") +
    key_string("CFBundleDisplayName", "A &lt;b&gt;") + key_string("MinimumOSVersion", "16.0"));

// Against kManifest the bundle id has to be "a.b" to the letter: "a.B" already counts as another
// app. The item id is placed unescaped inside an integer element, so it should be digits.
std::string store(const std::string& bundle_id, const std::string& item_id = "42") {
  return xml_plist("<key>itemId</key><integer>" + item_id + "</integer>" +
                   key_string("softwareVersionBundleId", bundle_id));
}

// Sets the name and the data and leaves the other settings of EntrySpec at their defaults. Tests
// that need a damaged entry change those settings afterwards.
EntrySpec entry(const std::string& name, const std::string& data) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  return e;
}

// The order of the vector is the order given to the writer, and some tests rely on it, such as the
// one that puts another app's store metadata before a good one.
std::string archive_of(std::vector<EntrySpec> entries) {
  ArchiveSpec layout;
  layout.entries = std::move(entries);
  return testing_zip::build_archive(layout);
}

// What one call gave: the status, and the document on success.
struct Outcome {
  ipaprobe_status status = IPAPROBE_OK;
  // Stays empty on failure, so that two outcomes can be compared field by field whether or not the
  // call succeeded.
  std::string document;
};

// Runs one call on bytes in memory and copies the document out before the result is freed, so the
// outcome outlives it. The copy goes by the reported length and not up to a NUL. On failure the
// result must be null, and freeing null is allowed, so both branches share one free.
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

using testing_run::read_file;

// An item id whose text doubles with every level of shared arrays.
std::string exponential_item_id(int levels) {
  BplistWriter w;
  w.ref_size = 2;
  BplistWriter::Ref level = w.array({w.integer(7)});
  // Each level is one array that refers twice to the level below, so the file grows by one small
  // object while the text doubles. With 40 levels, 41 arrays stand for 2^40, about 1.1 million
  // million, copies of the 7. The library has to give up on the length long before it has written
  // them out.
  for (int i = 0; i < levels; ++i) level = w.array({level, level});
  w.dictionary({{w.ascii("itemId"), level}});
  return w.build();
}

// Builds one archive for each rule and checks the status it ends in. Where a row breaks two rules
// at once, the expected status also fixes which rule is checked first, so a change in the order of
// the checks shows up here.
TEST(Reasons, EachRuleRefusesWithItsOwnStatus) {
  // Starts from a manifest that would pass and applies one change to it, so that the refusal can
  // have no other cause than that change.
  auto damaged = [](auto change) {
    EntrySpec manifest = entry(kManifestName, kManifest);
    change(manifest);
    return archive_of({manifest});
  };
  // Two entries, while the end record claims three. Both names are manifests of different app
  // folders, so IPAPROBE_TWO_MANIFESTS would be the answer if names were looked at first.
  ArchiveSpec miscounted;
  miscounted.entries = {entry(kManifestName, kManifest), entry("Payload/B.app/Info.plist", "")};
  miscounted.entry_count = 3;
  const std::string good_store = store("a.b");

  struct Case {
    const char* what;
    std::string archive;
    ipaprobe_status status;
  };
  // The plain text is longer than the 22 bytes of a ZIP end record, so it is refused for want of a
  // record and not for its length. The second of the two manifests is empty, which shows that a
  // duplicate counts by its name before its content matters. The cap is 4 MiB, and the row one
  // byte over it declares 4,194,305.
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
         // The data stays a few hundred bytes and the declared size alone breaks the cap: 5 MiB
         // against 4 MiB. The lambda is called on the spot, because the entry needs a change
         // before it goes into the table.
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
    // Compares names and not numbers, so that a failure prints which status came back.
    EXPECT_STREQ(ipaprobe_status_name(probe_memory(c.archive).status),
                 ipaprobe_status_name(c.status));
  }
}

TEST(Reasons, EveryStatusHasItsOwnNameAndAMessage) {
  std::set<std::string> names;
  // Walks the values as integers, which relies on the statuses being numbered without gaps from
  // IPAPROBE_OK to IPAPROBE_WRAPPED_OFFSETS. A status added after the last one is visited once
  // this bound is moved to it.
  for (int value = IPAPROBE_OK; value <= IPAPROBE_WRAPPED_OFFSETS; ++value) {
    const auto status = static_cast<ipaprobe_status>(value);
    const std::string name = ipaprobe_status_name(status);
    EXPECT_EQ(name.rfind("IPAPROBE_", 0), 0u) << name;
    // insert() reports false for a name already in the set, so two statuses that share a name fail
    // here.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_GT(std::string(ipaprobe_status_message(status)).size(), 10u) << name;
  }
  EXPECT_STREQ(ipaprobe_status_name(IPAPROBE_NO_MANIFEST), "IPAPROBE_NO_MANIFEST");
  // A number that belongs to no status still gives a usable string, so callers can print whatever
  // they hold.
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
    // 99 is the length of none of the values, so a call that forgets to write the length is
    // noticed.
    std::size_t length = 99;
    const char* bytes = ipaprobe_result_value(result, field, &length);
    EXPECT_EQ(std::string(bytes, length), value);
    // The length does not count the terminator, but there is one, so a value can be used as a C
    // string as well.
    EXPECT_EQ(bytes[length], '\0');
  }
  std::size_t length = 99;
  // A field number outside the enumeration gives an empty string and a length of zero, not a null
  // pointer.
  EXPECT_STREQ(ipaprobe_result_value(result, static_cast<ipaprobe_field>(7), &length), "");
  EXPECT_EQ(length, 0u);
  EXPECT_STREQ(ipaprobe_result_document(result, nullptr),
               R"({"appStoreID":"123","build":"7","bundleID":"a.b","minimumOS":"16.0",)"
               R"("name":"A \u003cb\u003e"})"
               "\n");
  ipaprobe_result_free(result);
  ipaprobe_result_free(nullptr);
}

// Scans the listing by hand for its name and value pairs, probes each archive named there and
// compares the document byte for byte. For a pair "ipa/x.ipa": "FAIL" the name is ipa/x.ipa and
// the call has to fail, with whatever status.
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
    // Goes on from the quote that closes the value. Searching from the name instead could take an
    // escaped quote followed by ipa/ inside the value for the next name.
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
  // Without this a listing that is empty, or whose layout the scan no longer recognises, would
  // pass with nothing compared.
  EXPECT_GT(checked, 30u);
}

TEST(Arguments, NullPointersAreRefused) {
  // The variable starts as a non-null address that is never followed, so the null found after the
  // first call must have been written by that call, even though it refused its arguments.
  ipaprobe_result* result = reinterpret_cast<ipaprobe_result*>(&result);
  EXPECT_EQ(ipaprobe_probe(nullptr, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(result, nullptr);
  const ipaprobe_source no_callback = {100, nullptr, nullptr};
  EXPECT_EQ(ipaprobe_probe(&no_callback, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(ipaprobe_probe_with_options(&no_callback, nullptr, &result), IPAPROBE_INVALID_ARGUMENT);
  const std::string archive = archive_of({entry(kManifestName, kManifest)});
  EXPECT_EQ(ipaprobe_probe_memory(archive.data(), archive.size(), nullptr),
            IPAPROBE_INVALID_ARGUMENT);
  // Null data is wrong only together with a size. Null with size zero is an empty archive, which
  // gets as far as being refused as no ZIP.
  EXPECT_EQ(ipaprobe_probe_memory(nullptr, 10, &result), IPAPROBE_INVALID_ARGUMENT);
  EXPECT_EQ(ipaprobe_probe_memory(nullptr, 0, &result), IPAPROBE_NOT_ZIP);
  EXPECT_EQ(ipaprobe_probe_file(nullptr, nullptr, &result), IPAPROBE_INVALID_ARGUMENT);
  // The arguments are judged before the path is opened, so x.ipa need not exist for this answer.
  EXPECT_EQ(ipaprobe_probe_file("x.ipa", nullptr, nullptr), IPAPROBE_INVALID_ARGUMENT);
  // The message names every argument that can be wrong, in the terms of the calls that take it.
  const std::string message = ipaprobe_status_message(IPAPROBE_INVALID_ARGUMENT);
  for (const char* argument : {"result", "source", "read_at", "path", "data", "options"}) {
    EXPECT_NE(message.find(argument), std::string::npos) << argument;
  }
}

// What the caller's options ask for, checked before anything is read: the size says which
// settings the caller knows of, and a setting beyond this version's must be zero.
TEST(Options, TheSizeSaysWhichSettingsTheCallerKnows) {
  const std::string archive = archive_of({entry(kManifestName, kManifest)});
  const char* const key = "CFBundleShortVersionString";
  // The null comes second, so looking at the first key is not enough to pass. The other two lists
  // repeat a single key, which shows that the limit is on the number of keys asked for and not on
  // distinct ones.
  const std::vector<const char*> null_key = {key, nullptr};
  const std::vector<const char*> too_many(IPAPROBE_MAX_KEYS + 1, key);
  const std::vector<const char*> most(IPAPROBE_MAX_KEYS, key);

  // A newer caller's options: this version's, and settings after them.
  struct Newer {
    // Has to be the first member: the call is given its address and, when the size says so, reads
    // on from there into the settings that follow.
    ipaprobe_options known;
    std::uint64_t later[2];
  };
  struct Case {
    const char* what;
    std::function<void(Newer&)> change;
    ipaprobe_status status;
  };
  // A size of zero, as in a zeroed struct, is accepted, while any other size below the known
  // layout is refused. Beyond the known layout the extra bytes must be zero. A size of 1 MiB has
  // to be refused for its value alone, since the object behind the pointer is far smaller than
  // that.
  const std::vector<Case> cases = {
      {"the initialiser", [](Newer&) {}, IPAPROBE_OK},
      {"a zeroed struct", [](Newer& o) { o.known = {}; }, IPAPROBE_OK},
      {"a size below the first layout's", [](Newer& o) { o.known.size = sizeof o.known - 1; },
       IPAPROBE_INVALID_ARGUMENT},
      {"a size of one byte", [](Newer& o) { o.known.size = 1; }, IPAPROBE_INVALID_ARGUMENT},
      {"a newer caller's zero settings", [](Newer& o) { o.known.size = sizeof o; }, IPAPROBE_OK},
      {"a setting this version does not know",
       [](Newer& o) {
         o.known.size = sizeof o;
         // Sets the second of the later settings, so a check that stops after the first unknown
         // field would miss it. The size is raised first, because it is what tells the library
         // that these settings exist.
         o.later[1] = 1;
       },
       IPAPROBE_INVALID_ARGUMENT},
      {"a size no header declares", [](Newer& o) { o.known.size = std::size_t{1} << 20; },
       IPAPROBE_INVALID_ARGUMENT},
      {"keys without an array", [](Newer& o) { o.known.key_count = 1; }, IPAPROBE_INVALID_ARGUMENT},
      {"a null key",
       [&](Newer& o) {
         o.known.keys = null_key.data();
         o.known.key_count = null_key.size();
       },
       IPAPROBE_INVALID_ARGUMENT},
      {"one key too many",
       [&](Newer& o) {
         o.known.keys = too_many.data();
         o.known.key_count = too_many.size();
       },
       IPAPROBE_INVALID_ARGUMENT},
      {"the most keys",
       [&](Newer& o) {
         o.known.keys = most.data();
         o.known.key_count = most.size();
       },
       IPAPROBE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, since the change writes into it.
    Newer options{IPAPROBE_OPTIONS_INIT, {0, 0}};
    c.change(options);
    ipaprobe_result* result = nullptr;
    EXPECT_STREQ(ipaprobe_status_name(ipaprobe_probe_memory_with_options(
                     archive.data(), archive.size(), &options.known, &result)),
                 ipaprobe_status_name(c.status));
    ipaprobe_result_free(result);
  }
  ipaprobe_options initialised;
  // Filled with a pattern first, so that a field the initialiser leaves alone shows up as garbage
  // and not as a lucky zero.
  std::memset(&initialised, 0xA5, sizeof initialised);
  ipaprobe_options_init(&initialised);
  const ipaprobe_options expected = IPAPROBE_OPTIONS_INIT;
  EXPECT_EQ(initialised.size, sizeof(ipaprobe_options));
  EXPECT_EQ(initialised.directory_read_size, expected.directory_read_size);
  EXPECT_EQ(initialised.keys, nullptr);
  EXPECT_EQ(initialised.key_count, 0u);
  EXPECT_EQ(initialised.recover_wrapped_offsets, 0);
}

// One manifest in each form, with values of every kind under the keys a caller may ask for.
std::vector<std::pair<std::string, std::string>> manifests_with_extra_keys() {
  // The version key stands here twice at the top level and once more in a nested dictionary. The
  // expected text is "1.2 & more": of two equal keys the later one wins, and the "inner" below
  // Nested must not be taken for either.
  const std::string xml = xml_plist(
      key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleVersion", "7") +
      key_string("CFBundleShortVersionString", "first") +
      key_string("CFBundleShortVersionString", "1.2 &amp; more") + key_string("Empty", "") +
      "<key>UIDeviceFamily</key><array><integer>1</integer></array>"
      "<key>LSRequiresIPhoneOS</key><true/><key>Nested</key><dict>" +
      key_string("CFBundleShortVersionString", "inner") + "</dict>");
  BplistWriter w;
  // The version is stored as UTF-16 here and has to come back as the same bytes that the other two
  // forms give.
  w.dictionary({{w.ascii("CFBundleIdentifier"), w.ascii("a.b")},
                {w.ascii("CFBundleVersion"), w.ascii("7")},
                {w.ascii("CFBundleShortVersionString"), w.utf16(u"1.2 & more")},
                {w.ascii("Empty"), w.ascii("")},
                {w.ascii("UIDeviceFamily"), w.array({w.integer(1)})},
                {w.ascii("LSRequiresIPhoneOS"), w.boolean(true)},
                {w.ascii("Nested"),
                 w.dictionary({{w.ascii("CFBundleShortVersionString"), w.ascii("inner")}})}});
  const std::string text =
      "{CFBundleIdentifier = a.b; CFBundleVersion = 7; CFBundleShortVersionString = \"1.2 & "
      "more\"; Empty = \"\"; UIDeviceFamily = (1); LSRequiresIPhoneOS = <*BY>; Nested = "
      "{CFBundleShortVersionString = inner;};}";
  // The order matters: the test with the meddling callback takes element 0 and expects the XML
  // manifest.
  return {{"XML", xml}, {"binary", w.build()}, {"text", text}};
}

TEST(ExtraKeys, EachKeyGivesItsTextOrSaysWhyNot) {
  // Paired by position with the expected list below. The first and last keys are the same, so each
  // request must get its own answer. The lower-case spelling is missing, since keys are matched by
  // case, and "Empty" is present with no text, which the state alone tells apart from a missing
  // key.
  const std::vector<const char*> keys = {"CFBundleShortVersionString",
                                         "Empty",
                                         "UIDeviceFamily",
                                         "LSRequiresIPhoneOS",
                                         "Missing",
                                         "Nested",
                                         "CFBundleIdentifier",
                                         "cfbundleshortversionstring",
                                         "CFBundleShortVersionString"};
  struct Expected {
    ipaprobe_key_state state;
    std::string text;
  };
  const std::vector<Expected> expected = {
      {IPAPROBE_KEY_TEXT, "1.2 & more"}, {IPAPROBE_KEY_TEXT, ""},
      {IPAPROBE_KEY_NOT_TEXT, ""},       {IPAPROBE_KEY_NOT_TEXT, ""},
      {IPAPROBE_KEY_MISSING, ""},        {IPAPROBE_KEY_NOT_TEXT, ""},
      {IPAPROBE_KEY_TEXT, "a.b"},        {IPAPROBE_KEY_MISSING, ""},
      {IPAPROBE_KEY_TEXT, "1.2 & more"},
  };
  for (const auto& [form, manifest] : manifests_with_extra_keys()) {
    SCOPED_TRACE(form);
    const std::string archive = archive_of({entry(kManifestName, manifest)});
    // A call without options on the same archive, kept as the standard that the document of the
    // call with extra keys is held to.
    const Outcome plain = probe_memory(archive);
    ASSERT_EQ(plain.status, IPAPROBE_OK) << ipaprobe_status_name(plain.status);
    ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
    options.keys = keys.data();
    options.key_count = keys.size();
    ipaprobe_result* result = nullptr;
    ASSERT_EQ(ipaprobe_probe_memory_with_options(archive.data(), archive.size(), &options, &result),
              IPAPROBE_OK);
    // The extra keys change nothing of the five values and the document.
    EXPECT_EQ(ipaprobe_result_document(result, nullptr), plain.document);
    ASSERT_EQ(ipaprobe_result_key_count(result), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(keys[i]);
      const char* value = nullptr;
      std::size_t length = 99;
      EXPECT_EQ(ipaprobe_result_key(result, i, &value, &length), expected[i].state);
      EXPECT_EQ(std::string(value, length), expected[i].text);
      EXPECT_EQ(value[length], '\0');
      EXPECT_STREQ(ipaprobe_result_key_name(result, i), keys[i]);
    }
    const char* value = nullptr;
    std::size_t length = 99;
    // An index equal to the count is the first one out of range. It answers like a missing key,
    // with a valid empty string and a length of zero, so the caller has nothing to dereference
    // wrongly.
    EXPECT_EQ(ipaprobe_result_key(result, keys.size(), &value, &length), IPAPROBE_KEY_MISSING);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(ipaprobe_result_key_name(result, keys.size()), "");
    ipaprobe_result_free(result);
  }
  // Without options there are no extra keys.
  const std::string archive = archive_of({entry(kManifestName, kManifest)});
  ipaprobe_result* result = nullptr;
  ASSERT_EQ(ipaprobe_probe_memory(archive.data(), archive.size(), &result), IPAPROBE_OK);
  EXPECT_EQ(ipaprobe_result_key_count(result), 0u);
  // Both output pointers may be null when the state is all the caller wants.
  EXPECT_EQ(ipaprobe_result_key(result, 0, nullptr, nullptr), IPAPROBE_KEY_MISSING);
  ipaprobe_result_free(result);
  EXPECT_EQ(ipaprobe_result_key_count(nullptr), 0u);
}

// A callback that rewrites what the call was given, the source and the options' keys, while the
// call reads: the call works on its own copy and neither crashes nor reads past the archive.
struct Meddler {
  std::string archive;
  // This and keys point at the caller's own objects and must be set before the call, because the
  // first read writes through both.
  ipaprobe_source* source = nullptr;
  std::vector<const char*>* keys = nullptr;
  int reads = 0;

  static std::int64_t serve(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& self = *static_cast<Meddler*>(user);
    ++self.reads;
    // The offset is compared first, so that the subtraction cannot wrap. With 100 bytes and offset
    // 90, a length of 10 is served and one of 11 is refused.
    if (offset > self.archive.size() || length > self.archive.size() - offset) return -1;
    self.archive.copy(static_cast<char*>(buffer), length, static_cast<std::size_t>(offset));
    // The count has already been raised, so this is the first read, which is still served
    // properly. After it the callback is null, the size is absurd and the key pointers are null. A
    // call that went back to any of them would crash, ask for bytes outside the archive and get
    // -1, or lose its key.
    if (self.reads == 1) {
      self.source->read_at = nullptr;
      self.source->size = UINT64_MAX;
      for (const char*& key : *self.keys) key = nullptr;
    }
    return static_cast<std::int64_t>(length);
  }
};

TEST(Arguments, TheCallWorksOnACopyOfWhatItWasGiven) {
  const std::string manifest = manifests_with_extra_keys()[0].second;
  // Data between the entries that does not compress, so that the call reads more than once.
  std::string executable(200000, '\0');
  // A fixed seed gives the same archive on each run. The arithmetic wraps at 32 bits, and the top
  // byte is used because the low bits of such a generator repeat quickly. The first step gives
  // 1015568748, whose top byte is 60.
  std::uint32_t noise = 1;
  for (char& byte : executable) {
    noise = noise * 1664525u + 1013904223u;
    byte = static_cast<char>(noise >> 24);
  }
  const std::string archive =
      archive_of({entry(kManifestName, manifest), entry("Payload/A.app/Executable", executable),
                  entry(kStoreName, store("a.b"))});
  Meddler meddler{archive};
  ipaprobe_source source = {archive.size(), &Meddler::serve, &meddler};
  std::vector<const char*> keys = {"CFBundleShortVersionString"};
  meddler.source = &source;
  meddler.keys = &keys;
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.keys = keys.data();
  options.key_count = keys.size();
  ipaprobe_result* result = nullptr;
  ASSERT_EQ(ipaprobe_probe_with_options(&source, &options, &result), IPAPROBE_OK);
  // Proves that the meddling fell in the middle of the call. With a single read there would be
  // nothing left for the changed source to spoil.
  EXPECT_GT(meddler.reads, 1);
  const char* value = nullptr;
  EXPECT_EQ(ipaprobe_result_key(result, 0, &value, nullptr), IPAPROBE_KEY_TEXT);
  EXPECT_STREQ(value, "1.2 & more");
  // The caller's array holds a null by now, so this name can only come from what the call kept for
  // itself.
  EXPECT_STREQ(ipaprobe_result_key_name(result, 0), "CFBundleShortVersionString");
  ipaprobe_result_free(result);
}

// ipaprobe_probe_file() reads a regular file as the memory call reads its bytes, and refuses
// at once, errno saying why, whatever else the path names.
TEST(Files, ARegularFileIsReadAndEverythingElseIsRefusedAtOnce) {
  const std::string example = std::string(IPAPROBE_SOURCE_DIR) + "/examples/Hello.ipa";
  const Outcome expected = probe_memory(read_file(example));
  ASSERT_EQ(expected.status, IPAPROBE_OK);
  const char* const keys[] = {"CFBundleShortVersionString"};
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.keys = keys;
  options.key_count = 1;
  ipaprobe_result* result = nullptr;
  ASSERT_EQ(ipaprobe_probe_file(example.c_str(), &options, &result), IPAPROBE_OK);
  EXPECT_EQ(ipaprobe_result_document(result, nullptr), expected.document);
  EXPECT_EQ(ipaprobe_result_key_count(result), 1u);
  ipaprobe_result_free(result);

  // The process id keeps test programs that run at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ipaprobe-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string fifo = (folder / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int error;
  };
  const std::vector<Case> cases = {
      {(folder / "missing.ipa").string(), ENOENT},
      {folder.string(), EISDIR},
      {fifo, ENODEV},  // a FIFO without a writer, which must not stall the call
      {"", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared for each case, so that a value left over from the case before cannot pass for this
    // one. The result variable is not reset: it still holds the pointer freed above, so a null
    // after the call was written by the call.
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ipaprobe_probe_file(c.path.c_str(), nullptr, &result), IPAPROBE_OPEN_FAILED);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    EXPECT_EQ(result, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  std::filesystem::remove_all(folder);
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

  // The source carries the address of this object, so the object must stay where it is until the
  // call has returned.
  ipaprobe_source source() { return {archive.size(), &Hostile::serve, this}; }

  static std::int64_t serve(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& self = *static_cast<Hostile*>(user);
    // Reads are numbered from 0, the number that spoiled_read is compared with.
    const int read = self.reads++;
    self.largest_read = std::max(self.largest_read, length);
    // Besides the range, this limits one read to 4 MiB and one byte. A request outside either is
    // remembered in out_of_range, because the status of the call alone would not tell a test why
    // it failed.
    if (offset > self.archive.size() || length > self.archive.size() - offset ||
        length > 4 * 1024 * 1024 + 1) {
      self.out_of_range = true;
      return -1;
    }
    auto* out = static_cast<char*>(buffer);
    // The right bytes are delivered before any misbehaviour. For the short and long cases the
    // returned count is therefore the one thing wrong, and the library must go by it.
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
        // Adds the number of the read to each byte, so the same range reads differently each time
        // it is fetched: in read 3 a 'P' becomes an 'S'. Read 0 adds nothing and is served
        // unchanged.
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
  // Holds both ways: success without a result and failure with one are equally wrong.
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
  // A directory record takes 46 bytes and its name, so these thirty entries alone add 2,330 bytes
  // to the directory while holding no data.
  for (int i = 0; i < 30; ++i) {
    layout.entries.push_back(entry("Payload/A.app/Assets/image" + std::to_string(i) + ".png", ""));
  }
  // Index 1 is the manifest in the list above; the two must be changed together. Its descriptor
  // puts a further record between its data and the next entry.
  layout.entries[1].descriptor = EntrySpec::Descriptor::kSigned;
  layout.comment = "a comment";
  return testing_zip::build_archive(layout);
}();

TEST(HostileSource, EveryReadThatFailsOrComesBackWrongEndsInReadFailed) {
  // An undisturbed run first, to learn how many reads there are. Each of them is then spoiled in
  // turn, in each of the four ways, with a fresh source every time.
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
      // For the throwing callback this also shows that the exception is caught inside the library
      // and turned into a status, and does not pass through the C interface.
      EXPECT_STREQ(ipaprobe_status_name(probe_source(hostile)), "IPAPROBE_READ_FAILED");
      EXPECT_LE(hostile.reads, spoiled + 1);  // nothing more is asked once a read fails
    }
  }
}

TEST(HostileSource, BytesThatChangeBetweenReadsNeverCrashNorRunAway) {
  // -1 changes every read. A number past the last read spoils nothing, so the bound need not match
  // the number of reads exactly. The status is left unchecked, since altered bytes may still form
  // a valid archive; what counts is that requests stay in range and come to an end.
  for (int spoiled = -1; spoiled < 12; ++spoiled) {
    SCOPED_TRACE("changing from read " + std::to_string(spoiled));
    Hostile hostile{kStoreArchive, Hostile::Behaviour::kChanging, spoiled};
    probe_source(hostile);
    EXPECT_FALSE(hostile.out_of_range);
    EXPECT_LT(hostile.reads, 50);
  }
  Hostile shrunk{kStoreArchive};
  // The source still declares the full size while half the bytes are gone, as with a file cut
  // short after it was measured. Reads past the half get -1.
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
  // The record is 60,046 bytes with its name, against a smallest buffer of 4,096, so the walk has
  // to cope with a record that does not fit.
  entries.push_back(entry(std::string(60000, 'n'), "a record longer than the smallest buffer"));
  const std::string long_record = archive_of(entries);

  for (const std::string* archive : {&many, &long_record}) {
    const Outcome expected = probe_memory(*archive);
    ASSERT_EQ(expected.status, IPAPROBE_OK);
    int previous_reads = 0;
    // Ordered by the bound each one ends up with: 4096, 4096, 5000, 32768, then 1 MiB for zero and
    // 4 MiB for SIZE_MAX. The comparison with the previous number of reads depends on this order.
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
      // The other archive is left out because its long record needs more than the small bounds
      // allow.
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
    // Null options have to mean the same as the defaults.
    ASSERT_EQ(ipaprobe_probe_with_options(&served, nullptr, &result), IPAPROBE_OK);
    EXPECT_EQ(ipaprobe_result_document(result, nullptr), expected.document);
    ipaprobe_result_free(result);
  }
}

TEST(Concurrency, CallsOnManyThreadsAtOnceGetTheirOwnResults) {
  // Finished before the first thread starts and only read from then on, so the threads can share
  // it without a lock. The refused archive is among the work, so failures and successes run side
  // by side.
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
    // The thread number is captured by value, since the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Threads at the same step take different archives: at step 0, threads 0, 1 and 2 take
        // items 0, 1 and 2, and thread 3 starts again at 0. A result that strayed between calls
        // would thus differ from the expected one.
        const auto& [archive, expected] = work[static_cast<std::size_t>(t + i) % work.size()];
        // One source for each call, because its counters are plain integers and must not be shared
        // between threads.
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
  // About 3 MiB of padding keeps the manifest under the 4 MiB cap but makes its buffer a large
  // one. Together with the refused archive below, this covers large and small buffers and both
  // ways out of a call.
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
  // Exact equality is possible because the outcomes are discarded at once and the test itself
  // keeps nothing new between the two counts. Sixty calls lie between them, so even a small block
  // lost in each would show.
  EXPECT_EQ(mallinfo2().uordblks, before);
#else
  GTEST_SKIP() << "counting the heap in use needs glibc's allocator, which sanitizers replace";
#endif
}

}  // namespace

}  // namespace ipaprobe
