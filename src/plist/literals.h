// Literals and characters that more than one form reader reads: character classes, integers,
// reals, base64 data, and the letter-case-blind comparison their words need.
#pragma once

#include <string>
#include <string_view>

#include "plist/plist.h"

namespace ipaprobe::plist {

// Character classes by plain comparison: <cctype> answers by the locale, and misreads a char
// that is negative.
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// XML's white space, which also separates the base64 digits of XML data.
constexpr bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// The text form's white space: XML's, and the vertical tab and form feed.
constexpr bool is_text_space(char c) {
  return is_xml_space(c) || c == '\v' || c == '\f';
}

// The value of c as a digit in base 10 or 16, or -1.
int digit_value(char c, unsigned base);

// ASCII letters compared without regard to case; lower must be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower);

// The value of c as a hexadecimal digit, or -1.
int hex_value(char c);

// An optional minus, then decimal digits, or, with allow_hex, "0x" or "0X" and hexadecimal
// digits. Without the minus an unsigned integer that fits 64 bits, with it a signed one.
bool parse_integer(std::string_view text, bool allow_hex, Value& out);

// An optional sign, then a decimal literal (digits with an optional point and fraction, an
// optional exponent) or a "0x" hexadecimal one, or inf, infinity or nan in any letter case.
// A literal beyond the range of a double becomes an infinity or a zero of its sign.
bool parse_real(std::string_view text, double& out);

// Standard base64 with "=" padding, once the characters for which skip is true are removed.
// Bits left over before the padding need not be zero. The bytes go to out unless it is null,
// which checks the text alone; out is unspecified on failure.
bool decode_base64(std::string_view text, bool (*skip)(char), std::string* out);

}  // namespace ipaprobe::plist
