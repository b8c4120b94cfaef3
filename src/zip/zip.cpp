// ZIP archive reader: finds the end records, streams the central directory into the entry list,
// and reads stored and DEFLATE entries, verifying size, CRC-32 and data descriptor at their end.
#include "zip/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "core/cursor.h"
#include "core/limits.h"

namespace zip {
namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kDirectoryRecordSignature = 0x02014b50;
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kZip64LocatorBytes = 20;
constexpr std::uint64_t kZip64EndRecordBytes = 56;  // without extensible data
constexpr std::size_t kDirectoryRecordBytes = 46;   // before the name, extra field and comment
constexpr std::size_t kLocalHeaderBytes = 30;       // before the name and extra field
constexpr std::uint64_t kDescriptorTailBytes = 12;  // CRC-32 and the two sizes, at their narrowest

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kDescriptorFlag = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFF;
constexpr std::uint16_t kAllOnes16 = 0xFFFF;

// The central directory is read sequentially in reads of the first buffer's size. One record is
// at most 46 + 3 × 65,535 bytes: the buffer grows to hold the largest once one needs more room.
constexpr std::size_t kDirectoryFirstBufferBytes = 64 * 1024;
constexpr std::size_t kDirectoryBufferBytes = 256 * 1024;
// At most this much room is reserved ahead on the strength of the declared directory.
constexpr std::uint64_t kMaxReservedEntries = 1 << 20;
constexpr std::uint64_t kMaxReservedNameBytes = 64 << 20;
// The first look for the end record reads this much of the end of the file.
constexpr std::uint64_t kShortTailBytes = 1024;
// Compressed input is taken from the file in windows of this size.
constexpr std::size_t kInflateInputBytes = 64 * 1024;
// zlib counts in 32-bit units; one step of a read never asks for more than this.
constexpr std::size_t kMaxStepBytes = std::size_t{1} << 30;

std::string_view view_of(const std::vector<char>& bytes) {
  return {bytes.data(), bytes.size()};
}

// Whether the four bytes at offset of the file are the signature. A range beyond the file is
// simply not a match.
core::Result<bool, Error> signature_at(core::Source& source, std::uint64_t offset,
                                       std::uint32_t signature) {
  const std::uint64_t file_size = source.size();
  if (file_size < 4 || offset > file_size - 4) return false;
  char bytes[4];
  if (!source.read_at(offset, bytes)) return Error::kReadFailed;
  std::uint32_t found = 0;
  core::Cursor(std::string_view(bytes, 4)).read_le32(found);
  return found == signature;
}

// Where the central directory is declared to be, and where the record that follows it begins.
struct DirectoryLocation {
  std::uint64_t entry_count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t end_position = 0;  // the ZIP64 end record's position, else the end record's
};

// The ZIP64 end record that the locator at locator_position points to, or the one right before
// the locator when data was put in front of the archive without adjusting its offsets.
core::Result<DirectoryLocation, Error> read_zip64_end_record(core::Source& source,
                                                             std::uint64_t locator_position,
                                                             std::uint64_t declared_position) {
  const std::uint64_t file_size = source.size();
  std::optional<std::uint64_t> position;
  std::vector<std::uint64_t> candidates = {declared_position};
  if (locator_position >= kZip64EndRecordBytes) {
    candidates.push_back(locator_position - kZip64EndRecordBytes);
  }
  for (const std::uint64_t candidate : candidates) {
    if (file_size < kZip64EndRecordBytes || candidate > file_size - kZip64EndRecordBytes) continue;
    auto found = signature_at(source, candidate, kZip64EndRecordSignature);
    if (!found) return found.error();
    if (*found) {
      position = candidate;
      break;
    }
  }
  if (!position) return Error::kBadZip64EndRecord;
  char record[kZip64EndRecordBytes];
  if (!source.read_at(*position, record)) return Error::kReadFailed;
  core::Cursor cursor(std::string_view(record, sizeof record));
  DirectoryLocation location;
  location.end_position = *position;
  cursor.seek(32);
  cursor.read_le64(location.entry_count);
  cursor.read_le64(location.size);
  cursor.read_le64(location.offset);
  return location;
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
core::Result<DirectoryLocation, Error> read_end_records(core::Source& source) {
  const std::uint64_t file_size = source.size();
  if (file_size < kEndRecordBytes) return Error::kNoEndRecord;
  // Most archives have no comment, so a short tail usually holds the record; only when it does
  // not is the whole stretch a comment can fill read.
  std::vector<char> tail;
  std::uint64_t tail_offset = 0;
  std::optional<std::size_t> record_position;
  for (const std::uint64_t search_bytes : {kShortTailBytes, limits::kEndRecordSearch}) {
    const std::uint64_t tail_bytes = std::min(file_size, search_bytes);
    if (tail_bytes <= tail.size()) break;  // the short tail was the whole file already
    tail_offset = file_size - tail_bytes;
    tail.resize(static_cast<std::size_t>(tail_bytes));
    if (!source.read_at(tail_offset, tail)) return Error::kReadFailed;
    record_position = find_end_record(view_of(tail));
    if (record_position) break;
  }
  if (!record_position) return Error::kNoEndRecord;

  core::Cursor cursor(view_of(tail));
  std::uint16_t entry_count = 0, comment_bytes = 0;
  std::uint32_t directory_size = 0, directory_offset = 0;
  cursor.seek(*record_position + 10);
  cursor.read_le16(entry_count);
  cursor.read_le32(directory_size);
  cursor.read_le32(directory_offset);
  cursor.read_le16(comment_bytes);
  if (comment_bytes > cursor.remaining()) return Error::kCommentPastEnd;

  const std::uint64_t end_position = tail_offset + *record_position;
  const bool wants_zip64 =
      entry_count == kAllOnes16 || directory_size == kAllOnes32 || directory_offset == kAllOnes32;
  if (wants_zip64 && end_position >= kZip64LocatorBytes) {
    const std::uint64_t locator_position = end_position - kZip64LocatorBytes;
    char locator[kZip64LocatorBytes];
    if (!source.read_at(locator_position, locator)) return Error::kReadFailed;
    core::Cursor locator_cursor(std::string_view(locator, sizeof locator));
    std::uint32_t signature = 0;
    std::uint64_t declared_position = 0;
    locator_cursor.read_le32(signature);
    locator_cursor.skip(4);
    locator_cursor.read_le64(declared_position);
    if (signature == kZip64LocatorSignature) {
      return read_zip64_end_record(source, locator_position, declared_position);
    }
  }
  return DirectoryLocation{entry_count, directory_size, directory_offset, end_position};
}

// The difference between where the archive says things are and where they are in the file,
// when data was put in front of it. Kept as two magnitudes so that no sum can wrap.
struct OffsetShift {
  std::uint64_t add = 0;
  std::uint64_t subtract = 0;

  // The declared offset moved by the shift; -1, which no local header can have, when the
  // result falls before the start of the file or outside the signed 64-bit range.
  std::int64_t apply(std::uint64_t declared) const {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (declared < subtract) return -1;
    const std::uint64_t lowered = declared - subtract;
    if (lowered > kMax || add > kMax - lowered) return -1;
    return static_cast<std::int64_t>(lowered + add);
  }
};

// Sequential reads over the file from a start offset, through one buffer that is refilled in
// large reads. A view handed out is valid until the next call to ensure.
class DirectoryStream {
 public:
  DirectoryStream(core::Source& source, std::uint64_t start)
      : source_(source),
        next_read_(start),
        buffer_size_(static_cast<std::size_t>(
            std::min<std::uint64_t>(kDirectoryFirstBufferBytes, source.size() - start))),
        buffer_(std::make_unique_for_overwrite<char[]>(buffer_size_)) {}

  // Makes the next count bytes available through view(). kEnd when the file ends first.
  enum class Fill { kReady, kEnd, kFailed };
  Fill ensure(std::size_t count) {
    if (count <= end_ - begin_) return Fill::kReady;
    const std::uint64_t file_left = source_.size() - next_read_;
    if (count > end_ - begin_ + file_left) return Fill::kEnd;
    if (count > buffer_size_) {
      // A record longer than the buffer: grow it to the largest record there can be.
      auto grown = std::make_unique_for_overwrite<char[]>(kDirectoryBufferBytes);
      std::memcpy(grown.get(), buffer_.get() + begin_, end_ - begin_);
      buffer_ = std::move(grown);
      buffer_size_ = kDirectoryBufferBytes;
    } else {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    }
    end_ -= begin_;
    begin_ = 0;
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size_ - end_, file_left));
    if (wanted > 0) {
      if (!source_.read_at(next_read_, std::span<char>(buffer_.get() + end_, wanted))) {
        return Fill::kFailed;
      }
      next_read_ += wanted;
      end_ += wanted;
    }
    return count <= end_ ? Fill::kReady : Fill::kEnd;
  }

