// UTF-8 and UTF-16 as the readers meet them: which byte sequences are well-formed UTF-8, every
// scalar value through encoding and decoding, and UTF-16 with paired and unpaired surrogates.
#include "core/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ipaprobe {

namespace {

using namespace std::string_literals;

TEST(Utf8, SequenceLengthsAtTheEdgesOfWellFormed) {
  const struct {
    std::string bytes;
    std::size_t length;
  } cases[] = {
      {"\x00"s, 1},
      {"\x7f", 1},
      {"\x80", 0},  // a continuation byte cannot lead
      {"\xbf", 0},
      {"\xc0\x80", 0},  // overlong
      {"\xc1\xbf", 0},
      {"\xc2\x80", 2},
      {"\xc2\x7f", 0},
      {"\xc2\xc0", 0},
      {"\xdf\xbf", 2},
      {"\xe0\x9f\xbf", 0},  // overlong below U+0800
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", 0},  // a surrogate
      {"\xed\xbf\xbf", 0},
      {"\xee\x80\x80", 3},
      {"\xef\xbf\xbf", 3},
      {"\xe1\x80\x7f", 0},
      {"\xf0\x8f\xbf\xbf", 0},  // overlong below U+10000
      {"\xf0\x90\x80\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xf1\x80\x80\xc0", 0},
      {"\xff", 0},
      // Cut short by the end of the text.
      {"\xc2", 0},
      {"\xe0\xa0", 0},
      {"\xf0\x90\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
    // What follows a well-formed sequence does not lengthen it.
    if (c.length != 0) {
      EXPECT_EQ(core::utf8_sequence_length(c.bytes + "\x80\x80\x80", 0), c.length);
    }
  }
}

// Every scalar value encodes to a sequence that reads back as itself, at the length of its range.
TEST(Utf8, EveryScalarValueEncodesAndDecodesToItself) {
  for (std::uint32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (core::is_surrogate(code_point)) continue;
    char encoded[4];
    const std::size_t length = core::encode_utf8(code_point, encoded);
    const std::size_t expected = code_point < 0x80      ? 1
                                 : code_point < 0x800   ? 2
                                 : code_point < 0x10000 ? 3
                                                        : 4;
    ASSERT_EQ(length, expected) << code_point;
    const std::string_view text(encoded, length);
    ASSERT_EQ(core::utf8_sequence_length(text, 0), length) << code_point;
    ASSERT_EQ(core::utf8_code_point(text, 0, length), code_point);
  }
}

std::string utf8_of_utf16(std::string_view units, bool little_endian) {
  std::string out;
  core::append_utf16(out, units, little_endian);
  return out;
}

TEST(Utf16, SurrogatePairsAndUnpairedSurrogates) {
  const struct {
    std::string big_endian;
    std::string utf8;
  } cases[] = {
      {"", ""},
      {"\x00\x41"s, "A"},
      {"\x00\xe9"s, "\xc3\xa9"},
      {"\x20\xac", "\xe2\x82\xac"},
      {"\xd8\x3d\xde\x00"s, "\xf0\x9f\x98\x80"},  // a pair
      {"\xdb\xff\xdf\xff", "\xf4\x8f\xbf\xbf"},   // the last pair
      {"\xd8\x3d", "\xef\xbf\xbd"},               // a high surrogate at the end
      {"\xde\x00"s, "\xef\xbf\xbd"},              // a low one alone
      {"\xd8\x3d\x00\x41"s,
       "\xef\xbf\xbd"
       "A"},  // a high one before another character
      {"\xd8\x3d\xd8\x3d\xde\x00"s, "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\xde\x00\xd8\x3d"s, "\xef\xbf\xbd\xef\xbf\xbd"},  // in the wrong order
      {"\x00\x41\x00"s, "A"},                             // an odd last byte is not read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_of_utf16(c.big_endian, false), c.utf8) << testing::PrintToString(c.big_endian);
    std::string swapped = c.big_endian;
    for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    EXPECT_EQ(utf8_of_utf16(swapped, true), c.utf8) << testing::PrintToString(c.big_endian);
  }
  // Stopped by the callback, it says so and reads no further.
  std::vector<std::uint32_t> seen;
  EXPECT_FALSE(core::for_each_utf16("\x00\x41\x00\x42\x00\x43"s, false, [&](std::uint32_t c) {
    seen.push_back(c);
    return c != 'B';
  }));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{'A', 'B'}));
}

}  // namespace

}  // namespace ipaprobe
