// End-to-end: the built binary on archives made in code and on real archives, compared byte
// for byte on standard output, standard error and the exit status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "plist/bplist_writer.h"
#include "support/run.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_run::kFailure;
using testing_run::Outcome;
using testing_run::run;
using testing_run::tool_path;
using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

// The largest size a read entry may have, with the cap itself allowed. BoundedRead and
// SizeCapAndIntegrity both pad a document to exactly 4194304 bytes and expect success, then add
// one byte and expect failure.
constexpr std::uint64_t kEntryCap = 4 * 1024 * 1024;

// An XML manifest whose top-level dictionary holds the given raw XML body.
std::string xml_plist(const std::string& body) {
  // The body goes in as it stands, so a caller can pass elements of any kind or broken XML, and
  // must itself escape text that is meant to be well formed.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

// Neither argument is escaped. Tests that need markup characters in a value pass them already
// written as entities, such as "A&lt;B&gt;".
std::string key_string(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>\n";
}

// A manifest that passes every rule.
const std::string kManifest = xml_plist(
    key_string("CFBundleIdentifier", "com.example.app") + key_string("CFBundleVersion", "42") +
    key_string("CFBundleName", "Example") + key_string("MinimumOSVersion", "15.0"));

// The appStoreID is empty because kManifest is used here without store metadata. A document is one
// line with its five keys in alphabetical order and ends in a newline, which is part of the byte
// comparison.
const std::string kManifestOutput =
    R"({"appStoreID":"","build":"42","bundleID":"com.example.app","minimumOS":"15.0",)"
    R"("name":"Example"})"
    "\n";

// Takes finished bytes, so it also serves for content that is no archive at all, as in the Outputs
// test.
std::string write_archive(const std::string& bytes, const std::string& name = "app.ipa") {
  return testing_run::write_file(testing_run::temp_dir(), name, bytes);
}

// The overload for tests that need a deliberately odd archive: the layout is turned into bytes
// first, and damage asked for in its fields ends up in the file.
std::string write_archive(const ArchiveSpec& layout) {
  return write_archive(testing_zip::build_archive(layout));
}

// Fields other than the name and data keep the defaults of EntrySpec, so a test can change one
// field afterwards and know that this field alone decides the outcome.
EntrySpec entry(const std::string& name, const std::string& data) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  return e;
}

// Paths go through tool_path before they reach the command line, as the binary may be started
// through a runner. Tests that call run directly have to do the same conversion themselves.
Outcome probe(const std::string& path) {
  return run({tool_path(path)});
}

// A vector of pairs rather than a map, because the order of entries matters to some tests and
// others need the same name twice.
Outcome probe_files(const std::vector<std::pair<std::string, std::string>>& files) {
  return probe(write_archive(testing_zip::simple_archive(files)));
}

// All failures look alike from outside: the same message, status 1 and nothing on standard output.
// A test cannot tell which rule refused the input, so its input should break one rule only,
// ideally beside a variant that succeeds.
void expect_failure(const Outcome& outcome) {
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kFailure);
  EXPECT_EQ(outcome.status, 1);
}

// EXPECT rather than ASSERT, so that one mismatch still reports the other two streams and lets a
// table of cases run on to its end.
void expect_success(const Outcome& outcome, const std::string& document) {
  EXPECT_EQ(outcome.out, document);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.status, 0);
}

std::string document(const std::string& app_store_id, const std::string& build,
                     const std::string& bundle_id, const std::string& minimum_os,
                     const std::string& name) {
  return R"({"appStoreID":")" + app_store_id + R"(","build":")" + build + R"(","bundleID":")" +
         bundle_id + R"(","minimumOS":")" + minimum_os + R"(","name":")" + name + "\"}\n";
}

TEST(ArgumentRule, AnythingButOneArgumentFailsBeforeOpening) {
  const std::string archive = tool_path(
      write_archive(testing_zip::simple_archive({{"Payload/A.app/Info.plist", kManifest}})));
  // The last three cases do hold one argument. An empty path must fail like a missing file, and
  // the two help switches must give the ordinary failure instead of a usage text.
  const std::vector<std::vector<std::string>> cases = {
      {}, {archive, archive}, {archive, "extra", "more"}, {""}, {"-h"}, {"--help"}};
  for (const auto& arguments : cases) {
    // The trace shows the argument count only, so the three one-argument cases share the trace 1.
    SCOPED_TRACE(arguments.size());
    expect_failure(run(arguments));
  }
  // The same archive given alone succeeds, which shows that the cases above with two and three
  // arguments failed because of their number and not because of the file.
  expect_success(run({archive}), kManifestOutput);
}

TEST(ArgumentRule, AnArgumentThatLooksLikeAnOptionIsAPath) {
  const std::string dir = testing_run::temp_dir();
  // The file needs a name that starts with a dash and must be passed without a folder, since a
  // path with a folder in front would no longer look like an option.
  testing_run::write_file(dir, "-v",
                          testing_zip::simple_archive({{"Payload/A.app/Info.plist", kManifest}}));
  const std::string previous = std::filesystem::current_path().string();
  // The relative name is looked up in the working directory, so this must change before the tool
  // starts.
  std::filesystem::current_path(dir);
  const Outcome outcome = run({"-v"});
  // The working directory belongs to the whole test process. It is put back before the outcome is
  // checked, so that tests which run later start from the usual place.
  std::filesystem::current_path(previous);
  expect_success(outcome, kManifestOutput);
}

TEST(Opening, FilesThatAreNoReadableArchiveFail) {
  const std::string dir = testing_run::temp_dir();
  const std::string fifo = dir + "/fifo.ipa";
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here, so the
  // tool has to refuse it without waiting. The assertion matters: had mkfifo failed, the path
  // would be missing and the case would pass without testing a FIFO.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The paths cover a missing file, a folder, a device and regular files with unusable content.
  // short.ipa holds only the four signature bytes of a ZIP end record, whose fixed part is 22
  // bytes long, so a reader that trusts the signature would run past the end.
  const std::vector<std::string> paths = {
      dir + "/missing.ipa",
      dir,
      testing_run::write_file(dir, "empty.ipa", ""),
      testing_run::write_file(dir, "text.ipa", "just some text, not an archive\n"),
      testing_run::write_file(dir, "short.ipa", std::string("PK\x05\x06", 4)),
      fifo,
      "/dev/null",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    expect_failure(probe(path));
  }
}

