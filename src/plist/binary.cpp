// Reader of the binary property-list form: an 8-byte header, the objects, an offset table and a
// 32-byte trailer, all big-endian. Only the top object and what it reaches are decoded, each once.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "core/limits.h"
#include "plist/builder.h"
#include "plist/forms.h"

namespace plist {
namespace {

constexpr std::uint64_t kHeaderBytes = 8;
constexpr std::uint64_t kTrailerBytes = 32;
constexpr std::uint64_t kMinDocumentBytes = kHeaderBytes + kTrailerBytes;

// Dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr std::int64_t kDateOriginUnixSeconds = 978307200;

// The state of one object.
constexpr std::uint32_t kNotReached = 0;
constexpr std::uint32_t kInProgress = 1;    // being decoded: met again, it contains itself
constexpr std::uint32_t kFirstDecoded = 2;  // kFirstDecoded + i: decoded_[i]

// Whole nanoseconds of the fraction, toward zero. frac * 1e9 rounded to double can land on the
// next integer away from zero (0.3 is really 0.299999999999999988898 s); the exact remainder
// from fma says when it did.
std::int64_t truncated_nanoseconds(double fraction_seconds) {
  double ns = std::trunc(fraction_seconds * 1e9);
  const double remainder = std::fma(fraction_seconds, 1e9, -ns);
  if (ns > 0 && remainder < 0) ns -= 1;
  if (ns < 0 && remainder > 0) ns += 1;
  return static_cast<std::int64_t>(ns);
}

// A binary date: seconds since 2001 as a double, a finer fraction than the nanosecond dropped
// toward zero. NaN gives 2001-01-01 itself. An instant beyond the 64-bit range of unix seconds
// saturates: to the last nanosecond of the largest second, or to the start of the smallest.
Date date_from_seconds_since_2001(double seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  Date date;
  if (std::isnan(seconds)) {
    date.unix_seconds = kDateOriginUnixSeconds;
    return date;
  }
  const double whole = std::trunc(seconds);
  if (whole >= 0x1p63 ||
      (whole >= 0 && static_cast<std::int64_t>(whole) > kMax - kDateOriginUnixSeconds)) {
    date.unix_seconds = kMax;
    date.nanoseconds = 999999999;
    return date;
  }
  if (whole < -0x1p63) {
    date.unix_seconds = kMin;
    return date;
  }
  // Both exact: whole is an integer within int64, and seconds - whole keeps the fraction's bits.
  std::int64_t unix_seconds = static_cast<std::int64_t>(whole) + kDateOriginUnixSeconds;
  std::int64_t ns = truncated_nanoseconds(seconds - whole);
  if (ns < 0) {
    unix_seconds -= 1;
    ns += 1000000000;
  }
  date.unix_seconds = unix_seconds;
  date.nanoseconds = static_cast<std::uint32_t>(ns);
  return date;
}

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) {}

