// The text rendering of plist values; see render.h. One walk over a value hands its text to a
// sink piece by piece: first to a counter, so that a text beyond the budget is refused before any
// of it is formed, then to the caller's string, reserved once. Containers are walked with a stack
// of their own rather than by recursion, so that nesting costs no call stack.
#include "render/render.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/calendar.h"

namespace ipaprobe::render {
namespace {

// Long enough for any 64-bit integer in decimal with its sign.
constexpr std::size_t kIntegerChars = 24;

// A short text formed on the stack: a real or a date. The longest date is about 60 characters
// (a 12-digit year, nine fraction digits, two offsets), the longest real 24.
class Piece {
 public:
  static constexpr std::size_t kCapacity = 96;

  void push_back(char c) {
    if (size_ < kCapacity) chars_[size_++] = c;
  }
  void append(std::string_view text) {
    for (const char c : text) push_back(c);
  }
  void append(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push_back(c);
  }
  std::string_view view() const { return {chars_, size_}; }

 private:
  char chars_[kCapacity];
  std::size_t size_ = 0;
};

template <typename Sink, typename Integer>
bool put_integer(Sink& sink, Integer value) {
  char buffer[kIntegerChars];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return sink.put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

// The shortest round-trip digits of a finite real and the decimal exponent of the first one:
// value = d1.d2...dn x 10^exponent, without trailing zeros (zero gives the one digit "0").
struct Decimal {
  bool negative = false;
  char digits[24] = {};
  std::size_t digit_count = 0;
  int exponent = 0;
};

template <typename Float>
Decimal shortest_decimal(Float value) {
  // Scientific notation without a precision gives the shortest round-trip form at Float's own
  // width: "-d.ddde-XXX" at most, about 25 characters for a double.
  char buffer[48];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  Decimal decimal;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    decimal.negative = true;
    ++i;
  }
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.' && decimal.digit_count < sizeof decimal.digits) {
      decimal.digits[decimal.digit_count++] = text[i];
    }
  }
  if (i < text.size()) {
    ++i;
    if (i < text.size() && text[i] == '+') ++i;  // from_chars takes a '-' but not a '+'
    std::from_chars(text.data() + i, text.data() + text.size(), decimal.exponent);
  }
  return decimal;
}

// The layout of the digits: plain notation for exponents -4 to 5, otherwise d.ddde±XX.
void append_decimal(const Decimal& decimal, Piece& out) {
  const std::string_view digits(decimal.digits, decimal.digit_count);
  const int x = decimal.exponent;
  if (decimal.negative) out.push_back('-');
  if (x >= -4 && x <= 5) {
    if (x < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-x - 1), '0');
      out.append(digits);
      return;
    }
    const auto integer_digits = static_cast<std::size_t>(x) + 1;
    if (digits.size() <= integer_digits) {
      out.append(digits);
      out.append(integer_digits - digits.size(), '0');
      return;
    }
    out.append(digits.substr(0, integer_digits));
    out.push_back('.');
    out.append(digits.substr(integer_digits));
    return;
  }
  out.push_back(digits.empty() ? '0' : digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(x < 0 ? '-' : '+');
  const int magnitude = x < 0 ? -x : x;
  if (magnitude < 10) out.push_back('0');
  char buffer[kIntegerChars];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, magnitude);
  out.append(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void append_two_digits(std::int64_t value, Piece& out) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// At least min_digits digits, zero-filled on the left; value is not negative.
void append_padded(std::uint64_t value, std::size_t min_digits, Piece& out) {
  char buffer[kIntegerChars];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const auto length = static_cast<std::size_t>(result.ptr - buffer);
  if (length < min_digits) out.append(min_digits - length, '0');
  out.append(std::string_view(buffer, length));
}

// "+hhmm" or "-hhmm".
void append_offset(std::int32_t offset_seconds, Piece& out) {
  // Dates keep their zone's offset in whole minutes (plist::Value), as written "+hh:mm" zones
  // give it.
  const std::int64_t offset_minutes = offset_seconds / 60;
  const std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out.push_back(offset_minutes < 0 ? '-' : '+');
  append_padded(static_cast<std::uint64_t>(magnitude / 60), 2, out);
  append_two_digits(magnitude % 60, out);
}

void put_real(double value, int bits, Piece& out) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-Inf" : "+Inf");
    return;
  }
  // A 32-bit real always fits a float; a value that does not is laid out at 64 bits rather
  // than cast out of range.
  const bool as_float = bits == 32 && std::fabs(value) <= std::numeric_limits<float>::max();
  append_decimal(as_float ? shortest_decimal(static_cast<float>(value)) : shortest_decimal(value),
                 out);
}

