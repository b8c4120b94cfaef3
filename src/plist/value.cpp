// The value type, its storage, and the helpers the form readers share.
#include <algorithm>
#include <cstring>

#include "plist/builder.h"
#include "plist/literals.h"
#include "plist/plist.h"

namespace ipaprobe::plist {

// Packs each plist value into one small record whose fields change meaning with its kind, and
// keeps what does not fit in arena blocks that live as long as the document. A reader makes
// scalars through the static makers and passes containers through Builder, which copies their
// children into the arena. Text, data, arrays and dictionaries hold bare pointers, so the bytes or
// children behind them must outlive the value. Dictionaries are stored sorted with unique keys,
// which lookup by binary search relies on.
Value Value::text(std::string_view stored) {
  Value v;
  v.kind_ = Kind::kText;
  v.bytes_ = stored.data();
  v.size_ = static_cast<std::uint32_t>(stored.size());
  return v;
}

Value Value::data(std::string_view stored) {
  Value v = text(stored);
  v.kind_ = Kind::kData;
  return v;
}

Value Value::unsigned_integer_value(std::uint64_t value) {
  Value v;
  v.kind_ = Kind::kUnsignedInteger;
  v.unsigned_ = value;
  return v;
}

Value Value::signed_integer_value(std::int64_t value) {
  Value v;
  v.kind_ = Kind::kSignedInteger;
  v.signed_ = value;
  return v;
}

Value Value::real_value(double value, int bits) {
  Value v;
  v.kind_ = Kind::kReal;
  v.real_ = value;
  v.small_ = static_cast<std::uint8_t>(bits);
  return v;
}

Value Value::boolean_value(bool value) {
  Value v;
  v.kind_ = Kind::kBoolean;
  v.small_ = value ? 1 : 0;
  return v;
}

Value Value::date_value(const Date& date) {
  Value v;
  v.kind_ = Kind::kDate;
  v.signed_ = date.unix_seconds;
  // A date has no length, so the size field carries its nanoseconds.
  v.size_ = date.nanoseconds;
  v.small_ = date.utc ? 1 : 0;
  // The offset is kept in whole minutes: 19800 seconds is stored as 330, and date() multiplies it
  // back to 19800. Seconds beyond a whole minute would be lost.
  v.offset_minutes_ = static_cast<std::int16_t>(date.offset_seconds / 60);
  return v;
}

Date Value::date() const {
  Date date;
  date.unix_seconds = signed_;
  date.nanoseconds = size_;
  date.utc = small_ != 0;
  date.offset_seconds = offset_minutes_ * 60;
  return date;
}

Value Value::array_value(const Value* items, std::uint32_t count) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = items;
  v.size_ = count;
  return v;
}

Value Value::dictionary_value(const Entry* entries, std::uint32_t count) {
  Value v;
  v.kind_ = Kind::kDictionary;
  v.entries_ = entries;
  v.size_ = count;
  return v;
}

Value Value::uid(std::uint64_t value) {
  Value v = unsigned_integer_value(value);
  v.kind_ = Kind::kUid;
  return v;
}

Value Value::none() {
  return Value();
}

// Orders by unsigned bytes, then by length, so "ab" comes before "abc". An empty view may have a
// null pointer, hence no memcmp when nothing is common.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

// Needs entries sorted by key_less, as Builder::dictionary leaves them. The result points into the
// dictionary's own storage, or is null when the key is absent.
const Value* find(std::span<const Entry> dictionary, std::string_view key) {
  auto it = std::lower_bound(dictionary.begin(), dictionary.end(), key,
                             [](const Entry& e, std::string_view k) { return key_less(e.key, k); });
  if (it == dictionary.end() || it->key != key) return nullptr;
  return &it->value;
}

Document::Document(std::unique_ptr<Arena> arena, Value root)
    : arena_(std::move(arena)), root_(root) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

void* Arena::allocate(std::size_t size, std::size_t alignment) {
  // Even an empty request gets a non-null address of its own.
  if (size == 0) size = 1;
  // The padding up to the next aligned address: with alignment 8 and an address ending in 5, it is
  // 3.
  const std::size_t pad = reinterpret_cast<std::uintptr_t>(next_) % alignment == 0
                              ? 0
                              : alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment;
  // The padding is tested first because left_ - pad is unsigned and would wrap if pad were larger.
  if (next_ == nullptr || pad > left_ || size > left_ - pad) {
    if (size > kBlockSize / 4) {
      // Large requests get a block of their own so the current block keeps its free space.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    next_ = blocks_.back().get();
    left_ = kBlockSize;
    // The request is at most a quarter of the new block, so this second pass finds room.
    return allocate(size, alignment);
  }
  char* result = next_ + pad;
  next_ = result + size;
  left_ -= pad + size;
  return result;
}

std::string_view Builder::copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  char* stored = arena_->allocate_array<char>(bytes.size());
  std::memcpy(stored, bytes.data(), bytes.size());
  return {stored, bytes.size()};
}

Value Builder::array(const Value* items, std::size_t count) {
  Value* stored = arena_->allocate_array<Value>(count);
  std::copy(items, items + count, stored);
  return Value::array_value(stored, static_cast<std::uint32_t>(count));
}

// Reorders and shortens the caller's list in place. Keys b=1, a=2, b=3 sort to a=2, b=1, b=3 and
// are stored as a=2, b=3.
Value Builder::dictionary(std::vector<Entry>& entries) {
  // Stable, so equal keys stay in document order and the last of each run is the one kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    // kept never passes i, so no entry is overwritten before it is read.
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  Entry* stored = arena_->allocate_array<Entry>(kept);
  std::copy(entries.begin(), entries.end(), stored);
  return Value::dictionary_value(stored, static_cast<std::uint32_t>(kept));
}

// With once, a repeated key replaces the earlier value at the cost of a linear scan; otherwise
// duplicates stay until Builder::dictionary drops them.
void keep_entry(std::vector<Entry>& entries, const Entry& entry, bool once) {
  if (once) {
    for (Entry& kept : entries) {
      if (kept.key == entry.key) {
        kept.value = entry.value;
        return;
      }
    }
  }
  entries.push_back(entry);
}

void UidRule::take_last(const Value& value) {
  // Reset first, so a number from an earlier value cannot stand for a later one of another kind.
  last_ = Last::kOther;
  Value digits;
  if (value.kind() == Kind::kUnsignedInteger) {
    last_ = Last::kInteger;
    number_ = value.unsigned_integer();
  } else if (value.kind() == Kind::kSignedInteger) {
    last_ = Last::kInteger;
    // Keeps the 64-bit pattern: -1 becomes 18446744073709551615.
    number_ = static_cast<std::uint64_t>(value.signed_integer());
  } else if (value.kind() == Kind::kText && !value.bytes().starts_with('-') &&
             parse_integer(value.bytes(), /*allow_hex=*/false, digits)) {
    last_ = Last::kDigits;
    number_ = digits.unsigned_integer();
  }
}

bool UidRule::applies(bool digits_count, std::uint64_t& number) const {
  if (!any_ || !only_uid_key_) return false;
  // Decimal text counts only if the caller asks for it; number is left untouched whenever the
  // result is false.
  if (last_ != Last::kInteger && !(digits_count && last_ == Last::kDigits)) return false;
  number = number_;
  return true;
}

}  // namespace ipaprobe::plist
