// The XML form: a hand-written reader for the part of XML 1.0 that property lists use, which
// builds plist values as it goes. It reads bytes as UTF-8 and resolves no external entities.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/calendar.h"
#include "core/limits.h"
#include "core/unicode.h"
#include "plist/builder.h"
#include "plist/forms.h"
#include "plist/literals.h"

namespace ipaprobe::plist {
namespace {

// The characters XML 1.0 allows in a document.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Every character the reader walks over, in markup and in text alike, is read here: the length
// of the character that begins at text[i] when it is well-formed UTF-8 and a character XML
// allows, or 0. Requires i < text.size().
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(text[i]);
  if (c >= 0x20 && c < 0x80) return 1;
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  const std::size_t length = core::utf8_sequence_length(text, i);
  if (length == 0 || !is_xml_char(core::utf8_code_point(text, i, length))) return 0;
  return length;
}

// Why char_length refused the character at text[i]: bytes that are not UTF-8, or a character
// that XML does not allow.
Error char_error(std::string_view text, std::size_t i) {
  return core::utf8_sequence_length(text, i) == 0 ? Error::kEncoding : Error::kSyntax;
}

// XML 1.0's NameStartChar and NameChar.
constexpr bool is_name_start(std::uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
constexpr bool is_name_char(std::uint32_t c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The two name classes of ASCII bytes, as a table, and a mark on the bytes of longer UTF-8
// sequences, whose characters are decoded to be classed.
constexpr std::uint8_t kNameStart = 1;
constexpr std::uint8_t kNameChar = 2;
constexpr std::uint8_t kNotAscii = 4;
constexpr std::uint8_t kSpace = 8;  // and white space, in the same table
constexpr std::array<std::uint8_t, 256> kNameClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::uint32_t c = 0; c < classes.size(); ++c) {
    classes[c] = c >= 0x80
                     ? kNotAscii
                     : static_cast<std::uint8_t>((is_name_start(c) ? kNameStart : 0) |
                                                 (is_name_char(c) ? kNameChar : 0) |
                                                 (is_xml_space(static_cast<char>(c)) ? kSpace : 0));
  }
  return classes;
}();

// Bytes that character data may hold as they are, with nothing to resolve, check or end:
// printable ASCII but for '<', '&' and ']'.
constexpr std::array<bool, 256> kPlainText = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '<' && c != '&' && c != ']';
  return plain;
}();

#if defined(__SSE2__)
// Where the machine has SSE2 (every x86-64 does), runs of bytes are scanned sixteen at a time:
// from at, the first byte whose bit is set in what marks gives for the block that holds it, or
// where fewer than sixteen bytes are left. Byte by byte, the caller's loop goes on from there.
// White space and character data take a third less time so: decoding the benchmark's typical
// manifest takes 17 µs against 25 µs with the byte loops alone (this #if made false), and the
// 4 MiB manifest 4.9 ms against 5.6 ms, as `decode_bench --time` reports for the file that
// `unzip -p bench/.cache/archives/typical.ipa Payload/Bench.app/Info.plist` writes and for
// 03.plist of `decode_bench --write`.
template <typename Marks>
std::size_t first_marked(const char* data, std::size_t at, std::size_t size, Marks marks) {
  for (; size - at >= 16; at += 16) {
    const auto mask =
        static_cast<unsigned>(marks(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)))) &
        0xFFFFu;
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return at;
}
#endif

