// ZIP archive reader: finds the end records, walks the central directory through one reused
// buffer, and reads stored and DEFLATE entries, verifying size, CRC-32 and data descriptor at
// their end.
#include "zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "core/cursor.h"
#include "core/limits.h"

namespace ipaprobe::zip {

// A source that keeps one stretch of another's bytes: a read that overlaps the stretch takes those
// bytes from memory and asks the other source only for the rest. The archive keeps the end of the
// file that the search for the end record read, which holds the end records and, in a small
// archive, the whole directory. Each entry reader keeps its first read, which holds the local
// header and, as far as the directory record lets it guess, the start of the data and a
// descriptor after it: one callback call for most entries where reading the header on its own
// takes two or three. Measured against that form (2026-12-19, a 15-core Xeon VM shared with
// other work): 4 calls in place of 6 for bench's typical archive and 3 in place of 5 for
// tests/data/ipa/app-info/iphone.ipa, and 2 to 5 % less time per call in process
// (build/release/bench/inprocess_bench --calls 2000 ARCHIVE: 64.2 against 65.5 µs, 9.3 against
// 9.7 µs); in the command the difference is within the noise.
class HeldSource final : public core::Source {
 public:
  explicit HeldSource(core::Source& source) : source_(&source), size_(source.size()) {}

  // Learned once, as a source's size is: nothing read through this ever reaches past it.
  std::uint64_t size() const override { return size_; }

  // Reads the stretch of bytes bytes at offset, taking what it can from the stretch held so far,
  // and holds it in that one's place.
  bool hold(std::uint64_t offset, std::size_t bytes) {
    auto held = std::make_unique_for_overwrite<char[]>(bytes);
    if (!read_at(offset, std::span<char>(held.get(), bytes))) return false;
    held_ = std::move(held);
    held_offset_ = offset;
    held_bytes_ = bytes;
    return true;
  }

  void release() {
    held_.reset();
    held_bytes_ = 0;
  }

  std::uint64_t held_offset() const { return held_offset_; }
  std::string_view held() const { return {held_.get(), held_bytes_}; }

  bool read_at(std::uint64_t offset, std::span<char> out) override {
    if (out.size() > size_ || offset > size_ - out.size()) return false;
    if (out.empty()) return true;
    // Neither end can wrap: both ranges lie within the file.
    const std::uint64_t end = offset + out.size();
    const std::uint64_t from = std::max(offset, held_offset_);
    const std::uint64_t to = std::min(end, held_offset_ + held_bytes_);
    if (from >= to) return source_->read_at(offset, out);
    const auto before = static_cast<std::size_t>(from - offset);
    const auto after = static_cast<std::size_t>(end - to);
    std::memcpy(out.data() + before, held_.get() + (from - held_offset_),
                static_cast<std::size_t>(to - from));
    return (before == 0 || source_->read_at(offset, out.first(before))) &&
           (after == 0 || source_->read_at(to, out.last(after)));
  }

 private:
  core::Source* source_;
  std::uint64_t size_;
  std::unique_ptr<char[]> held_;
  std::uint64_t held_offset_ = 0;
  std::size_t held_bytes_ = 0;
};

namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kDirectoryRecordSignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

// Fixed parts of the records, before any name, extra field or comment.
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndRecordBytes = 56;
constexpr std::size_t kDirectoryRecordBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kDescriptorTailBytes = 12;  // CRC-32 and the two sizes, at their narrowest
// How much longer than in the directory record a local header's name and extra field may be
// and still be read together with the header (extra fields often carry more there).
constexpr std::uint64_t kLocalVariableSlack = 64;
// How much of a stored entry's data is read with its header: the rest goes straight from the
// file into the caller's buffer.
constexpr std::uint64_t kStoredFirstReadBytes = 4096;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr std::uint16_t kAllOnes16 = 0xFFFF;
constexpr std::uint64_t kCountModulus = 65536;
// What a 32-bit offset is taken modulo where it wrapped.
constexpr std::uint64_t kOffsetModulus = std::uint64_t{1} << 32;

// zlib counts in 32-bit units; one step of a read never asks for more than this.
constexpr std::size_t kMaxStepBytes = std::size_t{1} << 30;

// The records, field by field in the order the format lays them out. Each parse reads from a
// cursor that holds at least the record's fixed part, so none of the reads can fail.

struct EndRecord {
  std::uint32_t signature = 0;
  std::uint16_t disk = 0, directory_disk = 0, entries_on_disk = 0, entry_count = 0;
  std::uint32_t directory_size = 0, directory_offset = 0;
  std::uint16_t comment_bytes = 0;

