// The text rendering of plist values; see render.h. The text's length is measured first, so that
// a text beyond the budget is refused before any of it is formed; the text itself is appended
// straight to the caller's string, reserved once, with integers and reals through stack buffers.
#include "render/render.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace ipaprobe::render {
namespace {

// Appends to out while the total stays within budget. A piece that does not fit is not appended
// at all, and the caller stops at the first refusal.
class Sink {
 public:
  Sink(std::string& out, std::size_t budget) : out_(out), budget_(budget) {}

  bool put(std::string_view piece) {
    if (out_.size() > budget_ || piece.size() > budget_ - out_.size()) return false;
    out_.append(piece);
    return true;
  }

  bool put(char c) {
    if (out_.size() >= budget_) return false;
    out_.push_back(c);
    return true;
  }

 private:
  std::string& out_;
  std::size_t budget_;
};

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

template <typename Integer>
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

// Floor division and its remainder (0 to divisor - 1) for a positive divisor; no overflow
// anywhere in the int64 range.
struct FloorDivision {
  std::int64_t quotient;
  std::int64_t remainder;
};

FloorDivision floor_divide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  std::int64_t remainder = value % divisor;
  if (remainder < 0) {
    --quotient;
    remainder += divisor;
  }
  return {quotient, remainder};
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Howard Hinnant's civil_from_days in 64 bits: the proleptic Gregorian date of a day count from
// 1970-01-01. Exact for every day that int64 seconds reach (years of about +-292 billion).
CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t shifted = days + 719468;  // from 0000-03-01, so leap days end a year
  const FloorDivision era = floor_divide(shifted, 146097);
  const auto day_of_era = static_cast<unsigned>(era.remainder);  // 0 to 146096
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_from_march = (5 * day_of_year + 2) / 153;  // 0 to 11
  const unsigned day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const std::int64_t year =
      era.quotient * 400 + static_cast<std::int64_t>(year_of_era) + (month <= 2 ? 1 : 0);
  return {year, month, day};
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
  // Offsets come from written "+hh:mm" zones, so they are whole minutes; any leftover seconds
  // are dropped here (towards zero) and count only in the local time.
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
  const FloorDivision instant = floor_divide(date.unix_seconds, 86400);
  std::int64_t second_of_day = instant.remainder + date.nanoseconds / 1000000000;
  if (!date.utc) second_of_day += date.offset_seconds;
  const FloorDivision local = floor_divide(second_of_day, 86400);
  const CivilDate civil = civil_from_days(instant.quotient + local.quotient);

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

bool put_text(const plist::Value& value, Sink& sink) {
  switch (value.kind()) {
    case plist::Kind::kText:
      return sink.put(value.bytes());
    case plist::Kind::kUnsignedInteger:
    case plist::Kind::kUid:
      return put_integer(sink, value.unsigned_integer());
    case plist::Kind::kSignedInteger:
      return put_integer(sink, value.signed_integer());
    case plist::Kind::kBoolean:
      return sink.put(value.boolean() ? std::string_view("true") : std::string_view("false"));
    case plist::Kind::kNone:
      return sink.put("<nil>");
    case plist::Kind::kReal: {
      Piece piece;
      put_real(value.real(), value.real_bits(), piece);
      return sink.put(piece.view());
    }
    case plist::Kind::kDate: {
      Piece piece;
      put_date(value.date(), piece);
      return sink.put(piece.view());
    }
    case plist::Kind::kData: {
      if (!sink.put('[')) return false;
      bool first = true;
      for (const char byte : value.bytes()) {
        if (!first && !sink.put(' ')) return false;
        first = false;
        if (!put_integer(sink, static_cast<unsigned>(static_cast<unsigned char>(byte)))) {
          return false;
        }
      }
      return sink.put(']');
    }
    case plist::Kind::kArray: {
      if (!sink.put('[')) return false;
      bool first = true;
      for (const plist::Value& item : value.array()) {
        if (!first && !sink.put(' ')) return false;
        first = false;
        if (!put_text(item, sink)) return false;
      }
      return sink.put(']');
    }
    case plist::Kind::kDictionary: {
      if (!sink.put("map[")) return false;
      bool first = true;
      for (const plist::Entry& entry : value.dictionary()) {
        if (!first && !sink.put(' ')) return false;
        first = false;
        if (!sink.put(entry.key) || !sink.put(':') || !put_text(entry.value, sink)) return false;
      }
      return sink.put(']');
    }
  }
  return true;
}

// The length of a value's text, saturated at limit + 1. Shared references in a binary document
// reach one stored container or data many times over; each is measured once, so the length of
// an astronomically long text is known in time proportional to the document.
class Measure {
 public:
  explicit Measure(std::size_t limit) : limit_(limit) {}

