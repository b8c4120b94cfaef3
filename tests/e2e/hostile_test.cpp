// Hostile archives through the whole tool: decompression bombs, deep and shared structures,
// end records that lie, a million entries, manifests at the size cap and files that never end.
// Each run must end in the result document or the failure message, never a crash or a hang.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plist/bplist_writer.h"
#include "support/run.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_plist::BplistWriter;
using testing_run::kFailure;
using testing_run::Outcome;
using testing_zip::ArchiveSpec;
using testing_zip::EntrySpec;

constexpr std::uint64_t kEntryCap = 4 * 1024 * 1024;
constexpr const char* kManifestName = "Payload/A.app/Info.plist";
constexpr const char* kStoreName = "iTunesMetadata.plist";

const std::string kIdentity =
    "<key>CFBundleIdentifier</key><string>a.b</string>"
    "<key>CFBundleVersion</key><string>7</string>";

std::string xml_manifest(const std::string& more) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + kIdentity +
         more + "</dict></plist>\n";
}

std::string output(const std::string& app_store_id) {
  return R"({"appStoreID":")" + app_store_id +
         R"(","build":"7","bundleID":"a.b","minimumOS":"","name":""})"
         "\n";
}

EntrySpec entry(const std::string& name, const std::string& data) {
  EntrySpec e;
  e.name = name;
  e.data = data;
  return e;
}

Outcome probe(const std::string& archive) {
  const std::string path = testing_run::write_file(testing_run::temp_dir(), "hostile.ipa", archive);
  return testing_run::run({testing_run::tool_path(path)});
}

Outcome probe(const ArchiveSpec& layout) {
  return probe(testing_zip::build_archive(layout));
}

// A good manifest, and the store metadata when one is given.
Outcome probe_manifest(const std::string& manifest, const std::string* store = nullptr) {
  ArchiveSpec layout;
  layout.entries = {entry(kManifestName, manifest)};
  if (store != nullptr) layout.entries.push_back(entry(kStoreName, *store));
  return probe(layout);
}

// expected: the result document, or empty for the failure message.
void expect_outcome(const Outcome& outcome, const std::string& expected) {
  EXPECT_EQ(outcome.signal, 0);
  if (expected.empty()) {
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, kFailure);
    EXPECT_EQ(outcome.status, 1);
  } else {
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
  }
}

// A binary document with the two identity keys and one more entry, whose value the caller adds
// to the writer first.
std::string binary_manifest(BplistWriter& w, const std::string& key, BplistWriter::Ref value) {
  w.dictionary({{w.ascii("CFBundleIdentifier"), w.ascii("a.b")},
                {w.ascii("CFBundleVersion"), w.ascii("7")},
                {w.ascii(key), value}});
  return w.build();
}

// ---------------------------------------------------------------------------------------------

// A few megabytes of DEFLATE that inflate to 2 GiB, in the manifest or the store metadata,
// declaring a small size, the cap, or its true size (over the cap, so never opened).
TEST(Bombs, ADeflateBombEndsTheRunAtTheDeclaredSizeOrIsNeverOpened) {
  constexpr std::uint64_t kBombBytes = (2ull << 30) + 1;
  const std::string bomb = testing_zip::deflate_bomb(kBombBytes);
  const std::string manifest = xml_manifest("");
  for (const char* name : {kManifestName, kStoreName}) {
    for (const std::uint64_t declared : {std::uint64_t{1000}, kEntryCap, kBombBytes}) {
      SCOPED_TRACE(std::string(name) + " declaring " + std::to_string(declared));
      EntrySpec exploding = entry(name, "");
      exploding.compressed = bomb;
      exploding.declared_size = declared;
      exploding.zip64 = declared > 0xFFFFFFFE;
      ArchiveSpec layout;
      if (name == kStoreName) layout.entries.push_back(entry(kManifestName, manifest));
      layout.entries.push_back(exploding);
      expect_outcome(probe(layout), "");
    }
  }
}

