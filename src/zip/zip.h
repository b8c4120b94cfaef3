// ZIP archive reader: the end records (ZIP64 included), a walk over the central directory that
// keeps nothing but the record at hand, and readers of stored and DEFLATE entries whose size,
// CRC-32 and data descriptor are verified when their data ends. It knows nothing of what the
// archive holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/limits.h"
#include "core/result.h"
#include "core/source.h"

namespace ipaprobe::zip {

// Why an archive, an entry or a read was refused. Never shown to a user of the command; tests
// use it as an exact oracle, and the library maps it onto the reason it reports.
enum class Error : std::uint8_t {
  kNone = 0,
  kNoEndRecord,          // no end-of-central-directory record near the end of the file
  kCommentPastEnd,       // the end record's comment runs past the end of the file
  kBadZip64EndRecord,    // ZIP64 end record missing its signature or beyond the file
  kDirectoryOutOfRange,  // central directory would begin before the file or at its end
  kEntryCountMismatch,   // records read, modulo 65,536, differ from the declared count
  kBadLocalHeader,       // local header unreadable or without its signature
  kUnsupportedMethod,    // neither stored (0) nor DEFLATE (8)
  kReadFailed,           // the source could not supply bytes it should hold
  kDamagedData,          // DEFLATE data is invalid
  kTruncatedData,        // compressed data ends before the DEFLATE stream does
  kTooLong,              // more bytes than the declared uncompressed size
  kTooShort,             // fewer bytes than the declared uncompressed size
  kCrcMismatch,          // computed CRC-32 differs from the central directory's
  kBadDescriptor,        // data descriptor missing, short, or disagreeing
  kOutOfMemory,          // the decompressor could not get its state
  // Only where wrapped offsets are recovered (Wrapped::kRecover):
  kAmbiguousLocalHeader,  // more than one place holds a local header agreeing with the record
  kTooManyCandidates,     // more places to look at than limits::kMaxWrappedCandidates
};

// What Archive::open() does with an archive whose offsets wrapped (Archive::offsets_wrapped()).
enum class Wrapped : std::uint8_t {
  // Reads it as any other archive: the directory where it is declared or where it ends, every
  // offset moved by the same shift. Only the entries in the directory's 4 GiB segment line up.
  kShift,
  // Reads the directory from where it ends, and looks for each entry's local header among the
  // places its 32-bit offset may stand for (Archive::open_entry()).
  kRecover,
};

// One central-directory record.
struct Entry {
  std::string_view name;            // stored bytes, unconverted; see Directory::name
  std::uint64_t declared_size = 0;  // uncompressed size, 64-bit after ZIP64
  std::uint64_t compressed_size = 0;
  // Where the local header begins in the file: the record's offset moved by any data ahead of
  // the archive, or past any file (2^64 - 1) when that move would leave the 64-bit range. Where
  // wrapped offsets are recovered, the record's offset as it stands, which open_entry() takes to
  // the place it stands for.
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;  // general-purpose bits; bit 3: data descriptor follows
  // The record's name and extra field together. A local header's are most often as long, so
  // opening the entry reads its header and its data at once.
  std::uint32_t name_and_extra_bytes = 0;
};

class EntryReader;
class HeldSource;

// Reads central-directory records one after another through one reused buffer, so that what a
// walk costs does not grow with the number of entries.
class Directory {
 public:
  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();

  // Moves to the next record: true when there is one, false once there is none. The record's
  // name() and entry() stay valid until the next call. Records end at the end of the file, or
  // at the first record that does not parse (a wrong signature, a record cut off by the end of
  // the file, or a ZIP64 value that it needs and lacks); then error() says whether the walk
  // ended well. Once it has given false it gives false again. Only what every record needs is
  // decoded here: a directory of hundreds of thousands of records is walked for a few names.
  bool next();