// Root reads a file whatever its mode, so as root the tool runs as an unprivileged user. The
// same file is read first while its mode allows, so that the failure comes from the mode alone.
TEST(Opening, UnreadableFileFails) {
  testing_run::Options options;
  // For any other user the mode alone is enough to deny access, so the tool then runs under the
  // current account.
  options.as_nobody = ::geteuid() == 0;
  if (options.as_nobody && std::getenv("IPAPROBE_RUNNER") != nullptr) {
    GTEST_SKIP() << "as root the tool would run as another user, and Wine refuses to use a "
                    "prefix that user does not own";
  }
  namespace fs = std::filesystem;
  const fs::path dir = testing_run::temp_dir();
  // That user must be able to reach the file: its folder and the test root above it.
  for (const fs::path& folder : {dir, dir.parent_path()}) {
    // Execute permission for others on a folder lets that user pass through it without being able
    // to list it. The add option leaves the other mode bits as they were.
    fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string path = testing_run::write_file(
      dir.string(), "app.ipa",
      testing_zip::simple_archive({{"Payload/A.app/Info.plist", kManifest}}));
  // Set explicitly, because the umask may have withheld read permission from others when the file
  // was created, and the first run would then fail.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    SCOPED_TRACE("readable");
    expect_success(run({tool_path(path)}, options), kManifestOutput);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  expect_failure(run({tool_path(path)}, options));
}

TEST(Opening, DamagedDirectoryFails) {
  ArchiveSpec layout;
  layout.entries = {entry("Payload/A.app/Info.plist", kManifest)};
  // The end record now claims two entries while the directory holds one. The one entry is a good
  // manifest, so success here would mean that the count was ignored.
  layout.entry_count = 2;
  expect_failure(probe(write_archive(layout)));
}

TEST(ManifestScan, MatchesExactlyPayloadNameDotAppInfoPlist) {
  // The part between "Payload/" and ".app/Info.plist" may be empty, contain spaces, non-ASCII
  // bytes or a backslash, or itself end in ".app". Only a slash would split it into another folder
  // level.
  const std::vector<std::string> matching = {
      "Payload/A.app/Info.plist", "Payload/.app/Info.plist", "Payload/My App.app/Info.plist",
      "Payload/\xC3\xA9\\x.app/Info.plist", "Payload/a.app.app/Info.plist"};
  for (const std::string& name : matching) {
    SCOPED_TRACE(name);
    // The entry for the Payload folder comes first, so the scan must pass over a name that is only
    // the beginning of a match and go on.
    expect_success(probe_files({{"Payload/", ""}, {name, kManifest}}), kManifestOutput);
  }
}

TEST(ManifestScan, OtherNamesDoNotMatch) {
  // Each name misses the pattern in a way of its own: letter case, a missing dot, an extra level,
  // a leading or trailing slash, a trailing space, or backslashes in place of slashes. All carry a
  // valid manifest, so only the name can cause the failure.
  const std::vector<std::string> other = {
      "payload/A.app/Info.plist",     "Payload/A.APP/Info.plist",  "Payload/A.app/info.plist",
      "Payload/A.app/Info.plist/x",   "/Payload/A.app/Info.plist", "Payload/A.app/Info.plist/",
      "Payload//Info.plist",          "Payload/Aapp/Info.plist",   "Payload\\A.app\\Info.plist",
      "Payload/A.app/Sub/Info.plist", "Payload/A.app/Info.plist ", "X/Payload/A.app/Info.plist",
      "Payload/app/Info.plist"};
  for (const std::string& name : other) {
    SCOPED_TRACE(name);
    expect_failure(probe_files({{name, kManifest}}));
  }
  // An archive with no entries can be opened but holds no manifest, and it ends in the same
  // failure.
  expect_failure(probe(write_archive(testing_zip::simple_archive({}))));
}

TEST(ManifestScan, ASecondManifestFailsEvenWhenOneIsBroken) {
  // The two broken candidates differ from a good one in a single field: a declared size one byte
  // over the cap, and a wrong checksum. Neither may be skipped in favour of the good first
  // manifest.
  EntrySpec oversized = entry("Payload/B.app/Info.plist", kManifest);
  oversized.declared_size = kEntryCap + 1;
  EntrySpec damaged = entry("Payload/B.app/Info.plist", kManifest);
  damaged.crc32 = 1;
  // Two matches fail whether they belong to different app folders or repeat the very same name, so
  // the tool neither takes the first nor lets the last one win.
  for (const EntrySpec& second :
       {entry("Payload/B.app/Info.plist", kManifest), entry("Payload/A.app/Info.plist", kManifest),
        oversized, damaged}) {
    ArchiveSpec layout;
    layout.entries = {entry("Payload/A.app/Info.plist", kManifest), second};
    expect_failure(probe(write_archive(layout)));
  }
}

TEST(BoundedRead, DeclaredSizeAgainstTheCap) {
  // A manifest padded with trailing white space to exactly the cap is read; one byte more
  // fails, and an entry declaring more than the cap fails without being read.
  std::string padded = kManifest;
  // The spaces follow the closing plist tag, so the parsed content stays the same and only the
  // size of the entry changes.
  padded.resize(kEntryCap, ' ');
  expect_success(probe_files({{"Payload/A.app/Info.plist", padded}}), kManifestOutput);
  padded.push_back(' ');
  expect_failure(probe_files({{"Payload/A.app/Info.plist", padded}}));

  EntrySpec lying = entry("Payload/A.app/Info.plist", kManifest);
  // The value is 2^40 - 1, which does not fit the 32-bit size field of a plain ZIP entry. That is
  // why the zip64 flag is set as well. The data itself is still the short manifest.
  lying.declared_size = 0xFFFFFFFFFFull;
  lying.zip64 = true;
  ArchiveSpec layout;
  layout.entries = {lying};
  expect_failure(probe(write_archive(layout)));
}

TEST(BoundedRead, BrokenManifestEntriesFail) {
  std::vector<EntrySpec> broken;
  // Each change works on a fresh copy of a good entry, so damage does not build up from one case
  // to the next.
  auto add = [&](auto change) {
    EntrySpec e = entry("Payload/A.app/Info.plist", kManifest);
    change(e);
    broken.push_back(e);
  };
  add([](EntrySpec& e) { e.bad_local_signature = true; });
  // The data would be readable, but the entry names a compression method that the tool does not
  // accept.
  add([](EntrySpec& e) { e.method = 12; });
  add([](EntrySpec& e) { e.crc32 = 0x12345678; });
  // One byte short here and one byte too many in the next case: the declared size has to match the
  // data exactly in both directions, even far below the cap.
  add([](EntrySpec& e) { e.declared_size = kManifest.size() - 1; });
  add([](EntrySpec& e) { e.declared_size = kManifest.size() + 1; });
  // Read as deflate, the first byte 0xff sets the final-block bit and block type 3, which the
  // format reserves, so decoding fails at once.
  add([](EntrySpec& e) { e.compressed = std::string("\xff\xff\xff\xff", 4); });
  // The checksum in the data descriptor is wrong this time, so this copy has to be verified too.
  add([](EntrySpec& e) {
    e.descriptor = EntrySpec::Descriptor::kSigned;
    e.descriptor_crc32 = 7;
  });
  // A zero checksum without a descriptor is accepted in AcceptedVariants. With a descriptor the
  // zero counts as a real value, and it does not match the manifest.
  add([](EntrySpec& e) {
    e.method = 0;
    e.descriptor = EntrySpec::Descriptor::kUnsigned;
    e.crc32 = 0;
    e.descriptor_crc32 = 0;
  });
  for (std::size_t i = 0; i < broken.size(); ++i) {
    // The index follows the order of the add calls from 0, so trace 5 is the case with the four
    // 0xff bytes.
    SCOPED_TRACE(i);
    ArchiveSpec layout;
    layout.entries = {broken[i]};
    expect_failure(probe(write_archive(layout)));
  }
}

TEST(BoundedRead, AcceptedVariants) {
  std::vector<ArchiveSpec> variants;
  // Unlike the helper in the test above, this one hands over the whole archive layout, because
  // several variants change the end record or the bytes ahead of the first entry.
  auto add = [&](auto change) {
    ArchiveSpec layout;
    layout.entries = {entry("Payload/A.app/Info.plist", kManifest)};
    change(layout);
    variants.push_back(layout);
  };
  add([](ArchiveSpec& s) { s.entries[0].method = 0; });
  add([](ArchiveSpec& s) { s.entries[0].crc32 = 0; });  // a stored CRC-32 of 0 is not checked
  // A data descriptor may be written with or without a signature in front, and both forms must be
  // read.
  add([](ArchiveSpec& s) { s.entries[0].descriptor = EntrySpec::Descriptor::kSigned; });
  add([](ArchiveSpec& s) { s.entries[0].descriptor = EntrySpec::Descriptor::kUnsigned; });
  // The local header gives another name than the directory. Success shows that the directory's
  // name is the one matched and that the two are not required to agree.
  add([](ArchiveSpec& s) { s.entries[0].local_name = "something/else"; });
  // ZIP64 fields are accepted even where the numbers are small enough to do without them, here for
  // an entry and in the next case for the end record.
  add([](ArchiveSpec& s) { s.entries[0].zip64 = true; });
  add([](ArchiveSpec& s) { s.zip64_end = true; });
  // The offsets in the archive do not count the 1000 bytes in front, so they are all 1000 too
  // small and the reader has to find the shift itself. In the next variant they already include
  // the prefix, and nothing may be added.
  add([](ArchiveSpec& s) { s.prefix = std::string(1000, 'M'); });
  add([](ArchiveSpec& s) {
    s.prefix = std::string(1000, 'M');
    s.adjust_offsets_for_prefix = true;
  });
  // The longest comment that the 16-bit length field allows. It puts the start of the 22-byte end
  // record 65557 bytes before the end of the file, so a shorter backward search would miss it.
  add([](ArchiveSpec& s) { s.comment = std::string(65535, 'c'); });
  add([](ArchiveSpec& s) {
    // Absolute, climbing, backslashed and empty names are put ahead of the manifest, so the scan
    // meets them first. As they match nothing, they must not make the archive fail.
    s.entries.insert(s.entries.begin(), {entry("/etc/passwd", "x"), entry("../../up", "y"),
                                         entry("a\\b", "z"), entry("", "")});
    EntrySpec odd = entry("Payload/A.app/Frameworks/big", "");
    // An unsupported method and a declared size of 1 TiB would both be fatal in a manifest. Here
    // they are harmless, since the cap and the method check apply only to entries the tool reads.
    odd.method = 99;
    odd.declared_size = 1ull << 40;
    s.entries.push_back(odd);
  });
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE(i);
    expect_success(probe(write_archive(variants[i])), kManifestOutput);
  }
}

