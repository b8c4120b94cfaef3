// Test-only ZIP writer: builds good and deliberately broken archives in code. Every field the
// reader looks at can be set; the defaults give a well-formed archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipaprobe {

namespace testing_zip {

struct EntrySpec {
  std::string name;
  std::string data;                       // uncompressed content
  std::uint16_t method = 8;               // 0 stored, 8 DEFLATE, anything else written as stored
  std::uint16_t flags = 0;                // bit 3 is set automatically when descriptor is set
  std::optional<std::string> compressed;  // raw compressed bytes in place of the computed ones

  // Central-directory overrides; unset means the true value.
  std::optional<std::uint32_t> crc32;
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::uint64_t> local_header_offset;

  // Data descriptor after the data (sets flag bit 3). Its CRC-32 defaults to the true one.
  enum class Descriptor { kNone, kSigned, kUnsigned, kZip64Signed };
  Descriptor descriptor = Descriptor::kNone;
  std::optional<std::uint32_t> descriptor_crc32;
  // The file ends inside the descriptor: this entry's local header, data and descriptor less
  // its last byte are put after the end record. One entry at most, and not with zip64.
  bool truncate_descriptor = false;

  // Local header.
  std::optional<std::string> local_name;  // name written in the local header
  std::string local_extra;                // extra field written in the local header
  bool bad_local_signature = false;

  // ZIP64: write sizes and offset through the extended information field.
  bool zip64 = false;
  bool zip64_missing_field = false;  // mark the fields 0xFFFFFFFF but omit the extra field
  // Which fields go through the extended information field: uncompressed size (1), compressed
  // size (2), local header offset (4). The others keep their 32-bit values.
  unsigned zip64_fields = 7;
  std::string central_extra;  // other extra fields in the central directory
};

struct ArchiveSpec {
  std::vector<EntrySpec> entries;
  std::string prefix;                      // data ahead of the archive, offsets not adjusted
  bool adjust_offsets_for_prefix = false;  // as `zip -A` does: offsets count from the file start
  std::string comment;
  std::optional<std::uint16_t> comment_length;  // declared length, default the true one
  std::optional<std::uint64_t> entry_count;     // declared count in the end record(s)
  std::optional<std::uint64_t> directory_offset;
  std::optional<std::uint64_t> directory_size;
  bool zip64_end = false;  // ZIP64 end record and locator, 0xFFFF.. in the end record
  std::optional<std::uint64_t> zip64_end_offset;  // locator's pointer, default the true one
  bool zip64_end_bad_signature = false;
  std::string trailing;  // bytes after the end record (past the comment)
  // File offset at which the archive (prefix included) begins. The bytes before it are not
  // produced: the result is the file from this offset on, as the tail of a sparse file.
  std::uint64_t base_offset = 0;
};

// Raw DEFLATE (no zlib header) of data at the given level.
std::string deflate_raw(std::string_view data, int level = 6);

std::uint32_t crc32_of(std::string_view data);

// Four bytes that, appended to data, give the whole a CRC-32 of wanted.
std::string crc32_forcing_suffix(std::string_view data, std::uint32_t wanted);

// A raw DEFLATE stream that inflates to output_bytes zero bytes (at least 1) at about 1000:1:
// one literal, then matches of 258 bytes at distance 1, in one fixed-Huffman block.
std::string deflate_bomb(std::uint64_t output_bytes);

std::string build_archive(const ArchiveSpec& layout);

// Shorthand: a well-formed archive of (name, data) pairs, DEFLATE-compressed.
std::string simple_archive(const std::vector<std::pair<std::string, std::string>>& files);

// A file of size bytes that holds zeros but in its regions, as a sparse file does: what a test
// needs of an archive of many gigabytes, at no cost in disk or memory.
struct SparseFile {
  struct Region {
    std::uint64_t offset;
    std::string bytes;
  };
  std::uint64_t size = 0;
  std::vector<Region> regions;  // a later region is served over an earlier one

  // Adds bytes at offset, joined to the last region where they follow it, and grows the file
  // to hold them.
  void put(std::uint64_t offset, std::string_view bytes);

  // Fills out with the bytes at offset, which must lie within the file.
  void read(std::uint64_t offset, char* out, std::size_t length) const;

  // The bytes at offset, as read() gives them.
  std::string bytes_at(std::uint64_t offset, std::size_t length) const;

  // Writes it to path as a sparse file: only the regions take space on disk.
  void write_to(const std::string& path) const;
};

// An entry of an archive written as Xcode writes one over 4 GiB.
struct WrappedEntrySpec {
  std::string name;
  std::string data;
  // In place of data: this many zero bytes, stored, never held in memory (their CRC-32 is
  // computed without them).
  std::uint64_t zero_bytes = 0;
  std::uint16_t method = 8;  // 0 stored, 8 DEFLATE; zero bytes are always stored
  bool descriptor = false;   // a signed data descriptor, and zero CRC-32 and sizes locally
};

// An entry of data, compressed by method; and one of bytes zero bytes, stored.
WrappedEntrySpec wrapped_entry(std::string name, std::string data, std::uint16_t method = 8);
WrappedEntrySpec zero_entry(std::string name, std::uint64_t bytes);

struct WrappedArchive {
  SparseFile file;
  std::vector<std::uint64_t> local_header_offsets;  // where each entry's header really is
  std::uint64_t directory_offset = 0;               // where the directory really begins
};

// The archive as a writer that never uses ZIP64 writes it: every size, offset and count in its
// 32-bit or 16-bit field, keeping the low bits of values that do not fit.
WrappedArchive build_wrapped_archive(const std::vector<WrappedEntrySpec>& entries);

}  // namespace testing_zip

}  // namespace ipaprobe
