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
    auto found = signature_at(source, candidate, kZip64EndRecordSignature);
    if (!found) return found.error();
    if (!*found) continue;
    auto record = read_record<Zip64EndRecord, kZip64EndRecordBytes>(source, candidate);
    if (!record) return record.error();
    return DeclaredDirectory{record->entry_count, record->directory_size, record->directory_offset,
                             candidate};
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
// record, and gives the directory's declared place.
core::Result<DeclaredDirectory, Error> read_end_records(core::Source& source) {
  const std::uint64_t file_size = source.size();
  if (file_size < kEndRecordBytes) return Error::kNoEndRecord;
  std::vector<char> tail;
  std::uint64_t tail_offset = 0;
  std::optional<std::size_t> record_position;
  for (const std::uint64_t search_bytes :
       {limits::kEndRecordFirstLookBytes, limits::kEndRecordSearch}) {
    const std::uint64_t tail_bytes = std::min(file_size, search_bytes);
    if (tail_bytes <= tail.size()) break;  // the first look was the whole file already
    tail_offset = file_size - tail_bytes;
    tail.resize(static_cast<std::size_t>(tail_bytes));
    if (!source.read_at(tail_offset, tail)) return Error::kReadFailed;
    record_position = find_end_record(std::string_view(tail.data(), tail.size()));
    if (record_position) break;
  }
  if (!record_position) return Error::kNoEndRecord;

  core::Cursor cursor(std::string_view(tail.data(), tail.size()));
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
  return DeclaredDirectory{end.entry_count, end.directory_size, end.directory_offset, end_position};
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

  enum class Fill { kReady, kEnd, kFailed };

  // Makes the next count bytes available from begin, kEnd when the file ends first: moves what
  // is left to the front of the buffer, growing it for a record longer than it, and reads as
  // much of the file after it as fits.
  Fill refill(std::size_t count) {
    const std::uint64_t file_left = source->size() - next_read;
    if (count > end - begin + file_left) return Fill::kEnd;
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
        return Fill::kFailed;
      }
      next_read += wanted;
      end += wanted;
    }
    return count <= end ? Fill::kReady : Fill::kEnd;
  }

  // Moves to the record after the current one whose name ends with one of endings (any
  // record when there are none), or ends the walk. Decodes only what every record needs: where
  // it ends, its name, and whether it holds the ZIP64 values it wants. The records passed over
  // are walked here, in one loop.
  enum class Parsed { kRecord, kEnd, kReadFailed };
  bool next_record(std::span<const std::string_view> endings) {
    if (ended) return false;
    // The last bytes of the endings: a name that ends otherwise is passed over at once. An
    // empty ending, like none, lets every record through.
    bool every = endings.empty();
    std::array<bool, 256> last_bytes{};
    for (const std::string_view ending : endings) {
      if (ending.empty()) every = true;
      if (!ending.empty()) last_bytes[static_cast<std::uint8_t>(ending.back())] = true;
    }
    for (;;) {
      begin += current_bytes;
      // Refills are rare: most records lie whole in the buffer.
      if (end - begin < kDirectoryRecordBytes) {
        if (const Parsed filled = fill(kDirectoryRecordBytes); filled != Parsed::kRecord) {
          return end_walk(filled);
        }
      }
      const DirectoryRecord record = current_record();
      if (record.signature != kDirectoryRecordSignature) return end_walk(Parsed::kEnd);
      const std::size_t total = record.total_bytes();
      if (end - begin < total) {
        if (const Parsed filled = fill(total); filled != Parsed::kRecord) return end_walk(filled);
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
      for (const std::string_view ending : endings) {
        if (record_name.ends_with(ending)) {
          name = record_name;
          return true;
        }
      }
    }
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

  // Makes count bytes available from begin, or says why the records end here.
  Parsed fill(std::size_t count) {
    switch (refill(count)) {
      case Fill::kReady:
        return Parsed::kRecord;
      case Fill::kEnd:
        return Parsed::kEnd;
      case Fill::kFailed:
        break;
    }
    return Parsed::kReadFailed;
  }
};

core::Result<Archive, Error> Archive::open(core::Source& source,
                                           std::size_t directory_buffer_bytes) {
  directory_buffer_bytes = std::clamp(directory_buffer_bytes, limits::kMinDirectoryBufferBytes,
                                      limits::kMaxDirectoryBufferBytes);
  auto declared = read_end_records(source);
  if (!declared) return declared.error();

  // The directory stands where it is declared, or else it ends where the record after it
  // begins and everything is shifted by the data put in front of the archive. What is read to
  // see which serves the first walk when the directory stands in place. That walk's state is
  // made ahead of its buffer: when the walk ends and frees the buffer, it then borders the
  // free memory beyond, and the entries read next take its pages again.
  Layout layout;
  layout.declared_entries = declared->entry_count;
  layout.directory_start = declared->offset;
  auto first_walk = std::make_unique<Directory::State>();
  std::size_t first_bytes = 0;
  bool in_place = false;
  if (declared->offset < source.size()) {
    first_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(directory_buffer_bytes, source.size() - declared->offset));
    first_walk->buffer = std::make_unique_for_overwrite<char[]>(first_bytes);
    if (!source.read_at(declared->offset, std::span<char>(first_walk->buffer.get(), first_bytes))) {
      return Error::kReadFailed;
    }
    std::uint32_t signature = 0;
    in_place = core::Cursor(std::string_view(first_walk->buffer.get(), first_bytes))
                   .read_le32(signature) &&
               signature == kDirectoryRecordSignature;
  }
  if (!in_place) {
    first_walk.reset();
    if (declared->size > declared->end_position) return Error::kDirectoryOutOfRange;
    const std::uint64_t start = declared->end_position - declared->size;
    if (start >= source.size()) return Error::kDirectoryOutOfRange;
    if (start > declared->offset) layout.shift_add = start - declared->offset;
    if (start < declared->offset) layout.shift_subtract = declared->offset - start;
    layout.directory_start = start;
  }
  Archive archive(source, layout, directory_buffer_bytes);
  if (first_walk) {
    archive.prepare(*first_walk);
    first_walk->end = first_bytes;
    first_walk->next_read += first_bytes;
    archive.first_walk_ = std::move(first_walk);
  }
  return archive;
}