// An archive over 4 GiB written without ZIP64, whose 32-bit offsets wrapped, in a sparse file:
// read where its entries lie in the directory's 4 GiB segment, as for data ahead of an archive,
// and refused where they do not. The command never recovers the offsets.
TEST(Opening, ArchivesOver4GiBWithWrappedOffsetsReadOnlyWhereTheyLineUp) {
  // The large entry alone is longer than 2^32 bytes, so whatever follows it, the directory
  // included, starts in the second 4 GiB segment and has its offset stored 2^32 too small.
  const auto manifest = testing_zip::wrapped_entry("Payload/A.app/Info.plist", kManifest);
  const auto assets =
      testing_zip::zero_entry("Payload/A.app/Assets.car", (std::uint64_t{1} << 32) + 1024 * 1024);
  const std::string dir = testing_run::temp_dir();
  struct Case {
    const char* what;
    std::vector<testing_zip::WrappedEntrySpec> entries;
    std::string expected;  // the document, or "" for the failure
  };
  // With the manifest last, it and the directory are both 2^32 too low, and one common shift
  // corrects them. With the manifest first, its offset 0 is right as stored, but the same shift
  // sends the reader to 4294967296, inside the zeros of the large entry.
  const std::vector<Case> cases = {
      {"manifest before the large entry", {manifest, assets}, ""},
      {"manifest after it", {assets, manifest}, kManifestOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/large.ipa";
    // The zeros are not written out, so the file is over 4 GiB long but takes up little disk
    // space.
    testing_zip::build_wrapped_archive(c.entries).file.write_to(path);
    const Outcome outcome = probe(path);
    if (c.expected.empty()) {
      expect_failure(outcome);
    } else {
      expect_success(outcome, c.expected);
    }
    // Both cases use the same path, so the file goes before the next one is written, and none is
    // left behind after the loop.
    std::filesystem::remove(path);
  }
}

TEST(ManifestRules, ChooseTheNameThenRequireIdentifierAndVersion) {
  // The shortest valid manifest is these two keys. The cases add, replace or drop one thing around
  // them, so the expected document changes in one place at a time.
  const std::string id = key_string("CFBundleIdentifier", "a.b");
  const std::string version = key_string("CFBundleVersion", "7");
  struct Case {
    std::string manifest;
    std::string expected;  // the document, or "" for the failure
  };
  // A non-empty display name wins; an empty one or one that is not a string falls back to
  // CFBundleName. The kind counts as well: an integer version fails in XML and as <*I7> in the
  // text form, while an unquoted 7 there is a string and passes. Of a repeated key the last value
  // holds, so an empty identifier fails after a good one and does no harm before it. A single
  // space counts as non-empty.
  const std::vector<Case> cases = {
      {xml_plist(id + version), document("", "7", "a.b", "", "")},
      {xml_plist(id + version + key_string("CFBundleDisplayName", "") +
                 key_string("CFBundleName", "Name")),
       document("", "7", "a.b", "", "Name")},
      {xml_plist(id + version + "<key>CFBundleDisplayName</key><integer>1</integer>" +
                 key_string("CFBundleName", "Name")),
       document("", "7", "a.b", "", "Name")},
      {xml_plist(id + version + key_string("CFBundleDisplayName", "Shown") +
                 key_string("CFBundleName", "Name")),
       document("", "7", "a.b", "", "Shown")},
      {xml_plist(id + version + key_string("CFBundleDisplayName", "")),
       document("", "7", "a.b", "", "")},
      {xml_plist(id + version + "<key>MinimumOSVersion</key><real>15.0</real>"),
       document("", "7", "a.b", "", "")},
      {xml_plist(id + version + key_string("MinimumOSVersion", "")),
       document("", "7", "a.b", "", "")},
      {xml_plist(key_string("CFBundleIdentifier", " ") + key_string("CFBundleVersion", "x")),
       document("", "x", " ", "", "")},
      {xml_plist(version), ""},
      {xml_plist(key_string("CFBundleIdentifier", "") + version), ""},
      {xml_plist("<key>CFBundleIdentifier</key><array/>" + version), ""},
      {xml_plist(id), ""},
      {xml_plist(id + "<key>CFBundleVersion</key><integer>7</integer>"), ""},
      {xml_plist(id + key_string("CFBundleIdentifier", "") + version), ""},
      {xml_plist(key_string("CFBundleIdentifier", "") + id + version),
       document("", "7", "a.b", "", "")},
      {"", ""},
      {"   \n", ""},
      {"<plist version=\"1.0\"/>", ""},
      {"<plist><array/></plist>", ""},
      {"<plist><string>a</string></plist>", ""},
      {xml_plist("<key>CF$UID</key><integer>1</integer>"), ""},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + xml_plist(id + version), ""},
      {xml_plist(id + version) + "trailing <garbage", document("", "7", "a.b", "", "")},
      {"<plist><dict>" + id + version + "</dict>", document("", "7", "a.b", "", "")},
      // XML that is not well formed fails once its first element has begun, and before that
      // leaves the document to the text form; what follows the top-level value is not read.
      {"<plist><dict>" + id + version + "<!-- a -- b --></dict></plist>", ""},
      {"<plist><dict>" + id + version + "<!-- \xff --></dict></plist>", ""},
      {"<plist><dict>" + id + version + "<?pi \xff?></dict></plist>", ""},
      {"<plist version=\"1.0\xff\"><dict>" + id + version + "</dict></plist>", ""},
      {"X = \"\xff<true/>\"; CFBundleIdentifier = t.id; CFBundleVersion = 2;",
       document("", "2", "t.id", "", "")},
      // A reference ahead of the first element is read as in content: a stray one stops the
      // XML reading, a well-formed one changes nothing.
      {"X = \"&<true/>\"; CFBundleIdentifier = t.id; CFBundleVersion = 2;",
       document("", "2", "t.id", "", "")},
      {"x & <plist><dict>" + id + version + "</dict></plist>", ""},
      {"<?xml version=\"1.0\"?>&#xD800;<plist><dict>" + id + version + "</dict></plist>", ""},
      {"x &amp; &#65; <plist><dict>" + id + version + "</dict></plist>",
       document("", "7", "a.b", "", "")},
      {"<plist><dict>" + id + version + "</dict><!-- \xff --></plist>\xff",
       document("", "7", "a.b", "", "")},
      {"{ CFBundleIdentifier = a.b; CFBundleVersion = 7; }", document("", "7", "a.b", "", "")},
      {"{ CFBundleIdentifier = a.b; CFBundleVersion = <*I7>; }", ""},
      {"CFBundleIdentifier = a.b;\nCFBundleVersion = \"7\";\n", document("", "7", "a.b", "", "")},
  };
  for (const Case& c : cases) {
    // The whole manifest serves as the trace, since the cases carry no names.
    SCOPED_TRACE(c.manifest);
    const Outcome outcome = probe_files({{"Payload/A.app/Info.plist", c.manifest}});
    // An empty string can stand for failure because a successful document is never empty: it holds
    // at least the five keys and the newline.
    if (c.expected.empty()) {
      expect_failure(outcome);
    } else {
      expect_success(outcome, c.expected);
    }
  }
}