// Arrays nested as deep as a 4 MiB document allows, in each form, fail; nesting within the
// limit is read, and renders in full as a store item id.
TEST(DeepNesting, EachFormRefusesDepthBeyondTheLimitAndReadsDepthWithinIt) {
  struct Case {
    const char* form;
    std::string open, close;  // one level
    std::string head, tail;   // the manifest around the nesting
  };
  const std::vector<Case> forms = {
      {"xml", "<array>", "</array>", "<plist><dict>" + kIdentity + "<key>deep</key>",
       "</dict></plist>"},
      {"text", "(", ")", "{CFBundleIdentifier = a.b; CFBundleVersion = 7; deep = ", ";}"},
  };
  for (const Case& c : forms) {
    SCOPED_TRACE(c.form);
    auto nested = [&](std::size_t depth) {
      std::string doc = c.head;
      for (std::size_t i = 0; i < depth; ++i) doc += c.open;
      for (std::size_t i = 0; i < depth; ++i) doc += c.close;
      return doc + c.tail;
    };
    expect_outcome(probe_manifest(nested(200)), output(""));
    const std::size_t deepest =
        (kEntryCap - c.head.size() - c.tail.size()) / (c.open.size() + c.close.size());
    expect_outcome(probe_manifest(nested(deepest)), "");
    // Unclosed: the reader must give up at the limit, not at the end of the document.
    std::string unclosed = c.head;
    while (unclosed.size() + c.open.size() <= kEntryCap) unclosed += c.open;
    expect_outcome(probe_manifest(unclosed), "");

    const std::string store = nested(200);
    const std::string rendered = std::string(200, '[') + std::string(200, ']');
    std::string store_with_id = store;
    store_with_id.replace(store_with_id.find("deep"), 4, "itemId");
    expect_outcome(probe_manifest(xml_manifest(""), &store_with_id), output(rendered));
  }

  auto binary = [](int depth) {
    BplistWriter w;
    w.ref_size = 3;
    BplistWriter::Ref level = w.array({});
    for (int i = 1; i < depth; ++i) level = w.array({level});
    return binary_manifest(w, "deep", level);
  };
  expect_outcome(probe_manifest(binary(200)), output(""));
  expect_outcome(probe_manifest(binary(300000)), "");
}

// A binary document whose containers reach themselves fails; one whose arrays each hold the
// one before twice decodes at once, but as a store item id its text would be astronomical, so
// the rendering budget refuses it and the run fails. The budget holds for the quoted text too.
TEST(SharedReferences, CyclesFailAndExponentialSharingStopsAtTheRenderingBudget) {
  auto cycle = [](const std::string& key) {
    BplistWriter w;
    const auto k = w.ascii(key);
    const auto array = w.array({2});  // the dictionary that follows, number 2
    w.dictionary({{k, array}});
    return w.build();
  };
  auto shared = [](const std::string& key, int levels) {
    BplistWriter w;
    w.ref_size = 2;
    BplistWriter::Ref level = w.array({w.integer(7)});
    for (int i = 0; i < levels; ++i) level = w.array({level, level});
    return binary_manifest(w, key, level);
  };
  const std::string manifest = xml_manifest("");

  expect_outcome(probe_manifest(cycle("CFBundleIdentifier")), "");
  const std::string store_cycle = cycle("itemId");
  expect_outcome(probe_manifest(manifest, &store_cycle), "");

  expect_outcome(probe_manifest(shared("other", 60)), output(""));
  const std::string small = shared("itemId", 2);
  expect_outcome(probe_manifest(manifest, &small), output("[[[7] [7]] [[7] [7]]]"));
  const std::string huge = shared("itemId", 60);
  expect_outcome(probe_manifest(manifest, &huge), "");

  // 2^14 texts of 4,000 "<" render within the budget, but each "<" takes six bytes quoted.
  BplistWriter w;
  w.ref_size = 2;
  BplistWriter::Ref level = w.ascii(std::string(4000, '<'));
  for (int i = 0; i < 14; ++i) level = w.array({level, level});
  w.dictionary({{w.ascii("itemId"), level}});
  const std::string escaping = w.build();
  expect_outcome(probe_manifest(manifest, &escaping), "");
}