void put_date(const plist::Date& date, Piece& out) {
  // Split into days and seconds of the day first, so that adding the offset (and any whole
  // seconds hidden in an out-of-range nanosecond count) cannot overflow at the int64 ends.
  const core::FloorDivision instant = core::floor_divide(date.unix_seconds, 86400);
  std::int64_t second_of_day = instant.remainder + date.nanoseconds / 1000000000;
  if (!date.utc) second_of_day += date.offset_seconds;
  const core::FloorDivision local = core::floor_divide(second_of_day, 86400);
  const core::CivilDate civil = core::civil_from_days(instant.quotient + local.quotient);

  if (civil.year < 0) out.push_back('-');
  const std::uint64_t year_magnitude = civil.year < 0 ? 0 - static_cast<std::uint64_t>(civil.year)
                                                      : static_cast<std::uint64_t>(civil.year);
  append_padded(year_magnitude, 4, out);
  out.push_back('-');
  append_two_digits(civil.month, out);
  out.push_back('-');
  append_two_digits(civil.day, out);
  out.push_back(' ');
  append_two_digits(local.remainder / 3600, out);
  out.push_back(':');
  append_two_digits(local.remainder / 60 % 60, out);
  out.push_back(':');
  append_two_digits(local.remainder % 60, out);

  std::uint32_t fraction = date.nanoseconds % 1000000000;
  if (fraction != 0) {
    std::size_t digit_count = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digit_count;
    }
    out.push_back('.');
    append_padded(fraction, digit_count, out);
  }

  out.push_back(' ');
  if (date.utc) {
    out.append("+0000 UTC");
    return;
  }
  append_offset(date.offset_seconds, out);
  out.push_back(' ');
  append_offset(date.offset_seconds, out);
}

// A sink that appends every piece to a string.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}

  bool put(std::string_view piece) {
    out_.append(piece);
    return true;
  }
  // The text of stored containers and data is formed wherever they are named.
  bool known(const void*, std::size_t) { return false; }
  std::size_t count() const { return 0; }
  void remember(const void*, std::size_t, std::size_t) {}

 private:
  std::string& out_;
};

// A sink that counts the bytes of the pieces, and refuses the first piece that takes the count
// beyond limit, so that a text of any length costs at most limit bytes of counting. Shared
// references in a binary document reach one stored container or data many times over; each is
// counted once and its length remembered, so the length of an astronomically long text is known
// in time proportional to the document.
class Counter {
 public:
  explicit Counter(std::size_t limit) : limit_(limit) {}

  bool put(std::string_view piece) { return add(piece.size()); }
  // Whether the text of the stored container or data of size items at storage was counted
  // before; when it was, its length counts again.
  bool known(const void* storage, std::size_t size) {
    const auto found = lengths_.find({storage, size});
    if (found == lengths_.end()) return false;
    add(found->second);
    return true;
  }
  std::size_t count() const { return count_; }
  // The text of a stored container or data, which began when the count stood at start.
  void remember(const void* storage, std::size_t size, std::size_t start) {
    lengths_.emplace(Stored{storage, size}, count_ - start);
  }

 private:
  struct Stored {
    const void* data;
    std::size_t size;
    bool operator==(const Stored&) const = default;
  };
  struct StoredHash {
    std::size_t operator()(const Stored& s) const {
      // The 64-bit product is cut to size_t where that is narrower: any bits serve a hash.
      return std::hash<const void*>()(s.data) ^
             static_cast<std::size_t>(s.size * 0x9E3779B97F4A7C15u);
    }
  };

  // Saturates one past the limit, where counting stops.
  bool add(std::size_t bytes) {
    count_ = count_ > limit_ || bytes > limit_ - count_ ? limit_ + 1 : count_ + bytes;
    return count_ <= limit_;
  }

  std::size_t limit_;
  std::size_t count_ = 0;
  std::unordered_map<Stored, std::size_t, StoredHash> lengths_;
};

// The storage of a container or data and its size in items, which name it among the values
// that share it. Empty ones may share no storage of their own and are not remembered.
struct Storage {
  const void* data = nullptr;
  std::size_t size = 0;
};