// Binary manifests as writers lay them out: one string named through two table entries, and a
// long key named by many one-entry dictionaries, which plistlib writes once.
TEST(ManifestRules, BinaryManifestsThatShareObjectsAreRead) {
  using testing_plist::BplistWriter;
  BplistWriter aliased;
  // The first object added lies right after the 8-byte header "bplist00", which is where the
  // offset used below comes from. Adding anything before it would break the alias.
  const auto name = aliased.ascii(std::string(212, 'n'));
  // A small placeholder object, added only to obtain a second entry in the offset table. Its own
  // bytes are no longer reached once that entry points elsewhere.
  const auto same_name = aliased.raw(std::string("\x10\x00", 2));
  aliased.table_entries[same_name] = 8;  // the first object's offset
  aliased.dictionary({{aliased.ascii("CFBundleIdentifier"), name},
                      {aliased.ascii("CFBundleName"), same_name},
                      {aliased.ascii("CFBundleVersion"), aliased.ascii("7")}});
  const std::string names(212, 'n');
  // The identifier and the name both come out as the same 212 letters, although the string is
  // stored once.
  expect_success(probe_files({{"Payload/A.app/Info.plist", aliased.build()}}),
                 document("", "7", names, "", names));

  BplistWriter long_key;
  // The list has more than 2050 objects, and a one-byte reference can only number 256 of them.
  long_key.ref_size = 2;
  // Stored once, the key takes 64 KiB and the file stays far below the entry cap. Copied for each
  // of the 2050 dictionaries it would come to 134348800 bytes, so this guards against limits that
  // count a shared object again at each use.
  const auto key = long_key.ascii(std::string(64 * 1024, 'k'));
  const auto one = long_key.integer(1);
  std::vector<BplistWriter::Ref> dictionaries;
  for (int i = 0; i < 2050; ++i) dictionaries.push_back(long_key.dictionary({{key, one}}));
  long_key.dictionary({{long_key.ascii("CFBundleIdentifier"), long_key.ascii("a.b")},
                       {long_key.ascii("CFBundleVersion"), long_key.ascii("7")},
                       {long_key.ascii("records"), long_key.array(dictionaries)}});
  expect_success(probe_files({{"Payload/A.app/Info.plist", long_key.build()}}),
                 document("", "7", "a.b", "", ""));
}

