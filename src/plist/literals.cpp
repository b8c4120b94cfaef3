// Literals shared by the form readers; see literals.h.
#include "plist/literals.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace ipaprobe::plist {
namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Digits of the given base with an optional point, at least one digit in all, then an optional
// exponent: the mantissa of a real literal. Gives the position past the exponent, or 0 when the
// literal does not have that shape, and the order of magnitude of its leading non-zero digit
// in powers of two (base 16) or ten (base 10), saturated far beyond any real's range.
std::size_t scan_real(std::string_view text, unsigned base, std::int64_t& order) {
  constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
  std::size_t i = 0;
  std::int64_t integer_digits = 0;
  std::int64_t fraction_digits = 0;
  bool seen_point = false;
  // Where the first non-zero digit stands: its place among the integer digits counted from
  // the left, or among the fraction digits.
  std::int64_t leading_place = 0;
  bool leading_in_fraction = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    const int digit = digit_value(text[i], base);
    if (digit < 0) break;
    std::int64_t& count = seen_point ? fraction_digits : integer_digits;
    ++count;
    if (digit != 0 && leading_place == 0) {
      leading_place = count;
      leading_in_fraction = seen_point;
    }
  }
  if (integer_digits + fraction_digits == 0) return 0;
  // The power of the base that the leading digit weighs (0 for a literal of zeros).
  const std::int64_t leading =
      leading_in_fraction ? -leading_place : integer_digits - leading_place;
  std::int64_t exponent = 0;
  const char mark = base == 16 ? 'p' : 'e';
  if (i < text.size() && (text[i] == mark || text[i] == mark - 'a' + 'A')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t first = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < kSaturated) exponent = exponent * 10 + (text[i] - '0');
    }
    if (i == first) return 0;
    if (negative) exponent = -exponent;
  }
  order = base == 16 ? 4 * leading + exponent : leading + exponent;
  return i;
}

}  // namespace

int digit_value(char c, unsigned base) {
  return base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c =
        text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_integer(std::string_view text, bool allow_hex, Value& out) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  unsigned base = 10;
  if (allow_hex && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (char c : text) {
    const int digit = digit_value(c, base);
    if (digit < 0) return false;
    const auto d = static_cast<std::uint64_t>(digit);
    if (magnitude > (kMax - d) / base) return false;
    magnitude = magnitude * base + d;
  }
  if (!negative) {
    out = Value::unsigned_integer_value(magnitude);
    return true;
  }
  if (magnitude > std::uint64_t{1} << 63) return false;
  out = Value::signed_integer_value(static_cast<std::int64_t>(~magnitude + 1));
  return true;
}

bool parse_real(std::string_view text, double& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double magnitude = 0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    unsigned base = 10;
    auto format = std::chars_format::general;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      format = std::chars_format::hex;
      text.remove_prefix(2);
    }
    std::int64_t order = 0;
    if (text.empty() || scan_real(text, base, order) != text.size()) return false;
    const char* end = text.data() + text.size();
    const auto [stop, status] = std::from_chars(text.data(), end, magnitude, format);
    if (stop != end) return false;
    if (status == std::errc::result_out_of_range) {
      magnitude = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (status != std::errc()) {
      return false;
    }
  }
  out = negative ? -magnitude : magnitude;
  return true;
}

bool decode_base64(std::string_view text, bool (*skip)(char), std::string* out) {
  if (out != nullptr) out->clear();
  auto put = [out](std::uint32_t byte) {
    if (out != nullptr) out->push_back(static_cast<char>(byte & 0xFF));
  };
  std::uint32_t bits = 0;
  int filled = 0;   // symbols of the current group of four
  int padding = 0;  // "=" of the current group
  bool ended = false;
  for (const char c : text) {
    if (skip(c)) continue;
    if (ended) return false;
    if (c == '=') {
      if (filled < 2) return false;
      if (filled + ++padding < 4) continue;
      put(bits >> (padding == 1 ? 10 : 4));
      if (padding == 1) put(bits >> 2);
      ended = true;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++filled < 4) continue;
    put(bits >> 16);
    put(bits >> 8);
    put(bits);
    bits = 0;
    filled = 0;
  }
  return ended || (filled == 0 && padding == 0);
}

}  // namespace ipaprobe::plist