  std::string_view view() const { return std::string_view(buffer_.get(), end_).substr(begin_); }
  void advance(std::size_t count) { begin_ += count; }

 private:
  core::Source& source_;
  std::uint64_t next_read_;  // file offset of the byte after the buffered ones
  std::size_t buffer_size_;
  std::unique_ptr<char[]> buffer_;  // not zeroed: only bytes read from the file are looked at
  std::size_t begin_ = 0, end_ = 0;
};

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

}  // namespace

Archive::~Archive() = default;

core::Result<Archive, Error> Archive::open(std::unique_ptr<core::Source> source) {
  if (!source) return Error::kReadFailed;
  core::Source& file = *source;
  const std::uint64_t file_size = file.size();
  auto located = read_end_records(file);
  if (!located) return located.error();
  const DirectoryLocation& location = *located;

  // The directory stands where it is declared, or else it ends where the record after it
  // begins and everything is shifted by the data put in front of the archive.
  std::uint64_t start = location.offset;
  OffsetShift shift;
  auto in_place = signature_at(file, location.offset, kDirectoryRecordSignature);
  if (!in_place) return in_place.error();
  if (!*in_place) {
    if (location.size > location.end_position) return Error::kDirectoryOutOfRange;
    start = location.end_position - location.size;
    if (start >= file_size) return Error::kDirectoryOutOfRange;
    if (start > location.offset) shift.add = start - location.offset;
    if (start < location.offset) shift.subtract = location.offset - start;
  }

  // Each entry costs its Entry (48 bytes) plus its name bytes; records are at least 46 bytes
  // of the file, so the list stays within about twice the directory's size.
  Archive archive;
  // Room for the declared directory up front, so the lists are not copied as they grow. The
  // declared figures are bounded by what the file holds from the directory on, and capped.
  const std::uint64_t file_left = file_size - start;
  archive.entries_.reserve(static_cast<std::size_t>(
      std::min({location.entry_count, file_left / kDirectoryRecordBytes, kMaxReservedEntries})));
  archive.names_.reserve(
      static_cast<std::size_t>(std::min({location.size, file_left, kMaxReservedNameBytes})));
  DirectoryStream stream(file, start);
  for (;;) {
    const auto fixed = stream.ensure(kDirectoryRecordBytes);
    if (fixed == DirectoryStream::Fill::kFailed) return Error::kReadFailed;
    if (fixed == DirectoryStream::Fill::kEnd) break;
    core::Cursor cursor(stream.view());
    std::uint32_t signature = 0, compressed32 = 0, uncompressed32 = 0, offset32 = 0;
    std::uint16_t name_bytes = 0, extra_bytes = 0, comment_bytes = 0;
    Entry entry;
    cursor.read_le32(signature);
    if (signature != kDirectoryRecordSignature) break;
    cursor.skip(4);  // versions made by and needed
    cursor.read_le16(entry.flags);
    cursor.read_le16(entry.method);
    cursor.skip(4);  // time and date
    cursor.read_le32(entry.crc32);
    cursor.read_le32(compressed32);
    cursor.read_le32(uncompressed32);
    cursor.read_le16(name_bytes);
    cursor.read_le16(extra_bytes);
    cursor.read_le16(comment_bytes);
    cursor.skip(8);  // disk number, internal and external attributes
    cursor.read_le32(offset32);

    const std::size_t record_bytes =
        kDirectoryRecordBytes + std::size_t{name_bytes} + extra_bytes + comment_bytes;
    const auto whole = stream.ensure(record_bytes);
    if (whole == DirectoryStream::Fill::kFailed) return Error::kReadFailed;
    if (whole == DirectoryStream::Fill::kEnd) break;
    const std::string_view record = stream.view();
    const std::string_view name = record.substr(kDirectoryRecordBytes, name_bytes);
    const std::string_view extra = record.substr(kDirectoryRecordBytes + name_bytes, extra_bytes);

    std::uint64_t local_header_offset = offset32;
    entry.compressed_size = compressed32;
    entry.declared_size = uncompressed32;
    if (!take_zip64_values(extra, entry.declared_size, entry.compressed_size,
                           local_header_offset)) {
      break;
    }
    entry.local_header_offset = shift.apply(local_header_offset);
    archive.names_.insert(archive.names_.end(), name.begin(), name.end());
    // Until the fix-up below only the view's length counts; it views the stream's buffer,
    // which stays allocated until then.
    entry.name = name;
    archive.entries_.push_back(entry);
    stream.advance(record_bytes);
  }

  std::size_t name_offset = 0;
  for (Entry& entry : archive.entries_) {
    entry.name = std::string_view(archive.names_.data() + name_offset, entry.name.size());
    name_offset += entry.name.size();
  }

  constexpr std::uint64_t kCountModulus = 65536;
  if (archive.entries_.size() % kCountModulus != location.entry_count % kCountModulus) {
    return Error::kEntryCountMismatch;
  }
  archive.source_ = std::move(source);
  return archive;
}