// A manifest whose CFBundleIdentifier is a UTF-16 string that begins one byte early, so that its
// 28 bytes cover the next key's object: each object is read from its own offset.
TEST(ManifestRules, BinaryManifestsWithOverlappingObjectsAreRead) {
  std::string manifest;
  const std::string hex =
      "62706c69737430305231325f100f434642756e646c6556657273696f6e564c6d326b34635f1012434642756e"
      "646c654964656e746966696572d3060103050002505c434642756e646c654e616d65080b1c24394041000000"
      "000000010100000000000000070000000000000004000000000000004e";
  // Two hex digits make one byte, so the text must have an even length. For instance, "ff" becomes
  // 255 and is stored as a single char.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    manifest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  // The 28 bytes are 14 UTF-16 units, and each becomes three bytes of UTF-8, which gives the 42
  // bytes expected as the identifier. The overlapped key is still read correctly, as the build
  // shows.
  expect_success(probe_files({{"Payload/A.app/Info.plist", manifest}}),
                 document("", "12",
                          "\xe5\x99\x8c\xe6\xb4\xb2\xe6\xac\xb4\xe6\x8d\x9f\xe1\x80\x92\xe4\x8d\x86"
                          "\xe4\x89\xb5\xe6\xb9\xa4\xe6\xb1\xa5\xe4\xa5\xa4\xe6\x95\xae\xe7\x91\xa9"
                          "\xe6\x99\xa9\xe6\x95\xb2",
                          "", ""));
}

// Store metadata: the manifest above with "com.example.app", plus the given root entries.
Outcome probe_store(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"Payload/A.app/Info.plist", kManifest}};
  // The extra entries follow the manifest in the order given, and repeated names are kept, which
  // the case with two metadata entries relies on.
  files.insert(files.end(), extra.begin(), extra.end());
  return probe_files(files);
}

// The other four values are those of kManifest, so only the store identifier varies. It is
// inserted as JSON text and must already be escaped.
std::string with_id(const std::string& app_store_id) {
  return document(app_store_id, "42", "com.example.app", "15.0", "Example");
}

TEST(StoreMetadata, ItemIdAndTheBundleIdentifierCrossCheck) {
  const std::string matching = key_string("softwareVersionBundleId", "com.example.app");
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string expected;  // the document, or "" for the failure
  };
  // An itemId of any kind is turned into text: a real takes exponent form, data is listed as byte
  // values (AQL/ is 1, 2, 255), and dictionary keys are sorted with B before b. The bundle
  // identifier is compared byte for byte, so another letter case, a trailing space or an empty
  // string fails. An absent key passes. An empty metadata file just gives no identifier, unlike an
  // empty manifest.
  const std::vector<Case> cases = {
      {{}, with_id("")},
      {{{"iTunesMetadata.plist",
         xml_plist("<key>itemId</key><integer>123456789</integer>" + matching)}},
       with_id("123456789")},
      {{{"iTunesMetadata.plist", xml_plist("<key>itemId</key><real>123456789</real>")}},
       with_id("1.23456789e+08")},
      {{{"iTunesMetadata.plist", xml_plist(key_string("itemId", "id &lt;&amp;&gt; \"x\""))}},
       with_id(R"(id \u003c\u0026\u003e \"x\")")},
      {{{"iTunesMetadata.plist", xml_plist(key_string("itemId", "") + matching)}}, with_id("")},
      {{{"iTunesMetadata.plist", xml_plist(matching)}}, with_id("")},
      {{{"iTunesMetadata.plist", ""}}, with_id("")},
      {{{"iTunesMetadata.plist", "{ itemId = 42; }"}}, with_id("42")},
      {{{"iTunesMetadata.plist", "<plist><dict><key>itemId</key><plist/></dict></plist>"}},
       with_id(R"(\u003cnil\u003e)")},
      {{{"iTunesMetadata.plist",
         xml_plist("<key>itemId</key><array><integer>1</integer><true/><data>AQL/</data>"
                   "<dict><key>b</key><integer>1</integer><key>B</key><integer>2</integer>"
                   "</dict></array>")}},
       with_id("[1 true [1 2 255] map[B:2 b:1]]")},
      {{{"iTunesMetadata.plist",
         xml_plist("<key>itemId</key><date>2024-03-05T14:30:00+02:00</date>")}},
       with_id("2024-03-05 14:30:00 +0200 +0200")},
      // Not the store metadata: nested, differently cased, a directory.
      {{{"Payload/A.app/iTunesMetadata.plist", "broken"},
        {"itunesmetadata.plist", "broken"},
        {"iTunesMetadata.plist/", ""},
        {"/iTunesMetadata.plist", "broken"}},
       with_id("")},
      // softwareVersionBundleId of another kind is not compared.
      {{{"iTunesMetadata.plist", xml_plist("<key>softwareVersionBundleId</key><integer>5</integer>"
                                           "<key>itemId</key><integer>9</integer>")}},
       with_id("9")},
      {{{"iTunesMetadata.plist",
         xml_plist(key_string("softwareVersionBundleId", "COM.example.app"))}},
       ""},
      {{{"iTunesMetadata.plist",
         xml_plist(key_string("softwareVersionBundleId", "com.example.app "))}},
       ""},
      {{{"iTunesMetadata.plist", xml_plist(key_string("softwareVersionBundleId", ""))}}, ""},
      {{{"iTunesMetadata.plist", xml_plist("<key>itemId</key><integer>1</integer>" +
                                           key_string("softwareVersionBundleId", "other"))}},
       ""},
      {{{"iTunesMetadata.plist", xml_plist(matching)},
        {"iTunesMetadata.plist", xml_plist(matching)}},
       ""},
      {{{"iTunesMetadata.plist", "<plist><array/></plist>"}}, ""},
      {{{"iTunesMetadata.plist", "&foo; " + xml_plist("<key>itemId</key><integer>5</integer>")}},
       ""},
      {{{"iTunesMetadata.plist", "&amp; " + xml_plist("<key>itemId</key><integer>5</integer>")}},
       with_id("5")},
      {{{"iTunesMetadata.plist", "<plist><dict><key>a</key></dict></plist>"}}, ""},
  };
  for (const Case& c : cases) {
    // The trace is the content of the first extra entry. The case without extra entries has no
    // element 0, hence the check for empty.
    SCOPED_TRACE(c.entries.empty() ? "none" : c.entries[0].second);
    const Outcome outcome = probe_store(c.entries);
    if (c.expected.empty()) {
      expect_failure(outcome);
    } else {
      expect_success(outcome, c.expected);
    }
  }
}