  void parse(core::Cursor& c) {
    c.read_le32(signature);
    c.read_le16(disk);
    c.read_le16(directory_disk);
    c.read_le16(entries_on_disk);
    c.read_le16(entry_count);
    c.read_le32(directory_size);
    c.read_le32(directory_offset);
    c.read_le16(comment_bytes);
  }
  bool wants_zip64() const {
    return entry_count == kAllOnes16 || directory_size == kAllOnes32 ||
           directory_offset == kAllOnes32;
  }
};

struct Zip64Locator {
  std::uint32_t signature = 0, end_record_disk = 0;
  std::uint64_t end_record_offset = 0;
  std::uint32_t disk_count = 0;

  void parse(core::Cursor& c) {
    c.read_le32(signature);
    c.read_le32(end_record_disk);
    c.read_le64(end_record_offset);
    c.read_le32(disk_count);
  }
};

struct Zip64EndRecord {
  std::uint32_t signature = 0;
  std::uint64_t record_size = 0;
  std::uint16_t version_made_by = 0, version_needed = 0;
  std::uint32_t disk = 0, directory_disk = 0;
  std::uint64_t entries_on_disk = 0, entry_count = 0, directory_size = 0, directory_offset = 0;

  void parse(core::Cursor& c) {
    c.read_le32(signature);
    c.read_le64(record_size);
    c.read_le16(version_made_by);
    c.read_le16(version_needed);
    c.read_le32(disk);
    c.read_le32(directory_disk);
    c.read_le64(entries_on_disk);
    c.read_le64(entry_count);
    c.read_le64(directory_size);
    c.read_le64(directory_offset);
  }
};

struct DirectoryRecord {
  std::uint32_t signature = 0;
  std::uint16_t version_made_by = 0, version_needed = 0, flags = 0, method = 0;
  std::uint16_t time = 0, date = 0;
  std::uint32_t crc32 = 0, compressed_size = 0, uncompressed_size = 0;
  std::uint16_t name_bytes = 0, extra_bytes = 0, comment_bytes = 0;
  std::uint16_t disk = 0, internal_attributes = 0;
  std::uint32_t external_attributes = 0, local_header_offset = 0;

  void parse(core::Cursor& c) {
    c.read_le32(signature);
    c.read_le16(version_made_by);
    c.read_le16(version_needed);
    c.read_le16(flags);
    c.read_le16(method);
    c.read_le16(time);
    c.read_le16(date);
    c.read_le32(crc32);
    c.read_le32(compressed_size);
    c.read_le32(uncompressed_size);
    c.read_le16(name_bytes);
    c.read_le16(extra_bytes);
    c.read_le16(comment_bytes);
    c.read_le16(disk);
    c.read_le16(internal_attributes);
    c.read_le32(external_attributes);
    c.read_le32(local_header_offset);
  }
  std::size_t total_bytes() const {
    return kDirectoryRecordBytes + std::size_t{name_bytes} + extra_bytes + comment_bytes;
  }
  bool wants_zip64() const {
    return uncompressed_size == kAllOnes32 || compressed_size == kAllOnes32 ||
           local_header_offset == kAllOnes32;
  }
};

struct LocalHeader {
  std::uint32_t signature = 0;
  std::uint16_t version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
  std::uint32_t crc32 = 0, compressed_size = 0, uncompressed_size = 0;
  std::uint16_t name_bytes = 0, extra_bytes = 0;