enum class Tag : std::uint8_t {
  kPlist,
  kDict,
  kArray,
  kKey,
  kString,
  kInteger,
  kReal,
  kTrue,
  kFalse,
  kDate,
  kData,
  kUnknown,
};

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), T and Z in either case. A second of 60 is
// refused: an instant in seconds since 1970 cannot hold a leap second.
Error parse_date(std::string_view text, Date& out) {
  std::size_t i = 0;
  auto number = [&](std::size_t width, unsigned& value) {
    if (text.size() - i < width) return false;
    value = 0;
    for (std::size_t end = i + width; i < end; ++i) {
      if (!is_digit(text[i])) return false;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  auto separator = [&](char a, char b) {
    if (i == text.size() || (text[i] != a && text[i] != b)) return false;
    ++i;
    return true;
  };
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !separator('-', '-') || !number(2, month) || !separator('-', '-') ||
      !number(2, day) || !separator('T', 't') || !number(2, hour) || !separator(':', ':') ||
      !number(2, minute) || !separator(':', ':') || !number(2, second)) {
    return Error::kDate;
  }
  if (!core::is_valid_civil(year, month, day) || hour > 23 || minute > 59 || second > 59) {
    return Error::kDate;
  }
  std::uint32_t nanoseconds = 0;
  if (separator('.', '.')) {
    const std::size_t first = i;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (i - first < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    if (i == first) return Error::kDate;
    for (std::size_t kept = i - first; kept < 9; ++kept) nanoseconds *= 10;
  }
  std::int32_t offset_seconds = 0;
  if (!separator('Z', 'z')) {
    if (i == text.size() || (text[i] != '+' && text[i] != '-')) return Error::kDate;
    const bool west = text[i++] == '-';
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!number(2, offset_hours) || !separator(':', ':') || !number(2, offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return Error::kDate;
    }
    offset_seconds = static_cast<std::int32_t>(offset_hours * 3600 + offset_minutes * 60);
    if (west) offset_seconds = -offset_seconds;
  }
  if (i != text.size()) return Error::kDate;
  const std::int64_t local_seconds =
      core::days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  out.unix_seconds = local_seconds - offset_seconds;
  out.nanoseconds = nanoseconds;
  out.utc = offset_seconds == 0;
  out.offset_seconds = offset_seconds;
  return Error::kNone;
}

class Reader {
 public:
  Reader(std::string_view input, const Selection& selection)
      : input_(input), selection_(selection) {
    open_.reserve(limits::kMaxNestingDepth);
  }

  core::Result<Document, Error> read(bool& not_xml) {
    not_xml = true;
    if (skip_prolog() != Error::kNone) return Error::kSyntax;
    ++position_;
    const Tag tag = read_element_name();
    // A key is a value only inside a dict, so it cannot begin a document.
    if (tag == Tag::kUnknown || tag == Tag::kKey) return Error::kSyntax;
    not_xml = false;

    Value root;
    const Role role = selection_.all() ? Role::kBuilt : Role::kSelecting;
    const Error error =
        tag == Tag::kPlist ? read_top_plist(root, role) : read_value(tag, root, role);
    if (error != Error::kNone) return error;
    if (root.kind() != Kind::kDictionary) return Error::kNotDictionary;
    return builder_.finish(root);
  }

 private:
  std::size_t remaining() const { return input_.size() - position_; }
  bool looking_at(std::string_view text) const {
    return remaining() >= text.size() &&
           std::char_traits<char>::compare(input_.data() + position_, text.data(), text.size()) ==
               0;
  }

  // Whether a character that may begin a name starts at position_ + ahead.
  bool name_starts_at(std::size_t ahead) const {
    if (remaining() <= ahead) return false;
    const std::size_t at = position_ + ahead;
    const std::uint8_t name_class = kNameClass[static_cast<std::uint8_t>(input_[at])];
    if ((name_class & kNotAscii) == 0) return (name_class & kNameStart) != 0;
    const std::size_t length = core::utf8_sequence_length(input_, at);
    return length != 0 && is_name_start(core::utf8_code_point(input_, at, length));
  }
  bool looking_at_element() const { return looking_at("<") && name_starts_at(1); }

  // White space: indentation makes up much of a document, in short runs.
  bool skip_spaces() {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    const std::size_t start = position_;
#if defined(__SSE2__)
    std::size_t at = first_marked(data, start, size, [](__m128i bytes) {
      return ~_mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t'))),
                       _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')))));
    });
#else
    std::size_t at = start;
#endif
    while (at < size && (kNameClass[static_cast<std::uint8_t>(data[at])] & kSpace) != 0) ++at;
    position_ = at;
    return at != start;
  }

  // Moves past printable ASCII that needs no more than that: the bulk of character data,
  // scanned in locals so that the loop keeps nothing in memory.
  void skip_plain_text() {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
#if defined(__SSE2__)
    std::size_t at = first_marked(data, position_, size, [](__m128i bytes) {
      // Taken as signed, the bytes from 0x80 up are below 0x20 too.
      return _mm_movemask_epi8(
          _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<'))),
                       _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('&')),
                                    _mm_cmpeq_epi8(bytes, _mm_set1_epi8(']')))));
    });
#else
    std::size_t at = position_;
#endif
    while (at < size && kPlainText[static_cast<std::uint8_t>(data[at])]) ++at;
    position_ = at;
  }

  // Consumes a name, or nothing when none begins here. Scanned in locals, and ASCII, which
  // almost every name is, through the table without decoding.
  std::string_view read_name() {
    const char* const data = input_.data();
    const std::size_t size = input_.size();
    const std::size_t start = position_;
    std::size_t at = start;
    auto name_class = [&] { return kNameClass[static_cast<std::uint8_t>(data[at])]; };
    if (at < size && (name_class() & kNameStart) != 0) {
      ++at;
      while (at < size && (name_class() & kNameChar) != 0) ++at;
    }
    while (at < size && (name_class() & kNotAscii) != 0) {
      const std::size_t length = core::utf8_sequence_length(input_, at);
      if (length == 0) break;
      const std::uint32_t c = core::utf8_code_point(input_, at, length);
      if (at == start ? !is_name_start(c) : !is_name_char(c)) break;
      at += length;
      while (at < size && (name_class() & kNameChar) != 0) ++at;
    }
    position_ = at;
    return input_.substr(start, at - start);
  }

  // Consumes an element's name, or nothing when none begins here, and tells which element of
  // property lists it names: Tag::kUnknown for any other name. Every element name, in start
  // and end tags, is read here; those of property lists are told by their first letter and one
  // comparison, and only another name is scanned character by character.
  Tag read_element_name() {
    std::size_t known = 0;  // the length of the name told
    Tag tag = Tag::kUnknown;
    // Of a known length, the comparison is a load or two rather than a call.
    auto is = [&]<std::size_t kBytes>(const char(&candidate)[kBytes], Tag candidate_tag) {
      if (remaining() < kBytes - 1 ||
          std::memcmp(input_.data() + position_, candidate, kBytes - 1) != 0) {
        return false;
      }
      known = kBytes - 1;
      tag = candidate_tag;
      return true;
    };
    switch (remaining() == 0 ? '\0' : input_[position_]) {
      case 'k':
        is("key", Tag::kKey);
        break;
      case 's':
        is("string", Tag::kString);
        break;
      case 'd':
        is("dict", Tag::kDict) || is("date", Tag::kDate) || is("data", Tag::kData);
        break;
      case 'a':
        is("array", Tag::kArray);
        break;
      case 't':
        is("true", Tag::kTrue);
        break;
      case 'f':
        is("false", Tag::kFalse);
        break;
      case 'i':
        is("integer", Tag::kInteger);
        break;
      case 'r':
        is("real", Tag::kReal);
        break;
      case 'p':
        is("plist", Tag::kPlist);
        break;
      default:
        break;
    }
    // The name is the known one when no name character can follow it; a byte beyond ASCII
    // may begin one, which the scan below decides.
    const std::size_t after = position_ + known;
    if (tag != Tag::kUnknown &&
        (after == input_.size() ||
         (kNameClass[static_cast<std::uint8_t>(input_[after])] & (kNameChar | kNotAscii)) == 0)) {
      position_ = after;
      return tag;
    }
    const std::string_view name = read_name();
    return tag != Tag::kUnknown && name.size() == known ? tag : Tag::kUnknown;
  }

  // Consumes one character, or fails with why it is refused.
  Error skip_char() {
    if (position_ == input_.size()) return Error::kSyntax;
    const std::size_t length = char_length(input_, position_);
    if (length == 0) return char_error(input_, position_);
    position_ += length;
    return Error::kNone;
  }

  // Characters up to the first occurrence of terminator, which is consumed too; fails at a
  // character that is refused or at the end of the input.
  Error skip_chars_through(std::string_view terminator) {
    while (!looking_at(terminator)) {
      if (const Error error = skip_char(); error != Error::kNone) return error;
    }
    position_ += terminator.size();
    return Error::kNone;
  }

  // At "<!--". Two hyphens end a comment, so they may not stand inside one.
  Error skip_comment() {
    position_ += 4;
    while (!looking_at("--")) {
      if (const Error error = skip_char(); error != Error::kNone) return error;
    }
    if (!looking_at("-->")) return Error::kSyntax;
    position_ += 3;
    return Error::kNone;
  }

  // At "<?": a processing instruction, which names its target, then ends or goes on after white
  // space. Targets named xml in any letter case are reserved, the declaration's among them.
  Error skip_processing_instruction() {
    position_ += 2;
    const std::string_view target = read_name();
    if (target.empty() || equals_ignoring_case(target, "xml")) return Error::kSyntax;
    if (!looking_at("?>") && !skip_spaces()) return Error::kSyntax;
    return skip_chars_through("?>");
  }

  // Whitespace, comments and processing instructions, as may stand between elements.
  Error skip_misc() {
    for (;;) {
      skip_spaces();
      Error error = Error::kNone;
      if (looking_at("<!--")) {
        error = skip_comment();
      } else if (looking_at("<?")) {
        error = skip_processing_instruction();
      } else {
        return Error::kNone;
      }
      if (error != Error::kNone) return error;
    }
  }

  // Everything ahead of the first element: text, the declaration, the document type, comments
  // and processing instructions. Stops at the element's '<', or fails where the input is not XML.
  Error skip_prolog() {
    CharData text;  // checked as element content is, and not kept
    for (;;) {
      Error error = Error::kNone;
      if (!looking_at("<")) {
        error = position_ == input_.size() ? Error::kSyntax : read_char_data(text);
      } else if (looking_at("<!--")) {
        error = skip_comment();
      } else if (looking_at("<?xml") && remaining() > 5 &&
                 (is_xml_space(input_[position_ + 5]) || input_[position_ + 5] == '?')) {
        error = skip_declaration();
      } else if (looking_at("<?")) {
        error = skip_processing_instruction();
      } else if (looking_at("<!DOCTYPE")) {
        error = skip_doctype();
      } else {
        return looking_at_element() ? Error::kNone : Error::kSyntax;
      }
      if (error != Error::kNone) return error;
    }
  }

  // After a pseudo-attribute's name in the declaration: S? = S? and a quoted value.
  bool read_pseudo_value(std::string_view& value) {
    skip_spaces();
    if (!looking_at("=")) return false;
    ++position_;
    skip_spaces();
    if (position_ == input_.size()) return false;
    const char quote = input_[position_];
    if (quote != '"' && quote != '\'') return false;
    const std::size_t close = input_.find(quote, position_ + 1);
    if (close == std::string_view::npos) return false;
    value = input_.substr(position_ + 1, close - position_ - 1);
    position_ = close + 1;
    return true;
  }

  // At "<?xml": version 1.0, then optionally the encoding, which must be UTF-8, and standalone,
  // in that order. Each value is checked whole, so no character in it goes unchecked.
  Error skip_declaration() {
    position_ += 5;
    static constexpr std::string_view kNames[] = {"version", "encoding", "standalone"};
    std::size_t next = 0;  // the first of kNames that may still follow
    for (;;) {
      const bool spaced = skip_spaces();
      if (looking_at("?>")) {
        position_ += 2;
        return next > 0 ? Error::kNone : Error::kSyntax;
      }
      if (!spaced) return Error::kSyntax;
      const std::string_view name = read_name();
      std::size_t index = next;
      while (index < std::size(kNames) && kNames[index] != name) ++index;
      // The version comes first and cannot be left out.
      if (index == std::size(kNames) || (next == 0 && index != 0)) return Error::kSyntax;
      next = index + 1;
      std::string_view value;
      if (!read_pseudo_value(value)) return Error::kSyntax;
      const bool known = index == 0   ? value == "1.0"
                         : index == 1 ? equals_ignoring_case(value, "utf-8")
                                      : value == "yes" || value == "no";
      if (!known) return Error::kSyntax;
    }
  }

  // At "<!DOCTYPE": white space and the root element's name, then names and quoted literals up
  // to an optional internal subset in brackets and the closing '>'. The subset is walked for
  // its comments, processing instructions and literals and declares nothing.
  Error skip_doctype() {
    position_ += 9;
    if (!skip_spaces() || read_name().empty()) return Error::kSyntax;
    bool subset_seen = false;
    for (;;) {
      skip_spaces();
      if (position_ == input_.size()) return Error::kSyntax;
      const char c = input_[position_];
      Error error = Error::kNone;
      if (c == '>') {
        ++position_;
        return Error::kNone;
      }
      if (subset_seen) return Error::kSyntax;
      if (c == '"' || c == '\'') {
        error = skip_literal();
      } else if (c == '[') {
        ++position_;
        subset_seen = true;
        error = skip_internal_subset();
      } else if (read_name().empty()) {
        return Error::kSyntax;
      }
      if (error != Error::kNone) return error;
    }
  }

  // At a quote: characters through the same quote, as a system or public literal is written.
  Error skip_literal() {
    const char quote = input_[position_++];
    return skip_chars_through(std::string_view(&quote, 1));
  }

  // After '[': through the closing ']'.
  Error skip_internal_subset() {
    for (;;) {
      if (position_ == input_.size()) return Error::kSyntax;
      const char c = input_[position_];
      Error error = Error::kNone;
      if (c == ']') {
        ++position_;
        return Error::kNone;
      }
      if (c == '"' || c == '\'') {
        error = skip_literal();
      } else if (looking_at("<!--")) {
        error = skip_comment();
      } else if (looking_at("<?")) {
        error = skip_processing_instruction();
      } else {
        error = skip_char();
      }
      if (error != Error::kNone) return error;
    }
  }

  // At '&': a predefined entity or a character reference, whose character is appended to out
  // when out is given.
  Error read_reference(std::string* out) {
    ++position_;
    std::uint32_t code_point = 0;
    if (looking_at("#")) {
      ++position_;
      unsigned base = 10;
      if (looking_at("x")) {
        base = 16;
        ++position_;
      }
      const std::size_t first = position_;
      for (; position_ < input_.size(); ++position_) {
        const int digit = digit_value(input_[position_], base);
        if (digit < 0) break;
        // Past U+10FFFF the value is invalid however it goes on; stop it growing.
        if (code_point <= 0x10FFFF) code_point = code_point * base + static_cast<unsigned>(digit);
      }
      if (position_ == first || !looking_at(";") || !is_xml_char(code_point)) {
        return Error::kEntity;
      }
    } else {
      const std::string_view name = read_name();
      if (!looking_at(";")) return Error::kEntity;
      if (name == "lt") {
        code_point = '<';
      } else if (name == "gt") {
        code_point = '>';
      } else if (name == "amp") {
        code_point = '&';
      } else if (name == "quot") {
        code_point = '"';
      } else if (name == "apos") {
        code_point = '\'';
      } else {
        return Error::kEntity;
      }
    }
    ++position_;
    if (out != nullptr) core::append_utf8(*out, code_point);
    return Error::kNone;
  }

  // After an element's name: its attributes, which are checked for form and ignored, and the
  // end of its start tag. empty tells whether it was an empty-element tag.
  Error read_attributes(bool& empty) {
    // Most start tags end right after the name.
    if (take_tag_end(empty)) return Error::kNone;
    return read_listed_attributes(empty);
  }

  // At the end of a start tag, ">" or "/>": consumes it and tells which. False elsewhere.
  bool take_tag_end(bool& empty) {
    if (!looking_at(">") && !looking_at("/>")) return false;
    empty = input_[position_] == '/';
    position_ += empty ? 2 : 1;
    return true;
  }

  Error read_listed_attributes(bool& empty) {
    attribute_names_.clear();
    for (;;) {
      const bool spaced = skip_spaces();
      if (take_tag_end(empty)) {
        return distinct_attribute_names() ? Error::kNone : Error::kSyntax;
      }
      if (!spaced) return Error::kSyntax;
      const std::string_view name = read_name();
      if (name.empty()) return Error::kSyntax;
      attribute_names_.push_back(name);
      skip_spaces();
      if (!looking_at("=")) return Error::kSyntax;
      ++position_;
      skip_spaces();
      if (position_ == input_.size()) return Error::kSyntax;
      const char quote = input_[position_++];
      if (quote != '"' && quote != '\'') return Error::kSyntax;
      while (!looking_at(std::string_view(&quote, 1))) {
        Error error = Error::kNone;
        if (looking_at("<")) {
          error = Error::kSyntax;
        } else if (looking_at("&")) {
          error = read_reference(nullptr);
        } else {
          error = skip_char();
        }
        if (error != Error::kNone) return error;
      }
      ++position_;
    }
  }

  // Whether no attribute of the start tag just read was given twice. Sorted, so that a tag
  // of many attributes costs n log n comparisons rather than n squared.
  bool distinct_attribute_names() {
    if (attribute_names_.size() < 2) return true;
    std::sort(attribute_names_.begin(), attribute_names_.end());
    return std::adjacent_find(attribute_names_.begin(), attribute_names_.end()) ==
           attribute_names_.end();
  }

  // At "</": the end tag of the element tag names.
  Error read_end_tag(Tag tag) {
    position_ += 2;
    if (read_element_name() != tag) return Error::kSyntax;
    if (!looking_at(">")) skip_spaces();
    if (!looking_at(">")) return Error::kSyntax;
    ++position_;
    return Error::kNone;
  }

  // Appends characters already checked, with line ends normalised.
  void append_checked(std::string_view checked) {
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (checked[i] != '\r') {
        text_.push_back(checked[i]);
        continue;
      }
      text_.push_back('\n');
      if (i + 1 < checked.size() && checked[i + 1] == '\n') ++i;
    }
  }

  // Character data as it stands in element content and ahead of the first element alike, up to
  // the next '<' or the end of the input: characters XML allows, references resolved, "]]>"
  // refused, line ends normalised. What changed is appended to text_ when keep is set: the
  // characters from run up to the change, then its replacement, with run moved past it; what
  // is left from run on is the caller's to take. rewritten tells whether anything changed.
  struct CharData {
    bool keep = false;
    std::size_t run = 0;
    bool rewritten = false;
  };

  // Marks data rewritten and, when it is kept, appends what stands from its run up to here.
  void flush(CharData& data) {
    data.rewritten = true;
    if (data.keep) text_.append(input_.substr(data.run, position_ - data.run));
  }

  Error read_char_data(CharData& data) {
    for (;;) {
      skip_plain_text();
      if (position_ == input_.size()) return Error::kNone;
      const auto c = static_cast<unsigned char>(input_[position_]);
      if (c == '<') return Error::kNone;
      if (c == '\r') {
        flush(data);
        if (data.keep) text_.push_back('\n');
        position_ += looking_at("\r\n") ? 2u : 1u;
        data.run = position_;
      } else if (c == '&') {
        flush(data);
        if (const Error error = read_reference(data.keep ? &text_ : nullptr);
            error != Error::kNone) {
          return error;
        }
        data.run = position_;
      } else if (c == ']') {
        // "]]>" ends a CDATA section, so character data may not hold it.
        if (looking_at("]]>")) return Error::kSyntax;
        ++position_;
      } else if (const Error error = skip_char(); error != Error::kNone) {
        return error;
      }
    }
  }

  // After the start tag of a text element: its character data through the end tag, with
  // references resolved, CDATA sections taken as written, comments and processing
  // instructions dropped. content points into the input when nothing had to change, else into
  // a buffer that the next call reuses; without keep, the data is checked and not formed.
  Error read_content(Tag tag, bool keep, std::string_view& content) {
    text_.clear();
    CharData data{keep, position_, false};
    for (;;) {
      if (const Error error = read_char_data(data); error != Error::kNone) return error;
      if (position_ == input_.size()) return Error::kSyntax;
      if (looking_at("</")) {
        if (!data.rewritten) {
          content = input_.substr(data.run, position_ - data.run);
        } else {
          flush(data);
          content = text_;
        }
        return read_end_tag(tag);
      }
      flush(data);
      Error error = Error::kNone;
      if (looking_at("<![CDATA[")) {
        position_ += 9;
        const std::size_t start = position_;
        error = skip_chars_through("]]>");
        if (error == Error::kNone && keep) {
          append_checked(input_.substr(start, position_ - 3 - start));
        }
      } else if (looking_at("<!--")) {
        error = skip_comment();
      } else if (looking_at("<?")) {
        error = skip_processing_instruction();
      } else {
        error = Error::kSyntax;  // a child element, or markup that has no place here
      }
      if (error != Error::kNone) return error;
      data.run = position_;
    }
  }

  // The content of a text element, or nothing for an empty-element tag.
  Error read_text(Tag tag, bool empty, bool keep, std::string_view& content) {
    content = {};
    return empty ? Error::kNone : read_content(tag, keep, content);
  }

  // Text that read_content() gave: a view of the input where nothing had to change, else a copy.
  Value text_value(std::string_view content) {
    return content.data() == text_.data() ? builder_.text(content) : Value::text(content);
  }

  // After the name of the document's outermost plist element: the value of its first child,
  // or an empty dictionary when it has none. Nothing after that value is examined.
  Error read_top_plist(Value& out, Role role) {
    bool empty = false;
    if (const Error error = read_attributes(empty); error != Error::kNone) return error;
    if (!empty) {
      if (const Error error = skip_misc(); error != Error::kNone) return error;
      if (looking_at_element()) {
        ++position_;
        return read_value(read_element_name(), out, role);
      }
      if (!looking_at("</")) return Error::kSyntax;
      if (const Error error = read_end_tag(Tag::kPlist); error != Error::kNone) return error;
    }
    out = builder_.dictionary(entries_.fresh(0));
    return Error::kNone;
  }

  // The children of a container: whitespace, comments and processing instructions between
  // them. Leaves the position at the next child element, true, or past the end tag, false.
  Error next_child(Tag tag, bool& child) {
    // After white space, most often a child's start tag or the container's end tag.
    skip_spaces();
    if (looking_at_element()) {
      ++position_;
      child = true;
      return Error::kNone;
    }
    if (looking_at("</")) {
      child = false;
      return read_end_tag(tag);
    }
    if (const Error error = skip_misc(); error != Error::kNone) return error;
    child = looking_at_element();
    if (child) {
      ++position_;
      return Error::kNone;
    }
    if (!looking_at("</")) return Error::kSyntax;
    return read_end_tag(tag);
  }

  // A container being read: its element, what becomes of it and, for a dict, the state of its
  // pairs, for a plist element standing as a value, its one child. Its items or entries are
  // gathered in the scratch lists of its level.
  struct Open {
    Tag tag;
    Role role;
    bool ended;            // it was an empty-element tag, which has no content or end tag
    bool have_key;         // dict: a key waits for its value
    bool uid_key;          // dict: that key is CF$UID
    Role value_role;       // dict: what becomes of that key's value
    std::string_view key;  // dict: that key, when its value is built
    UidRule uid;           // dict
    bool has_child;        // plist: its one child has been read
    Value child;           // plist: that child's value, or none
  };

  // After the name of the document's top value element: the whole element. The containers
  // inside it are read through a stack of those open, not by recursion, so that nesting costs
  // no call stack. A dropped value keeps its kind, and numbers and dates their value, but
  // nothing that needs storage.
  Error read_value(Tag tag, Value& out, Role role) {
    open_.clear();
    Value value;
    bool opened = false;
    if (const Error error = begin_value(tag, 0, role, value, opened); error != Error::kNone) {
      return error;
    }
    for (bool ready = !opened;;) {
      if (ready) {
        if (open_.empty()) {
          out = value;
          return Error::kNone;
        }
        add_child(value);
      }
      // The level of the innermost open container: as many containers enclose its children.
      const int level = static_cast<int>(open_.size());
      Open& top = open_.back();
      bool child = false;
      if (!top.ended) {
        if (const Error error = next_child(top.tag, child); error != Error::kNone) {
          return error;
        }
      }
      if (!child) {
        if (const Error error = finish(top, level, value); error != Error::kNone) return error;
        open_.pop_back();
        ready = true;
        continue;
      }
      const Tag child_tag = read_element_name();
      Role child_role = top.role;
      if (top.tag == Tag::kDict) {
        if (child_tag == Tag::kKey) {
          if (const Error error = read_key(top); error != Error::kNone) return error;
          ready = false;
          continue;
        }
        if (!top.have_key && child_tag != Tag::kUnknown) return Error::kStructure;
        child_role = top.value_role;
      } else if (top.tag == Tag::kPlist && top.has_child) {
        return Error::kSyntax;  // a second child
      }
      // top is not used after this: a container opened here goes on the stack above it.
      if (const Error error = begin_value(child_tag, level, child_role, value, opened);
          error != Error::kNone) {
        return error;
      }
      ready = !opened;
    }
  }

  // After the name of a value element, which tag tells, that depth containers enclose: a scalar
  // element whole into value, or the start tag of a container, which goes on the stack of those
  // open.
  Error begin_value(Tag tag, int depth, Role role, Value& value, bool& opened) {
    opened = false;
    if (tag == Tag::kUnknown || tag == Tag::kKey) return Error::kUnknownElement;
    bool empty = false;
    if (const Error error = read_attributes(empty); error != Error::kNone) return error;
    if (tag == Tag::kDict || tag == Tag::kArray || tag == Tag::kPlist) {
      // A plist inside a value counts as a level too, as it holds a value as containers do.
      if (nests_too_deep(depth)) return Error::kTooDeep;
      const auto level = static_cast<std::size_t>(depth) + 1;
      if (tag == Tag::kDict) entries_.fresh(level);
      if (tag == Tag::kArray) {
        items_.fresh(level);
        // An array at the top is refused whatever it holds, so its items need not be built.
        if (role != Role::kBuilt) role = Role::kDropped;
      }
      const Role value_role = role == Role::kDropped ? Role::kDropped : Role::kBuilt;
      open_.push_back({tag, role, empty, false, false, value_role, {}, {}, false, Value::none()});
      opened = true;
      return Error::kNone;
    }
    const bool keep = role != Role::kDropped;
    // Only a dropped string's text need not be formed: every other element is parsed from it.
    std::string_view content;
    if (const Error error = read_text(tag, empty, keep || tag != Tag::kString, content);
        error != Error::kNone) {
      return error;
    }
    switch (tag) {
      case Tag::kString:
        value = keep ? text_value(content) : Value::text({});
        return Error::kNone;
      case Tag::kInteger:
        return parse_integer(content, /*allow_hex=*/true, value) ? Error::kNone : Error::kInteger;
      case Tag::kReal: {
        double real = 0;
        if (!parse_real(content, real)) return Error::kReal;
        value = Value::real_value(real, 64);
        return Error::kNone;
      }
      case Tag::kTrue:
      case Tag::kFalse:
        // Nothing at all, not even whitespace (our choice; comments were dropped already).
        if (!content.empty()) return Error::kSyntax;
        value = Value::boolean_value(tag == Tag::kTrue);
        return Error::kNone;
      case Tag::kDate: {
        Date date;
        if (const Error error = parse_date(content, date); error != Error::kNone) return error;
        value = Value::date_value(date);
        return Error::kNone;
      }
      case Tag::kData:
        // Tabs, line feeds, carriage returns and spaces are removed first.
        if (!decode_base64(content, is_xml_space, keep ? &bytes_ : nullptr)) return Error::kData;
        value = keep ? builder_.data(bytes_) : Value::data({});
        return Error::kNone;
      default:
        return Error::kUnknownElement;
    }
  }

  // After the name of a key inside the dict open: the key, whose value comes next.
  Error read_key(Open& dict) {
    if (dict.have_key) return Error::kStructure;
    bool empty = false;
    if (const Error error = read_attributes(empty); error != Error::kNone) return error;
    std::string_view content;
    if (const Error error = read_text(Tag::kKey, empty, dict.role != Role::kDropped, content);
        error != Error::kNone) {
      return error;
    }
    dict.uid_key = UidRule::is_uid_key(content);
    if (dict.role == Role::kSelecting) {
      dict.value_role = selection_.keeps(content) ? Role::kBuilt : Role::kDropped;
    }
    // The text_ buffer is reused by the value, so a rewritten key is copied.
    if (dict.value_role == Role::kBuilt) {
      dict.key = content.data() == text_.data() ? builder_.copy(content) : content;
    }
    dict.have_key = true;
    return Error::kNone;
  }

  // A child's value, to the innermost open container.
  void add_child(const Value& value) {
    Open& top = open_.back();
    const auto level = static_cast<std::size_t>(open_.size());
    switch (top.tag) {
      case Tag::kArray:
        if (top.role == Role::kBuilt) items_[level].push_back(value);
        return;
      case Tag::kDict:
        top.uid.add(top.uid_key, value);
        if (top.value_role == Role::kBuilt) {
          keep_entry(entries_[level], {top.key, value}, /*once=*/top.role == Role::kSelecting);
        }
        top.have_key = false;
        return;
      default:
        top.has_child = true;
        top.child = value;
        return;
    }
  }

  // The value of a container at level whose end tag has been read.
  Error finish(const Open& container, int level, Value& out) {
    const auto index = static_cast<std::size_t>(level);
    switch (container.tag) {
      case Tag::kArray:
        out = container.role == Role::kBuilt
                  ? builder_.array(items_[index].data(), items_[index].size())
                  : Value::array_value(nullptr, 0);
        return Error::kNone;
      case Tag::kDict: {
        if (container.have_key) return Error::kStructure;
        // A dict of the one key CF$UID holding an integer stands for a UID: its 64-bit pattern.
        std::uint64_t number = 0;
        if (container.uid.applies(/*digits_count=*/false, number)) {
          out = Value::uid(number);
        } else {
          out = container.role == Role::kDropped ? Value::dictionary_value(nullptr, 0)
                                                 : builder_.dictionary(entries_[index]);
        }
        return Error::kNone;
      }
      default:
        out = container.child;
        return Error::kNone;
    }
  }

  std::string_view input_;
  const Selection& selection_;
  std::size_t position_ = 0;
  Builder builder_;
  std::string text_;   // character data that references, CDATA or line ends rewrote
  std::string bytes_;  // decoded data
  std::vector<std::string_view> attribute_names_;  // of the start tag being read
  std::vector<Open> open_;                         // the containers being read, outermost first
  // Children of the open containers, one list per nesting level.
  LevelLists<Value> items_;
  LevelLists<Entry> entries_;
};

}  // namespace

core::Result<Document, Error> decode_xml(std::string_view bytes, bool& not_xml,
                                         const Selection& selection) {
  return Reader(bytes, selection).read(not_xml);
}

}  // namespace ipaprobe::plist