  core::Result<Document, Error> read() {
    if (bytes_.size() < kMinDocumentBytes) return Error::kBinaryHeader;
    const std::string_view version = bytes_.substr(6, 2);
    if (version != "00" && version != "01") return Error::kBinaryHeader;
    // Decoded objects are numbered in 32 bits; no document near that size is a property list.
    if (bytes_.size() > std::numeric_limits<std::uint32_t>::max()) return Error::kBinaryRange;
    if (Error e = read_trailer(); e != Error::kNone) return e;

    std::uint64_t top_offset = 0;
    if (Error e = offset_of(top_object_, top_offset); e != Error::kNone) return e;
    if ((static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(top_offset)]) >> 4) != 0xD)
      return Error::kNotDictionary;

    slots_.assign(static_cast<std::size_t>(object_count_), kNotReached);
    levels_.resize(static_cast<std::size_t>(limits::kMaxNestingDepth));
    Value root;
    if (Error e = decode_ref(top_object_, 0, root); e != Error::kNone) return e;
    return builder_.finish(root);
  }

 private:
  // Scratch storage for the items of the container being decoded at one nesting level, reused
  // by every container at that level.
  struct Level {
    std::vector<Value> items;
    std::vector<Entry> entries;
  };

  Error read_trailer() {
    core::Cursor trailer(bytes_);
    trailer.seek(bytes_.size() - kTrailerBytes + 6);
    std::uint64_t offset_size = 0, ref_size = 0, table_offset = 0;
    trailer.read_be(1, offset_size);
    trailer.read_be(1, ref_size);
    trailer.read_be(8, object_count_);
    trailer.read_be(8, top_object_);
    trailer.read_be(8, table_offset);

    objects_end_ = bytes_.size() - kTrailerBytes;
    if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) {
      return Error::kBinaryTrailer;
    }
    if (object_count_ < 1 || top_object_ >= object_count_) return Error::kBinaryTrailer;
    if (table_offset < kHeaderBytes || table_offset > objects_end_) return Error::kBinaryTrailer;
    if (object_count_ > (objects_end_ - table_offset) / offset_size) return Error::kBinaryTrailer;
    offset_size_ = static_cast<int>(offset_size);
    ref_size_ = static_cast<int>(ref_size);
    table_offset_ = table_offset;
    return Error::kNone;
  }

  // The offset of object number ref, which must lie among the objects.
  Error offset_of(std::uint64_t ref, std::uint64_t& offset) const {
    if (ref >= object_count_) return Error::kBinaryRange;
    core::Cursor table(bytes_);
    table.seek(table_offset_ + ref * static_cast<std::uint64_t>(offset_size_));
    table.read_be(offset_size_, offset);
    if (offset < kHeaderBytes || offset >= objects_end_) return Error::kBinaryRange;
    return Error::kNone;
  }

  // Objects are remembered by number, so that every reference to one decodes it once. The
  // count of objects is bounded by the offset table, which the document really holds.
  Error decode_ref(std::uint64_t ref, int depth, Value& out) {
    std::uint64_t offset = 0;
    if (Error e = offset_of(ref, offset); e != Error::kNone) return e;
    std::uint32_t& slot = slots_[static_cast<std::size_t>(ref)];
    if (slot == kInProgress) return Error::kBinaryCycle;
    if (slot >= kFirstDecoded) {
      out = decoded_[slot - kFirstDecoded];
      return Error::kNone;
    }
    slot = kInProgress;
    if (Error e = decode_object(offset, depth, out); e != Error::kNone) return e;
    slots_[static_cast<std::size_t>(ref)] =
        static_cast<std::uint32_t>(decoded_.size()) + kFirstDecoded;
    decoded_.push_back(out);
    return Error::kNone;
  }

  // Objects may overlap, so the bytes that strings, data and containers cover are counted: a
  // document whose objects do not overlap never covers more than its object area, and one that
  // would is refused before it can make decoding quadratic.
  Error charge(std::uint64_t payload_bytes) {
    if (payload_bytes > objects_end_ - kHeaderBytes - charged_bytes_) return Error::kBinaryRange;
    charged_bytes_ += payload_bytes;
    return Error::kNone;
  }

  // Sorting a dictionary's entries, a merge sort, reads each key at most once per merge level,
  // in the short runs it starts from and when equal keys are collapsed. Keys are charged so,
  // since shared key objects cost the document nothing however often they are named.
  Error charge_sort(const std::vector<Entry>& entries) {
    std::uint64_t passes = 8;
    for (std::size_t n = entries.size(); n > 1; n >>= 1) ++passes;
    std::uint64_t key_bytes = 0;
    for (const Entry& entry : entries) key_bytes += entry.key.size();
    const std::uint64_t left = limits::kKeySortBytes - sorted_key_bytes_;
    if (key_bytes > left / passes) return Error::kBinaryRange;
    sorted_key_bytes_ += key_bytes * passes;
    return Error::kNone;
  }

  // A length nibble of 15 means an integer object with the length follows.
  static Error read_length(core::Cursor& cursor, unsigned nibble, std::uint64_t& length) {
    if (nibble != 0xF) {
      length = nibble;
      return Error::kNone;
    }
    std::uint8_t marker = 0;
    if (!cursor.read_u8(marker)) return Error::kBinaryRange;
    if ((marker >> 4) != 0x1 || (marker & 0xF) > 3) return Error::kUnknownElement;
    if (!cursor.read_be(1 << (marker & 0xF), length)) return Error::kBinaryRange;
    return Error::kNone;
  }

  // Consumes length units of unit_bytes each as a view, after charging them.
  Error read_payload(core::Cursor& cursor, std::uint64_t length, std::uint64_t unit_bytes,
                     std::string_view& payload) {
    if (length > cursor.remaining() / unit_bytes) return Error::kBinaryRange;
    if (Error e = charge(length * unit_bytes); e != Error::kNone) return e;
    cursor.read_bytes(length * unit_bytes, payload);
    return Error::kNone;
  }

  Error decode_object(std::uint64_t offset, int depth, Value& out) {
    core::Cursor cursor(bytes_.substr(0, objects_end_));
    cursor.seek(offset);
    std::uint8_t marker = 0;
    cursor.read_u8(marker);
    const unsigned nibble = marker & 0xFu;
    std::uint64_t length = 0;
    std::string_view payload;
    switch (marker >> 4) {
      case 0x0:
        if (marker != 0x08 && marker != 0x09) return Error::kUnknownElement;
        out = Value::boolean_value(marker == 0x09);
        return Error::kNone;
      case 0x1:
        return decode_integer(cursor, nibble, out);
      case 0x2: {
        if (nibble != 2 && nibble != 3) return Error::kUnknownElement;
        std::uint64_t bits = 0;
        if (!cursor.read_be(1 << nibble, bits)) return Error::kBinaryRange;
        out = nibble == 2
                  ? Value::real_value(std::bit_cast<float>(static_cast<std::uint32_t>(bits)), 32)
                  : Value::real_value(std::bit_cast<double>(bits), 64);
        return Error::kNone;
      }
      case 0x3: {
        if (nibble != 3) return Error::kUnknownElement;
        std::uint64_t bits = 0;
        if (!cursor.read_be(8, bits)) return Error::kBinaryRange;
        out = builder_.date(date_from_seconds_since_2001(std::bit_cast<double>(bits)));
        return Error::kNone;
      }
      case 0x4:
      case 0x5:
        if (Error e = read_length(cursor, nibble, length); e != Error::kNone) return e;
        if (Error e = read_payload(cursor, length, 1, payload); e != Error::kNone) return e;
        out = (marker >> 4) == 0x4 ? builder_.data(payload) : builder_.text(payload);
        return Error::kNone;
      case 0x6:
        if (Error e = read_length(cursor, nibble, length); e != Error::kNone) return e;
        if (Error e = read_payload(cursor, length, 2, payload); e != Error::kNone) return e;
        utf8_.clear();
        append_utf16(utf8_, payload, false);
        out = builder_.text(utf8_);
        return Error::kNone;
      case 0x8: {
        if (nibble > 7) return Error::kUnknownElement;
        std::uint64_t uid = 0;
        if (!cursor.read_be(static_cast<int>(nibble) + 1, uid)) return Error::kBinaryRange;
        out = Value::uid(uid);
        return Error::kNone;
      }
      case 0xA:
      case 0xD:
        if (depth >= limits::kMaxNestingDepth) return Error::kTooDeep;
        if (Error e = read_length(cursor, nibble, length); e != Error::kNone) return e;
        return (marker >> 4) == 0xA ? decode_array(cursor, length, depth, out)
                                    : decode_dictionary(cursor, length, depth, out);
      default:
        return Error::kUnknownElement;
    }
  }

  // 1, 2 and 4 bytes are unsigned; 8 bytes are signed, so only negative values read as signed;
  // 16 bytes are a signed 128-bit number of which the low 8 bytes are kept, signed when the
  // high 8 bytes are all ones.
  static Error decode_integer(core::Cursor& cursor, unsigned nibble, Value& out) {
    if (nibble > 4) return Error::kUnknownElement;
    std::uint64_t high = 0, low = 0;
    if (nibble == 4 && !cursor.read_be(8, high)) return Error::kBinaryRange;
    if (!cursor.read_be(nibble == 4 ? 8 : 1 << nibble, low)) return Error::kBinaryRange;
    const bool negative = nibble == 4 ? high == ~std::uint64_t{0} : nibble == 3 && (low >> 63);
    out = negative ? Value::signed_integer_value(static_cast<std::int64_t>(low))
                   : Value::unsigned_integer_value(low);
    return Error::kNone;
  }

  Error decode_array(core::Cursor& cursor, std::uint64_t count, int depth, Value& out) {
    std::string_view refs;
    if (Error e = read_payload(cursor, count, static_cast<std::uint64_t>(ref_size_), refs);
        e != Error::kNone) {
      return e;
    }
    std::vector<Value>& items = levels_[static_cast<std::size_t>(depth)].items;
    items.clear();
    core::Cursor ref_cursor(refs);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t ref = 0;
      ref_cursor.read_be(ref_size_, ref);
      Value item;
      if (Error e = decode_ref(ref, depth + 1, item); e != Error::kNone) return e;
      items.push_back(item);
    }
    out = builder_.array(items.data(), items.size());
    return Error::kNone;
  }

  // count key references, then count value references.
  Error decode_dictionary(core::Cursor& cursor, std::uint64_t count, int depth, Value& out) {
    std::string_view refs;
    if (count > cursor.remaining() / 2) return Error::kBinaryRange;
    if (Error e = read_payload(cursor, 2 * count, static_cast<std::uint64_t>(ref_size_), refs);
        e != Error::kNone) {
      return e;
    }
    std::vector<Entry>& entries = levels_[static_cast<std::size_t>(depth)].entries;
    entries.clear();
    core::Cursor key_refs(refs.substr(0, refs.size() / 2));
    core::Cursor value_refs(refs.substr(refs.size() / 2));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t key_ref = 0, value_ref = 0, key_offset = 0;
      key_refs.read_be(ref_size_, key_ref);
      value_refs.read_be(ref_size_, value_ref);
      if (Error e = offset_of(key_ref, key_offset); e != Error::kNone) return e;
      const unsigned key_type =
          static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(key_offset)]) >> 4;
      if (key_type != 0x5 && key_type != 0x6) return Error::kStructure;
      Value key, value;
      if (Error e = decode_ref(key_ref, depth + 1, key); e != Error::kNone) return e;
      if (Error e = decode_ref(value_ref, depth + 1, value); e != Error::kNone) return e;
      entries.push_back({key.bytes(), value});
    }
    if (Error e = charge_sort(entries); e != Error::kNone) return e;
    out = builder_.dictionary(entries);
    return Error::kNone;
  }

  std::string_view bytes_;
  std::size_t objects_end_ = 0;  // the trailer's first byte
  std::uint64_t object_count_ = 0;
  std::uint64_t top_object_ = 0;
  std::uint64_t table_offset_ = 0;
  int offset_size_ = 0;  // bytes per offset table entry
  int ref_size_ = 0;     // bytes per object reference
  std::uint64_t charged_bytes_ = 0;
  std::uint64_t sorted_key_bytes_ = 0;  // see charge_sort

  std::vector<std::uint32_t> slots_;  // per object: kNotReached, kInProgress or decoded
  std::vector<Value> decoded_;
  std::vector<Level> levels_;
  std::string utf8_;
  Builder builder_;
};

}  // namespace

core::Result<Document, Error> decode_binary(std::string_view bytes) {
  return BinaryReader(bytes).read();
}

}  // namespace plist