  void parse(core::Cursor& c) {
    c.read_le32(signature);
    c.read_le16(version_needed);
    c.read_le16(flags);
    c.read_le16(method);
    c.read_le16(time);
    c.read_le16(date);
    c.read_le32(crc32);
    c.read_le32(compressed_size);
    c.read_le32(uncompressed_size);
    c.read_le16(name_bytes);
    c.read_le16(extra_bytes);
  }
};

// Reads the record of type R at offset; kReadFailed when the file does not hold all of it.
template <typename R, std::size_t kBytes>
core::Result<R, Error> read_record(core::Source& source, std::uint64_t offset) {
  std::array<char, kBytes> bytes;
  if (source.size() < kBytes || offset > source.size() - kBytes || !source.read_at(offset, bytes)) {
    return Error::kReadFailed;
  }
  core::Cursor cursor(std::string_view(bytes.data(), bytes.size()));
  R record;
  record.parse(cursor);
  return record;
}

// Whether the four bytes at offset of the file are the signature. A range beyond the file is
// simply not a match.
core::Result<bool, Error> signature_at(core::Source& source, std::uint64_t offset,
                                       std::uint32_t signature) {
  if (source.size() < 4 || offset > source.size() - 4) return false;
  char bytes[4];
  if (!source.read_at(offset, bytes)) return Error::kReadFailed;
  std::uint32_t found = 0;
  core::Cursor(std::string_view(bytes, 4)).read_le32(found);
  return found == signature;
}

// Where the central directory is declared to be, and where the record that follows it begins.
struct DeclaredDirectory {
  std::uint64_t entry_count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end_position = 0;  // the ZIP64 end record's position, else the end record's
  bool zip64 = false;              // taken from a ZIP64 end record
};

// The ZIP64 end record that the locator at locator_position points to, or the one right before
// the locator when data was put in front of the archive without adjusting its offsets.
core::Result<DeclaredDirectory, Error> read_zip64_end_record(core::Source& source,
                                                             std::uint64_t locator_position,
                                                             const Zip64Locator& locator) {
  std::vector<std::uint64_t> candidates = {locator.end_record_offset};
  if (locator_position >= kZip64EndRecordBytes) {
    candidates.push_back(locator_position - kZip64EndRecordBytes);
  }
  for (const std::uint64_t candidate : candidates) {
    if (source.size() < kZip64EndRecordBytes || candidate > source.size() - kZip64EndRecordBytes) {
      continue;
    }
    auto record = read_record<Zip64EndRecord, kZip64EndRecordBytes>(source, candidate);
    if (!record) return record.error();
    if (record->signature != kZip64EndRecordSignature) continue;
    return DeclaredDirectory{record->entry_count, record->directory_size, record->directory_offset,
                             candidate, true};
  }
  return Error::kBadZip64EndRecord;
}

// The position of the last end-record signature in tail that has a whole record after it.
std::optional<std::size_t> find_end_record(std::string_view tail) {
  if (tail.size() < kEndRecordBytes) return std::nullopt;
  core::Cursor cursor(tail);
  for (std::size_t position = tail.size() - kEndRecordBytes + 1; position-- > 0;) {
    std::uint32_t signature = 0;
    cursor.seek(position);
    cursor.read_le32(signature);
    if (signature == kEndRecordSignature) return position;
  }
  return std::nullopt;
}

// Finds the end record nearest the end of the file and, when it asks for it, the ZIP64 end
// record, and gives the directory's declared place. The end of the file searched stays held.
core::Result<DeclaredDirectory, Error> read_end_records(HeldSource& source) {
  const std::uint64_t file_size = source.size();
  if (file_size < kEndRecordBytes) return Error::kNoEndRecord;
  std::optional<std::size_t> record_position;
  for (const std::uint64_t search_bytes :
       {limits::kEndRecordFirstLookBytes, limits::kEndRecordSearch}) {
    const std::uint64_t tail_bytes = std::min(file_size, search_bytes);
    if (tail_bytes <= source.held().size()) break;  // the first look was the whole file already
    // A second look reads only what the first did not.
    if (!source.hold(file_size - tail_bytes, static_cast<std::size_t>(tail_bytes))) {
      return Error::kReadFailed;
    }
    record_position = find_end_record(source.held());
    if (record_position) break;
  }
  if (!record_position) return Error::kNoEndRecord;

  const std::string_view tail = source.held();
  const std::uint64_t tail_offset = source.held_offset();
  core::Cursor cursor(tail);
  cursor.seek(*record_position);
  EndRecord end;
  end.parse(cursor);
  if (end.comment_bytes > cursor.remaining()) return Error::kCommentPastEnd;

  const std::uint64_t end_position = tail_offset + *record_position;
  if (end.wants_zip64() && end_position >= kZip64LocatorBytes) {
    const std::uint64_t locator_position = end_position - kZip64LocatorBytes;
    auto locator = read_record<Zip64Locator, kZip64LocatorBytes>(source, locator_position);
    if (!locator) return locator.error();
    if (locator->signature == kZip64LocatorSignature) {
      return read_zip64_end_record(source, locator_position, *locator);
    }
  }
  return DeclaredDirectory{end.entry_count, end.directory_size, end.directory_offset, end_position,
                           false};
}

// Replaces the 32-bit values that have all bits set by their 64-bit values from the ZIP64
// extended information field, which holds them in a fixed order and only for those fields.
// False when one is missing, also when the extra field's block list breaks off before it.
bool take_zip64_values(std::string_view extra, std::uint64_t& uncompressed,
                       std::uint64_t& compressed, std::uint64_t& local_header_offset) {
  const bool need_uncompressed = uncompressed == kAllOnes32;
  const bool need_compressed = compressed == kAllOnes32;
  const bool need_offset = local_header_offset == kAllOnes32;
  if (!need_uncompressed && !need_compressed && !need_offset) return true;
  core::Cursor blocks(extra);
  std::uint16_t id = 0, block_bytes = 0;
  std::string_view block;
  while (blocks.read_le16(id) && blocks.read_le16(block_bytes) &&
         blocks.read_bytes(block_bytes, block)) {
    if (id != kZip64ExtraId) continue;
    core::Cursor values(block);
    return (!need_uncompressed || values.read_le64(uncompressed)) &&
           (!need_compressed || values.read_le64(compressed)) &&
           (!need_offset || values.read_le64(local_header_offset));
  }
  return false;
}

// An offset at which no local header can begin, in a file of any size: a header takes 30 bytes.
constexpr std::uint64_t kNoLocalHeader = std::numeric_limits<std::uint64_t>::max();

// The declared offset moved by the shift, which is kept as two magnitudes so that no sum can
// wrap; kNoLocalHeader when the move would take it before the start of the file or past 2^64 - 1.
std::uint64_t shifted(std::uint64_t declared, std::uint64_t add, std::uint64_t subtract) {
  if (declared < subtract) return kNoLocalHeader;
  const std::uint64_t lowered = declared - subtract;
  if (add > kNoLocalHeader - lowered) return kNoLocalHeader;
  return lowered + add;
}

}  // namespace