  // next(), passing over the records whose names end with none of endings, which are checked
  // and counted all the same. One call walks all the records it passes over, so that a long
  // directory is searched for a few names without a call for each record.
  bool next_ending_with(std::span<const std::string_view> endings);

  // The current record's name: its stored bytes, unconverted.
  std::string_view name() const;

  // The current record's fields, its name among them.
  Entry entry() const;

  // After next() gave false: kNone when the records ended and their number, modulo 65,536,
  // is the end record's count; kEntryCountMismatch when it is not; kReadFailed when the source
  // failed.
  Error error() const;

 private:
  friend class Archive;
  struct State;
  explicit Directory(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// An archive whose end records have been read: where its central directory lies and by how much
// data put in front of it shifts every offset. It borrows the source, which must outlive it; the
// directory walks and entry readers made from it read through it and must not outlive it.
class Archive {
 public:
  // Reads the end of the file for the end records and keeps what it read: every later read that
  // falls in it, the whole directory of a small archive, is served from memory. Directory walks
  // read through a buffer of directory_buffer_bytes (within the bounds in core/limits.h), or
  // fewer when the directory and what follows it in the file are shorter. wrapped says how an
  // archive whose offsets wrapped is read; it changes nothing for any other archive.
  static core::Result<Archive, Error> open(
      core::Source& source, std::size_t directory_buffer_bytes = limits::kDirectoryBufferBytes,
      Wrapped wrapped = Wrapped::kShift);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // A walk over the central directory's records in order, duplicates included.
  Directory directory() const;

  // Whether the archive was written past 4 GiB with 32-bit fields that wrapped: it has no ZIP64
  // end records, and the directory's declared offset differs from where the directory ends
  // minus its size by a multiple of 2^32 (which puts the directory, and so the file's end,
  // beyond 4 GiB). Decided from the end records alone, whichever way the archive is read.
  bool offsets_wrapped() const { return layout_.wrapped; }

  // Reads the entry's local header, in the same read as the first of its data where the entry's
  // fields say where that lies, and prepares a reader of its data. Needs only the entry's
  // fields, not its name, so an entry copied out of a walk opens as well; except where wrapped
  // offsets are recovered. There the local header is looked for at each place below the
  // directory whose offset is the record's modulo 2^32, one read each, and exactly one of them
  // must hold a local header that agrees with the record: the entry's name, and both sizes as
  // their 32-bit fields hold them, or zero where a data descriptor follows the data.
  core::Result<EntryReader, Error> open_entry(const Entry& entry) const;

 private:
  // Where the directory begins in the file, how many records the end record counts, and how
  // data put in front of the archive shifts the offsets that the records declare.
  struct Layout {
    std::uint64_t directory_start = 0;
    std::uint64_t declared_entries = 0;  // 64-bit after ZIP64
    std::uint64_t shift_add = 0;         // added to every local header offset...
    std::uint64_t shift_subtract = 0;    // ...or taken from it; at most one is non-zero
    bool wrapped = false;                // see offsets_wrapped()
    bool recover = false;                // wrapped, and each local header is looked for
  };

  // Where the entry's local header is, where wrapped offsets are recovered.
  core::Result<std::uint64_t, Error> find_wrapped_header(const Entry& entry) const;

  Archive(std::unique_ptr<HeldSource> source, const Layout& layout, std::size_t buffer_bytes);

  std::unique_ptr<HeldSource> source_;  // the caller's source, with the end of the file held
  Layout layout_;
  std::size_t buffer_bytes_;
};

class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Fills the front of out with the next decompressed bytes and returns how many. Returns 0
  // only at the end of the data, after the size, CRC-32 and any data descriptor have been
  // verified. An error is final: every later call returns an error as well. An empty out
  // reads nothing and returns 0, so callers pass room for at least one byte.
  core::Result<std::size_t, Error> read(std::span<char> out);

 private:
  friend class Archive;
  struct State;
  explicit EntryReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace ipaprobe::zip
