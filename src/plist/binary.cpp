// Reader of the binary property-list form: an 8-byte header, the objects, an offset table and a
// 32-byte trailer, all big-endian. Only the top object and what it reaches are decoded, each once.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/cursor.h"
#include "core/limits.h"
#include "core/unicode.h"
#include "plist/builder.h"
#include "plist/forms.h"

namespace ipaprobe::plist {
namespace {

constexpr std::uint64_t kHeaderBytes = 8;
constexpr std::uint64_t kTrailerBytes = 32;
constexpr std::uint64_t kMinDocumentBytes = kHeaderBytes + kTrailerBytes;

// Dates count seconds from 2001-01-01 00:00:00 UTC.
constexpr std::int64_t kDateOriginUnixSeconds = 978307200;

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

// What the marker and the length that may follow it say of one object.
struct Head {
  unsigned type = 0;         // the marker's high nibble
  unsigned nibble = 0;       // its low nibble
  std::uint64_t length = 0;  // strings, data, arrays and dictionaries: their count
  std::size_t payload = 0;   // offset of what follows the marker and length
};

bool is_container(unsigned type) {
  return type == 0xA || type == 0xD;
}

// The document is read twice. check() walks everything the top object reaches and decides the
// outcome; what it remembers of an object is two bits of state, and for a container the levels
// of containers it holds. Then the keys of the dictionaries to be built are ranked once, and
// build_ref() forms the values kept, sorting each dictionary's entries by their keys' ranks.
// Dropped values cost nothing beyond the check.
class BinaryReader {
 public:
  BinaryReader(std::string_view bytes, const Selection& selection)
      : bytes_(bytes), selection_(selection) {}

  core::Result<Document, Error> read() {
    if (bytes_.size() < kMinDocumentBytes) return Error::kBinaryHeader;
    const std::string_view version = bytes_.substr(6, 2);
    if (version != "00" && version != "01") return Error::kBinaryHeader;
    // Objects are numbered in 32 bits; no document near that size is a property list.
    if (bytes_.size() > std::numeric_limits<std::uint32_t>::max()) return Error::kBinaryRange;
    if (Error e = read_trailer(); e != Error::kNone) return e;

    std::uint64_t top_offset = 0;
    if (Error e = offset_of(top_object_, top_offset); e != Error::kNone) return e;
    if (type_at(top_offset) != 0xD) return Error::kNotDictionary;

    join_aliases();
    states_.assign((static_cast<std::size_t>(object_count_) + 3) / 4, 0);
    // One open container per level at most: check() keeps a reference to the innermost while
    // it opens another above it, which this room keeps where it is.
    open_.reserve(static_cast<std::size_t>(limits::kMaxNestingDepth) + 1);
    if (Error e = check(); e != Error::kNone) return e;

    if (!selection_.all()) return builder_.finish(build_selected_top());
    rank_keys();
    return builder_.finish(build_ref(top_object_, 0));
  }

 private:
  // What check() has learnt of an object.
  enum State : std::uint8_t {
    kUnseen = 0,
    kOpen = 1,     // being checked: met again, it contains itself
    kChecked = 2,  // checked, with all it reaches
    kCharged = 3,  // a string checked, whose bytes have been charged (see charge())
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
    charge_budget_ = std::max(limits::kOverlapWorkFactor * (objects_end_ - kHeaderBytes),
                              limits::kOverlapWorkFloorBytes);
    offset_size_ = static_cast<int>(offset_size);
    ref_size_ = static_cast<int>(ref_size);
    table_offset_ = table_offset;
    return Error::kNone;
  }

  // The table's entry for object number ref, which must be below object_count_.
  std::uint64_t table_entry(std::uint64_t ref) const {
    core::Cursor table(bytes_);
    table.seek(table_offset_ + ref * static_cast<std::uint64_t>(offset_size_));
    std::uint64_t offset = 0;
    table.read_be(offset_size_, offset);
    return offset;
  }

  // The high nibble of the marker at offset, which lies among the objects.
  unsigned type_at(std::uint64_t offset) const {
    return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]) >> 4;
  }

  // The offset of object number ref, which must lie among the objects.
  Error offset_of(std::uint64_t ref, std::uint64_t& offset) const {
    if (ref >= object_count_) return Error::kBinaryRange;
    offset = table_entry(ref);
    if (offset < kHeaderBytes || offset >= objects_end_) return Error::kBinaryRange;
    return Error::kNone;
  }