// Sequential reads over the file from the directory's start, through one buffer that is
// refilled in large reads and grows once for a record longer than it.
struct Directory::State {
  core::Source* source = nullptr;
  std::uint64_t next_read = 0;  // file offset of the byte after the buffered ones
  std::size_t buffer_size = 0;
  std::unique_ptr<char[]> buffer;  // not zeroed: only bytes read from the file are looked at
  std::size_t begin = 0, end = 0;  // the current record, and what follows it, from begin
  std::size_t current_bytes = 0;   // the current record's length; 0 before the first
  std::string_view name;           // the current record's
  std::uint64_t declared_entries = 0, records = 0;
  std::uint64_t shift_add = 0, shift_subtract = 0;
  bool ended = false;
  Error error = Error::kNone;

  // Whether the buffer holds one more whole record from begin, or why the records end there.
  enum class Parsed { kRecord, kEnd, kReadFailed };

  // Makes the next count bytes available from begin, or says why the records end here: kEnd
  // when the file ends first. Moves what is left to the front of the buffer, growing it for a
  // record longer than it, and reads as much of the file after it as fits.
  Parsed refill(std::size_t count) {
    const std::uint64_t file_left = source->size() - next_read;
    if (count > end - begin + file_left) return Parsed::kEnd;
    if (count > buffer_size) {
      auto grown = std::make_unique_for_overwrite<char[]>(limits::kLongRecordBufferBytes);
      std::memcpy(grown.get(), buffer.get() + begin, end - begin);
      buffer = std::move(grown);
      buffer_size = limits::kLongRecordBufferBytes;
    } else {
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
    }
    end -= begin;
    begin = 0;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size - end, file_left));
    if (wanted > 0) {
      if (!source->read_at(next_read, std::span<char>(buffer.get() + end, wanted))) {
        return Parsed::kReadFailed;
      }
      next_read += wanted;
      end += wanted;
    }
    return count <= end ? Parsed::kRecord : Parsed::kEnd;
  }

  // Moves to the record after the current one whose name ends with one of endings (any
  // record when there are none), or ends the walk. Decodes only what every record needs: where
  // it ends, its name, and whether it holds the ZIP64 values it wants. The records passed over
  // are walked here, in one loop.
  bool next_record(std::span<const std::string_view> endings) {
    if (ended) return false;
    // Two filters pass over at once the names that end like none of the endings: a table of
    // the endings' last bytes, then (where every ending has four bytes or more, and there are
    // few) a comparison with each one's last four. Only what passes both is compared whole.
    // The second halves the instructions of a call on the benchmark's wide archive, whose
    // 200,000 names end in ".txt" as both the tool's endings end in "t" (`valgrind
    // --tool=callgrind build/release/bench/inprocess_bench --calls 10 bench/.cache/archives/
    // wide.ipa`: 279 M against 134 M; in bench/python_bench.py, 3.5 ms against 2.3 ms a call),
    // and changes nothing on the typical one's 3,000, which the table passes over (11.30 M
    // against 11.31 M).
    bool every = endings.empty();
    std::array<bool, 256> last_bytes{};
    bool by_tail = endings.size() <= kMaxEndingTails;
    std::array<std::uint32_t, kMaxEndingTails> tails{};
    std::size_t tail_count = 0;
    for (const std::string_view ending : endings) {
      if (ending.empty()) every = true;
      if (!ending.empty()) last_bytes[static_cast<std::uint8_t>(ending.back())] = true;
      if (ending.size() < kEndingTailBytes) by_tail = false;
      // Endings that share their last four bytes (the tool's two end in "list") share a tail.
      if (by_tail && !has_tail(tails, tail_count, tail_of(ending))) {
        tails[tail_count++] = tail_of(ending);
      }
    }
    for (;;) {
      begin += current_bytes;
      // Refills are rare: most records lie whole in the buffer.
      if (end - begin < kDirectoryRecordBytes) {
        if (const Parsed filled = refill(kDirectoryRecordBytes); filled != Parsed::kRecord) {
          return end_walk(filled);
        }
      }
      const DirectoryRecord record = current_record();
      if (record.signature != kDirectoryRecordSignature) return end_walk(Parsed::kEnd);
      const std::size_t total = record.total_bytes();
      if (end - begin < total) {
        if (const Parsed filled = refill(total); filled != Parsed::kRecord) return end_walk(filled);
      }
      current_bytes = total;  // the record is whole in the buffer from here on
      if (record.wants_zip64()) {
        Entry values;
        if (!take_record_values(record, values)) return end_walk(Parsed::kEnd);
      }
      ++records;
      const std::string_view record_name(buffer.get() + begin + kDirectoryRecordBytes,
                                         record.name_bytes);
      if (every) {
        name = record_name;
        return true;
      }
      if (record_name.empty() || !last_bytes[static_cast<std::uint8_t>(record_name.back())]) {
        continue;
      }
      if (by_tail) {
        if (record_name.size() < kEndingTailBytes) continue;
        if (!has_tail(tails, tail_count, tail_of(record_name))) continue;
      }
      for (const std::string_view ending : endings) {
        if (record_name.ends_with(ending)) {
          name = record_name;
          return true;
        }
      }
    }
  }

  static constexpr std::size_t kEndingTailBytes = 4;
  static constexpr std::size_t kMaxEndingTails = 8;

  // Whether tail is among the first count of tails.
  static bool has_tail(const std::array<std::uint32_t, kMaxEndingTails>& tails, std::size_t count,
                       std::uint32_t tail) {
    bool known = false;
    for (std::size_t k = 0; k < count && !known; ++k) known = tails[k] == tail;
    return known;
  }

  // The last kEndingTailBytes bytes of text, which holds at least that many.
  static std::uint32_t tail_of(std::string_view text) {
    std::uint32_t tail = 0;
    std::memcpy(&tail, text.data() + text.size() - kEndingTailBytes, kEndingTailBytes);
    return tail;
  }

  // The fixed part of the record at the front of the buffer. Read through a view of exactly
  // that part, whose size the compiler knows, so that the field reads cost no checks; a
  // field that the caller does not use is never loaded.
  DirectoryRecord current_record() const {
    core::Cursor cursor(std::string_view(buffer.get() + begin, kDirectoryRecordBytes));
    DirectoryRecord record;
    record.parse(cursor);
    return record;
  }

  // The record's sizes and offset, 64-bit ones taken from its extra field where it asks for
  // them; false when they are not there.
  bool take_record_values(const DirectoryRecord& record, Entry& values) const {
    const std::string_view extra(buffer.get() + begin + kDirectoryRecordBytes + record.name_bytes,
                                 record.extra_bytes);
    std::uint64_t local_header_offset = record.local_header_offset;
    values.declared_size = record.uncompressed_size;
    values.compressed_size = record.compressed_size;
    if (!take_zip64_values(extra, values.declared_size, values.compressed_size,
                           local_header_offset)) {
      return false;
    }
    values.local_header_offset = shifted(local_header_offset, shift_add, shift_subtract);
    return true;
  }

  // The current record, which next_record() found whole and complete, as an entry.
  Entry current_entry() const {
    const DirectoryRecord record = current_record();
    Entry entry;
    take_record_values(record, entry);
    entry.name = name;
    entry.crc32 = record.crc32;
    entry.method = record.method;
    entry.flags = record.flags;
    entry.name_and_extra_bytes = std::uint32_t{record.name_bytes} + record.extra_bytes;
    return entry;
  }

  // The records have ended; the walk keeps nothing more.
  bool end_walk(Parsed parsed) {
    ended = true;
    buffer.reset();
    if (parsed == Parsed::kReadFailed) {
      error = Error::kReadFailed;
    } else if (records % kCountModulus != declared_entries % kCountModulus) {
      error = Error::kEntryCountMismatch;
    }
    name = {};
    return false;
  }
};

