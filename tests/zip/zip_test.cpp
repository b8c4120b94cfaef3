// The ZIP reader on archives built in code (good, broken, huge and sparse) and on archives that
// real archivers write, each refusal checked against its exact reason.
#include "zip/zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "port/port.h"
#include "support/error_names.h"
#include "support/run.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_zip::ArchiveSpec;
using testing_zip::build_archive;
using testing_zip::EntrySpec;
using zip::Error;
using Descriptor = EntrySpec::Descriptor;

// On disk these four bytes read "PK", 7, 8. A data descriptor may begin with them or go straight
// to its CRC-32, so data whose CRC-32 has this very value makes the two forms look alike at their
// first four bytes. The descriptor tests below build such data.
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

// An archive with its whole directory listed, as the tests look at it: the source, the archive
// over it, and the entries with names of their own.
class Listed {
 public:
  // The names in these entries refer to the strings held in names_, so the entries are good for as
  // long as this object lives.
  const std::vector<zip::Entry>& entries() const { return entries_; }
  core::Result<zip::EntryReader, Error> open_entry(const zip::Entry& entry) const {
    return archive_->open_entry(entry);
  }
  const zip::Archive& archive() const { return *archive_; }

  // Opens the archive and walks its directory to the end; the first error of either.
  static core::Result<Listed, Error> open(std::unique_ptr<core::Source> source,
                                          zip::Wrapped wrapped = zip::Wrapped::kShift) {
    // The source may come straight from a function that opens a file, so a null pointer is turned
    // into a read error here, before it would be dereferenced below.
    if (!source) return Error::kReadFailed;
    Listed listed;
    // The source is stored first and the archive is opened over the stored one. It lives on the
    // heap, so its address stays the same when the finished object is moved out to the caller, and
    // the archive goes on reading from it.
    listed.source_ = std::move(source);
    auto archive = zip::Archive::open(*listed.source_, limits::kDirectoryBufferBytes, wrapped);
    if (!archive) return archive.error();
    listed.archive_.emplace(std::move(archive).value());
    zip::Directory directory = listed.archive_->directory();
    // next() returns false both at the end of the directory and at an error, so the loop's end
    // alone says nothing about success; directory.error() has to be asked afterwards.
    while (directory.next()) {
      // The name is copied before the walk goes on, and the entry's name is then set from that
      // copy. Without this, the entries listed earlier would depend on whatever storage the
      // directory uses for its current name.
      listed.names_.emplace_back(directory.name());
      listed.entries_.push_back(directory.entry());
      EXPECT_EQ(listed.entries_.back().name, directory.name());
      listed.entries_.back().name = listed.names_.back();
    }
    // An error late in the walk, such as a count that does not match, throws away the entries
    // listed so far: a caller gets a whole listing or a reason, not a part.
    if (directory.error() != Error::kNone) return directory.error();
    return listed;
  }

 private:
  // Declared ahead of archive_, which reads through it: members are destroyed in reverse order, so
  // the archive goes first and the source outlives it.
  std::unique_ptr<core::Source> source_;
  std::optional<zip::Archive> archive_;
  // A short string keeps its characters inside the string object itself. A vector would move those
  // objects when it grows and leave earlier entries with dead names; push_back on a deque leaves
  // its elements where they are, and so does moving the whole deque.
  std::deque<std::string> names_;  // a deque, so that names keep their place as it grows
  std::vector<zip::Entry> entries_;
};

// Each caller keeps bytes alive while it uses the result, so the tests do not depend on whether
// the source holds a copy.
core::Result<Listed, Error> open_bytes(const std::string& bytes) {
  return Listed::open(std::make_unique<core::MemorySource>(bytes));
}

struct ReadOutcome {
  // kNone means the entry was read to its end with each of the reader's checks passed. After an
  // error, content holds what had been handed out before it.
  Error error = Error::kNone;
  std::string content;
};

// Opens the entry and reads it to its end in steps of chunk_bytes. Checks on the way what every
// read must hold: never more than the declared size handed on, and a final outcome that the
// next read repeats.
ReadOutcome read_entry(const Listed& archive, const zip::Entry& entry,
                       std::size_t chunk_bytes = 64 * 1024) {
  // Errors from opening the entry and from reading it end up in the same field, so one table of
  // cases can expect a bad local header in one row and a CRC-32 mismatch in the next.
  auto reader = archive.open_entry(entry);
  if (!reader) return {reader.error(), {}};
  ReadOutcome outcome;
  std::vector<char> buffer(chunk_bytes);
  for (;;) {
    auto got = reader->read(buffer);
    if (!got) {
      // An error must stick. If the second read gave data or a clean end, a caller that retried
      // could take a damaged entry for a good one.
      auto again = reader->read(buffer);
      EXPECT_FALSE(again.ok());
      if (!again) {
        EXPECT_EQ(again.error(), got.error());
      }
      outcome.error = got.error();
      return outcome;
    }
    // A count of zero means the end of the entry, and it is the reader's statement that size,
    // CRC-32 and descriptor held. The repeated read must say the same and not start over or fail
    // late.
    if (*got == 0) {
      auto again = reader->read(buffer);
      EXPECT_TRUE(again.ok() && *again == 0);
      return outcome;
    }
    outcome.content.append(buffer.data(), *got);
    // Checked after each step and not only at the end, so that bytes past the declared size are
    // caught even when the reader goes on to report kTooLong.
    EXPECT_LE(outcome.content.size(), entry.declared_size);
  }
}

// Writes v little-endian over the 2 bytes at offset.
void patch16(std::string& bytes, std::size_t offset, std::uint16_t v) {
  // The low byte goes first: 65531, which is 0xFFFB, is written as FB FF. The caller must make
  // sure that offset + 1 lies within the string.
  bytes[offset] = static_cast<char>(v & 0xFF);
  bytes[offset + 1] = static_cast<char>(v >> 8);
}