// The budget is for the id's text itself: exactly 64 MiB of plain characters is printed, one
// byte more fails. 8,193 references to one text of 8,190 bytes, in brackets and separated by
// spaces, make 2 + 8,193 x 8,190 + 8,192 = 67,108,864 bytes.
TEST(SharedReferences, AnItemIdOfExactlyTheBudgetIsPrinted) {
  const std::string manifest = xml_manifest("");
  for (const std::size_t text_bytes : {std::size_t{8190}, std::size_t{8191}}) {
    BplistWriter w;
    w.ref_size = 2;
    const auto text = w.ascii(std::string(text_bytes, 'a'));
    w.dictionary({{w.ascii("itemId"), w.array(std::vector<BplistWriter::Ref>(8193, text))}});
    const std::string store = w.build();
    const Outcome outcome = probe_manifest(manifest, &store);
    SCOPED_TRACE(text_bytes);
    if (text_bytes == 8191) {
      expect_outcome(outcome, "");
      continue;
    }
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out.size(), output("").size() + (std::size_t{64} << 20));
  }
}

// End records whose counts, offsets and sizes point outside the file. Lies the reader can see
// through (a wrong size for a directory that stands where declared, a ZIP64 record found right
// before its locator) are read; the rest fail.
TEST(EndRecord, CountsAndOffsetsOutsideTheFile) {
  struct Case {
    const char* what;
    void (*change)(ArchiveSpec&);
    bool read;
  };
  const std::vector<Case> cases = {
      {"more entries than the directory holds", [](ArchiveSpec& s) { s.entry_count = 0xFFFE; },
       false},
      {"no entries", [](ArchiveSpec& s) { s.entry_count = 0; }, false},
      {"directory offset and size beyond the file",
       [](ArchiveSpec& s) {
         s.directory_offset = 0xFFFFFFF0;
         s.directory_size = 0xFFFFFFF0;
       },
       false},
      {"directory offset beyond the file, size zero",
       [](ArchiveSpec& s) {
         s.directory_offset = 0x7FFFFFFF;
         s.directory_size = 0;
       },
       false},
      {"directory size beyond the file", [](ArchiveSpec& s) { s.directory_size = 0xFFFFFFF0; },
       true},
      {"comment longer than the file", [](ArchiveSpec& s) { s.comment_length = 0xFFFF; }, false},
      {"ZIP64 end record beyond the file",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         s.zip64_end_offset = 1ull << 62;
       },
       true},
      {"ZIP64 entry count of 2^63",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         s.entry_count = 1ull << 63;
       },
       false},
      {"ZIP64 directory offset and size at their maximum",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         s.directory_offset = ~0ull;
         s.directory_size = ~0ull;
       },
       false},
      {"local header offset beyond the file",
       [](ArchiveSpec& s) {
         s.entries[0].zip64 = true;
         s.entries[0].local_header_offset = ~0ull;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec layout;
    layout.entries = {entry(kManifestName, xml_manifest(""))};
    c.change(layout);
    expect_outcome(probe(layout), c.read ? output("") : "");
  }
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A ZIP64 archive of entry_count directory records: entry_count - 1 empty files that share one
// local header, then the manifest.
std::string million_entry_archive(std::uint64_t entry_count) {
  const std::string manifest = xml_manifest("");
  std::string out;
  auto local = [&](const std::string& name, const std::string& data) {
    put_le(out, 0x04034b50, 4);
    put_le(out, 20, 2);
    put_le(out, 0, 2);  // flags
    put_le(out, 0, 2);  // stored
    put_le(out, 0, 4);  // time and date
    put_le(out, 0, 4);  // CRC-32 0: not checked
    put_le(out, data.size(), 4);
    put_le(out, data.size(), 4);
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
    out += name;
    out += data;
  };
  auto central = [&](const std::string& name, std::uint64_t size, std::uint64_t offset) {
    put_le(out, 0x02014b50, 4);
    put_le(out, 20, 2);
    put_le(out, 20, 2);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, size, 4);
    put_le(out, size, 4);
    put_le(out, name.size(), 2);
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, 0, 8);  // disk, attributes
    put_le(out, offset, 4);
    out += name;
  };
  local(kManifestName, manifest);
  const std::uint64_t empty_offset = out.size();
  local("empty", "");
  const std::uint64_t directory_offset = out.size();
  out.reserve(out.size() + entry_count * 60 + 100);
  char name[32];
  for (std::uint64_t i = 0; i + 1 < entry_count; ++i) {
    std::snprintf(name, sizeof name, "f/%07llu", static_cast<unsigned long long>(i));
    central(name, 0, empty_offset);
  }
  central(kManifestName, manifest.size(), 0);
  const std::uint64_t directory_size = out.size() - directory_offset;
  const std::uint64_t zip64_end_offset = out.size();
  put_le(out, 0x06064b50, 4);
  put_le(out, 44, 8);
  put_le(out, 45, 2);
  put_le(out, 45, 2);
  put_le(out, 0, 8);  // disk numbers
  put_le(out, entry_count, 8);
  put_le(out, entry_count, 8);
  put_le(out, directory_size, 8);
  put_le(out, directory_offset, 8);
  put_le(out, 0x07064b50, 4);
  put_le(out, 0, 4);
  put_le(out, zip64_end_offset, 8);
  put_le(out, 1, 4);
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFF, 2);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0xFFFFFFFF, 4);
  put_le(out, 0, 2);
  return out;
}