  std::size_t length(const plist::Value& value) {
    switch (value.kind()) {
      case plist::Kind::kText:
        return value.bytes().size();
      case plist::Kind::kUnsignedInteger:
      case plist::Kind::kUid:
        return integer_length(value.unsigned_integer());
      case plist::Kind::kSignedInteger:
        return integer_length(value.signed_integer());
      case plist::Kind::kBoolean:
        return value.boolean() ? 4 : 5;
      case plist::Kind::kNone:
        return 5;
      case plist::Kind::kReal: {
        Piece piece;
        put_real(value.real(), value.real_bits(), piece);
        return piece.view().size();
      }
      case plist::Kind::kDate: {
        Piece piece;
        put_date(value.date(), piece);
        return piece.view().size();
      }
      case plist::Kind::kData:
        return remembered(value.bytes().data(), value.bytes().size(), [&] {
          std::size_t total = sum(2, separators(value.bytes().size()));  // "[", "]"
          for (const char byte : value.bytes()) {
            total = sum(total, integer_length(static_cast<unsigned char>(byte)));
          }
          return total;
        });
      case plist::Kind::kArray:
        return remembered(value.array().data(), value.array().size(), [&] {
          std::size_t total = sum(2, separators(value.array().size()));
          for (const plist::Value& item : value.array()) total = sum(total, length(item));
          return total;
        });
      case plist::Kind::kDictionary:
        return remembered(value.dictionary().data(), value.dictionary().size(), [&] {
          std::size_t total = sum(5, separators(value.dictionary().size()));  // "map[", "]"
          for (const plist::Entry& entry : value.dictionary()) {
            total = sum(total, sum(entry.key.size() + 1, length(entry.value)));
          }
          return total;
        });
    }
    return 0;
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

  static std::size_t separators(std::size_t count) { return count == 0 ? 0 : count - 1; }

  std::size_t sum(std::size_t a, std::size_t b) const {
    return a > limit_ || b > limit_ - a ? limit_ + 1 : a + b;
  }

  template <typename Integer>
  static std::size_t integer_length(Integer value) {
    char buffer[kIntegerChars];
    return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr -
                                    buffer);
  }

  // Empty containers and data are not remembered: they may share no storage of their own.
  template <typename Compute>
  std::size_t remembered(const void* data, std::size_t size, Compute compute) {
    if (size == 0) return compute();
    const Stored key{data, size};
    if (const auto found = known_.find(key); found != known_.end()) return found->second;
    const std::size_t total = compute();
    known_.emplace(key, total);
    return total;
  }

  std::size_t limit_;
  std::unordered_map<Stored, std::size_t, StoredHash> known_;
};

}  // namespace

bool append_text(const plist::Value& value, std::string& out, std::size_t budget) {
  if (out.size() > budget) return false;
  const std::size_t room = budget - out.size();
  const std::size_t length = Measure(room).length(value);
  if (length > room) return false;
  const std::size_t start = out.size();
  out.reserve(start + length);
  Sink sink(out, budget);
  if (put_text(value, sink)) return true;
  out.resize(start);
  return false;
}

void append_real(double value, int bits, std::string& out) {
  Piece piece;
  put_real(value, bits, piece);
  out.append(piece.view());
}

void append_date(const plist::Date& date, std::string& out) {
  Piece piece;
  put_date(date, piece);
  out.append(piece.view());
}

}  // namespace ipaprobe::render
