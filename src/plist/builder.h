// What the three form readers share: the storage that decoded values point into, and the
// construction of containers, text and dates inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.h"

namespace plist {

// Bump allocation in large blocks; everything stored is trivially destructible and lives as
// long as the Document that owns the arena.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t size, std::size_t alignment);

  template <typename T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

class Builder {
 public:
  Builder() : arena_(std::make_unique<Arena>()) {}

  Value text(std::string_view bytes) { return Value::text(copy(bytes)); }
  Value data(std::string_view bytes) { return Value::data(copy(bytes)); }
  Value date(const Date& date);
  Value array(const Value* items, std::size_t count);

  // Takes the entries in document order; a key that occurs more than once keeps its last
  // value. Reorders the vector.
  Value dictionary(std::vector<Entry>& entries);

  std::string_view copy(std::string_view bytes);

  // Room for count entries, which the caller fills.
  Entry* entries(std::size_t count) { return arena_->allocate_array<Entry>(count); }

  // Hands the storage to a document whose root is the given dictionary.
  Document finish(Value root) { return Document(std::move(arena_), root); }

 private:
  std::unique_ptr<Arena> arena_;
};

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

// Appends UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
// The units are read two bytes each, big-endian unless little_endian is set.
void append_utf16(std::string& out, std::string_view units, bool little_endian);

// Days since 1970-01-01 of a proleptic Gregorian date; month 1 to 12, day 1 to 31.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// Whether day is a day of that month in that year.
bool is_valid_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace plist