EntrySpec entry(std::string name, std::string data, std::uint16_t method = 8) {
  EntrySpec e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// Two entries, one of each method, that every archive-level case starts from.
ArchiveSpec two_entries() {
  ArchiveSpec layout;
  layout.entries.push_back(entry("stored.txt", "stored bytes\n", 0));
  // 300 equal letters followed by plain text, 309 bytes in all, compress well, so the compressed
  // and uncompressed sizes differ and mixing them up shows as an error.
  layout.entries.push_back(entry("deflated.txt", std::string(300, 'z') + "deflated\n"));
  return layout;
}

// Text with incompressible stretches, so that its compressed form stays large.
std::string mixed_data(std::size_t bytes) {
  std::string data;
  // A fixed seed gives the same bytes in every run, so compressed sizes and window boundaries stay
  // put and a failure can be repeated.
  std::uint32_t state = 12345;
  while (data.size() < bytes) {
    data += "line " + std::to_string(data.size()) + " of the mixed data\n";
    for (int i = 0; i < 64; ++i) {
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The next line takes
      // the top eight bits, because the low bits of such a generator repeat after short periods
      // and would compress.
      state = state * 1103515245u + 12345u;
      data.push_back(static_cast<char>(state >> 24));
    }
  }
  // The loop adds a line and 64 bytes at a time and so overshoots: the first round gives 25 + 64 =
  // 89 bytes. Cutting here makes the length exact, which callers use in their size checks.
  data.resize(bytes);
  return data;
}

// ---------------------------------------------------------------------------------------------
// Opening: end records, ZIP64, prepended data, the directory and its count.

struct OpenCase {
  const char* what;
  // Applied to a fresh two_entries() layout, so a case states just what sets it apart from a
  // well-formed archive.
  std::function<void(ArchiveSpec&)> change;
  Error expected;
  std::size_t listed = 0;  // entries listed when the archive opens; each must read back
};

TEST(OpenArchive, FindsTheDirectoryOrRefusesWithTheReason) {
  // 65,535 is the largest length the 16-bit comment field can declare, so it sets how far back
  // from the end of the file the end record can begin.
  const std::string comment_max(65535, 'c');
  // The cases go from the end record to its ZIP64 counterpart and then to data ahead of the
  // archive. Many come in pairs that differ by one step, one on each side of a limit or of a
  // fallback, so a change to the reader that shifts a limit fails one of the two.
  const std::vector<OpenCase> cases = {
      {"plain", [](ArchiveSpec&) {}, Error::kNone, 2},
      {"empty archive", [](ArchiveSpec& s) { s.entries.clear(); }, Error::kNone, 0},
      {"comment of 65,535 bytes", [&](ArchiveSpec& s) { s.comment = comment_max; }, Error::kNone,
       2},
      {"comment of 65,534 bytes, then one byte more",
       [&](ArchiveSpec& s) {
         // The record then begins 22 + 65,534 + 1 = 65,557 bytes from the end, the farthest place
         // at which it is still found. The byte after the comment belongs to nothing and must be
         // tolerated.
         s.comment = comment_max.substr(1);
         s.trailing = "t";
       },
       Error::kNone, 2},
      {"record more than 65,557 bytes from the end",
       [&](ArchiveSpec& s) {
         // One byte more than the case before: 22 + 65,535 + 1 = 65,558 bytes from the end, so the
         // search stops just short of the record.
         s.comment = comment_max;
         s.trailing = "t";
       },
       Error::kNoEndRecord},
      {"signature without a whole record after it",
       [](ArchiveSpec& s) { s.comment = std::string("PK\x05\x06", 4) + "0123456789"; },
       Error::kNone, 2},
      {"comment running past the end",
       [](ArchiveSpec& s) {
         // Four bytes of comment are there and five are declared, so the comment would end one
         // byte past the file.
         s.comment = "note";
         s.comment_length = 5;
       },
       Error::kCommentPastEnd},
      {"declared count differs", [](ArchiveSpec& s) { s.entry_count = 3; },
       Error::kEntryCountMismatch},
      {"count 0xFFFF without a locator stands", [](ArchiveSpec& s) { s.entry_count = 0xFFFF; },
       Error::kEntryCountMismatch},
      {"directory size all ones without a locator stands",
       [](ArchiveSpec& s) { s.directory_size = 0xFFFFFFFF; }, Error::kNone, 2},
      {"a record stops parsing early",
       [](ArchiveSpec& s) {
         // The second of three records marks its fields as ZIP64 without supplying them. The walk
         // ends there with one entry listed, and the declared three no longer match.
         s.entries.push_back(entry("after.txt", "after"));
         s.entries[1].zip64_missing_field = true;
       },
       Error::kEntryCountMismatch},
      {"the records before one that stops parsing, counted",
       [](ArchiveSpec& s) {
         s.entries.push_back(entry("after.txt", "after"));
         s.entries[1].zip64_missing_field = true;
         // The same damage with a declared count of one: the single record ahead of the broken one
         // satisfies the count, so the archive opens with just that entry.
         s.entry_count = 1;
       },
       Error::kNone, 1},
      {"ZIP64", [](ArchiveSpec& s) { s.zip64_end = true; }, Error::kNone, 2},
      {"ZIP64 count compared modulo 65,536",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         // 65,538 and the two records found agree in their low 16 bits, and that is all the
         // comparison asks for, even when the count comes from a 64-bit field.
         s.entry_count = 2 + 65536;
       },
       Error::kNone, 2},
      {"ZIP64 record without its signature",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         s.zip64_end_bad_signature = true;
       },
       Error::kBadZip64EndRecord},
      {"ZIP64 locator pointing beyond the file, record before the locator",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         // An offset of 1 GiB lies far outside this small file. The reader then tries the place
         // directly before the locator, where the writer put the real record.
         s.zip64_end_offset = 1u << 30;
       },
       Error::kNone, 2},
      {"ZIP64 locator pointing beyond the file, no record before it",
       [](ArchiveSpec& s) {
         s.zip64_end = true;
         s.zip64_end_offset = 1u << 30;
         // With the signature spoiled, the place before the locator holds no record either, so
         // both ways of finding it fail and the archive is refused.
         s.zip64_end_bad_signature = true;
       },
       Error::kBadZip64EndRecord},
      {"prepended data, offsets as they were", [](ArchiveSpec& s) { s.prefix = "#!stub\n"; },
       Error::kNone, 2},
      {"prepended data, offsets adjusted",
       [](ArchiveSpec& s) {
         // The seven bytes of the stub are added to the stored offsets as well, so they count from
         // the start of the file and need no correction. In the case before, the reader has to add
         // the seven itself.
         s.prefix = "#!stub\n";
         s.adjust_offsets_for_prefix = true;
       },
       Error::kNone, 2},
      {"prepended data before ZIP64, offsets as they were",
       [](ArchiveSpec& s) {
         s.prefix = std::string(5000, 'p');
         s.zip64_end = true;
       },
       Error::kNone, 2},
      {"prepended data before ZIP64, offsets adjusted",
       [](ArchiveSpec& s) {
         s.prefix = std::string(5000, 'p');
         s.zip64_end = true;
         s.adjust_offsets_for_prefix = true;
       },
       Error::kNone, 2},
      {"directory misplaced and longer than what precedes the end record",
       [](ArchiveSpec& s) {
         // Offset 3 falls inside the first local header, so no directory record is there.
         // Measuring the directory back from the end record does not help: 1 MiB is more than the
         // whole file. The earlier case with an oversized length still opens, because its offset
         // is the true one.
         s.directory_offset = 3;
         s.directory_size = 1u << 20;
       },
       Error::kDirectoryOutOfRange},
      {"ZIP64 directory misplaced and longer than what precedes its record",
       [](ArchiveSpec& s) {
         // The same two wrong values, now read from the ZIP64 record, which has its own path
         // through the reader and needs its own range test.
         s.zip64_end = true;
         s.directory_offset = 3;
         s.directory_size = 1u << 20;
       },
       Error::kDirectoryOutOfRange},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so the changes of one case do not leak into the next.
    ArchiveSpec layout = two_entries();
    c.change(layout);
    const std::string bytes = build_archive(layout);
    auto archive = open_bytes(bytes);
    if (c.expected != Error::kNone) {
      ASSERT_FALSE(archive.ok());
      EXPECT_EQ(archive.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    // An ASSERT, because the loop below indexes the entries up to this count.
    ASSERT_EQ(archive->entries().size(), c.listed);
    for (std::size_t i = 0; i < c.listed; ++i) {
      // The comparison uses the layout after the change. Where fewer entries are listed than were
      // written, the ones listed are the first ones, in order.
      EXPECT_EQ(archive->entries()[i].name, layout.entries[i].name);
      const ReadOutcome read = read_entry(*archive, archive->entries()[i]);
      EXPECT_EQ(read.error, Error::kNone);
      EXPECT_EQ(read.content, layout.entries[i].data);
    }
  }
}

TEST(OpenArchive, ReadsOrRefusesHandMadeTails) {
  // A ZIP64 locator pointing past the file, then an end record asking for it: no ZIP64 end
  // record anywhere.
  std::string locator_only;
  // Twenty bytes: the locator's signature, disk number 0, the eight-byte offset 0x10000000 with
  // its low byte first, and a total of one disk. The offset is 256 MiB, while the file built here
  // is 42 bytes long.
  for (int i : {0x50, 0x4b, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 1, 0, 0, 0}) {
    locator_only.push_back(static_cast<char>(i));
  }
  // The 22 bytes of an end record: signature, six bytes of zero, then a total count, a directory
  // size and a directory offset of all ones, and no comment. The fields of all ones send the
  // reader to the locator for the real values.
  locator_only += std::string("PK\x05\x06", 4) + std::string(6, '\0') + "\xff\xff" +
                  std::string(4, '\xff') + std::string(4, '\xff') + std::string(2, '\0');
  // An end record is 22 bytes long. The signature with 17 zero bytes makes 21 and is not accepted;
  // with 18 it is a complete record of an archive without entries, which is valid.
  const std::vector<std::pair<std::string, Error>> cases = {
      {"", Error::kNoEndRecord},
      {std::string("PK\x05\x06", 4) + std::string(17, '\0'), Error::kNoEndRecord},
      {std::string(1000, 'x'), Error::kNoEndRecord},
      {std::string("PK\x05\x06", 4) + std::string(18, '\0'), Error::kNone},
      {locator_only, Error::kBadZip64EndRecord},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes.size());
    auto archive = open_bytes(bytes);
    // Success is mapped to kNone, so refused and accepted tails go through one comparison.
    EXPECT_EQ(archive.ok() ? Error::kNone : archive.error(), expected);
  }
}

TEST(OpenArchive, ListsNamesAsTheirStoredBytes) {
  // Absolute paths, steps to a parent folder, backslashes, an empty name and duplicates are all
  // listed as stored. The reader neither cleans up names nor drops repeated ones, so whatever uses
  // a name as a path has to judge it. 65,535 bytes is the most that the 16-bit length can declare.
  const std::vector<std::string> names = {"/etc/passwd",
                                          "../../escape",
                                          "a\\b\\c.txt",
                                          "",
                                          "\xff\xfe\x80 not utf-8",
                                          "dup",
                                          "dup",
                                          "dir/",
                                          "Payload/A.app/Info.plist",
                                          std::string(65535, 'n'),
                                          "after the longest record"};
  ArchiveSpec layout;
  for (const std::string& name : names) layout.entries.push_back(entry(name, "content of " + name));
  // The longest name with the longest extra field: a record larger than the first read buffer.
  layout.entries[9].central_extra = std::string("ûÿ", 4) + std::string(65531, 'x');
  // Index 4 is the name that is not valid UTF-8, so a reader that acted on the flag by checking or
  // converting names would fail here.
  layout.entries[4].flags = 0x0800;  // declared UTF-8, which changes nothing
  // The local header now has other lengths than the directory record. The start of the data has to
  // be worked out from the local header's own name and extra field, while the listed name still
  // comes from the directory.
  layout.entries[8].local_name = "a different and longer local name";
  // One block with the ID 0x9999, a length of 4 and four bytes of content. The explicit count of 8
  // is needed because the literal contains a zero byte, at which it would otherwise be cut.
  layout.entries[8].local_extra = std::string("\x99\x99\x04\x00xxxx", 8);
  const std::string bytes = build_archive(layout);
  auto archive = open_bytes(bytes);
  ASSERT_TRUE(archive.ok());
  ASSERT_EQ(archive->entries().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(archive->entries()[i].name, names[i]);
    const ReadOutcome read = read_entry(*archive, archive->entries()[i]);
    EXPECT_EQ(read.error, Error::kNone);
    EXPECT_EQ(read.content, layout.entries[i].data);
  }
}