  // Several table entries may give one offset: they name one object, which is checked and built
  // once, under the lowest of their numbers. Writers list objects in the order of their
  // offsets, so a table that rises throughout has no such entries and needs no map.
  void join_aliases() {
    const auto count = static_cast<std::uint32_t>(object_count_);
    bool rising = true;
    std::uint64_t previous = table_entry(0);
    for (std::uint32_t ref = 1; ref < count && rising; ++ref) {
      const std::uint64_t offset = table_entry(ref);
      rising = previous < offset;
      previous = offset;
    }
    if (rising) return;
    // Each number beside its offset in one 64-bit key, so that one sort of plain integers groups
    // the numbers by offset, lowest first. An offset beyond the objects is refused wherever it is
    // named, so such offsets may share a group.
    std::vector<std::uint64_t> by_offset(count);
    for (std::uint32_t ref = 0; ref < count; ++ref) {
      by_offset[ref] = std::min<std::uint64_t>(table_entry(ref), objects_end_) << 32 | ref;
    }
    std::sort(by_offset.begin(), by_offset.end());
    aliases_.resize(count);
    std::uint32_t lowest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto ref = static_cast<std::uint32_t>(by_offset[i]);
      if (i == 0 || (by_offset[i] >> 32) != (by_offset[i - 1] >> 32)) lowest = ref;
      aliases_[ref] = lowest;
    }
  }

  // The number under which object number ref is checked and built.
  std::uint32_t object_of(std::uint64_t ref) const {
    const auto object = static_cast<std::uint32_t>(ref);
    return aliases_.empty() ? object : aliases_[object];
  }

  State state(std::uint32_t object) const {
    return static_cast<State>((unsigned{states_[object / 4]} >> (2 * (object % 4))) & 3u);
  }
  void set_state(std::uint32_t object, State state) {
    std::uint8_t& byte = states_[object / 4];
    const unsigned shift = 2 * (object % 4);
    byte = static_cast<std::uint8_t>((byte & ~(3u << shift)) | (unsigned{state} << shift));
  }

  // The levels of containers a checked object holds, itself included: 0 for all but arrays and
  // dictionaries. Kept for containers in one byte each, as levels - 1 (at most the depth limit
  // fits), and only once a container other than the top one has been checked.
  int levels_of(std::uint32_t object, std::uint64_t offset) const {
    if (!is_container(type_at(offset))) return 0;
    return levels_.empty() ? 1 : levels_[object] + 1;
  }
  void set_levels(std::uint32_t object, int levels) {
    if (levels_.empty()) levels_.resize(static_cast<std::size_t>(object_count_));
    levels_[object] = static_cast<std::uint8_t>(levels - 1);
  }

  // Objects may overlap, and work that grows with an object's bytes is repeated for each object
  // that covers them: reading a container's references, converting UTF-16, ranking a key. That
  // work is charged by the byte, once per object, against a budget of twice the object area
  // (see limits.h): objects that do not overlap charge at most the area, so only overlaps
  // that would make decoding cost far more than any plain document of the size are refused.
  // ASCII text and data are not charged: their values are views of the document's bytes, which
  // cost the same however many objects overlap.
  Error charge(std::uint64_t bytes) {
    if (bytes > charge_budget_ - charged_bytes_) return Error::kBinaryRange;
    charged_bytes_ += bytes;
    return Error::kNone;
  }

  // The marker at offset and, for strings, data and containers, the length after it: a length
  // nibble of 15 means an integer object with the length follows.
  Error read_head(std::uint64_t offset, Head& head) const {
    core::Cursor cursor(bytes_.substr(0, objects_end_));
    cursor.seek(offset);
    std::uint8_t marker = 0;
    cursor.read_u8(marker);
    head.type = marker >> 4u;
    head.nibble = marker & 0xFu;
    head.length = head.nibble;
    const bool counted =
        head.type == 0x4 || head.type == 0x5 || head.type == 0x6 || is_container(head.type);
    if (counted && head.nibble == 0xF) {
      std::uint8_t length_marker = 0;
      if (!cursor.read_u8(length_marker)) return Error::kBinaryRange;
      if ((length_marker >> 4) != 0x1 || (length_marker & 0xF) > 3) {
        return Error::kUnknownElement;
      }
      if (!cursor.read_be(1 << (length_marker & 0xF), head.length)) return Error::kBinaryRange;
    }
    head.payload = cursor.position();
    return Error::kNone;
  }

  // Whether length units of unit_bytes each follow the head within the objects.
  bool payload_fits(const Head& head, std::uint64_t unit_bytes) const {
    return head.length <= (objects_end_ - head.payload) / unit_bytes;
  }

  // A container that one of the walks below has open: its object, its references (its items,
  // or its keys then its values), the items or entries it has in the document and how many of
  // them the walk takes, the next of those, and the containers that enclose it; for check() the
  // most levels of containers its items have held so far, for build() the storage it fills.
  struct Open {
    std::uint32_t object;
    bool dictionary;
    int depth;
    std::string_view refs;
    std::uint64_t length;
    std::uint64_t count;
    std::uint64_t next = 0;
    int deepest = 0;
    Value* items = nullptr;
    Entry* entries = nullptr;
  };

  // Puts the container that object number object is, whose head is head, on the stack of those
  // open, with count of its items or entries to take.
  void open_container(std::uint32_t object, const Head& head, int depth, std::uint64_t count) {
    open_.push_back({object, head.type == 0xD, depth, refs_of(head), head.length, count});
  }

  // Checks the top object and all it reaches. The containers are walked through the stack of
  // those open rather than by recursion, so that nesting costs no call stack; each is checked
  // once, and what is learnt of it is kept (see State and levels_of()).
  Error check() {
    int levels = 0;
    bool opened = false;
    if (Error e = check_ref(top_object_, 0, levels, opened); e != Error::kNone) return e;
    while (!open_.empty()) {
      // The items of the innermost open container, one after the other, until one is a
      // container not met before, which is checked first. open_ has room for every level, so
      // top stays where it is while one is opened above it.
      Open& top = open_.back();
      const int depth = top.depth + 1;
      const bool ranked = top.dictionary && top.count >= 2;
      core::Cursor refs(top.refs);
      refs.seek(top.next * static_cast<std::uint64_t>(ref_size_));
      core::Cursor value_refs(top.refs);
      value_refs.seek((top.length + top.next) * static_cast<std::uint64_t>(ref_size_));
      std::uint64_t next = top.next;
      int deepest = top.deepest;
      opened = false;
      while (next < top.count && !opened) {
        ++next;
        std::uint64_t ref = 0;
        refs.read_be(ref_size_, ref);
        if (top.dictionary) {
          // Every key is a string object; the keys of a dictionary of two entries or more
          // will be ranked, so their bytes are charged.
          const std::uint64_t key_ref = ref;
          value_refs.read_be(ref_size_, ref);
          std::uint64_t key_offset = 0;
          if (Error e = offset_of(key_ref, key_offset); e != Error::kNone) return e;
          const unsigned key_type = type_at(key_offset);
          if (key_type != 0x5 && key_type != 0x6) return Error::kStructure;
          if (Error e = check_ref(key_ref, depth, levels, opened); e != Error::kNone) return e;
          if (ranked) {
            if (Error e = list_key(key_ref, key_offset); e != Error::kNone) return e;
          }
        }
        if (Error e = check_ref(ref, depth, levels, opened); e != Error::kNone) return e;
        deepest = std::max(deepest, levels);  // 0 for a container just opened
      }
      top.next = next;
      top.deepest = deepest;
      if (opened) continue;
      // The container and all it holds are checked.
      const int held = deepest + 1;
      const std::uint32_t object = top.object;
      open_.pop_back();
      if (object != object_of(top_object_)) set_levels(object, held);
      set_state(object, kChecked);
      if (!open_.empty()) open_.back().deepest = std::max(open_.back().deepest, held);
    }
    return Error::kNone;
  }

  // Begins to check object number ref, which depth containers enclose: a scalar whole, or a
  // container met before, whose levels of containers it gives; a container not met before goes
  // on the stack of those open, for check() to walk, and opened is set.
  Error check_ref(std::uint64_t ref, int depth, int& levels, bool& opened) {
    levels = 0;
    opened = false;
    std::uint64_t offset = 0;
    if (Error e = offset_of(ref, offset); e != Error::kNone) return e;
    const std::uint32_t object = object_of(ref);
    const State seen = state(object);
    if (seen == kOpen) return Error::kBinaryCycle;
    if (seen != kUnseen) {
      // Checked already, perhaps under fewer containers than here.
      levels = levels_of(object, offset);
      return nests_too_deep(depth, levels) ? Error::kTooDeep : Error::kNone;
    }
    set_state(object, kOpen);
    State checked = kChecked;
    if (Error e = check_object(object, offset, depth, checked); e != Error::kNone) return e;
    // A container stays open until check() has walked it.
    opened = is_container(type_at(offset));
    if (!opened) set_state(object, checked);
    return Error::kNone;
  }

  Error check_object(std::uint32_t object, std::uint64_t offset, int depth, State& checked) {
    core::Cursor cursor(bytes_.substr(0, objects_end_));
    cursor.seek(offset + 1);
    const auto marker = static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]);
    const unsigned nibble = marker & 0xFu;
    std::uint64_t ignored = 0;
    Head head;
    switch (marker >> 4) {
      case 0x0:
        return marker == 0x08 || marker == 0x09 ? Error::kNone : Error::kUnknownElement;
      case 0x1:
        if (nibble > 4) return Error::kUnknownElement;
        return cursor.skip(nibble == 4 ? 16 : 1u << nibble) ? Error::kNone : Error::kBinaryRange;
      case 0x2:
        if (nibble != 2 && nibble != 3) return Error::kUnknownElement;
        return cursor.skip(1u << nibble) ? Error::kNone : Error::kBinaryRange;
      case 0x3:
        if (nibble != 3) return Error::kUnknownElement;
        return cursor.skip(8) ? Error::kNone : Error::kBinaryRange;
      case 0x4:
      case 0x5:
        if (Error e = read_head(offset, head); e != Error::kNone) return e;
        return payload_fits(head, 1) ? Error::kNone : Error::kBinaryRange;
      case 0x6:
        if (Error e = read_head(offset, head); e != Error::kNone) return e;
        if (!payload_fits(head, 2)) return Error::kBinaryRange;
        checked = kCharged;
        return charge(2 * head.length);
      case 0x8:
        if (nibble > 7) return Error::kUnknownElement;
        return cursor.read_be(static_cast<int>(nibble) + 1, ignored) ? Error::kNone
                                                                     : Error::kBinaryRange;
      case 0xA:
      case 0xD: {
        if (nests_too_deep(depth)) return Error::kTooDeep;
        if (Error e = read_head(offset, head); e != Error::kNone) return e;
        // Items, or keys and then values.
        const std::uint64_t refs_per_item = head.type == 0xD ? 2 : 1;
        const auto ref_bytes = static_cast<std::uint64_t>(ref_size_);
        if (!payload_fits(head, refs_per_item * ref_bytes)) return Error::kBinaryRange;
        if (Error e = charge(refs_per_item * head.length * ref_bytes); e != Error::kNone) return e;
        open_container(object, head, depth, head.length);
        return Error::kNone;
      }
      default:
        return Error::kUnknownElement;
    }
  }

  // A key of a dictionary of two entries or more, which may be ranked: its bytes are charged
  // and, when every value is kept, it is listed for rank_keys(), once.
  Error list_key(std::uint64_t key_ref, std::uint64_t key_offset) {
    const std::uint32_t key = object_of(key_ref);
    if (state(key) == kChecked) {
      Head head;
      read_head(key_offset, head);
      if (Error e = charge(head.length); e != Error::kNone) return e;
      set_state(key, kCharged);
    }
    if (selection_.all()) list_for_ranking(key);
    return Error::kNone;
  }

  void list_for_ranking(std::uint32_t key) {
    if (listed_.empty()) listed_.resize(static_cast<std::size_t>(object_count_));
    if (!listed_[key]) {
      listed_[key] = true;
      keys_.push_back(key);
    }
  }

  // The references of a checked container: its items, or its keys then its values.
  std::string_view refs_of(const Head& head) const {
    const std::uint64_t count = head.type == 0xD ? 2 * head.length : head.length;
    return bytes_.substr(head.payload,
                         static_cast<std::size_t>(count * static_cast<std::uint64_t>(ref_size_)));
  }

  std::uint64_t ref_at(std::string_view refs, std::uint64_t index) const {
    core::Cursor cursor(refs);
    cursor.seek(index * static_cast<std::uint64_t>(ref_size_));
    std::uint64_t ref = 0;
    cursor.read_be(ref_size_, ref);
    return ref;
  }

  Head head_of(std::uint64_t ref) const {
    Head head;
    read_head(table_entry(ref), head);
    return head;
  }

  // Sorts the listed keys by their bytes once, with a merge sort, whose comparisons read each
  // key about log2(keys) times in all; equal keys share a rank. Writers often list keys in
  // order already, which the first pass tells, and then no sort is needed.
  void rank_keys() {
    if (keys_.empty()) return;
    std::vector<std::string_view> bytes_of(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) bytes_of[i] = build_ref_scalar(keys_[i]).bytes();
    ranks_.resize(static_cast<std::size_t>(object_count_));
    // Ranks in the order listed, while each key is at least the one before.
    std::uint32_t rank = 0;
    std::size_t i = 0;
    for (; i < keys_.size(); ++i) {
      if (i > 0 && bytes_of[i] != bytes_of[i - 1]) {
        if (!key_less(bytes_of[i - 1], bytes_of[i])) break;
        ++rank;
      }
      ranks_[keys_[i]] = rank;
    }
    if (i < keys_.size()) {
      std::vector<std::uint32_t> order(keys_.size());
      for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return key_less(bytes_of[a], bytes_of[b]);
      });
      rank = 0;
      for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && bytes_of[order[k]] != bytes_of[order[k - 1]]) ++rank;
        ranks_[keys_[order[k]]] = rank;
      }
    }
    keys_ = {};
    listed_ = {};
  }

  // The text of key object number key_ref, a checked string, when it is at most max_bytes long
  // in UTF-8; nothing when it is longer. UTF-16 is converted into scratch only so far, so that a
  // long key, however often the top dictionary names it, costs no more than max_bytes.
  std::optional<std::string_view> key_within(std::uint64_t key_ref, std::size_t max_bytes,
                                             std::string& scratch) const {
    const Head head = head_of(key_ref);
    if (head.type == 0x5) {
      if (head.length > max_bytes) return std::nullopt;
      return bytes_.substr(head.payload, static_cast<std::size_t>(head.length));
    }
    scratch.clear();
    const bool within =
        core::for_each_utf16(bytes_.substr(head.payload, static_cast<std::size_t>(2 * head.length)),
                             false, [&](std::uint32_t code_point) {
                               core::append_utf8(scratch, code_point);
                               return scratch.size() <= max_bytes;
                             });
    if (!within) return std::nullopt;
    return std::string_view(scratch);
  }

  // The top dictionary with only the entries the selection keeps, of equal keys the last; the
  // values kept are built, once the keys of the dictionaries within them are ranked.
  Value build_selected_top() {
    const Head head = head_of(top_object_);
    const std::string_view refs = refs_of(head);
    struct Kept {
      std::uint64_t key_ref;
      std::uint64_t value_ref;
    };
    std::vector<Kept> kept;  // in the order of first occurrence
    std::vector<std::size_t> kept_at(selection_.size(), Selection::kNone);  // by selection place
    std::string scratch;
    for (std::uint64_t i = 0; i < head.length; ++i) {
      const std::uint64_t key_ref = ref_at(refs, i);
      const auto key = key_within(key_ref, selection_.longest(), scratch);
      if (!key) continue;
      const std::size_t place = selection_.index_of(*key);
      if (place == Selection::kNone) continue;
      const std::uint64_t value_ref = ref_at(refs, head.length + i);
      if (kept_at[place] != Selection::kNone) {
        kept[kept_at[place]] = {key_ref, value_ref};
      } else {
        kept_at[place] = kept.size();
        kept.push_back({key_ref, value_ref});
      }
    }
    for (const Kept& entry : kept) collect_keys(entry.value_ref);
    rank_keys();
    Entry* entries = builder_.entries(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      entries[i] = {build_ref_scalar(kept[i].key_ref).bytes(), build_ref(kept[i].value_ref, 1)};
    }
    std::sort(entries, entries + kept.size(),
              [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); });
    return Value::dictionary_value(entries, static_cast<std::uint32_t>(kept.size()));
  }

  // Lists for rank_keys() the keys of the dictionaries of two entries or more that checked
  // object number ref reaches, walking each container once, through the stack of those open.
  void collect_keys(std::uint64_t ref) {
    if (visited_.empty()) visited_.resize(static_cast<std::size_t>(object_count_));
    visit(ref);
    while (!open_.empty()) {
      Open& top = open_.back();
      if (top.next == top.count) {
        open_.pop_back();
        continue;
      }
      const std::uint64_t i = top.next++;
      if (top.dictionary && top.count >= 2) list_for_ranking(object_of(ref_at(top.refs, i)));
      visit(ref_at(top.refs, top.dictionary ? top.length + i : i));
    }
  }

  // A container not visited before goes on the stack of those open, for collect_keys().
  void visit(std::uint64_t ref) {
    const Head head = head_of(ref);
    if (!is_container(head.type)) return;
    const std::uint32_t object = object_of(ref);
    if (visited_[object]) return;
    visited_[object] = true;
    open_container(object, head, 0, head.length);
  }

  // The value of checked object number ref, which depth containers enclose. Containers and
  // UTF-16 text, the values that take storage, are built once however often they are named;
  // every other value is formed again where it is named, which costs no more than naming a
  // built one. The containers are built through the stack of those open rather than by
  // recursion, each once all it holds is built.
  Value build_ref(std::uint64_t ref, int depth) {
    Value value;
    if (!begin_build(ref, depth, value)) return value;
    for (;;) {
      Open& top = open_.back();
      if (top.next == top.count) {
        const auto count = static_cast<std::uint32_t>(top.count);
        value = top.dictionary ? Value::dictionary_value(top.entries, count)
                               : Value::array_value(top.items, count);
        remember_built(top.object, value);
        open_.pop_back();
        if (open_.empty()) return value;
        Open& parent = open_.back();
        const std::uint64_t filled = parent.next - 1;
        if (parent.dictionary) {
          parent.entries[filled].value = value;
        } else {
          parent.items[filled] = value;
        }
        continue;
      }
      const std::uint64_t k = top.next++;
      const int inner = top.depth + 1;
      // top is not used after begin_build(): a container met there goes on the stack above it.
      if (!top.dictionary) {
        Value* const slot = top.items + k;
        if (!begin_build(ref_at(top.refs, k), inner, value)) *slot = value;
        continue;
      }
      const std::uint64_t place =
          orders_[static_cast<std::size_t>(top.depth)][static_cast<std::size_t>(k)] & 0xFFFFFFFF;
      Entry* const entry = top.entries + k;
      entry->key = build_ref_scalar(ref_at(top.refs, place)).bytes();
      if (!begin_build(ref_at(top.refs, top.length + place), inner, value)) entry->value = value;
    }
  }

  // The value of a checked string, which is never a container.
  Value build_ref_scalar(std::uint64_t ref) {
    Value value;
    begin_build(ref, 0, value);
    return value;
  }

  // Begins to build checked object number ref: a value that is not a container, or a container
  // built before, whole into value; a container not built before goes on the stack of those
  // open, with its storage allocated, for build_ref() to fill. Tells whether it did that.
  bool begin_build(std::uint64_t ref, int depth, Value& value) {
    const std::uint32_t object = object_of(ref);
    const std::uint64_t offset = table_entry(ref);
    Head head;
    read_head(offset, head);
    const bool stored = is_container(head.type) || head.type == 0x6;
    if (stored) {
      if (built_.empty()) built_.resize(static_cast<std::size_t>(object_count_));
      if (built_[object] != 0) {
        value = values_[built_[object] - 1];
        return false;
      }
    }
    if (head.type == 0xA) {
      open_container(object, head, depth, head.length);
      open_.back().items = builder_.items(static_cast<std::size_t>(head.length));
      return true;
    }
    if (head.type == 0xD) {
      const std::size_t kept = order_entries(head, depth);
      open_container(object, head, depth, kept);
      open_.back().entries = builder_.entries(kept);
      return true;
    }
    value = build_object(offset, head);
    if (stored) remember_built(object, value);
    return false;
  }

  void remember_built(std::uint32_t object, const Value& value) {
    values_.push_back(value);
    built_[object] = static_cast<std::uint32_t>(values_.size());
  }

  // The places of a dictionary's entries in the order of their keys' ranks, in the scratch list
  // of its level. Of equal keys only the last in the document counts, so the entries are ordered
  // first and only those that count are built, which costs one number of scratch memory per
  // entry whatever the dictionary repeats. Gives how many count.
  std::size_t order_entries(const Head& head, int depth) {
    const std::string_view refs = refs_of(head);
    const auto count = static_cast<std::size_t>(head.length);
    std::vector<std::uint64_t>& orders = orders_.fresh(static_cast<std::size_t>(depth));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t rank = count >= 2 ? ranks_[object_of(ref_at(refs, i))] : 0;
      orders.push_back(rank << 32 | i);  // the rank, then the place in the document
    }
    if (!std::is_sorted(orders.begin(), orders.end())) std::sort(orders.begin(), orders.end());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && (orders[i + 1] >> 32) == (orders[i] >> 32)) continue;
      orders[kept++] = orders[i];
    }
    orders.resize(kept);
    return kept;
  }

  // A value that is not a container.
  Value build_object(std::uint64_t offset, const Head& head) {
    core::Cursor cursor(bytes_.substr(0, objects_end_));
    cursor.seek(offset + 1);
    std::uint64_t bits = 0;
    const std::string_view payload =
        bytes_.substr(head.payload, static_cast<std::size_t>(head.length));
    switch (head.type) {
      case 0x0:
        return Value::boolean_value(head.nibble == 0x9);
      case 0x1:
        return build_integer(cursor, head.nibble);
      case 0x2:
        cursor.read_be(1 << head.nibble, bits);
        return head.nibble == 2
                   ? Value::real_value(std::bit_cast<float>(static_cast<std::uint32_t>(bits)), 32)
                   : Value::real_value(std::bit_cast<double>(bits), 64);
      case 0x3:
        cursor.read_be(8, bits);
        return Value::date_value(date_from_seconds_since_2001(std::bit_cast<double>(bits)));
      case 0x4:
        return Value::data(payload);
      case 0x5:
        return Value::text(payload);
      case 0x6:
        utf8_.clear();
        core::append_utf16(
            utf8_, bytes_.substr(head.payload, static_cast<std::size_t>(2 * head.length)), false);
        return builder_.text(utf8_);
      default:  // 0x8
        cursor.read_be(static_cast<int>(head.nibble) + 1, bits);
        return Value::uid(bits);
    }
  }

  // 1, 2 and 4 bytes are unsigned; 8 bytes are signed, so only negative values read as signed;
  // 16 bytes are a signed 128-bit number of which the low 8 bytes are kept, signed when the
  // high 8 bytes are all ones.
  static Value build_integer(core::Cursor& cursor, unsigned nibble) {
    std::uint64_t high = 0, low = 0;
    if (nibble == 4) cursor.read_be(8, high);
    cursor.read_be(nibble == 4 ? 8 : 1 << nibble, low);
    const bool negative = nibble == 4 ? high == ~std::uint64_t{0} : nibble == 3 && (low >> 63);
    return negative ? Value::signed_integer_value(static_cast<std::int64_t>(low))
                    : Value::unsigned_integer_value(low);
  }

  std::string_view bytes_;
  const Selection& selection_;
  std::size_t objects_end_ = 0;  // the trailer's first byte
  std::uint64_t object_count_ = 0;
  std::uint64_t top_object_ = 0;
  std::uint64_t table_offset_ = 0;
  int offset_size_ = 0;              // bytes per offset table entry
  int ref_size_ = 0;                 // bytes per object reference
  std::uint64_t charge_budget_ = 0;  // see charge()
  std::uint64_t charged_bytes_ = 0;

  std::vector<std::uint32_t> aliases_;  // per number, the lowest with its offset; or empty
  std::vector<std::uint8_t> states_;    // per object, a State in two bits
  std::vector<std::uint8_t> levels_;    // per object, see levels_of()
  std::vector<bool> visited_;           // per object, whether collect_keys() has been there
  std::vector<bool> listed_;            // per object, whether keys_ holds it
  std::vector<std::uint32_t> keys_;     // the keys to rank, see list_key()
  std::vector<std::uint32_t> ranks_;    // per key object, its rank
  std::vector<std::uint32_t> built_;    // per object, 1 + its index in values_, or 0
  std::vector<Value> values_;
  std::vector<Open> open_;            // the containers a walk has open, outermost first
  LevelLists<std::uint64_t> orders_;  // per nesting level, see order_entries()
  std::string utf8_;
  Builder builder_;
};

}  // namespace

core::Result<Document, Error> decode_binary(std::string_view bytes, const Selection& selection) {
  return BinaryReader(bytes, selection).read();
}

}  // namespace ipaprobe::plist
