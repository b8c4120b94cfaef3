// Unicode as the readers meet it: UTF-8 checked as RFC 3629 defines it (no overlong forms, no
// encoded surrogates, nothing above U+10FFFF), decoded and formed; UTF-16 code units, their
// surrogates, and their conversion to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ipaprobe::core {

// Length of the well-formed UTF-8 sequence that begins at text[i] (1 for ASCII), or 0 when none
// does there. Never reads past the end of text. Requires i < text.size().
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The code point of the well-formed sequence of length bytes (as utf8_sequence_length gives it)
// at text[i].
inline std::uint32_t utf8_code_point(std::string_view text, std::size_t i, std::size_t length) {
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  std::uint32_t code_point = static_cast<std::uint8_t>(text[i]) & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) {
    code_point = (code_point << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3Fu);
  }
  return code_point;
}

// Writes the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF) into out,
// which has room for 4 bytes, and gives its length.
inline std::size_t encode_utf8(std::uint32_t code_point, char* out) {
  auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
  if (code_point < 0x80) {
    out[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = byte(0xC0 | (code_point >> 6));
    out[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = byte(0xE0 | (code_point >> 12));
    out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (code_point >> 18));
  out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, std::uint32_t code_point) {
  char encoded[4];
  out.append(encoded, encode_utf8(code_point, encoded));
}

constexpr bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
constexpr bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}
constexpr bool is_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}
// The character of a high surrogate followed by a low one.
constexpr std::uint32_t pair_surrogates(std::uint32_t high, std::uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Calls emit with each character of UTF-16 code units, read two bytes each, big-endian unless
// little_endian is set: a surrogate pair as its character, an unpaired surrogate as U+FFFD. An
// odd last byte is not read. Stops when emit returns false, and tells whether it went through.
template <typename Emit>
bool for_each_utf16(std::string_view units, bool little_endian, Emit&& emit) {
  const std::size_t count = units.size() / 2;
  auto unit_at = [&](std::size_t i) -> std::uint32_t {
    const std::uint32_t a = static_cast<std::uint8_t>(units[2 * i]);
    const std::uint32_t b = static_cast<std::uint8_t>(units[2 * i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t code_point = unit_at(i);
    if (is_high_surrogate(code_point) && i + 1 < count && is_low_surrogate(unit_at(i + 1))) {
      code_point = pair_surrogates(code_point, unit_at(++i));
    } else if (is_surrogate(code_point)) {
      code_point = 0xFFFD;
    }
    if (!emit(code_point)) return false;
  }
  return true;
}

// Appends UTF-16 code units as UTF-8, as for_each_utf16() reads them.
inline void append_utf16(std::string& out, std::string_view units, bool little_endian) {
  for_each_utf16(units, little_endian, [&](std::uint32_t code_point) {
    append_utf8(out, code_point);
    return true;
  });
}

}  // namespace ipaprobe::core