Storage storage_of(const plist::Value& value) {
  switch (value.kind()) {
    case plist::Kind::kData:
      return {value.bytes().data(), value.bytes().size()};
    case plist::Kind::kArray:
      return {value.array().data(), value.array().size()};
    case plist::Kind::kDictionary:
      return {value.dictionary().data(), value.dictionary().size()};
    default:
      return {};
  }
}

// Hands the text of a value to a sink: scalars whole, containers through the stack of those
// open, each with the place of its next item and the count where its text began. Stops, and
// gives false, at the first piece the sink refuses.
template <typename Sink>
class Walk {
 public:
  explicit Walk(Sink& sink) : sink_(sink) {}

  bool put(const plist::Value& value) {
    if (!begin(value)) return false;
    while (!open_.empty()) {
      Open& top = open_.back();
      const plist::Value& container = *top.container;
      const std::size_t index = top.next++;
      if (index == top.storage.size) {
        const Open closed = top;
        open_.pop_back();
        if (!sink_.put("]")) return false;
        if (closed.storage.size != 0) {
          sink_.remember(closed.storage.data, closed.storage.size, closed.start);
        }
        continue;
      }
      if (index > 0 && !sink_.put(" ")) return false;
      // begin() may open another container, so top is not used after it.
      if (container.kind() == plist::Kind::kArray) {
        if (!begin(container.array()[index])) return false;
      } else {
        const plist::Entry& entry = container.dictionary()[index];
        if (!sink_.put(entry.key) || !sink_.put(":") || !begin(entry.value)) return false;
      }
    }
    return true;
  }

 private:
  struct Open {
    const plist::Value* container;
    Storage storage;    // the container's, which names it among those that share it
    std::size_t next;   // the item or entry to put next
    std::size_t start;  // the sink's count when the container's text began
  };

  // Puts a scalar or data whole, or the opening of a container, which it leaves open.
  bool begin(const plist::Value& value) {
    switch (value.kind()) {
      case plist::Kind::kText:
        return sink_.put(value.bytes());
      case plist::Kind::kUnsignedInteger:
      case plist::Kind::kUid:
        return put_integer(sink_, value.unsigned_integer());
      case plist::Kind::kSignedInteger:
        return put_integer(sink_, value.signed_integer());
      case plist::Kind::kBoolean:
        return sink_.put(value.boolean() ? std::string_view("true") : std::string_view("false"));
      case plist::Kind::kNone:
        return sink_.put("<nil>");
      case plist::Kind::kReal: {
        Piece piece;
        put_real(value.real(), value.real_bits(), piece);
        return sink_.put(piece.view());
      }
      case plist::Kind::kDate: {
        Piece piece;
        put_date(value.date(), piece);
        return sink_.put(piece.view());
      }
      case plist::Kind::kData:
        return put_data(value.bytes());
      case plist::Kind::kArray:
      case plist::Kind::kDictionary: {
        const Storage storage = storage_of(value);
        if (storage.size != 0 && sink_.known(storage.data, storage.size)) return true;
        const std::size_t start = sink_.count();
        if (!sink_.put(value.kind() == plist::Kind::kArray ? "[" : "map[")) return false;
        open_.push_back({&value, storage, 0, start});
        return true;
      }
    }
    return true;
  }

  // "[", the bytes in decimal separated by spaces, "]".
  bool put_data(std::string_view bytes) {
    if (!bytes.empty() && sink_.known(bytes.data(), bytes.size())) return true;
    const std::size_t start = sink_.count();
    if (!sink_.put("[")) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0 && !sink_.put(" ")) return false;
      if (!put_integer(sink_, static_cast<unsigned>(static_cast<unsigned char>(bytes[i])))) {
        return false;
      }
    }
    if (!sink_.put("]")) return false;
    if (!bytes.empty()) sink_.remember(bytes.data(), bytes.size(), start);
    return true;
  }

  Sink& sink_;
  std::vector<Open> open_;
};

}  // namespace

bool append_text(const plist::Value& value, std::string& out, std::size_t budget) {
  if (out.size() > budget) return false;
  Counter counter(budget - out.size());
  if (!Walk<Counter>(counter).put(value) || counter.count() > budget - out.size()) return false;
  out.reserve(out.size() + counter.count());
  Appender appender(out);
  return Walk<Appender>(appender).put(value);
}

}  // namespace ipaprobe::render