Archive::Archive(core::Source& source, const Layout& layout, std::size_t buffer_bytes)
    : source_(&source), layout_(layout), buffer_bytes_(buffer_bytes) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

void Archive::prepare(Directory::State& state) const {
  state.source = source_;
  state.next_read = layout_.directory_start;
  state.buffer_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(buffer_bytes_, source_->size() - layout_.directory_start));
  state.declared_entries = layout_.declared_entries;
  state.shift_add = layout_.shift_add;
  state.shift_subtract = layout_.shift_subtract;
}

Directory Archive::directory() {
  if (first_walk_) return Directory(std::move(first_walk_));
  auto state = std::make_unique<Directory::State>();
  prepare(*state);
  state->buffer = std::make_unique_for_overwrite<char[]>(state->buffer_size);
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
  core::Source* source = nullptr;
  std::uint64_t file_size = 0;
  Entry entry;
  std::uint64_t data_offset = 0;     // where the compressed data begins in the file
  std::uint64_t input_taken = 0;     // compressed bytes taken from the file so far
  std::uint64_t produced_bytes = 0;  // decompressed bytes handed on so far
  std::uint32_t running_crc32 = 0;
  // The bytes of the first read from the local header on, then (DEFLATE) each window of
  // compressed input.
  std::unique_ptr<char[]> input;
  std::size_t input_bytes = 0;  // how much one window of input takes
  // How many bytes of the file from the local header on input holds from the first read, until
  // a window of input is read over them.
  std::size_t held_bytes = 0;
  z_stream stream{};
  bool inflating = false;  // inflateEnd is owed
  bool stream_ended = false;
  bool finished = false;
  Error error = Error::kNone;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { release(); }

  void release() {
    if (inflating) inflateEnd(&stream);
    inflating = false;
    input.reset();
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

  // How many of the file's bytes from offset on input still holds from the first read, which
  // began at the local header.
  std::uint64_t held_offset() const { return entry.local_header_offset; }
  std::size_t held_from(std::uint64_t offset) const {
    if (offset < held_offset() || offset - held_offset() >= held_bytes) return 0;
    return held_bytes - static_cast<std::size_t>(offset - held_offset());
  }
  const char* held_at(std::uint64_t offset) const {
    return input.get() + static_cast<std::size_t>(offset - held_offset());
  }

  // Fills out with the file's bytes from offset: those the first read holds are not read again.
  bool read_at(std::uint64_t offset, std::span<char> out) {
    const std::size_t held = std::min(held_from(offset), out.size());
    if (held > 0) std::memcpy(out.data(), held_at(offset), held);
    return held == out.size() || source->read_at(offset + held, out.subspan(held));
  }

  // How many of the next compressed bytes, at most max_bytes, the file holds; kTruncatedData
  // when the compressed data is used up or the file ends first.
  core::Result<std::size_t, Error> next_input(std::size_t max_bytes) const {
    const std::uint64_t left = entry.compressed_size - input_taken;
    const std::uint64_t in_file = file_size - (data_offset + input_taken);
    const std::uint64_t bytes = std::min({left, in_file, std::uint64_t{max_bytes}});
    if (bytes == 0) return Error::kTruncatedData;
    return static_cast<std::size_t>(bytes);
  }

  core::Result<std::size_t, Error> read_stored(std::span<char> out) {
    if (input_taken == entry.compressed_size) return finish();
    auto bytes = next_input(room(out.size()));
    if (!bytes) return bytes.error();
    const std::span<char> filled = out.first(*bytes);
    if (!read_at(data_offset + input_taken, filled)) return Error::kReadFailed;
    input_taken += *bytes;
    if (const Error overrun = account(filled); overrun != Error::kNone) return overrun;
    return *bytes;
  }

  core::Result<std::size_t, Error> read_deflated(std::span<char> out) {
    for (;;) {
      if (stream_ended) return finish();
      if (stream.avail_in == 0) {
        auto bytes = next_input(input_bytes);
        if (!bytes) return bytes.error();
        const std::uint64_t from = data_offset + input_taken;
        const char* taken = input.get();
        if (const std::size_t held = held_from(from); held > 0) {
          // The first read took the start of the data with the header.
          taken = held_at(from);
          *bytes = std::min(*bytes, held);
        } else {
          held_bytes = 0;  // the window is read over them
          if (!source->read_at(from, std::span<char>(input.get(), *bytes))) {
            return Error::kReadFailed;
          }
        }
        input_taken += *bytes;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(taken));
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
    if (entry.compressed_size > file_size - data_offset) return Error::kBadDescriptor;
    const std::uint64_t position = data_offset + entry.compressed_size;
    const std::uint64_t in_file = file_size - position;
    if (in_file < kDescriptorTailBytes) return Error::kBadDescriptor;
    char bytes[4 + kDescriptorTailBytes];
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(in_file, sizeof bytes));
    if (!read_at(position, std::span<char>(bytes, wanted))) return Error::kReadFailed;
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

core::Result<EntryReader, Error> Archive::open_entry(const Entry& entry) const {
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Error::kUnsupportedMethod;
  }
  core::Source& file = *source_;
  const std::uint64_t file_size = file.size();
  const std::uint64_t header_offset = entry.local_header_offset;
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
  const auto first_bytes =
      static_cast<std::size_t>(std::min(first_wanted, file_size - header_offset));
  auto state = std::make_unique<EntryReader::State>();
  if (entry.method == kMethodDeflated) {
    state->input_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>({std::uint64_t{limits::kInflateWindowBytes}, entry.compressed_size,
                                 file_size - header_offset}));
  }
  state->input = std::make_unique_for_overwrite<char[]>(
      std::max({std::size_t{1}, first_bytes, state->input_bytes}));
  if (!file.read_at(header_offset, std::span<char>(state->input.get(), first_bytes))) {
    return Error::kReadFailed;
  }
  state->held_bytes = first_bytes;

  core::Cursor cursor(std::string_view(state->input.get(), kLocalHeaderBytes));
  LocalHeader header;
  header.parse(cursor);
  if (header.signature != kLocalHeaderSignature) return Error::kBadLocalHeader;
  // The header's name and extra field must be in the file; the data may be empty at its end.
  // Nothing else of the local header counts: the central directory's fields decide.
  const std::uint64_t after_header = header_offset + kLocalHeaderBytes;
  const std::uint64_t variable_bytes = std::uint64_t{header.name_bytes} + header.extra_bytes;
  if (variable_bytes > file_size - after_header) return Error::kBadLocalHeader;

  state->source = source_;
  state->file_size = file_size;
  state->entry = entry;
  state->entry.name = {};  // the name may live in a directory walk's buffer; it is not needed
  state->data_offset = after_header + variable_bytes;
  if (entry.method == kMethodDeflated) {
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

void EntryReader::close() {
  state_.reset();
}

}  // namespace ipaprobe::zip