core::Result<Archive, Error> Archive::open(core::Source& source, std::size_t directory_buffer_bytes,
                                           Wrapped wrapped) {
  directory_buffer_bytes = std::clamp(directory_buffer_bytes, limits::kMinDirectoryBufferBytes,
                                      limits::kMaxDirectoryBufferBytes);
  auto file = std::make_unique<HeldSource>(source);
  auto declared = read_end_records(*file);
  if (!declared) return declared.error();

  // The directory stands where it is declared, or else it ends where the record after it begins
  // and everything is shifted by the data put in front of the archive. Only where the two places
  // differ do the four bytes at the declared one decide.
  Layout layout;
  layout.declared_entries = declared->entry_count;
  layout.directory_start = declared->offset;
  const bool fits = declared->size <= declared->end_position;
  const std::uint64_t before_end = fits ? declared->end_position - declared->size : 0;
  // A declared offset below where the directory ends by a multiple of 2^32 is one that wrapped:
  // without ZIP64 records the 32-bit field keeps only the low bits.
  layout.wrapped = !declared->zip64 && fits && before_end > declared->offset &&
                   (before_end - declared->offset) % kOffsetModulus == 0;
  if (layout.wrapped && wrapped == Wrapped::kRecover) {
    // The records keep their offsets as they stand; open_entry() finds what each stands for.
    layout.recover = true;
    layout.directory_start = before_end;
  } else if (!fits || before_end != declared->offset) {
    auto in_place = signature_at(*file, declared->offset, kDirectoryRecordSignature);
    if (!in_place) return in_place.error();
    if (!*in_place) {
      if (!fits) return Error::kDirectoryOutOfRange;
      if (before_end > declared->offset) layout.shift_add = before_end - declared->offset;
      if (before_end < declared->offset) layout.shift_subtract = declared->offset - before_end;
      layout.directory_start = before_end;
    }
  }
  if (layout.directory_start >= file->size()) return Error::kDirectoryOutOfRange;
  return Archive(std::move(file), layout, directory_buffer_bytes);
}

