// The JSON string writer: the exact escape of every class of character and of ill-formed UTF-8,
// and, over random byte strings, output that a strict reader decodes back to the input.
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace ipaprobe {

namespace {

using namespace std::string_view_literals;

// Encodes a copy of text in an allocation of its own size, so that AddressSanitizer sees any
// read past its end, and checks that the size told in advance is the size appended.
std::string encode(std::string_view text) {
  const auto copy = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), copy.get());
  std::string out;
  json::append_string(out, std::string_view(copy.get(), text.size()));
  EXPECT_EQ(json::quoted_size(std::string_view(copy.get(), text.size())), out.size());
  return out;
}

TEST(JsonString, EscapesExactly) {
  const struct {
    std::string_view input;
    std::string_view json;
  } cases[] = {
      {{}, R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0\x01\x07\x0b\x0e\x1b\x1f"sv, R"("\u0000\u0001\u0007\u000b\u000e\u001b\u001f")"},
      {"A<B>&C", R"("A\u003cB\u003e\u0026C")"},
      {"' / \x7f ~", "\"' / \x7f ~\""},
      // Non-ASCII passes as raw bytes: 2, 3 and 4 bytes, the highest scalar value, the last one
      // before the surrogates, the first after, and an encoded U+FFFD.
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80", "\"\xF4\x8F\xBF\xBF\xED\x9F\xBF\xEE\x80\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // The two line breaks beyond ASCII are escaped; their neighbours are not.
      {"a\xE2\x80\xA8z\xE2\x80\xA9", R"("a\u2028z\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Each byte at which no well-formed sequence begins is replaced on its own.
      {"\xFF", R"("\ufffd")"},
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},
      {"\xC1\xBF", R"("\ufffd\ufffd")"},
      {"\x80"
       "a\xBF",
       R"("\ufffda\ufffd")"},
      {"\xF5\xF8\xFE\xFF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE0\x9F\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF0\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // Sequences cut off by the end of the text, and one cut off by a quotation mark.
      {"x\xC3", R"("x\ufffd")"},
      {"x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"x\xF0\x9F\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"\xE2\x80\"", R"("\ufffd\ufffd\"")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.input), c.json) << "input bytes: " << testing::PrintToString(c.input);
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "{";
  json::append_string(out, "k");
  out.push_back(':');
  json::append_string(out, "<v>");
  out.push_back(',');
  json::append_string(out, std::string_view());  // no storage at all, as a missing value has
  EXPECT_EQ(out, R"({"k":"\u003cv\u003e","")");
}

// A strict reader for the tests, written apart from the writer: code points by arithmetic
// rather than by ranges of lead bytes.
struct Sequence {
  std::uint32_t code_point;
  std::size_t length;  // 0 when no well-formed sequence begins at the byte
};

Sequence decode_utf8(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint32_t code_point = 0;
  std::uint32_t smallest = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1Fu, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0Fu, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07u, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() - i < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    code_point = code_point << 6 | (byte(i + k) & 0x3Fu);
  }
  if (code_point < smallest || code_point > 0x10FFFF) return {0, 0};
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return {0, 0};
  return {code_point, length};
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code_point >> 6));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code_point >> 12));
    out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code_point >> 18));
    out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The input with each byte at which no well-formed sequence begins replaced by U+FFFD.
std::string replace_ill_formed(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Sequence sequence = decode_utf8(text, i);
    if (sequence.length == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(text.substr(i, sequence.length));
      i += sequence.length;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused too: escapes are written in lower case
}

// The string a JSON string literal denotes, or nothing when the literal is not one the writer
// may produce: invalid UTF-8, a raw control character, quotation mark, line break or HTML
// character, an unknown escape, or an escaped surrogate.
std::optional<std::string> decode_json_string(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  const std::string_view body = json.substr(1, json.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<std::uint8_t>(body[i]);
    if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '&') return std::nullopt;
    if (c >= 0x80) {
      const Sequence sequence = decode_utf8(body, i);
      if (sequence.length == 0) return std::nullopt;
      if (sequence.code_point == 0x2028 || sequence.code_point == 0x2029) return std::nullopt;
      out.append(body.substr(i, sequence.length));
      i += sequence.length;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (body.size() - i < 2) return std::nullopt;
    const char escape = body[i + 1];
    i += 2;
    switch (escape) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '/':
        out.push_back('/');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        return std::nullopt;
    }
    if (body.size() - i < 4) return std::nullopt;
    std::uint32_t code_point = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex_digit(body[i + k]);
      if (digit < 0) return std::nullopt;
      code_point = code_point << 4 | static_cast<std::uint32_t>(digit);
    }
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return std::nullopt;
    append_utf8(out, code_point);
    i += 4;
  }
  return out;
}

TEST(JsonString, RandomBytesDecodeBackWithIllFormedBytesReplaced) {
  // Pieces that meet the escaping rules, mixed with uniformly random bytes.
  const std::string_view pieces[] = {
      "\"",
      "\\",
      "<",
      ">",
      "&",
      "/",
      "\x7f",
      "\x1b",
      "\n",
      "\0"sv,
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xEF\xBF\xBD",
      "\xED\xA0\x80",
      "\xF0\x9F\x98\x80",
      "\xC3\xA9",
      "\xE2\x82",
      "\xF4\x90\x80\x80",
      "\xC0",
      "\x80",
      "\xE0\xA0",
      "\xF0\x90\x80",
      "a",
      "\xE2",
      "\xF4\x8F\xBF\xBF",
  };
  std::mt19937 random(0x6a736f6e);
  std::uniform_int_distribution<int> length_of(0, 24);
  std::uniform_int_distribution<int> byte_of(0, 255);
  std::uniform_int_distribution<std::size_t> piece_of(0, std::size(pieces) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    for (int n = length_of(random); n > 0; --n) {
      if (byte_of(random) % 2 == 0) {
        input.push_back(static_cast<char>(byte_of(random)));
      } else {
        input.append(pieces[piece_of(random)]);
      }
    }
    const std::string json = encode(input);
    const std::optional<std::string> decoded = decode_json_string(json);
    ASSERT_TRUE(decoded.has_value()) << testing::PrintToString(input) << " gave " << json;
    ASSERT_EQ(*decoded, replace_ill_formed(input)) << testing::PrintToString(input);
  }
}

}  // namespace

}  // namespace ipaprobe