TEST(StoreMetadata, SizeCapAndIntegrity) {
  std::string padded = xml_plist("<key>itemId</key><integer>5</integer>");
  // Newlines after the closing tag bring the file to exactly the cap, which holds for the store
  // metadata just as for the manifest.
  padded.resize(kEntryCap, '\n');
  expect_success(probe_store({{"iTunesMetadata.plist", padded}}), with_id("5"));
  padded.push_back('\n');
  expect_failure(probe_store({{"iTunesMetadata.plist", padded}}));

  // Both variants start from an empty dictionary, which is valid metadata without an identifier.
  // The failure therefore comes from the changed checksum or method and shows that damaged
  // optional metadata is not treated as absent.
  for (int variant = 0; variant < 2; ++variant) {
    ArchiveSpec layout;
    layout.entries = {entry("Payload/A.app/Info.plist", kManifest),
                      entry("iTunesMetadata.plist", xml_plist(""))};
    if (variant == 0) layout.entries[1].crc32 = 99;
    if (variant == 1) layout.entries[1].method = 14;
    expect_failure(probe(write_archive(layout)));
  }
  // A second store metadata entry fails before its size is looked at.
  ArchiveSpec layout;
  // The two metadata entries stand on either side of the manifest, so the scan has to go on after
  // it has found what it needs.
  layout.entries = {entry("iTunesMetadata.plist", xml_plist("")),
                    entry("Payload/A.app/Info.plist", kManifest),
                    entry("iTunesMetadata.plist", "")};
  layout.entries[2].declared_size = kEntryCap + 1;
  expect_failure(probe(write_archive(layout)));
}

TEST(ResultDocument, ValuesAreEscapedAndTheDocumentIsOneLine) {
  const std::string manifest = xml_plist(
      key_string("CFBundleIdentifier", "a.b") + key_string("CFBundleVersion", "7") +
      key_string("CFBundleName", "A&lt;B&gt; \"q\" \\ /'\t&#10;&#13;\xE2\x80\xA8\xC3\xA9"));
  expect_success(probe_files({{"Payload/A.app/Info.plist", manifest}}),
                 document("", "7", "a.b", "",
                          R"(A\u003cB\u003e \"q\" \\ /'\t\n\r\u2028)"
                          "\xC3\xA9"));
}

TEST(ResultDocument, IllFormedBytesFromABinaryStringAreReplaced) {
  // A binary property list whose CFBundleName is an ASCII string object holding 0xFF 0xC0
  // and an escape character, which the XML form cannot carry.
  // Objects: dict, 3 keys, 3 values.
  std::string doc = "bplist00";
  std::vector<std::size_t> offsets;
  // The offset is noted before the bytes are appended, so it marks the start of the object.
  // Objects are numbered in the order of these calls, and the dictionary refers to them by that
  // number.
  auto object = [&](const std::string& bytes) {
    offsets.push_back(doc.size());
    doc += bytes;
  };
  // 0xD3 means a dictionary of three pairs: the references to the keys, 1 to 3, come first,
  // followed by those to the values, 4 to 6.
  object(std::string("\xD3\x01\x02\x03\x04\x05\x06", 7));
  // A string longer than 14 bytes has its length in an integer after the marker, here 0x12 for 18
  // characters. The literal is split because a hex escape takes in all hex digits that follow, and
  // the C and F of the name would become part of it.
  object(
      "\x5F\x10\x12"
      "CFBundleIdentifier");
  object(
      "\x5F\x10\x0F"
      "CFBundleVersion");
  // Twelve characters fit into the low half of the marker byte, 0x5C, so no separate length is
  // needed.
  object(
      "\x5C"
      "CFBundleName");
  object(
      "\x53"
      "a.b");
  object(
      "\x51"
      "7");
  // The marker 0x55 announces five bytes: x, 0xFF, 0xC0, y and the escape character. The explicit
  // length 6 counts the marker too.
  object(
      std::string("\x55"
                  "x\xFF\xC0y\x1b",
                  6));
  // Must be taken before the offsets are appended, as the trailer has to name the place where the
  // table begins.
  const std::size_t table = doc.size();
  // One byte per offset is enough while the objects end below 256. Here they start at 8, 15, 36,
  // 54, 67, 71 and 73, and the table begins at 79.
  for (std::size_t offset : offsets) doc.push_back(static_cast<char>(offset));
  // The trailer has a fixed 32 bytes: these six zeros, the two size bytes, and three big-endian
  // numbers of eight bytes each.
  std::string trailer(6, '\0');
  trailer += '\x01';  // offset size
  trailer += '\x01';  // reference size
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>(v >> shift));
  };
  // Seven objects, then the number of the root object, 0 for the dictionary added first, then the
  // table's offset. The format fixes this order.
  be64(offsets.size());
  be64(0);
  be64(table);
  doc += trailer;
  // 0xFF and 0xC0 are replaced one by one, giving two replacement characters and not one for the
  // pair.
  expect_success(probe_files({{"Payload/A.app/Info.plist", doc}}),
                 document("", "7", "a.b", "", R"(x\ufffd\ufffdy\u001b)"));
}