Archive::Archive(std::unique_ptr<HeldSource> source, const Layout& layout, std::size_t buffer_bytes)
    : source_(std::move(source)), layout_(layout), buffer_bytes_(buffer_bytes) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Directory Archive::directory() const {
  auto state = std::make_unique<Directory::State>();
  state->source = source_.get();
  state->next_read = layout_.directory_start;
  state->buffer_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffer_bytes_, source_->size() - layout_.directory_start));
  state->buffer = std::make_unique_for_overwrite<char[]>(state->buffer_size);
  state->declared_entries = layout_.declared_entries;
  state->shift_add = layout_.shift_add;
  state->shift_subtract = layout_.shift_subtract;
  return Directory(std::move(state));
}

Directory::Directory(std::unique_ptr<State> state) : state_(std::move(state)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

bool Directory::next() {
  return state_->next_record({});
}

bool Directory::next_ending_with(std::span<const std::string_view> endings) {
  return state_->next_record(endings);
}

std::string_view Directory::name() const {
  return state_->name;
}

Entry Directory::entry() const {
  return state_->current_entry();
}

Error Directory::error() const {
  return state_->error;
}

// One entry's reading state. It lives on the heap and never moves, as zlib requires of its
// stream.
struct EntryReader::State {
  // The archive's source, holding this entry's first read: from the local header on.
  HeldSource file;
  Entry entry;
  std::uint64_t data_offset = 0;     // where the compressed data begins in the file
  std::uint64_t input_taken = 0;     // compressed bytes taken from the file so far
  std::uint64_t produced_bytes = 0;  // decompressed bytes handed on so far
  std::uint32_t running_crc32 = 0;
  std::unique_ptr<char[]> window;  // DEFLATE: each window of compressed input in turn
  std::size_t window_bytes = 0;
  z_stream stream{};
  bool inflating = false;  // inflateEnd is owed
  bool stream_ended = false;
  bool finished = false;
  Error error = Error::kNone;

  explicit State(core::Source& source) : file(source) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { release(); }

  void release() {
    if (inflating) inflateEnd(&stream);
    inflating = false;
    window.reset();
    file.release();
  }

  // How much of out one step may fill: at most one byte beyond the declared size, so an
  // overrun is caught the moment it happens.
  std::size_t room(std::size_t out_bytes) const {
    const std::uint64_t left = entry.declared_size - produced_bytes;
    const std::size_t step = std::min(out_bytes, kMaxStepBytes);
    return left < step ? static_cast<std::size_t>(left) + 1 : step;
  }

  // Counts and checksums bytes handed on; kTooLong once they pass the declared size.
  Error account(std::span<const char> bytes) {
    running_crc32 = static_cast<std::uint32_t>(crc32(running_crc32,
                                                     reinterpret_cast<const Bytef*>(bytes.data()),
                                                     static_cast<uInt>(bytes.size())));
    produced_bytes += bytes.size();
    return produced_bytes > entry.declared_size ? Error::kTooLong : Error::kNone;
  }

  // How many of the next compressed bytes, at most max_bytes, the file holds; kTruncatedData
  // when the compressed data is used up or the file ends first.
  core::Result<std::size_t, Error> next_input(std::size_t max_bytes) const {
    const std::uint64_t left = entry.compressed_size - input_taken;
    const std::uint64_t in_file = file.size() - (data_offset + input_taken);
    const std::uint64_t bytes = std::min({left, in_file, std::uint64_t{max_bytes}});
    if (bytes == 0) return Error::kTruncatedData;
    return static_cast<std::size_t>(bytes);
  }

  core::Result<std::size_t, Error> read_stored(std::span<char> out) {
    if (input_taken == entry.compressed_size) return finish();
    auto bytes = next_input(room(out.size()));
    if (!bytes) return bytes.error();
    const std::span<char> filled = out.first(*bytes);
    if (!file.read_at(data_offset + input_taken, filled)) return Error::kReadFailed;
    input_taken += *bytes;
    if (const Error overrun = account(filled); overrun != Error::kNone) return overrun;
    return *bytes;
  }

  core::Result<std::size_t, Error> read_deflated(std::span<char> out) {
    for (;;) {
      if (stream_ended) return finish();
      if (stream.avail_in == 0) {
        auto bytes = next_input(window_bytes);
        if (!bytes) return bytes.error();
        if (!file.read_at(data_offset + input_taken, std::span<char>(window.get(), *bytes))) {
          return Error::kReadFailed;
        }
        input_taken += *bytes;
        stream.next_in = reinterpret_cast<Bytef*>(window.get());
        stream.avail_in = static_cast<uInt>(*bytes);
      }
      const std::size_t room_bytes = room(out.size());
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(room_bytes);
      // Z_FINISH lets zlib skip its 32 KiB history window, and the copy of every byte into it,
      // when the stream ends within this call, as a whole entry read into one buffer does. When
      // it cannot end here, zlib says Z_BUF_ERROR and goes on with a window at the next call.
      const int status = inflate(&stream, Z_FINISH);
      if (status == Z_MEM_ERROR) return Error::kOutOfMemory;
      const std::size_t filled = room_bytes - stream.avail_out;
      const bool needs_more = status == Z_BUF_ERROR && (filled > 0 || stream.avail_in == 0);
      if (status != Z_OK && status != Z_STREAM_END && !needs_more) return Error::kDamagedData;
      if (const Error overrun = account(out.first(filled)); overrun != Error::kNone) return overrun;
      stream_ended = status == Z_STREAM_END;
      if (filled > 0) return filled;
    }
  }

  // The checks when the data has ended; 0 when they pass.
  core::Result<std::size_t, Error> finish() {
    if (produced_bytes != entry.declared_size) return Error::kTooShort;
    if ((entry.flags & kDescriptorFlag) != 0) {
      auto descriptor_crc32 = read_descriptor_crc32();
      if (!descriptor_crc32) return descriptor_crc32.error();
      if (*descriptor_crc32 != entry.crc32) return Error::kBadDescriptor;
      if (running_crc32 != entry.crc32) return Error::kCrcMismatch;
    } else if (entry.crc32 != 0 && running_crc32 != entry.crc32) {
      return Error::kCrcMismatch;
    }
    finished = true;
    release();
    return std::size_t{0};
  }

  // The CRC-32 of the data descriptor directly after the compressed data, with or without the
  // signature in front. Four bytes equal to the signature are taken as one unless the CRC-32
  // that follows disagrees with the central directory while they themselves agree with it.
  core::Result<std::uint32_t, Error> read_descriptor_crc32() {
    if (entry.compressed_size > file.size() - data_offset) return Error::kBadDescriptor;
    const std::uint64_t position = data_offset + entry.compressed_size;
    const std::uint64_t in_file = file.size() - position;
    if (in_file < kDescriptorTailBytes) return Error::kBadDescriptor;
    char bytes[4 + kDescriptorTailBytes];
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(in_file, sizeof bytes));
    if (!file.read_at(position, std::span<char>(bytes, wanted))) return Error::kReadFailed;
    core::Cursor cursor(std::string_view(bytes, wanted));
    std::uint32_t first = 0, second = 0;
    cursor.read_le32(first);
    if (first == kDescriptorSignature && wanted == sizeof bytes && cursor.read_le32(second)) {
      const bool unsigned_after_all = second != entry.crc32 && first == entry.crc32;
      if (!unsigned_after_all) return second;
    }
    return first;
  }
};