void Archive::close() {
  std::vector<Entry>().swap(entries_);
  std::vector<char>().swap(names_);
  source_.reset();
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
  std::vector<char> input;  // window of compressed input (DEFLATE only)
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
    std::vector<char>().swap(input);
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

  // Where the next compressed bytes lie and how many of them, at most max_bytes, the file
  // holds; kTruncatedData when the compressed data is used up or the file ends first.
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
    if (!source->read_at(data_offset + input_taken, filled)) return Error::kReadFailed;
    input_taken += *bytes;
    if (const Error overrun = account(filled); overrun != Error::kNone) return overrun;
    return *bytes;
  }

  core::Result<std::size_t, Error> read_deflated(std::span<char> out) {
    for (;;) {
      if (stream_ended) return finish();
      if (stream.avail_in == 0) {
        auto bytes = next_input(input.size());
        if (!bytes) return bytes.error();
        if (!source->read_at(data_offset + input_taken, std::span<char>(input).first(*bytes))) {
          return Error::kReadFailed;
        }
        input_taken += *bytes;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(*bytes);
      }
      const std::size_t room_bytes = room(out.size());
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(room_bytes);
      const int status = inflate(&stream, Z_NO_FLUSH);
      if (status == Z_MEM_ERROR) throw std::bad_alloc();
      if (status != Z_OK && status != Z_STREAM_END) return Error::kDamagedData;
      const std::size_t filled = room_bytes - stream.avail_out;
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
  core::Result<std::uint32_t, Error> read_descriptor_crc32() const {
    if (entry.compressed_size > file_size - data_offset) return Error::kBadDescriptor;
    const std::uint64_t position = data_offset + entry.compressed_size;
    const std::uint64_t in_file = file_size - position;
    if (in_file < kDescriptorTailBytes) return Error::kBadDescriptor;
    char bytes[4 + kDescriptorTailBytes];
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(in_file, sizeof bytes));
    if (!source->read_at(position, std::span<char>(bytes, wanted))) return Error::kReadFailed;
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
  if (!source_) return Error::kReadFailed;
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Error::kUnsupportedMethod;
  }
  core::Source& file = *source_;
  const std::uint64_t file_size = file.size();
  if (entry.local_header_offset < 0) return Error::kBadLocalHeader;
  const auto header_offset = static_cast<std::uint64_t>(entry.local_header_offset);
  if (file_size < kLocalHeaderBytes || header_offset > file_size - kLocalHeaderBytes) {
    return Error::kBadLocalHeader;
  }
  char header[kLocalHeaderBytes];
  if (!file.read_at(header_offset, header)) return Error::kReadFailed;
  core::Cursor cursor(std::string_view(header, sizeof header));
  std::uint32_t signature = 0;
  std::uint16_t name_bytes = 0, extra_bytes = 0;
  cursor.read_le32(signature);
  cursor.seek(26);
  cursor.read_le16(name_bytes);
  cursor.read_le16(extra_bytes);
  if (signature != kLocalHeaderSignature) return Error::kBadLocalHeader;
  // The header's name and extra field must be in the file; the data may be empty at its end.
  const std::uint64_t after_header = header_offset + kLocalHeaderBytes;
  const std::uint64_t variable_bytes = std::uint64_t{name_bytes} + extra_bytes;
  if (variable_bytes > file_size - after_header) return Error::kBadLocalHeader;

  auto state = std::make_unique<EntryReader::State>();
  state->source = source_.get();
  state->file_size = file_size;
  state->entry = entry;
  state->data_offset = after_header + variable_bytes;
  if (entry.method == kMethodDeflated) {
    const std::uint64_t window = std::min<std::uint64_t>(
        {std::uint64_t{kInflateInputBytes}, entry.compressed_size, file_size - state->data_offset});
    state->input.resize(static_cast<std::size_t>(window));
    const int status = inflateInit2(&state->stream, -MAX_WBITS);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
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

}  // namespace zip