// Random byte strings, carried unchanged by binary ASCII string objects, in all five places of
// the document. Python checks each document against an oracle of its own: valid UTF-8, one
// line, 68 bytes beyond the escaped values, and parsed back, the values with each byte at which
// no well-formed UTF-8 sequence begins replaced by U+FFFD.
TEST(ResultDocument, AnyBytesGiveOneValidJsonLine) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  // A fixed seed gives the same 40 archives in each run, so a failure can be repeated.
  std::mt19937 random(20261215);
  // The literal has 17 characters, and the length 18 takes in its terminating zero, so the NUL
  // byte is drawn as well. Bytes are later picked singly, which means the multi-byte sequences
  // below mostly turn up broken, and whole only by chance.
  const std::string alphabet = std::string("aZ9 \"\\/<>&'\t\n\r\x01\x1f\x7f", 18) +
                               "\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\xed\xa0\x80"
                               "\xc0\x80\xef\xbf\xbd\xff\xf5\xe0\x80";
  auto random_text = [&](bool non_empty) {
    std::string text;
    // Gives 0 to 23 bytes, or 1 to 24 where the value must not be empty.
    const std::size_t length = random() % 24 + (non_empty ? 1 : 0);
    for (std::size_t i = 0; i < length; ++i) {
      // About a quarter of the bytes can have any value. The others come from the alphabet, so
      // that bytes with special handling are frequent even in short texts.
      text.push_back(random() % 4 == 0 ? static_cast<char>(random() % 256)
                                       : alphabet[random() % alphabet.size()]);
    }
    return text;
  };
  auto hex = [](std::string_view bytes) {
    std::string out;
    for (const char byte : bytes) {
      // Where char is signed, a byte from 0x80 up would be negative, and shifting it would give an
      // index outside the digits.
      const auto c = static_cast<unsigned char>(byte);
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  };
  const std::string dir = testing_run::temp_dir();
  std::string cases;  // one line per run: the five values in key order, then the output, in hex
  for (int run_index = 0; run_index < 40; ++run_index) {
    // The order is that of the keys in the document, and the checker relies on it. Build and
    // bundle identifier are never empty, since the tool would refuse the manifest, and an empty
    // display name would send it on to CFBundleName.
    const std::string values[5] = {random_text(false), random_text(true), random_text(true),
                                   random_text(false), random_text(true)};
    testing_plist::BplistWriter m;
    const std::pair<const char*, std::string> fields[] = {{"CFBundleVersion", values[1]},
                                                          {"CFBundleIdentifier", values[2]},
                                                          {"MinimumOSVersion", values[3]},
                                                          {"CFBundleDisplayName", values[4]}};
    std::vector<std::pair<testing_plist::BplistWriter::Ref, testing_plist::BplistWriter::Ref>>
        entries;
    for (const auto& [key, value] : fields) entries.emplace_back(m.ascii(key), m.ascii(value));
    m.dictionary(entries);
    testing_plist::BplistWriter store;
    store.dictionary({{store.ascii("itemId"), store.ascii(values[0])}});
    const std::string archive = testing_run::write_file(
        dir, "random.ipa",
        testing_zip::simple_archive(
            {{"Payload/A.app/Info.plist", m.build()}, {"iTunesMetadata.plist", store.build()}}));
    const Outcome outcome = probe(archive);
    // Stops the test at once, because a failed run has no document to hand to the checker.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.err, "");
    // Python's split drops empty fields, so an empty value would shift the columns after it. The
    // checker cuts the leading x off again.
    for (const std::string& value : values) cases += "x" + hex(value) + " ";  // x: never empty
    cases += "x" + hex(outcome.out) + "\n";
  }
  const std::string cases_path = testing_run::write_file(dir, "cases.txt", cases);
  // The oracle takes the shortest run of one to four bytes that decodes to a single character, and
  // otherwise replaces one byte and moves on by one. The 68 fixed bytes are 36 for the key names,
  // 20 quotes, 5 colons, 4 commas, 2 braces and the newline. A longer output would mean extra
  // white space. The regular expression finds ten strings, keys and values in turn, so the slice
  // from 1 in steps of two picks the values.
  const std::string checker = testing_run::write_file(dir, "check.py", R"py(
import json, re, sys
def replaced(raw):
    out, i = [], 0
    while i < len(raw):
        for k in (1, 2, 3, 4):
            try:
                text = raw[i:i + k].decode('utf-8')
            except UnicodeDecodeError:
                continue
            if len(text) == 1:
                out.append(text); i += k; break
        else:
            out.append('\ufffd'); i += 1
    return ''.join(out)
keys = ['appStoreID', 'build', 'bundleID', 'minimumOS', 'name']
for line in open(sys.argv[1]):
    *values, output = [bytes.fromhex(h[1:]) for h in line.split()]
    text = output.decode('utf-8')  # must be valid UTF-8
    assert text.endswith('\n') and text.count('\n') == 1 and '\r' not in text, text
    document = json.loads(text)
    assert list(document) == keys, document
    for k, v in zip(keys, values):
        assert document[k] == replaced(v), (k, v, document[k])
    assert not any(c in text for c in '<>&\u2028\u2029'), text
    strings = re.findall(rb'"((?:[^"\\]|\\.)*)"', output)
    assert len(strings) == 10, strings
    assert len(output) == 68 + sum(len(s) for s in strings[1::2]), output
print('ok')
)py");
  // Standard error goes into the same file, so that a Python traceback appears in the message when
  // the comparison with "ok" fails.
  const std::string command =
      "python3 " + checker + " " + cases_path + " > " + dir + "/checked.txt 2>&1";
  // Only -1, no child process, is an error at this point. A checker that fails is caught by its
  // output on the next line.
  ASSERT_NE(std::system(command.c_str()), -1);
  EXPECT_EQ(testing_run::read_file(dir + "/checked.txt"), "ok\n");
}