TEST(LargeDirectory, AMillionEntriesAreListedAndTheLastIsTheManifest) {
  constexpr std::uint64_t kEntries = 1000000;
  expect_outcome(probe(million_entry_archive(kEntries)), output(""));
}

// Manifests a few hundred bytes short of the cap, made of many small entries, in each form.
TEST(SizeCap, AManifestOfFourMebibytesInEachFormIsRead) {
  constexpr std::size_t kTarget = kEntryCap - 512;
  std::string xml = "<plist><dict>" + kIdentity;
  for (std::size_t i = 0; xml.size() < kTarget; ++i) {
    xml += "<key>k" + std::to_string(i) + "</key><string>v</string>";
  }
  xml += "</dict></plist>";

  std::string text = "{CFBundleIdentifier = a.b; CFBundleVersion = 7;\n";
  for (std::size_t i = 0; text.size() < kTarget; ++i) text += "k" + std::to_string(i) + " = v;\n";
  text += "}";

  BplistWriter w;
  w.ref_size = 3;
  std::vector<std::pair<BplistWriter::Ref, BplistWriter::Ref>> entries = {
      {w.ascii("CFBundleIdentifier"), w.ascii("a.b")}, {w.ascii("CFBundleVersion"), w.ascii("7")}};
  const auto value = w.ascii("v");
  // Each entry costs a key object of nine bytes, its 3-byte offset and two 3-byte references.
  char key[32];
  for (std::size_t i = 0; i < (kTarget - 256) / 18; ++i) {
    std::snprintf(key, sizeof key, "k%07zu", i);
    entries.push_back({w.ascii(key), value});
  }
  w.dictionary(entries);
  const std::string binary = w.build();

  const std::string* const manifests[] = {&xml, &text, &binary};
  for (const std::string* manifest : manifests) {
    SCOPED_TRACE(manifest->substr(0, 8));
    ASSERT_LE(manifest->size(), kEntryCap);
    ASSERT_GE(manifest->size(), kEntryCap - 64 * 1024);
    expect_outcome(probe_manifest(*manifest), output(""));
  }
}

// Paths that open but are not regular files, some of which never end when read.
TEST(NotARegularFile, DevicesAndLinksToDirectoriesFail) {
  const std::string dir = testing_run::temp_dir();
  const std::string link = dir + "/dir.ipa";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/urandom"), link}) {
    SCOPED_TRACE(path);
    expect_outcome(testing_run::run({testing_run::tool_path(path)}), "");
  }
}

TEST(Outputs, BothStreamsClosed) {
  if (std::getenv("IPAPROBE_RUNNER") != nullptr) {
    GTEST_SKIP() << "Wine loses the exit status of a program started with both streams closed";
  }
  testing_run::Options closed;
  closed.close_stdout = true;
  closed.close_stderr = true;
  const std::string dir = testing_run::temp_dir();
  const std::string good = testing_run::write_file(
      dir, "good.ipa", testing_zip::simple_archive({{kManifestName, xml_manifest("")}}));
  const std::string bad = testing_run::write_file(dir, "bad.ipa", "PK");
  EXPECT_EQ(testing_run::run({testing_run::tool_path(good)}, closed).status, 0);
  EXPECT_EQ(testing_run::run({testing_run::tool_path(bad)}, closed).status, 1);
}

}  // namespace

}  // namespace ipaprobe