namespace {

// Whether bytes, a local header and the name after it, agree with the entry's record: the
// signature, the name, and each size as the header's 32-bit field holds it, where a writer that
// let the values wrap wrote the same low bits as in the record, or zero in front of a data
// descriptor.
bool local_header_agrees(std::string_view bytes, const Entry& entry) {
  core::Cursor cursor(bytes.substr(0, kLocalHeaderBytes));
  LocalHeader header;
  header.parse(cursor);
  const bool descriptor = (entry.flags & kDescriptorFlag) != 0;
  const auto size_agrees = [descriptor](std::uint32_t local, std::uint64_t recorded) {
    return local == static_cast<std::uint32_t>(recorded) || (descriptor && local == 0);
  };
  return header.signature == kLocalHeaderSignature && header.name_bytes == entry.name.size() &&
         bytes.substr(kLocalHeaderBytes) == entry.name &&
         size_agrees(header.compressed_size, entry.compressed_size) &&
         size_agrees(header.uncompressed_size, entry.declared_size);
}

}  // namespace

// The places are the recorded offset and each 4 GiB step above it whose local header, with the
// name, would end before the directory begins. Every one of them is read, but no more once two
// agree: one that agrees somewhere else would still leave the entry's place in doubt.
core::Result<std::uint64_t, Error> Archive::find_wrapped_header(const Entry& entry) const {
  const std::uint64_t recorded = entry.local_header_offset;
  const std::size_t header_bytes = kLocalHeaderBytes + entry.name.size();
  const std::uint64_t below = layout_.directory_start;
  if (recorded > below || below - recorded < header_bytes) return Error::kBadLocalHeader;
  const std::uint64_t places = (below - recorded - header_bytes) / kOffsetModulus + 1;
  if (places > limits::kMaxWrappedCandidates) return Error::kTooManyCandidates;
  auto bytes = std::make_unique_for_overwrite<char[]>(header_bytes);
  const std::span<char> read(bytes.get(), header_bytes);
  std::optional<std::uint64_t> found;
  for (std::uint64_t place = 0; place < places; ++place) {
    const std::uint64_t offset = recorded + place * kOffsetModulus;
    if (!source_->read_at(offset, read)) return Error::kReadFailed;
    if (!local_header_agrees(std::string_view(bytes.get(), header_bytes), entry)) continue;
    if (found) return Error::kAmbiguousLocalHeader;
    found = offset;
  }
  if (!found) return Error::kBadLocalHeader;
  return *found;
}