TEST(Outputs, ClosedOrBrokenStreamsDoNotChangeTheStatus) {
  const std::string good = tool_path(
      write_archive(testing_zip::simple_archive({{"Payload/A.app/Info.plist", kManifest}})));
  const std::string bad = tool_path(write_archive("not a zip"));

  testing_run::Options closed_out;
  closed_out.close_stdout = true;
  // With nowhere to write, the tool still reports success through its status and does not complain
  // on standard error.
  Outcome outcome = run({good}, closed_out);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");

  testing_run::Options reader_gone;
  // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. The
  // signal is therefore checked along with the status: the tool has to survive the write.
  reader_gone.stdout_reader_gone = true;
  outcome = run({good}, reader_gone);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.err, "");

  testing_run::Options closed_err;
  closed_err.close_stderr = true;
  // The error message is lost, but it must not be diverted to standard output, and the status
  // still tells of the failure.
  outcome = run({bad}, closed_err);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
}

TEST(Outputs, EachStreamGetsExactlyOneWrite) {
  if (std::getenv("IPAPROBE_RUNNER") != nullptr) {
    GTEST_SKIP() << "strace would count the runner's writes, not the tool's";
  }
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dir = testing_run::temp_dir();
  const std::string good = testing_run::write_file(
      dir, "good.ipa", testing_zip::simple_archive({{"Payload/A.app/Info.plist", kManifest}}));
  const std::string bad = testing_run::write_file(dir, "bad.ipa", "nothing");
  // Leak checking cannot run under a tracer; it is off for these two runs only.
  for (const auto& [archive, fd] : {std::pair{good, 1}, std::pair{bad, 2}}) {
    const std::string trace = dir + "/trace";
    // The trace goes to a file of its own, apart from what the tool prints, and -f includes any
    // child processes or threads. The paths stand unquoted in a shell command, so they must not
    // contain spaces.
    const std::string command =
        "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=write,writev "
        "-o " +
        trace + " " + testing_run::binary() + " " + archive + " >/dev/null 2>&1";
    ASSERT_NE(std::system(command.c_str()), -1);
    const std::string traced = testing_run::read_file(trace);
    // Counts occurrences in the trace text. The bracket keeps "write(" from matching "writev(",
    // and the comma after the number keeps descriptor 1 from matching 10 or 12.
    auto count = [&](const std::string& call) {
      std::size_t found = 0;
      for (std::size_t at = traced.find(call); at != std::string::npos;
           at = traced.find(call, at + 1)) {
        ++found;
      }
      return found;
    };
    // Maps 1 to 2 and 2 to 1, the stream that must stay silent.
    const int other = 3 - fd;
    // Either system call will do, but the two together must come to one, so a document or message
    // sent in pieces fails.
    EXPECT_EQ(
        count("write(" + std::to_string(fd) + ",") + count("writev(" + std::to_string(fd) + ","),
        1u)
        << traced;
    EXPECT_EQ(count("write(" + std::to_string(other) + ",") +
                  count("writev(" + std::to_string(other) + ","),
              0u)
        << traced;
  }
}

// The real archives of tests/data/ipa against their expected outputs.
std::map<std::string, std::string> read_expected(const std::string& path) {
  // The file is one flat JSON object of strings whose only escapes are \" and \\.
  const std::string text = testing_run::read_file(path);
  std::map<std::string, std::string> expected;
  std::vector<std::string> strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Everything outside quotes, such as braces, colons and white space, is skipped without being
    // checked.
    if (text[i] != '"') continue;
    std::string value;
    // Starts behind the opening quote and stops on the closing one, which the outer loop then
    // steps over, so it is not taken for the start of another string.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
      value.push_back(text[i]);
    }
    strings.push_back(value);
  }
  // Keys and values alternate in a flat object, so neighbours form a pair. A string left over at
  // the end is ignored, and a repeated key keeps its last value.
  for (std::size_t i = 0; i + 1 < strings.size(); i += 2) expected[strings[i]] = strings[i + 1];
  return expected;
}

TEST(RealArchives, GiveTheirExpectedOutput) {
  const std::string root = IPAPROBE_TEST_DATA;
  const auto expected = read_expected(root + "/ipa/expected.json");
  // If the file could not be read or parsed, the map would be empty and the loop below would pass
  // without running a single archive.
  ASSERT_GE(expected.size(), 30u);
  for (const auto& [relative, output] : expected) {
    SCOPED_TRACE(relative);
    const Outcome outcome = probe(root + "/" + relative);
    // The word FAIL marks archives the tool must refuse. The stored documents have no final
    // newline, so it is added for the comparison.
    if (output == "FAIL") {
      expect_failure(outcome);
    } else {
      expect_success(outcome, output + "\n");
    }
  }
}

}  // namespace

namespace {

// The archives the README and the Quick start show: the bytes their script writes, and the
// outcomes the README prints.
TEST(Examples, GiveWhatTheReadmeShows) {
  const std::string examples = std::string(IPAPROBE_SOURCE_DIR) + "/examples";
  expect_success(probe(examples + "/Hello.ipa"),
                 R"({"appStoreID":"1234567890","build":"42","bundleID":"com.example.hello",)"
                 R"("minimumOS":"15.0","name":"Hello World"})"
                 "\n");
  // A refused archive belongs to the examples too, and it must give the same silent standard
  // output and message as any other failure.
  expect_failure(probe(examples + "/Mismatched.ipa"));
  // Placed after the two archive checks, so that these still run on a machine without Python and
  // only the check of the script is left out.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  EXPECT_EQ(std::system(("python3 " + examples + "/make-examples --check").c_str()), 0);
}

}  // namespace

}  // namespace ipaprobe
