// The XML form: a hand-written reader for the part of XML 1.0 that property lists use, which
// builds plist values as it goes. It reads bytes as UTF-8 and resolves no external entities.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "core/utf8.h"
#include "plist/builder.h"
#include "plist/forms.h"
#include "plist/literals.h"

namespace plist {
namespace {

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_base64_gap(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Names are checked loosely outside ASCII: any byte from 0x80 up may belong to one. Our choice,
// since no name we act on uses such characters.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || is_digit(c) || c == '-' || c == '.';
}

// The characters XML 1.0 allows in a document, for character references.
bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether the raw character that begins at text[i] is one XML forbids: a control byte other
// than tab, line feed and carriage return, or U+FFFE and U+FFFF. Surrogates and bytes that are
// not UTF-8 are left to the UTF-8 check of strings and keys.
bool is_forbidden_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  if (c != 0xEF || text.size() - i < 3) return false;
  const auto c1 = static_cast<unsigned char>(text[i + 1]);
  const auto c2 = static_cast<unsigned char>(text[i + 2]);
  return c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF);
}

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

Tag tag_of(std::string_view name) {
  struct Named {
    std::string_view name;
    Tag tag;
  };
  static constexpr Named kTags[] = {
      {"plist", Tag::kPlist}, {"dict", Tag::kDict},     {"array", Tag::kArray},
      {"key", Tag::kKey},     {"string", Tag::kString}, {"integer", Tag::kInteger},
      {"real", Tag::kReal},   {"true", Tag::kTrue},     {"false", Tag::kFalse},
      {"date", Tag::kDate},   {"data", Tag::kData},
  };
  for (const Named& named : kTags) {
    if (named.name == name) return named.tag;
  }
  return Tag::kUnknown;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), T and Z in either case. A second of 60 is