core::Result<EntryReader, Error> Archive::open_entry(const Entry& entry) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Error::kUnsupportedMethod;
  }
  const std::uint64_t file_size = source_->size();
  std::uint64_t header_offset = entry.local_header_offset;
  if (layout_.recover) {
    auto found = find_wrapped_header(entry);
    if (!found) return found.error();
    header_offset = *found;
  }
  if (file_size < kLocalHeaderBytes || header_offset > file_size - kLocalHeaderBytes) {
    return Error::kBadLocalHeader;
  }
  // One read for the header and, where the entry's fields place them, the first window of
  // data and a descriptor after it: the local name and extra field are given some slack. A
  // stored entry's data goes straight into the caller's buffer, so only a little is taken
  // with its header.
  const std::uint64_t data_guess = std::min<std::uint64_t>(
      entry.compressed_size,
      entry.method == kMethodDeflated ? limits::kInflateWindowBytes : kStoredFirstReadBytes);
  const std::uint64_t first_wanted = kLocalHeaderBytes + std::uint64_t{entry.name_and_extra_bytes} +
                                     kLocalVariableSlack + data_guess + 4 + kDescriptorTailBytes;
  auto state = std::make_unique<EntryReader::State>(*source_);
  if (!state->file.hold(header_offset, static_cast<std::size_t>(
                                           std::min(first_wanted, file_size - header_offset)))) {
    return Error::kReadFailed;
  }

  core::Cursor cursor(state->file.held().substr(0, kLocalHeaderBytes));
  LocalHeader header;
  header.parse(cursor);
  if (header.signature != kLocalHeaderSignature) return Error::kBadLocalHeader;
  // The header's name and extra field must be in the file; the data may be empty at its end.
  // Nothing else of the local header counts: the central directory's fields decide.
  const std::uint64_t after_header = header_offset + kLocalHeaderBytes;
  const std::uint64_t variable_bytes = std::uint64_t{header.name_bytes} + header.extra_bytes;
  if (variable_bytes > file_size - after_header) return Error::kBadLocalHeader;

  state->entry = entry;
  state->entry.name = {};  // the name may live in a directory walk's buffer; it is not needed
  state->data_offset = after_header + variable_bytes;
  if (entry.method == kMethodDeflated) {
    state->window_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>({std::uint64_t{limits::kInflateWindowBytes}, entry.compressed_size,
                                 file_size - state->data_offset}));
    state->window =
        std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(1, state->window_bytes));
    const int status = inflateInit2(&state->stream, -MAX_WBITS);
    if (status == Z_MEM_ERROR) return Error::kOutOfMemory;
    if (status != Z_OK) return Error::kDamagedData;
    state->inflating = true;
  }
  return EntryReader(std::move(state));
}

EntryReader::EntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

core::Result<std::size_t, Error> EntryReader::read(std::span<char> out) {
  if (!state_) return Error::kReadFailed;
  State& state = *state_;
  if (state.error != Error::kNone) return state.error;
  if (state.finished || out.empty()) return std::size_t{0};
  auto outcome =
      state.entry.method == kMethodStored ? state.read_stored(out) : state.read_deflated(out);
  if (!outcome) {
    state.error = outcome.error();
    state.release();
  }
  return outcome;
}

}  // namespace ipaprobe::zip
