// The value type, its storage, and the helpers the form readers share.
#include <algorithm>
#include <cstring>

#include "plist/builder.h"
#include "plist/plist.h"

namespace plist {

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

Value Value::date_value(const Date* stored) {
  Value v;
  v.kind_ = Kind::kDate;
  v.date_ = stored;
  return v;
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

bool key_less(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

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
  if (size == 0) size = 1;
  const std::size_t pad = reinterpret_cast<std::uintptr_t>(next_) % alignment == 0
                              ? 0
                              : alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment;
  if (next_ == nullptr || pad > left_ || size > left_ - pad) {
    if (size > kBlockSize / 4) {
      // Large requests get a block of their own so the current block keeps its free space.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      return blocks_.back().get();
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    next_ = blocks_.back().get();
    left_ = kBlockSize;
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

Value Builder::date(const Date& date) {
  Date* stored = arena_->allocate_array<Date>(1);
  *stored = date;
  return Value::date_value(stored);
}

Value Builder::array(const Value* items, std::size_t count) {
  Value* stored = arena_->allocate_array<Value>(count);
  std::copy(items, items + count, stored);
  return Value::array_value(stored, static_cast<std::uint32_t>(count));
}

Value Builder::dictionary(std::vector<Entry>& entries) {
  // Stable, so equal keys stay in document order and the last of each run is the one kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return key_less(a.key, b.key); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  Entry* stored = arena_->allocate_array<Entry>(kept);
  std::copy(entries.begin(), entries.end(), stored);
  return Value::dictionary_value(stored, static_cast<std::uint32_t>(kept));
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

void append_utf16(std::string& out, std::string_view units, bool little_endian) {
  const std::size_t count = units.size() / 2;
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const std::uint32_t a = static_cast<std::uint8_t>(units[2 * i]);
    const std::uint32_t b = static_cast<std::uint8_t>(units[2 * i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      const std::uint32_t low = unit_at(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }
}

// Howard Hinnant's days_from_civil, in 64 bits so that every year a binary date reaches fits.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_valid_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

}  // namespace plist