// refused: an instant in seconds since 1970 cannot hold a leap second.
Error parse_date(std::string_view text, Date& out) {
  std::size_t i = 0;
  auto number = [&](std::size_t width, unsigned& value) {
    if (text.size() - i < width) return false;
    value = 0;
    for (std::size_t end = i + width; i < end; ++i) {
      if (!is_digit(static_cast<unsigned char>(text[i]))) return false;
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
  if (!is_valid_civil(year, month, day) || hour > 23 || minute > 59 || second > 59) {
    return Error::kDate;
  }
  std::uint32_t nanoseconds = 0;
  if (separator('.', '.')) {
    const std::size_t first = i;
    for (; i < text.size() && is_digit(static_cast<unsigned char>(text[i])); ++i) {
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
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  out.unix_seconds = local_seconds - offset_seconds;
  out.nanoseconds = nanoseconds;
  out.utc = offset_seconds == 0;
  out.offset_seconds = offset_seconds;
  return Error::kNone;
}

class Reader {
 public:
  explicit Reader(std::string_view input)
      : input_(input),
        items_(limits::kMaxNestingDepth + 1),
        entries_(limits::kMaxNestingDepth + 1) {}

  core::Result<Document, Error> read(bool& not_xml) {
    not_xml = true;
    if (!skip_prolog()) return Error::kSyntax;
    ++position_;
    const std::string_view name = read_name();
    const Tag tag = tag_of(name);
    // A key is a value only inside a dict, so it cannot begin a document.
    if (tag == Tag::kUnknown || tag == Tag::kKey) return Error::kSyntax;
    not_xml = false;

    Value root;
    const Error error = tag == Tag::kPlist ? read_top_plist(root) : read_value(name, 0, root);
    if (error != Error::kNone) return error;
    if (root.kind() != Kind::kDictionary) return Error::kNotDictionary;
    return builder_.finish(root);
  }

 private:
  std::size_t remaining() const { return input_.size() - position_; }
  bool looking_at(std::string_view text) const {
    return input_.substr(position_).starts_with(text);
  }
  bool looking_at_element() const {
    return remaining() >= 2 && input_[position_] == '<' &&
           is_name_start(static_cast<unsigned char>(input_[position_ + 1]));
  }

  bool skip_spaces() {
    const std::size_t start = position_;
    while (position_ < input_.size() && is_space(static_cast<unsigned char>(input_[position_]))) {
      ++position_;
    }
    return position_ != start;
  }

  // Consumes a name, or nothing when none begins here.
  std::string_view read_name() {
    const std::size_t start = position_;
    if (position_ == input_.size() || !is_name_start(static_cast<unsigned char>(input_[start]))) {
      return {};
    }
    while (position_ < input_.size() &&
           is_name_char(static_cast<unsigned char>(input_[position_]))) {
      ++position_;
    }
    return input_.substr(start, position_ - start);
  }

  // Moves past the first occurrence of terminator at or after from; fails when there is none.
  bool skip_past(std::string_view terminator, std::size_t from) {
    const std::size_t found = input_.find(terminator, from);
    if (found == std::string_view::npos) return false;
    position_ = found + terminator.size();
    return true;
  }

  // At "<!--". Comments are skipped without looking inside them: a "--" within one is let be
  // (our choice).
  bool skip_comment() { return skip_past("-->", position_ + 4); }

  // At "<?": a processing instruction, which must name its target.
  bool skip_processing_instruction() {
    position_ += 2;
    if (read_name().empty()) return false;
    return skip_past("?>", position_);
  }

  // Whitespace, comments and processing instructions, as may stand between elements.
  Error skip_misc() {
    for (;;) {
      skip_spaces();
      if (looking_at("<!--")) {
        if (!skip_comment()) return Error::kSyntax;
      } else if (looking_at("<?")) {
        if (!skip_processing_instruction()) return Error::kSyntax;
      } else {
        return Error::kNone;
      }
    }
  }

  // Everything ahead of the first element. Stops at its '<', or fails when the input is not
  // XML up to there.
  bool skip_prolog() {
    for (;;) {
      const std::size_t open = input_.find('<', position_);
      if (open == std::string_view::npos) return false;
      position_ = open;
      if (looking_at("<!--")) {
        if (!skip_comment()) return false;
      } else if (looking_at("<?xml") && remaining() > 5 &&
                 (is_space(static_cast<unsigned char>(input_[position_ + 5])) ||
                  input_[position_ + 5] == '?')) {
        if (!skip_declaration()) return false;
      } else if (looking_at("<?")) {
        if (!skip_processing_instruction()) return false;
      } else if (looking_at("<!DOCTYPE")) {
        if (!skip_doctype()) return false;
      } else {
        return looking_at_element();
      }
    }
  }

  // At "<?xml". Only UTF-8 documents of XML 1.0 are read; other pseudo-attributes are let be.
  bool skip_declaration() {
    position_ += 5;
    for (;;) {
      skip_spaces();
      if (looking_at("?>")) {
        position_ += 2;
        return true;
      }
      const std::string_view name = read_name();
      if (name.empty()) return false;
      skip_spaces();
      if (!looking_at("=")) return false;
      ++position_;
      skip_spaces();
      if (position_ == input_.size()) return false;
      const char quote = input_[position_];
      if (quote != '"' && quote != '\'') return false;
      const std::size_t close = input_.find(quote, position_ + 1);
      if (close == std::string_view::npos) return false;
      const std::string_view value = input_.substr(position_ + 1, close - position_ - 1);
      position_ = close + 1;
      if (name == "version" && value != "1.0") return false;
      if (name == "encoding" && !equals_ignoring_case(value, "utf-8")) return false;
    }
  }

  // At "<!DOCTYPE". Its internal subset is passed over and declares nothing.
  bool skip_doctype() {
    position_ += 9;
    bool in_subset = false;
    while (position_ < input_.size()) {
      const char c = input_[position_];
      if (c == '"' || c == '\'') {
        if (!skip_past(std::string_view(&input_[position_], 1), position_ + 1)) return false;
      } else if (in_subset && looking_at("<!--")) {
        if (!skip_comment()) return false;
      } else if (in_subset && looking_at("<?")) {
        if (!skip_processing_instruction()) return false;
      } else if (c == '[' && !in_subset) {
        in_subset = true;
        ++position_;
      } else if (c == ']' && in_subset) {
        in_subset = false;
        ++position_;
      } else if (c == '>' && !in_subset) {
        ++position_;
        return true;
      } else {
        ++position_;
      }
    }
    return false;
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
        const int digit = base == 16 ? hex_value(input_[position_])
                                     : (is_digit(static_cast<unsigned char>(input_[position_]))
                                            ? input_[position_] - '0'
                                            : -1);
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
    if (out != nullptr) append_utf8(*out, code_point);
    return Error::kNone;
  }

  // After an element's name: its attributes, which are checked for form and ignored, and the
  // end of its start tag. empty tells whether it was an empty-element tag. A name given twice
  // is not looked for, since nothing reads attributes (our choice).
  Error read_attributes(bool& empty) {
    for (;;) {
      const bool spaced = skip_spaces();
      if (looking_at(">")) {
        ++position_;
        empty = false;
        return Error::kNone;
      }
      if (looking_at("/>")) {
        position_ += 2;
        empty = true;
        return Error::kNone;
      }
      if (!spaced || read_name().empty()) return Error::kSyntax;
      skip_spaces();
      if (!looking_at("=")) return Error::kSyntax;
      ++position_;
      skip_spaces();
      if (position_ == input_.size()) return Error::kSyntax;
      const char quote = input_[position_++];
      if (quote != '"' && quote != '\'') return Error::kSyntax;
      for (;;) {
        if (position_ == input_.size()) return Error::kSyntax;
        const char c = input_[position_];
        if (c == quote) break;
        if (c == '<' || is_forbidden_at(input_, position_)) return Error::kSyntax;
        if (c == '&') {
          if (const Error error = read_reference(nullptr); error != Error::kNone) return error;
        } else {
          ++position_;
        }
      }
      ++position_;
    }
  }

  // At "</": the end tag of the element named name.
  Error read_end_tag(std::string_view name) {
    position_ += 2;
    if (read_name() != name) return Error::kSyntax;
    skip_spaces();
    if (!looking_at(">")) return Error::kSyntax;
    ++position_;
    return Error::kNone;
  }

  // Appends raw characters, with line ends normalised; fails on a character XML forbids.
  Error append_raw(std::string_view raw) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (is_forbidden_at(raw, i)) return Error::kSyntax;
      if (raw[i] != '\r') {
        text_.push_back(raw[i]);
        continue;
      }
      text_.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return Error::kNone;
  }

  // After the start tag of a text element: its character data through the end tag, with
  // references resolved, CDATA sections taken as written, comments and processing
  // instructions dropped. content points into the input when nothing had to change, else into
  // a buffer that the next call reuses.
  Error read_content(std::string_view name, std::string_view& content) {
    text_.clear();
    bool rewritten = false;
    std::size_t run = position_;  // start of the raw characters not yet appended
    auto flush = [&]() -> Error {
      rewritten = true;
      const Error error = append_raw(input_.substr(run, position_ - run));
      return error;
    };
    while (position_ < input_.size()) {
      const auto c = static_cast<unsigned char>(input_[position_]);
      if (c != '<' && c != '&' && c != '\r' && c != 0xEF && c >= 0x20) {
        ++position_;
        continue;
      }
      if (c != '<' && c != '&') {
        if (c == '\r') {
          if (const Error error = flush(); error != Error::kNone) return error;
          text_.push_back('\n');
          position_ += looking_at("\r\n") ? 2u : 1u;
          run = position_;
          continue;
        }
        if (is_forbidden_at(input_, position_)) return Error::kSyntax;
        ++position_;
        continue;
      }
      if (looking_at("</")) {
        if (!rewritten) {
          content = input_.substr(run, position_ - run);
        } else {
          if (const Error error = flush(); error != Error::kNone) return error;
          content = text_;
        }
        return read_end_tag(name);
      }
      if (const Error error = flush(); error != Error::kNone) return error;
      if (c == '&') {
        if (const Error error = read_reference(&text_); error != Error::kNone) return error;
      } else if (looking_at("<![CDATA[")) {
        const std::size_t start = position_ + 9;
        if (!skip_past("]]>", start)) return Error::kSyntax;
        const std::string_view section = input_.substr(start, position_ - 3 - start);
        if (const Error error = append_raw(section); error != Error::kNone) return error;
      } else if (looking_at("<!--")) {
        if (!skip_comment()) return Error::kSyntax;
      } else if (looking_at("<?")) {
        if (!skip_processing_instruction()) return Error::kSyntax;
      } else {
        return Error::kSyntax;  // a child element, or markup that has no place here
      }
      run = position_;
    }
    return Error::kSyntax;
  }

  // The content of a text element, or nothing for an empty-element tag.
  Error read_text(std::string_view name, bool empty, std::string_view& content) {
    content = {};
    return empty ? Error::kNone : read_content(name, content);
  }

  // After the name of the document's outermost plist element: the value of its first child,
  // or an empty dictionary when it has none. Nothing after that value is examined.
  Error read_top_plist(Value& out) {
    bool empty = false;
    if (const Error error = read_attributes(empty); error != Error::kNone) return error;
    if (!empty) {
      if (const Error error = skip_misc(); error != Error::kNone) return error;
      if (looking_at_element()) {
        ++position_;
        return read_value(read_name(), 0, out);
      }
      if (!looking_at("</")) return Error::kSyntax;
      if (const Error error = read_end_tag("plist"); error != Error::kNone) return error;
    }
    entries_[0].clear();
    out = builder_.dictionary(entries_[0]);
    return Error::kNone;
  }

  // After the name of a value element that depth containers enclose: the whole element.
  Error read_value(std::string_view name, int depth, Value& out) {
    const Tag tag = tag_of(name);
    if (tag == Tag::kUnknown || tag == Tag::kKey) return Error::kUnknownElement;
    bool empty = false;
    if (const Error error = read_attributes(empty); error != Error::kNone) return error;
    if (tag == Tag::kDict || tag == Tag::kArray || tag == Tag::kPlist) {
      // A plist inside a value counts as a level too, since reading it recurses.
      if (depth >= limits::kMaxNestingDepth) return Error::kTooDeep;
      if (tag == Tag::kDict) return read_dict(depth + 1, empty, out);
      if (tag == Tag::kArray) return read_array(depth + 1, empty, out);
      return read_nested_plist(depth + 1, empty, out);
    }
    std::string_view content;
    if (const Error error = read_text(name, empty, content); error != Error::kNone) return error;
    switch (tag) {
      case Tag::kString:
        if (!core::is_valid_utf8(content)) return Error::kEncoding;
        out = builder_.text(content);
        return Error::kNone;
      case Tag::kInteger:
        return parse_integer(content, /*allow_hex=*/true, out) ? Error::kNone : Error::kInteger;
      case Tag::kReal: {
        double value = 0;
        if (!parse_real(content, value)) return Error::kReal;
        out = Value::real_value(value, 64);
        return Error::kNone;
      }
      case Tag::kTrue:
      case Tag::kFalse:
        // Nothing at all, not even whitespace (our choice; comments were dropped already).
        if (!content.empty()) return Error::kSyntax;
        out = Value::boolean_value(tag == Tag::kTrue);
        return Error::kNone;
      case Tag::kDate: {
        Date date;
        if (const Error error = parse_date(content, date); error != Error::kNone) return error;
        out = builder_.date(date);
        return Error::kNone;
      }
      case Tag::kData:
        // Tabs, line feeds, carriage returns and spaces are removed first.
        if (!decode_base64(content, is_base64_gap, bytes_)) return Error::kData;
        out = builder_.data(bytes_);
        return Error::kNone;
      default:
        return Error::kUnknownElement;
    }
  }

  // The children of a container: whitespace, comments and processing instructions between
  // them. Leaves the position at the next child element, true, or past the end tag, false.
  Error next_child(std::string_view name, bool& child) {
    if (const Error error = skip_misc(); error != Error::kNone) return error;
    child = looking_at_element();
    if (child) {
      ++position_;
      return Error::kNone;
    }
    if (!looking_at("</")) return Error::kSyntax;
    return read_end_tag(name);
  }

  // The body of a dict at nesting level level: keys each followed by one value.
  Error read_dict(int level, bool empty, Value& out) {
    std::vector<Entry>& entries = entries_[static_cast<std::size_t>(level)];
    entries.clear();
    std::string_view key;
    bool have_key = false;
    for (bool child = !empty; child;) {
      if (const Error error = next_child("dict", child); error != Error::kNone) return error;
      if (!child) break;
      const std::string_view name = read_name();
      if (name == "key") {
        if (have_key) return Error::kStructure;
        bool key_empty = false;
        if (const Error error = read_attributes(key_empty); error != Error::kNone) return error;
        std::string_view content;
        if (const Error error = read_text(name, key_empty, content); error != Error::kNone) {
          return error;
        }
        if (!core::is_valid_utf8(content)) return Error::kEncoding;
        key = builder_.copy(content);
        have_key = true;
        continue;
      }
      if (!have_key && tag_of(name) != Tag::kUnknown) return Error::kStructure;
      Value value;
      if (const Error error = read_value(name, level, value); error != Error::kNone) return error;
      entries.push_back({key, value});
      have_key = false;
    }
    if (have_key) return Error::kStructure;
    out = builder_.dictionary(entries);
    // A dict of the one key CF$UID holding an integer stands for a UID: its 64-bit pattern.
    const std::span<const Entry> stored = out.dictionary();
    if (stored.size() == 1 && stored[0].key == "CF$UID") {
      const Value& number = stored[0].value;
      if (number.kind() == Kind::kUnsignedInteger) out = Value::uid(number.unsigned_integer());
      if (number.kind() == Kind::kSignedInteger) {
        out = Value::uid(static_cast<std::uint64_t>(number.signed_integer()));
      }
    }
    return Error::kNone;
  }

  Error read_array(int level, bool empty, Value& out) {
    std::vector<Value>& items = items_[static_cast<std::size_t>(level)];
    items.clear();
    for (bool child = !empty; child;) {
      if (const Error error = next_child("array", child); error != Error::kNone) return error;
      if (!child) break;
      Value item;
      if (const Error error = read_value(read_name(), level, item); error != Error::kNone) {
        return error;
      }
      items.push_back(item);
    }
    out = builder_.array(items.data(), items.size());
    return Error::kNone;
  }

  // A plist element standing as a value: its one child's value, or none without a child.
  Error read_nested_plist(int level, bool empty, Value& out) {
    out = Value::none();
    bool child = !empty;
    if (child) {
      if (const Error error = next_child("plist", child); error != Error::kNone) return error;
    }
    if (!child) return Error::kNone;
    if (const Error error = read_value(read_name(), level, out); error != Error::kNone) {
      return error;
    }
    if (const Error error = next_child("plist", child); error != Error::kNone) return error;
    return child ? Error::kSyntax : Error::kNone;
  }

  std::string_view input_;
  std::size_t position_ = 0;
  Builder builder_;
  std::string text_;   // character data that references, CDATA or line ends rewrote
  std::string bytes_;  // decoded data
  // Children of the open containers, one list per nesting level, reused level by level.
  std::vector<std::vector<Value>> items_;
  std::vector<std::vector<Entry>> entries_;
};

}  // namespace

core::Result<Document, Error> decode_xml(std::string_view bytes, bool& not_xml) {
  return Reader(bytes).read(not_xml);
}

}  // namespace plist