// A walk for a few names passes over the others in one call, yet checks and counts them all.
TEST(OpenArchive, WalksForNamesWithGivenEndings) {
  // The near misses matter most: "Info.plist" lacks the slash of the wanted ending,
  // "b/Info.plistt" has one letter too many, and "list" and "t" are shorter than the endings they
  // are compared with. "a/Info.plist" comes twice and must be found twice.
  const std::vector<std::string> names = {"",
                                          "t",
                                          "a/Info.plist",
                                          "Info.plist",
                                          "x.plist",
                                          "iTunesMetadata.plist",
                                          "b/Info.plistt",
                                          "/Info.plist",
                                          "list",
                                          "a.txt",
                                          "a/Info.plist"};
  const std::vector<std::string_view> endings = {"/Info.plist", "iTunesMetadata.plist"};
  // More endings than are compared by their last four bytes, and endings shorter than four: each
  // name is then compared with each ending.
  std::vector<std::string_view> many(9, "never");
  // The two useful endings stand in the middle of the list, so a search that stops at the first or
  // looks only at the last misses them.
  many[3] = "/Info.plist";
  many[7] = "iTunesMetadata.plist";
  struct Case {
    std::vector<std::string_view> endings;
    std::vector<std::string> expected;
  };
  // An empty list of endings lets every name through, and so does an empty ending, which also
  // matches the empty name. An ending that fits nothing gives no names, yet the walk still has to
  // reach the end of the directory.
  const std::vector<Case> cases = {
      {endings, {"a/Info.plist", "iTunesMetadata.plist", "/Info.plist", "a/Info.plist"}},
      {many, {"a/Info.plist", "iTunesMetadata.plist", "/Info.plist", "a/Info.plist"}},
      {{"st", "/Info.plist"},
       {"a/Info.plist", "Info.plist", "x.plist", "iTunesMetadata.plist", "/Info.plist", "list",
        "a/Info.plist"}},
      {{"list"},
       {"a/Info.plist", "Info.plist", "x.plist", "iTunesMetadata.plist", "/Info.plist", "list",
        "a/Info.plist"}},
      {{}, names},
      {{"", "never"}, names},
      {{"never"}, {}},
  };
  ArchiveSpec layout;
  for (const std::string& name : names) layout.entries.push_back(entry(name, "content"));
  for (const bool miscounted : {false, true}) {
    // Declares 12 entries where 11 are written. The matches must still be handed out one by one,
    // since the mismatch is known only once the whole directory has been passed.
    if (miscounted) layout.entry_count = names.size() + 1;
    const std::string bytes = build_archive(layout);
    for (const Case& c : cases) {
      core::MemorySource source(bytes);
      auto archive = zip::Archive::open(source);
      ASSERT_TRUE(archive.ok());
      zip::Directory directory = archive->directory();
      std::vector<std::string> found;
      while (directory.next_ending_with(c.endings)) {
        found.emplace_back(directory.name());
        EXPECT_EQ(directory.entry().name, directory.name());
      }
      EXPECT_EQ(found, c.expected);
      // Checked for every list of endings, including the one that matches nothing: the count
      // covers the records passed over as well as those returned.
      EXPECT_EQ(directory.error(), miscounted ? Error::kEntryCountMismatch : Error::kNone);
      // A finished walk stays finished, after an error too, and does not begin again at the first
      // record.
      EXPECT_FALSE(directory.next_ending_with(c.endings));
    }
  }
}

