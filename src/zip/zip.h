// ZIP archive reader: the end records (ZIP64 included), the central directory as an entry list,
// and readers of stored and DEFLATE entries whose size, CRC-32 and data descriptor are verified
// when their data ends. It knows nothing of what the archive holds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/source.h"

namespace zip {

// Why an archive, an entry or a read was refused. Never shown to a user; tests use it as an
// exact oracle.
enum class Error : std::uint8_t {
  kNone = 0,
  kNoEndRecord,             // no end-of-central-directory record near the end of the file
  kCommentPastEnd,          // the end record's comment runs past the end of the file
  kBadZip64EndRecord,       // ZIP64 end record missing its signature or beyond the file
  kDirectoryOutOfRange,     // central directory would begin before the file or at its end
  kEntryCountMismatch,      // records read, modulo 65,536, differ from the declared count
  kBadLocalHeader,          // local header unreadable or without its signature
  kUnsupportedMethod,       // neither stored (0) nor DEFLATE (8)
  kReadFailed,              // the source could not supply bytes it should hold
  kDamagedData,             // DEFLATE data is invalid
  kTruncatedData,           // compressed data ends before the DEFLATE stream does
  kTooLong,                 // more bytes than the declared uncompressed size
  kTooShort,                // fewer bytes than the declared uncompressed size
  kCrcMismatch,             // computed CRC-32 differs from the central directory's
  kBadDescriptor,           // data descriptor missing, short, or disagreeing
};

// One central-directory record, as listed.
struct Entry {
  std::string_view name;               // stored bytes, unconverted; valid while the archive is
  std::uint64_t declared_size = 0;     // uncompressed size, 64-bit after ZIP64
  std::uint64_t compressed_size = 0;
  std::int64_t local_header_offset = 0;  // shifted by any data ahead of the archive
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;             // general-purpose bits; bit 3: data descriptor follows
};

class EntryReader;

class Archive {
 public:
  // Reads the end records and the whole central directory. Takes ownership of the source.
  static core::Result<Archive, Error> open(std::unique_ptr<core::Source> source);

  Archive(Archive&&) noexcept = default;
  Archive& operator=(Archive&&) noexcept = default;
  ~Archive();

  // The entries in central-directory order, duplicates included.
  std::span<const Entry> entries() const { return entries_; }

  // Reads the entry's local header and prepares a reader of its data. The reader borrows the
  // archive's source: close it before the archive.
  core::Result<EntryReader, Error> open_entry(const Entry& entry) const;

  // Releases the source and the entry list. Idempotent.
  void close();

 private:
  Archive() = default;

  std::unique_ptr<core::Source> source_;
  std::vector<char> names_;  // every entry's name, back to back
  std::vector<Entry> entries_;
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

  // Releases the decompressor and buffers. Idempotent.
  void close();

 private:
  friend class Archive;
  struct State;
  explicit EntryReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace zip