// The extended information field holds only the values whose 32-bit fields are all ones, in
// the order uncompressed size, compressed size, local header offset.
TEST(OpenArchive, TakesZip64ValuesFromTheExtraField) {
  // Three different values, behind a first entry, so that a value taken from the wrong place
  // shows.
  const EntrySpec first = entry("a", "x", 0);
  // The second local header begins after the first entry: 30 bytes of fixed header, the one-byte
  // name "a" and one stored byte, so at 32. That is easy to tell from the uncompressed size of
  // 1,000 and from the compressed size.
  const std::uint64_t offset = 30 + 1 + 1;
  const std::string data(1000, 'w');
  const std::uint64_t compressed = testing_zip::deflate_raw(data).size();
  // Builds the field by hand: ID 1, the content length, then the first one, two or three values in
  // their fixed order. Three fields declare 8 * 3 = 24 bytes of content. Asking for fewer than are
  // marked gives the field that is too short.
  auto zip64_block = [&](int fields) {
    std::string block = std::string("\x01\x00", 2);
    block.push_back(static_cast<char>(8 * fields));
    block.push_back('\0');
    auto put64 = [&](std::uint64_t v) {
      for (int i = 0; i < 8; ++i) block.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put64(data.size());
    if (fields > 1) put64(compressed);
    if (fields > 2) put64(offset);
    return block;
  };
  // A well-formed block with another ID and two bytes of content. The reader must step over it by
  // its length to reach the ZIP64 block behind it.
  const std::string other_block = std::string("\xfe\xca\x02\x00zz", 6);
  // Declares 255 bytes of content, while block and successor together are 6 + 28 = 34 bytes long.
  // There is no valid next block to step to, so the ZIP64 values behind it must not be picked up.
  const std::string broken_block = std::string("\xfe\xca\xff\x00zz", 6);
  struct Case {
    const char* what;
    // A sum of 1, 2 and 4 as in zip64_fields; 5 stands for uncompressed size and offset, with the
    // compressed size left in its 32-bit field.
    unsigned fields;
    bool writer_field;  // false: the writer marks the fields but central_extra supplies them
    std::string extra;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"all three", 7, true, "", Error::kNone},
      {"uncompressed size only", 1, true, "", Error::kNone},
      {"compressed size only", 2, true, "", Error::kNone},
      {"local header offset only", 4, true, "", Error::kNone},
      {"uncompressed size and offset", 5, true, "", Error::kNone},
      {"compressed size and offset", 6, true, "", Error::kNone},
      {"after another block", 7, false, other_block + zip64_block(3), Error::kNone},
      {"missing", 7, false, "", Error::kEntryCountMismatch},
      {"too short for the fields marked", 7, false, zip64_block(2), Error::kEntryCountMismatch},
      {"behind a block that runs past the extra field", 7, false, broken_block + zip64_block(3),
       Error::kEntryCountMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec layout;
    layout.entries.push_back(first);
    EntrySpec e = entry("wide.txt", data);
    e.zip64 = c.writer_field;
    // Exactly one of the two settings is on: either the writer supplies the extended field, or it
    // just marks the fields with all ones and leaves the content to c.extra.
    e.zip64_missing_field = !c.writer_field;
    e.zip64_fields = c.fields;
    e.central_extra = c.extra;
    layout.entries.push_back(e);
    // With two entries declared, a second record that fails to parse shows as a count mismatch,
    // which is the error the refused cases expect.
    layout.entry_count = 2;
    const std::string bytes = build_archive(layout);
    auto archive = open_bytes(bytes);
    if (c.expected != Error::kNone) {
      ASSERT_FALSE(archive.ok());
      EXPECT_EQ(archive.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    const zip::Entry& listed = archive->entries()[1];
    EXPECT_EQ(listed.declared_size, data.size());
    EXPECT_EQ(listed.compressed_size, compressed);
    EXPECT_EQ(listed.local_header_offset, offset);
    // Reading the entry back proves the three values together: the offset leads to the header, the
    // compressed size bounds the input and the uncompressed size bounds the output.
    EXPECT_EQ(read_entry(*archive, listed).content, data);
  }
}

// ---------------------------------------------------------------------------------------------
// Opening an entry.

TEST(OpenEntry, RefusesBadLocalHeadersAndUnknownMethods) {
  struct Case {
    const char* what;
    // Either function may be left empty. change works on the layout before the archive is built,
    // damage on the finished bytes, for faults the writer has no setting for.
    std::function<void(ArchiveSpec&)> change;
    std::function<void(std::string&)> damage;
    Error expected;
  };
  // Without a prefix the local header lies at 0, so the case that patches offset 28 sets its extra
  // field length to 65,535, more than the file holds. The case with a directory offset of 100,000
  // declares far more than the true place, so lining the directory up shifts offsets down and puts
  // the entry before the start of the file.
  const std::vector<Case> cases = {
      {"wrong signature",
       [](ArchiveSpec& s) { s.entries[0].bad_local_signature = true; },
       {},
       Error::kBadLocalHeader},
      {"offset beyond the file",
       [](ArchiveSpec& s) {
         // An offset of 2^40 does not fit in 32 bits, so it has to travel through the extended
         // information field.
         s.entries[0].zip64 = true;
         s.entries[0].local_header_offset = 1ull << 40;
       },
       {},
       Error::kBadLocalHeader},
      {"offset inside the data",
       [](ArchiveSpec& s) { s.entries[0].local_header_offset = 5; },
       {},
       Error::kBadLocalHeader},
      {"offset before the file once shifted",
       [](ArchiveSpec& s) { s.directory_offset = 100000; },
       {},
       Error::kBadLocalHeader},
      // Data ahead of the archive holds a header of the same entry, where a shifted offset
      // that wrapped around 2^64 would land.
      {"offset past 2^64 once shifted",
       [](ArchiveSpec& s) {
         // The prefix is a complete local header with no name and no extra field, followed by the
         // right content: 30 + 14 = 44 bytes. An addition that wrapped would land on it and read
         // the expected text, so only a check for overflow gives the refusal.
         s.prefix = std::string("PK\x03\x04", 4) + std::string(26, '\0') + "the only entry";
         s.entries[0].zip64 = true;
         // Unsigned subtraction gives 2^64 - 44. The prefix makes the reader add 44 to each
         // offset, which would wrap to exactly 0, the start of the planted header.
         s.entries[0].local_header_offset = 0 - std::uint64_t{s.prefix.size()};
       },
       {},
       Error::kBadLocalHeader},
      {"name and extra field running past the file",
       {},
       [](std::string& bytes) { patch16(bytes, 28, 0xFFFF); },
       Error::kBadLocalHeader},
      {"method 12",
       [](ArchiveSpec& s) { s.entries[0].method = 12; },
       {},
       Error::kUnsupportedMethod},
      {"method 1", [](ArchiveSpec& s) { s.entries[0].method = 1; }, {}, Error::kUnsupportedMethod},
      {"encryption bit, which is not consulted",
       [](ArchiveSpec& s) { s.entries[0].flags = 0x0001; },
       {},
       Error::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec layout;
    layout.entries.push_back(entry("only.txt", "the only entry", 0));
    if (c.change) c.change(layout);
    std::string bytes = build_archive(layout);
    if (c.damage) c.damage(bytes);
    auto archive = open_bytes(bytes);
    // Each of these archives must open and list its entry. Local headers and methods are looked at
    // when an entry is opened, so one bad entry does not cost the caller the others.
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    const ReadOutcome read = read_entry(*archive, archive->entries()[0]);
    EXPECT_EQ(read.error, c.expected);
    if (c.expected == Error::kNone) {
      EXPECT_EQ(read.content, "the only entry");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading an entry: sizes, CRC-32, data descriptors, damaged data.

TEST(ReadEntry, VerifiesSizeCrcAndDescriptorWhenTheDataEnds) {
  const std::string text = "The quick brown fox jumps over the lazy dog. " + std::string(200, '.');
  const std::uint32_t text_crc = testing_zip::crc32_of(text);
  // Data whose CRC-32 is the descriptor signature, so an unsigned descriptor begins with it.
  const std::string forced =
      "forced" + testing_zip::crc32_forcing_suffix("forced", kDescriptorSignature);
  // Guards the setup: if the suffix stopped forcing this value, the cases built on it would pass
  // without testing the ambiguity.
  ASSERT_EQ(testing_zip::crc32_of(forced), kDescriptorSignature);
  const std::string deflated = testing_zip::deflate_raw(text);

  struct Case {
    const char* what;
    std::function<void(EntrySpec&)> change;
    Error expected;
  };
  // Sizes come first, then the CRC-32, descriptors and damaged DEFLATE data. Flipping one bit with
  // ^ 1 gives a value that is sure to differ from the true CRC-32. Where two checks could fail,
  // the expected error also fixes which one is reported.
  const std::vector<Case> cases = {
      {"deflated", [](EntrySpec&) {}, Error::kNone},
      {"stored", [](EntrySpec& e) { e.method = 0; }, Error::kNone},
      {"empty, deflated", [](EntrySpec& e) { e.data.clear(); }, Error::kNone},
      {"empty, stored",
       [](EntrySpec& e) {
         e.data.clear();
         e.method = 0;
       },
       Error::kNone},
      {"declared one byte short, deflated",
       [&](EntrySpec& e) { e.declared_size = text.size() - 1; }, Error::kTooLong},
      {"declared one byte short, stored",
       [&](EntrySpec& e) {
         e.method = 0;
         e.declared_size = text.size() - 1;
       },
       Error::kTooLong},
      {"declared zero", [&](EntrySpec& e) { e.declared_size = 0; }, Error::kTooLong},
      {"declared one byte long, deflated", [&](EntrySpec& e) { e.declared_size = text.size() + 1; },
       Error::kTooShort},
      {"declared one byte long, stored",
       [&](EntrySpec& e) {
         e.method = 0;
         e.declared_size = text.size() + 1;
       },
       Error::kTooShort},
      {"stored, compressed size reaching into what follows",
       [&](EntrySpec& e) {
         e.method = 0;
         // The ten extra bytes do exist, as the central directory follows the data, so the read
         // itself succeeds. The refusal comes from the uncompressed size, which still has its true
         // value.
         e.compressed_size = text.size() + 10;
       },
       Error::kTooLong},
      {"stored, compressed size short",
       [&](EntrySpec& e) {
         e.method = 0;
         // The stored data ends one byte before the declared size is reached. Content that comes
         // up short is refused and not handed on as a complete entry.
         e.compressed_size = text.size() - 1;
       },
       Error::kTooShort},
      {"stored, compressed data running past the file",
       [&](EntrySpec& e) {
         e.method = 0;
         e.zip64 = true;
         // Both sizes are set to the same 2^40, so they agree with each other and the end of the
         // file is the one thing that stops the read. The extended field is needed because the
         // values exceed 32 bits.
         e.compressed_size = 1ull << 40;
         e.declared_size = 1ull << 40;
       },
       Error::kTruncatedData},
      {"CRC-32 differs", [&](EntrySpec& e) { e.crc32 = text_crc ^ 1; }, Error::kCrcMismatch},
      {"CRC-32 differs, stored",
       [&](EntrySpec& e) {
         e.method = 0;
         e.crc32 = text_crc ^ 1;
       },
       Error::kCrcMismatch},
      {"CRC-32 of 0 switches the test off", [](EntrySpec& e) { e.crc32 = 0; }, Error::kNone},
      {"CRC-32 of 0 switches the test off, stored",
       [](EntrySpec& e) {
         e.method = 0;
         e.crc32 = 0;
       },
       Error::kNone},
      {"signed descriptor", [](EntrySpec& e) { e.descriptor = Descriptor::kSigned; }, Error::kNone},
      {"unsigned descriptor", [](EntrySpec& e) { e.descriptor = Descriptor::kUnsigned; },
       Error::kNone},
      {"ZIP64 descriptor", [](EntrySpec& e) { e.descriptor = Descriptor::kZip64Signed; },
       Error::kNone},
      {"stored with descriptor",
       [](EntrySpec& e) {
         e.method = 0;
         e.descriptor = Descriptor::kUnsigned;
       },
       Error::kNone},
      {"descriptor disagrees though the data matches the directory",
       [&](EntrySpec& e) {
         e.descriptor = Descriptor::kSigned;
         // The directory still has the true CRC-32, so the content passes; the one wrong value is
         // in the descriptor. A descriptor that contradicts the directory is an error of its own.
         e.descriptor_crc32 = text_crc ^ 1;
       },
       Error::kBadDescriptor},
      {"unsigned descriptor disagrees",
       [&](EntrySpec& e) {
         e.descriptor = Descriptor::kUnsigned;
         e.descriptor_crc32 = text_crc ^ 1;
       },
       Error::kBadDescriptor},
      {"descriptor and directory agree, the data does not",
       [&](EntrySpec& e) {
         e.descriptor = Descriptor::kSigned;
         e.crc32 = text_crc ^ 1;
         // Directory and descriptor now carry the same wrong value, so comparing them finds
         // nothing. The error must come from the CRC-32 computed over the data.
         e.descriptor_crc32 = text_crc ^ 1;
       },
       Error::kCrcMismatch},
      {"descriptor and directory agree on 0, the data does not",
       [&](EntrySpec& e) {
         e.descriptor = Descriptor::kUnsigned;
         e.crc32 = 0;
         // Without a descriptor, a directory CRC-32 of 0 turns the check off, as the cases above
         // show. With a descriptor that also says 0, the data is checked after all.
         e.descriptor_crc32 = 0;
       },
       Error::kCrcMismatch},
      {"descriptor cut short by the end of the file",
       [](EntrySpec& e) {
         e.descriptor = Descriptor::kUnsigned;
         e.truncate_descriptor = true;
       },
       Error::kBadDescriptor},
      {"signed descriptor cut short by the end of the file",
       [](EntrySpec& e) {
         e.descriptor = Descriptor::kSigned;
         e.truncate_descriptor = true;
       },
       Error::kBadDescriptor},
      {"descriptor flag without a descriptor", [](EntrySpec& e) { e.flags = 0x0008; },
       Error::kBadDescriptor},
      {"unsigned descriptor whose CRC-32 is the signature",
       [&](EntrySpec& e) {
         // The descriptor starts with its CRC-32, which looks like the signature. A reader that
         // always skipped those four bytes would take the size that follows for the CRC-32 and
         // refuse a good entry.
         e.data = forced;
         e.descriptor = Descriptor::kUnsigned;
       },
       Error::kNone},
      {"signed descriptor whose CRC-32 is the signature",
       [&](EntrySpec& e) {
         // The same four bytes now appear twice, first as signature and then as CRC-32. Together
         // with the case before, this means the first four bytes cannot decide the form on their
         // own.
         e.data = forced;
         e.descriptor = Descriptor::kSigned;
       },
       Error::kNone},
      {"unsigned descriptor agreeing with a directory CRC-32 equal to the signature",
       [&](EntrySpec& e) {
         e.descriptor = Descriptor::kUnsigned;
         e.crc32 = kDescriptorSignature;
         // The text does not have this CRC-32, but directory and unsigned descriptor agree on it.
         // The descriptor must be accepted in its unsigned form, so that the error names the data
         // and not the descriptor.
         e.descriptor_crc32 = kDescriptorSignature;
       },
       Error::kCrcMismatch},
      {"damaged DEFLATE data", [](EntrySpec& e) { e.compressed = std::string(8, '\xff'); },
       Error::kDamagedData},
      {"DEFLATE data cut short",
       [&](EntrySpec& e) { e.compressed = deflated.substr(0, deflated.size() - 2); },
       Error::kTruncatedData},
      {"no DEFLATE data at all", [](EntrySpec& e) { e.compressed = ""; }, Error::kTruncatedData},
      {"bytes after the end of the DEFLATE stream",
       [&](EntrySpec& e) { e.compressed = deflated + "trailing junk"; }, Error::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntrySpec e = entry("entry.txt", text);
    c.change(e);
    ArchiveSpec layout;
    layout.entries.push_back(e);
    const std::string bytes = build_archive(layout);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    // Steps of one byte put a call boundary at each place in the content, including right before
    // the end, where the final checks run. The large step takes the whole entry in one call. Both
    // must give the same outcome.
    for (const std::size_t chunk_bytes : {std::size_t{1}, std::size_t{64 * 1024}}) {
      const ReadOutcome read = read_entry(*archive, archive->entries()[0], chunk_bytes);
      EXPECT_EQ(read.error, c.expected);
      if (c.expected == Error::kNone) {
        // Compared with the data of the changed entry, since some cases replace or clear the text.
        EXPECT_EQ(read.content, e.data);
      }
    }
  }
}

TEST(ReadEntry, ReadsAcrossInputWindowsInAnyStepSize) {
  const std::string data = mixed_data(300 * 1024);
  ArchiveSpec layout;
  layout.entries.push_back(entry("deflated.bin", data));
  layout.entries.push_back(entry("stored.bin", data, 0));
  layout.entries.back().descriptor = Descriptor::kSigned;
  const std::string bytes = build_archive(layout);
  auto archive = open_bytes(bytes);
  ASSERT_TRUE(archive.ok());
  // Guards the purpose of the test: if the data compressed to less than two windows of 64 KiB, the
  // reader would hardly have to refill its input.
  ASSERT_GT(archive->entries()[0].compressed_size, 2u * 64 * 1024);
  for (const zip::Entry& listed : archive->entries()) {
    // Seven does not divide 64 KiB (65,536 = 7 * 9,362 + 2), so the steps drift across the window
    // boundaries. 1 MiB is more than the whole entry of 300 KiB, so one call may have to draw on
    // several windows.
    for (const std::size_t chunk_bytes : {1u, 7u, 64u * 1024, 1u << 20}) {
      SCOPED_TRACE(std::string(listed.name) + " in steps of " + std::to_string(chunk_bytes));
      const ReadOutcome read = read_entry(*archive, listed, chunk_bytes);
      EXPECT_EQ(read.error, Error::kNone);
      // A plain truth test, because a failed EXPECT_EQ would print both strings of 300 KiB.
      EXPECT_TRUE(read.content == data);
    }
  }
}

// The local header is read together with the data that should follow it, guessed from the
// directory record's name and extra field: whatever the local header really holds, and however
// much of the data and its descriptor came with it, the same bytes come back.
TEST(ReadEntry, ReadsTheDataWhereverTheLocalHeaderEnds) {
  const std::string small = "a small entry\n";
  const std::string large = mixed_data(70 * 1024);  // beyond one window of input, stored or not
  // The first value leaves the field empty; each of the others must be at least 4, the size of a
  // block header, or the subtraction below would wrap. 65,535 is the longest field possible and
  // pushes the data far from where the directory record suggests it is.
  for (const std::size_t local_extra : {0u, 40u, 64u, 65u, 200u, 65535u}) {
    for (const std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
      for (const Descriptor descriptor : {Descriptor::kNone, Descriptor::kSigned}) {
        for (const std::string* data : {&small, &large}) {
          SCOPED_TRACE("extra " + std::to_string(local_extra) + ", method " +
                       std::to_string(method) + ", descriptor " +
                       std::to_string(static_cast<int>(descriptor)) + ", size " +
                       std::to_string(data->size()));
          ArchiveSpec layout;
          layout.entries.push_back(entry("first", "before it"));
          layout.entries.push_back(entry("entry", *data, method));
          if (local_extra > 0) {  // one block of an unknown kind
            std::string& extra = layout.entries.back().local_extra;
            // The two zero bytes hold the place of the length, filled in on the next line. For a
            // field of 40 bytes the block is 4 bytes of header and 36 of content, so the field is
            // exactly filled.
            extra = "\x99\x99" + std::string(2, '\0') + std::string(local_extra - 4, 'x');
            patch16(extra, 2, static_cast<std::uint16_t>(local_extra - 4));
          }
          layout.entries.back().descriptor = descriptor;
          const std::string bytes = build_archive(layout);
          auto archive = open_bytes(bytes);
          ASSERT_TRUE(archive.ok());
          // Small steps read the data piece by piece, while the large one exceeds both entries and
          // asks for all of it at once.
          for (const std::size_t chunk_bytes : {7u, 1u << 20}) {
            const ReadOutcome read = read_entry(*archive, archive->entries()[1], chunk_bytes);
            EXPECT_EQ(read.error, Error::kNone);
            EXPECT_TRUE(read.content == *data);
          }
        }
      }
    }
  }
}

// An entry that declares a few bytes but inflates to gigabytes: the first read that passes the
// declared size ends it, and inflate was never given room for more than one byte beyond.
TEST(ReadEntry, StopsADecompressionBombAtOnce) {
  // One byte more than 2 GiB of output. At about 1000:1 the stream itself takes only a couple of
  // megabytes, so the test is cheap unless the reader really inflates it all.
  const std::string bomb = testing_zip::deflate_bomb((2ull << 30) + 1);
  for (const std::uint64_t declared : {0u, 1000u}) {
    SCOPED_TRACE(declared);
    ArchiveSpec layout;
    EntrySpec e = entry("bomb", "");
    e.compressed = bomb;
    e.declared_size = declared;
    layout.entries.push_back(e);
    const std::string bytes = build_archive(layout);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive.ok());
    auto reader = archive->open_entry(archive->entries()[0]);
    ASSERT_TRUE(reader.ok());
    // The bomb inflates to zeros, so a filler that is not zero shows each byte that inflate wrote
    // to.
    std::vector<char> buffer(1 << 20, '\x55');
    auto got = reader->read(buffer);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), Error::kTooLong);
    // Index declared is the one extra byte that lets the reader see there is more than promised.
    // With 1,000 declared, the bytes 0 to 1,000 may be changed, and from 1,001 on the filler must
    // be intact.
    for (std::size_t i = declared + 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '\x55') << i;
  }
}

// A source whose reads fail wherever they touch one range of offsets.
class FailingSource final : public core::Source {
 public:
  // The range runs from from up to but not including to. The bytes are only viewed, so the
  // caller's string must outlive the source.
  FailingSource(std::string_view bytes, std::uint64_t from, std::uint64_t to)
      : bytes_(bytes), from_(from), to_(to) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, std::span<char> out) override {
    // Fails when the two half-open ranges overlap, even by one byte. With the bad byte at 31, a
    // read of 31 bytes from 0 succeeds, as it ends right before it, and a read of 32 fails.
    if (offset < to_ && offset + out.size() > from_) return false;
    return core::MemorySource(bytes_).read_at(offset, out);
  }

 private:
  std::string_view bytes_;
  std::uint64_t from_, to_;
};

TEST(ReadEntry, ReportsReadErrorsOfTheSource) {
  ArchiveSpec layout;
  layout.entries.push_back(entry("e", "data that fails to come back"));
  layout.entries[0].descriptor = Descriptor::kSigned;
  layout.comment = std::string(65535, 'c');  // the end-record search then reads nothing else
  const std::string bytes = build_archive(layout);
  // The data follows the 30 fixed bytes of the local header and the one-byte name "e".
  const std::uint64_t data_at = 30 + 1;
  const std::uint64_t descriptor_at =
      data_at + testing_zip::deflate_raw(layout.entries[0].data).size();
  // A signed descriptor with 32-bit sizes takes 16 bytes: signature, CRC-32, compressed size and
  // uncompressed size, four each. The directory begins directly after it.
  const std::uint64_t directory_at = descriptor_at + 16;
  // Counted from the back: the comment ends the file, and the 22 bytes of the end record stand
  // before it.
  const std::uint64_t end_at = bytes.size() - 22 - layout.comment.size();
  struct Case {
    const char* what;
    std::uint64_t from, to;
    const char* stage;  // where the error shows: "archive", "entry" or "read"
  };
  // Each range is a single byte, placed in one structure, so a failure can be traced to the read
  // that needed it.
  const std::vector<Case> cases = {
      {"end record", end_at, end_at + 1, "archive"},
      {"central directory", directory_at + 10, directory_at + 11, "archive"},
      {"local header", 0, 1, "entry"},
      {"compressed data", data_at, data_at + 1, "read"},
      {"descriptor", descriptor_at + 5, descriptor_at + 6, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = Listed::open(std::make_unique<FailingSource>(bytes, c.from, c.to));
    if (std::string(c.stage) == "archive") {
      ASSERT_FALSE(archive.ok());
      EXPECT_EQ(archive.error(), Error::kReadFailed);
      continue;
    }
    ASSERT_TRUE(archive.ok());
    // Opening and reading are taken together here, as read_entry reports both in one error. What
    // counts is that a failing source shows as kReadFailed and is not mistaken for a damaged
    // archive, which would have an error such as kTruncatedData.
    EXPECT_EQ(read_entry(*archive, archive->entries()[0]).error, Error::kReadFailed);
  }
}

// ---------------------------------------------------------------------------------------------
// Damaged archives: whatever the damage, a refusal or the right bytes, never a crash.

TEST(DamagedArchive, EveryTruncationAndEveryByteChangeIsRefusedOrReadCorrectly) {
  // One small archive that holds many structures at once: stored and deflated data, a signed
  // descriptor, a ZIP64 entry, the ZIP64 end record with its locator, and a comment. Being small,
  // it can be damaged at each byte in turn.
  ArchiveSpec layout;
  layout.entries.push_back(entry("a.txt", "stored text", 0));
  layout.entries.push_back(entry("b.txt", std::string(100, 'b') + "deflated"));
  layout.entries.back().descriptor = Descriptor::kSigned;
  layout.entries.push_back(entry("c.txt", "wide", 0));
  layout.entries.back().zip64 = true;
  layout.zip64_end = true;
  layout.comment = "comment";
  const std::string good = build_archive(layout);
  std::map<std::string, std::string> contents;
  for (const EntrySpec& e : layout.entries) contents[e.name] = e.data;

  auto exercise = [&](const std::string& bytes) {
    auto archive = open_bytes(bytes);
    // A refusal with any reason is a fine result here. The test looks for crashes and for wrong
    // bytes that are reported as good.
    if (!archive) return;
    for (const zip::Entry& listed : archive->entries()) {
      // Steps of 16 bytes split the longer content over several calls, so damage is also met in
      // the middle of an entry.
      const ReadOutcome read = read_entry(*archive, listed, 16);
      if (read.error != Error::kNone) continue;
      // A changed byte in a name may give an entry of another name; only known names are checked
      // against their bytes, and only when their data is untouched.
      const auto known = contents.find(std::string(listed.name));
      if (known != contents.end() && read.content.size() == known->second.size()) {
        EXPECT_EQ(read.content, known->second);
      }
    }
  };
  // Goes through each length from the empty file up to one byte less than the whole.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE("truncated to " + std::to_string(length));
    exercise(good.substr(0, length));
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (const char replacement : {'\x00', '\xff'}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " changed");
      std::string damaged = good;
      // A byte that already has the replacement value becomes 1 instead, so each run differs from
      // the good archive: a zero byte is tried as 1 and as 0xFF, an 0xFF byte as 0 and as 1.
      damaged[at] = damaged[at] == replacement ? '\x01' : replacement;
      exercise(damaged);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Large archives: more entries than 16 bits count, and data beyond 4 GiB.

TEST(LargeArchive, ListsMoreThan65535Entries) {
  // More than 16 bits can count: 70,000 modulo 65,536 is 4,464. A reader that stopped at the
  // 16-bit count would list 4,464 entries, so it has to walk the directory to its end and compare
  // only the low bits.
  constexpr std::size_t kEntries = 70000;
  for (const bool zip64 : {true, false}) {
    SCOPED_TRACE(zip64 ? "ZIP64" : "count modulo 65,536 only");
    ArchiveSpec layout;
    layout.zip64_end = zip64;
    layout.entries.reserve(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      layout.entries.push_back(entry("files/" + std::to_string(i), "", 0));
    }
    // The other entries are empty. Reading this one shows that the last record's offset is right
    // after all the records before it.
    layout.entries.back().data = "the last one";
    const std::string bytes = build_archive(layout);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    ASSERT_EQ(archive->entries().size(), kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      // Stops at the first wrong name; one misplaced record would otherwise report tens of
      // thousands of failures.
      ASSERT_EQ(archive->entries()[i].name, layout.entries[i].name);
    }
    EXPECT_EQ(read_entry(*archive, archive->entries().back()).content, "the last one");
  }
}

TEST(LargeArchive, ReadsAnEntryBeyondFourGigabytesOfASparseFile) {
  // 4,294,979,641, which does not fit in 32 bits. The extra 12,345 make its low half differ from
  // zero, so an offset that lost its high bits would be a different one and not look like the
  // start of the file.
  constexpr std::uint64_t kStart = (4ull << 30) + 12345;
  ArchiveSpec layout;
  // The writer counts its offsets from the start of the file, although it returns just the part
  // from kStart on.
  layout.base_offset = kStart;
  layout.zip64_end = true;
  layout.entries.push_back(entry("far.txt", "bytes beyond four gigabytes"));
  layout.entries.back().zip64 = true;
  const std::string tail = build_archive(layout);
  const std::string path = testing_run::temp_dir() + "/sparse.zip";
  {
    std::ofstream out(path, std::ios::binary);
    // Seeking past the end and writing there leaves a gap that reads as zeros; on file systems
    // with sparse files it takes no space. The block around the stream closes it, and so writes
    // out its buffer, before the file is opened for reading.
    out.seekp(static_cast<std::streamoff>(kStart));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
    ASSERT_TRUE(out.good());
  }
  auto archive = Listed::open(port::open_file(path));
  ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
  ASSERT_EQ(archive->entries().size(), 1u);
  EXPECT_EQ(archive->entries()[0].local_header_offset, kStart);
  const ReadOutcome read = read_entry(*archive, archive->entries()[0]);
  EXPECT_EQ(read.error, Error::kNone);
  EXPECT_EQ(read.content, "bytes beyond four gigabytes");
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------------
// Archives over 4 GiB written without ZIP64, whose 32-bit offsets wrapped, served sparsely.

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

using testing_zip::build_wrapped_archive;
using testing_zip::SparseFile;
using testing_zip::WrappedArchive;
using testing_zip::WrappedEntrySpec;

// The sparse file as a source, counting the reads that reach it.
class SparseSource final : public core::Source {
 public:
  // Keeps a reference to the file and a pointer to the counter, so both must outlive the source
  // and the archive opened over it.
  SparseSource(const SparseFile& file, int* reads) : file_(file), reads_(reads) {}
  std::uint64_t size() const override { return file_.size; }
  bool read_at(std::uint64_t offset, std::span<char> out) override {
    // The offset is checked first, so the subtraction cannot go below zero. Adding offset and
    // length instead could wrap for an offset near 2^64 and let the read through.
    if (offset > file_.size || out.size() > file_.size - offset) return false;
    file_.read(offset, out.data(), out.size());
    // Reads refused by the range check above are not counted.
    ++*reads_;
    return true;
  }

 private:
  const SparseFile& file_;
  int* reads_;
};

core::Result<Listed, Error> open_sparse(const SparseFile& file, zip::Wrapped wrapped,
                                        int* reads = nullptr) {
  // Static, because the source inside the returned object keeps the pointer and goes on counting
  // after this function has returned.
  static int unused = 0;
  return Listed::open(std::make_unique<SparseSource>(file, reads != nullptr ? reads : &unused),
                      wrapped);
}

using testing_zip::wrapped_entry;

WrappedEntrySpec zeros(std::uint64_t bytes) {
  // The size is part of the name, so the large entries of one archive have different names as long
  // as their sizes differ.
  return testing_zip::zero_entry("zeros" + std::to_string(bytes), bytes);
}

// Archives whose entries all lie in the directory's segment: whether their offsets wrapped or
// not, both readings find every entry.
TEST(WrappedOffsets, AreToldFromTheEndRecordsAlone) {
  // An archive that begins at base in an otherwise empty file. With zip64 its entries and end
  // records hold full offsets; without it they have just 32 bits for them.
  auto tail_at = [](std::uint64_t base, bool zip64) {
    ArchiveSpec layout = two_entries();
    layout.base_offset = base;
    layout.zip64_end = zip64;
    for (EntrySpec& e : layout.entries) e.zip64 = zip64;
    SparseFile file;
    file.put(base, build_archive(layout));
    return file;
  };
  auto bytes = [](const ArchiveSpec& layout) {
    SparseFile file;
    file.put(0, build_archive(layout));
    return file;
  };
  ArchiveSpec behind_a_stub = two_entries();
  // Puts the directory 64 KiB away from its declared offset. That gap is no multiple of 4 GiB, so
  // it must be taken for prepended data and not for a wrap.
  behind_a_stub.prefix = std::string(65536, 'p');
  struct Case {
    const char* what;
    SparseFile file;
    // What offsets_wrapped() must say. It is true for the two cases where the directory lies
    // exactly 4 GiB beyond its declared offset, as dropping the high bits would leave it.
    bool wrapped;
  };
  const std::vector<Case> cases = {
      {"small", bytes(two_entries()), false},
      {"behind a stub", bytes(behind_a_stub), false},
      {"ZIP64, beyond 4 GiB", tail_at(k4GiB + 12345, true), false},
      // Every entry in the directory's segment: the shift lines them up.
      {"32-bit, beyond 4 GiB", tail_at(k4GiB + 12345, false), true},
      // Data of exactly 4 GiB ahead of an archive looks the same; both readings agree on it.
      {"behind 4 GiB of data", tail_at(k4GiB, false), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const zip::Wrapped wrapped : {zip::Wrapped::kShift, zip::Wrapped::kRecover}) {
      auto archive = open_sparse(c.file, wrapped);
      ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
      // The answer must not depend on the reading asked for: the mode decides how entries are
      // looked up, not whether a wrap is seen.
      EXPECT_EQ(archive->archive().offsets_wrapped(), c.wrapped);
      for (const zip::Entry& listed : archive->entries()) {
        SCOPED_TRACE(std::string(listed.name));
        EXPECT_EQ(read_entry(*archive, listed).error, Error::kNone);
      }
    }
  }
}

// An entry in each of three 4 GiB segments, the directory in the last: shifted as data ahead of
// the archive would be, only the last entry lines up; recovered, each one is found.
TEST(WrappedOffsets, EveryEntryIsFoundInItsOwnSegment) {
  WrappedEntrySpec described = wrapped_entry("c/described.txt", mixed_data(3000));
  described.descriptor = true;  // its local header holds zero sizes
  const std::vector<WrappedEntrySpec> entries = {
      wrapped_entry("a/deflated.txt", mixed_data(5000)), zeros(k4GiB + 1024 * 1024),
      wrapped_entry("b/stored.txt", "stored bytes", 0), zeros(k4GiB + 3), described};
  const WrappedArchive written = build_wrapped_archive(entries);
  // Makes sure that the directory lies beyond 8 GiB, so the offsets span three segments and the
  // reader has more than one multiple of 4 GiB to tell apart.
  ASSERT_GT(written.directory_offset, 2 * k4GiB);
  struct Expected {
    const char* name;
    Error shifted, recovered;
  };
  // The shift adds the same 8 GiB to each offset. That is right for the last entry, but it looks
  // for the first one, which is at 0, at 8 GiB, where there are only zeros. The last entry also
  // shows that zero sizes in a local header are accepted when a descriptor follows.
  const std::vector<Expected> expected = {
      {"a/deflated.txt", Error::kBadLocalHeader, Error::kNone},
      {"b/stored.txt", Error::kBadLocalHeader, Error::kNone},
      {"c/described.txt", Error::kNone, Error::kNone},
  };
  for (const zip::Wrapped wrapped : {zip::Wrapped::kShift, zip::Wrapped::kRecover}) {
    const bool recover = wrapped == zip::Wrapped::kRecover;
    SCOPED_TRACE(recover ? "recovered" : "shifted");
    auto archive = open_sparse(written.file, wrapped);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    EXPECT_TRUE(archive->archive().offsets_wrapped());
    ASSERT_EQ(archive->entries().size(), entries.size());
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.name);
      const auto listed = std::find_if(archive->entries().begin(), archive->entries().end(),
                                       [&](const zip::Entry& x) { return x.name == e.name; });
      ASSERT_NE(listed, archive->entries().end());
      const std::size_t index = static_cast<std::size_t>(listed - archive->entries().begin());
      // Recovered, an entry keeps the offset its record holds.
      if (recover) {
        // The record holds the low 32 bits, and recovery leaves them as they are. The real place
        // is found when the entry is opened, so the listing alone does not give it.
        EXPECT_EQ(listed->local_header_offset, written.local_header_offsets[index] % k4GiB);
      }
      const ReadOutcome read = read_entry(*archive, *listed);
      EXPECT_EQ(read.error, recover ? e.recovered : e.shifted);
      if (read.error == Error::kNone) {
        EXPECT_TRUE(read.content == entries[index].data);
      }
    }
  }
}

// The entry at the file's start, the directory in the next segment: two places, its own and
// the one 4 GiB further on, in the data of the large entry. Each case writes something at one
// of them.
TEST(WrappedOffsets, ExactlyOnePlaceMayHoldAnAgreeingLocalHeader) {
  const std::string data = mixed_data(2000);
  const WrappedArchive written = build_wrapped_archive(
      {wrapped_entry("first.txt", data), zeros(k4GiB + 4096), wrapped_entry("last.txt", "x")});
  // 30 bytes of fixed header and the nine letters of "first.txt", without any of the data.
  const std::string header = written.file.bytes_at(0, 30 + 9);  // the header and its name
  // The second entry begins where the first one ends, so its offset from the start of the file is
  // also the length of the whole first entry.
  const std::uint64_t header_bytes_with_data = written.local_header_offsets[1];
  const std::string whole = written.file.bytes_at(0, header_bytes_with_data);
  // Works on its own copy of the bytes and overwrites as many as with has, so the length and all
  // later positions stay the same.
  auto changed = [](std::string bytes, std::size_t at, std::string_view with) {
    return bytes.replace(at, with.size(), with);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> writes;
    Error expected;
  };
  // In a local header the compressed size is at 18, the uncompressed size at 22, the name length
  // at 26 and the name at 30. "\12" is octal for 10, one more than the true length of 9. For the
  // size of 2,000, or 0x07D0, a low byte of 1 gives 0x0701, which is 1,793. A place that differs
  // in any of these does not count as the entry.
  const std::vector<Case> cases = {
      {"nothing written", {}, Error::kNone},
      {"a copy of the entry at the other place", {{k4GiB, whole}}, Error::kAmbiguousLocalHeader},
      {"a copy of its header alone there", {{k4GiB, header}}, Error::kAmbiguousLocalHeader},
      {"a copy with another name there", {{k4GiB, changed(whole, 30, "other.txt")}}, Error::kNone},
      {"a copy with another compressed size there",
       {{k4GiB, changed(whole, 18, "\1")}},
       Error::kNone},
      {"a copy with another size there", {{k4GiB, changed(whole, 22, "\1")}}, Error::kNone},
      {"a copy with a longer name there", {{k4GiB, changed(whole, 26, "\12")}}, Error::kNone},
      {"a copy without its signature there", {{k4GiB, changed(whole, 0, "PK\3\5")}}, Error::kNone},
      {"its own header naming another entry", {{30, "other.txt"}}, Error::kBadLocalHeader},
      {"its own header with another size", {{22, "\1"}}, Error::kBadLocalHeader},
      {"its own header with zero sizes, without a descriptor",
       {{18, std::string(8, '\0')}},
       Error::kBadLocalHeader},
      // The one place that agrees is the entry, wherever it is.
      {"its own header naming another entry, a copy at the other place",
       {{30, "other.txt"}, {k4GiB, whole}},
       Error::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparseFile file = written.file;
    // A region added later is served over an earlier one, so these writes replace the archive's
    // bytes at those places. They go to a copy, and the next case starts from the unchanged file.
    for (const auto& [at, bytes] : c.writes) file.put(at, bytes);
    auto archive = open_sparse(file, zip::Wrapped::kRecover);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    const ReadOutcome read = read_entry(*archive, archive->entries().front());
    EXPECT_EQ(read.error, c.expected);
    if (c.expected == Error::kNone) {
      EXPECT_TRUE(read.content == data);
    }
  }
}

// Each place costs a read; past the limit, none is read.
TEST(WrappedOffsets, PlacesAreLookedAtUpToTheLimit) {
  for (const std::uint64_t places :
       {limits::kMaxWrappedCandidates, limits::kMaxWrappedCandidates + 1}) {
    SCOPED_TRACE(places);
    // The zeros end half a segment into the last one, and the directory follows them. For two
    // places that makes 6 GiB of zeros: the stored offset 0 can mean 0 or 4 GiB, while 8 GiB lies
    // past the directory.
    const WrappedArchive written = build_wrapped_archive(
        {wrapped_entry("first.txt", "data"), zeros((places - 1) * k4GiB + k4GiB / 2)});
    int reads = 0;
    auto archive = open_sparse(written.file, zip::Wrapped::kRecover, &reads);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    // Opening the archive reads from the source too; taking the count here leaves just the reads
    // made for the entry.
    const int before = reads;
    const ReadOutcome read = read_entry(*archive, archive->entries().front());
    if (places <= limits::kMaxWrappedCandidates) {
      EXPECT_EQ(read.error, Error::kNone);
      EXPECT_EQ(read.content, "data");
      // An exact count, so a change that looks at a place twice, or gives up before the last one,
      // shows even if the content is still right.
      EXPECT_EQ(static_cast<std::uint64_t>(reads - before), places + 1);  // and the entry's own
    } else {
      EXPECT_EQ(read.error, Error::kTooManyCandidates);
      // The number of places follows from the offsets alone, so the refusal must come before any
      // read. A crafted archive cannot make the reader pay for the search.
      EXPECT_EQ(reads, before);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Archives written by real archivers, when they are installed.

bool installed(const std::string& program) {
  // The shell's own lookup is used, with its output thrown away; the exit status is zero when the
  // program is found.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool run_in(const std::string& dir, const std::string& command) {
  // The folder is put in single quotes for the shell, so its path may hold spaces but no single
  // quote. The command is passed as it is and may contain pipes and redirections.
  return std::system(("cd '" + dir + "' && " + command).c_str()) == 0;
}

struct Writer {
  const char* name;
  const char* program;
  const char* command;   // run in a folder holding tree/; writes out.zip
  const char* streamed;  // the file streamed in as the entry "-", if any
};

// The writers differ in what they make the reader handle: -fz and force_zip64 demand ZIP64 fields
// even for small files, and the pipe on both sides of zip keeps it from going back to fill in
// sizes, so it has to write a descriptor. The names become parts of test names.
const Writer kWriters[] = {
    {"InfoZip", "zip", "cd tree && zip -q -r -X ../out.zip .", nullptr},
    {"InfoZipForcedZip64", "zip", "cd tree && zip -q -r -fz ../out.zip .", nullptr},
    {"InfoZipFromAPipe", "zip", "cat tree/big.bin | zip -q - - | cat > out.zip", "big.bin"},
    {"SevenZip", "7z", "cd tree && 7z a -tzip -bd ../out.zip . >/dev/null", nullptr},
    {"Bsdtar", "bsdtar", "cd tree && bsdtar -a -cf ../out.zip Payload big.bin empty.txt", nullptr},
    {"PythonForcedZip64", "python3", "python3 write.py", nullptr},
};

// Walks tree/ in sorted order, so the entries come in the same order on each run. Names are stored
// relative to tree/, to match the other writers.
const char kPythonWriter[] = R"(import os, zipfile
with zipfile.ZipFile('out.zip', 'w', zipfile.ZIP_DEFLATED) as archive:
    for root, folders, files in os.walk('tree'):
        folders.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, 'rb') as source:
                with archive.open(os.path.relpath(path, 'tree'), 'w', force_zip64=True) as entry:
                    entry.write(source.read())
)";

// GoogleTest finds this overload by its name and the argument's type, and so prints the writer's
// name in its messages in place of the raw bytes of the struct.
void PrintTo(const Writer& writer, std::ostream* out) {
  *out << writer.name;
}

class RealWriter : public ::testing::TestWithParam<Writer> {};

TEST_P(RealWriter, EveryEntryReadsBackAlsoBehindAStub) {
  const Writer& writer = GetParam();
  // Skipped and not failed, so the suite still passes on a machine that lacks some of the
  // archivers.
  if (!installed(writer.program)) GTEST_SKIP() << writer.program << " is not installed";
  const std::string dir = testing_run::temp_dir();
  // The space in the folder name checks that names pass unchanged through the shell commands and
  // archivers. The call creates tree/ and Payload/ on the way.
  std::filesystem::create_directories(dir + "/tree/Payload/Some App.app");
  testing_run::write_file(dir + "/tree/Payload/Some App.app", "Info.plist",
                          "<plist><dict><key>CFBundleIdentifier</key></dict></plist>\n");
  // 200 KiB of partly incompressible data, so its compressed form still takes more than one 64 KiB
  // window of input. The empty file covers the other end.
  testing_run::write_file(dir + "/tree", "big.bin", mixed_data(200 * 1024));
  testing_run::write_file(dir + "/tree", "empty.txt", "");
  testing_run::write_file(dir, "write.py", kPythonWriter);
  ASSERT_TRUE(run_in(dir, writer.command)) << writer.command;
  const std::string archive_bytes = testing_run::read_file(dir + "/out.zip");
  // The zeros after the script make the stub longer than 3,000 bytes, so the offsets in the
  // archive miss their targets by a wide margin unless they are corrected.
  const std::string stub =
      "#!/bin/sh\necho a self-extracting stub\nexit 0\n" + std::string(3000, '\0');

  std::vector<std::pair<std::string, std::string>> variants = {
      {"as written", archive_bytes}, {"behind a stub", stub + archive_bytes}};
  if (installed("zip")) {
    testing_run::write_file(dir, "adjusted.zip", stub + archive_bytes);
    // Info-ZIP cannot adjust the ZIP64 archives that its own -fz writes; those go without.
    if (run_in(dir, "zip -q -A adjusted.zip >/dev/null 2>&1")) {
      variants.emplace_back("behind a stub, offsets adjusted",
                            testing_run::read_file(dir + "/adjusted.zip"));
    }
  }
  for (const auto& [what, bytes] : variants) {
    SCOPED_TRACE(what);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive.ok()) << testing::PrintToString(archive.error());
    std::size_t files = 0;
    for (const zip::Entry& listed : archive->entries()) {
      const std::string name(listed.name);
      SCOPED_TRACE(name);
      const ReadOutcome read = read_entry(*archive, listed);
      EXPECT_EQ(read.error, Error::kNone);
      // Some of the writers add entries for folders. Those must read without error, but there is
      // no file to compare them with, so they are not counted.
      if (!name.empty() && name.back() == '/') continue;
      // A streamed entry has the name "-", because zip was given standard input; the file that was
      // piped in is named by the writer's row instead.
      const std::string source = writer.streamed != nullptr && name == "-" ? writer.streamed : name;
      EXPECT_TRUE(read.content == testing_run::read_file(dir + "/tree/" + source));
      if (writer.streamed != nullptr && what == "as written") {
        EXPECT_NE(listed.flags & 0x0008, 0);  // streaming made it write a data descriptor
      }
      ++files;
    }
    // Three files were put in tree/, and the streamed archive holds one. Without this count, an
    // archive that listed nothing would pass the loop above.
    EXPECT_EQ(files, writer.streamed != nullptr ? 1u : 3u);
  }
}

// Each writer's name becomes the suffix of its test. GoogleTest accepts only letters, digits and
// underscores there, hence names such as "SevenZip" in the table.
INSTANTIATE_TEST_SUITE_P(Archivers, RealWriter, ::testing::ValuesIn(kWriters),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace

}  // namespace ipaprobe
