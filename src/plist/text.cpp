// Reader of the text form: the OpenStep property-list syntax with the GNUstep typed values and
// base64 data, and the strings-file form whose top level is bare "key = value;" entries.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/calendar.h"
#include "core/limits.h"
#include "core/unicode.h"
#include "plist/builder.h"
#include "plist/forms.h"
#include "plist/literals.h"

namespace ipaprobe::plist {
namespace {

constexpr bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An unquoted string is a run of letters, digits and _ $ + / : . - as the OpenStep description
// allows. Letters beyond ASCII count too, our choice where stricter readers stop the string:
// every byte of 0x80 and above, which in UTF-8 text is part of a non-ASCII character. A slash
// inside the run is an ordinary character: comments begin only between tokens, so "a//b" is one
// string.
constexpr bool is_unquoted(char c) {
  return is_letter(c) || is_digit(c) || c == '_' || c == '$' || c == '+' || c == '/' || c == ':' ||
         c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// "YYYY-MM-DD HH:MM:SS +HHMM" (or -HHMM), a calendar day and a time of day in a zone east
// (+) or west (-) of UTC; gives the instant in UTC.
bool parse_date(std::string_view payload, Date& out) {
  if (payload.size() != 25) return false;
  if (payload[4] != '-' || payload[7] != '-' || payload[10] != ' ' || payload[13] != ':' ||
      payload[16] != ':' || payload[19] != ' ' || (payload[20] != '+' && payload[20] != '-')) {
    return false;
  }
  bool digits_ok = true;
  auto number = [&](std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_digit(payload[i])) digits_ok = false;
      value = value * 10 + static_cast<unsigned>(payload[i] - '0');
    }
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  const unsigned offset_hours = number(21, 2), offset_minutes = number(23, 2);
  if (!digits_ok || !core::is_valid_civil(year, month, day) || hour > 23 || minute > 59 ||
      second > 59 || offset_hours > 23 || offset_minutes > 59) {
    return false;
  }
  const std::int64_t offset_seconds =
      (payload[20] == '-' ? -1 : 1) *
      static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
  out = Date{};
  out.unix_seconds = core::days_from_civil(year, month, day) * 86400 +
                     static_cast<std::int64_t>(hour * 3600 + minute * 60 + second) - offset_seconds;
  return true;
}

class Reader {
 public:
  explicit Reader(const Selection& selection) : selection_(selection) {
    open_.reserve(limits::kMaxNestingDepth);
  }

  // Keeps text that values may point into, such as the document converted from UTF-16.
  std::string_view keep(std::string text) { return builder_.keep(std::move(text)); }

  core::Result<Document, Error> read(std::string_view text);

 private:
  bool at_end() const { return position_ == text_.size(); }
  char peek() const { return text_[position_]; }  // requires !at_end()
  bool next_is(std::size_t ahead, char c) const {
    return ahead < text_.size() - position_ && text_[position_ + ahead] == c;
  }

  Error skip_space();
  // A container being read: an array, or the entries of a dictionary, braced or not (the
  // strings file's top level); what becomes of it; for a dictionary, the key of the entry being
  // read and what becomes of its value. Its items or entries are gathered in the scratch lists
  // of its level.
  struct Open {
    bool array;
    bool braced;
    Role role;
    Role value_role;
    bool uid_key;
    Value key;
    UidRule uid;
  };

  Error read_values(Value& out);
  Error begin_value(int depth, Value& out, Role role, bool& opened);
  void open_entries(bool braced, Role role);
  Error next_entry(Value& value, bool& opened);
  void finish(Value& out);
  Error read_quoted(Value& out, bool keep);
  void read_escape();
  bool read_unit(std::uint32_t& unit);
  void read_unquoted(Value& out);
  Error read_typed(Value& out);
  Error read_base64(Value& out, bool keep);
  Error read_hex(Value& out, bool keep);

  const Selection& selection_;
  std::string_view text_;
  std::size_t position_ = 0;
  // Whether a typed value or base64 data has been read so far: after one, a text string of
  // digits under "CF$UID" no longer makes a UID.
  bool typed_or_base64_seen_ = false;
  Builder builder_;
  std::string scratch_;
  std::vector<Open> open_;  // the containers being read, outermost first
  // Children of the open containers, one list per nesting level.
  LevelLists<Value> items_;
  LevelLists<Entry> entries_;
};

core::Result<Document, Error> Reader::read(std::string_view text) {
  text_ = text;
  if (Error e = skip_space(); e != Error::kNone) return e;
  std::vector<Entry> none;
  if (at_end()) return builder_.finish(builder_.dictionary(none));
  const Role role = selection_.all() ? Role::kBuilt : Role::kSelecting;
  Value root;
  bool opened = false;
  if (Error e = begin_value(0, root, role, opened); e != Error::kNone) return e;
  if (opened) {
    if (Error e = read_values(root); e != Error::kNone) return e;
  }
  if (Error e = skip_space(); e != Error::kNone) return e;
  if (!at_end()) {
    if (root.kind() != Kind::kText) return Error::kSyntax;
    // A string followed by more: a strings file, read again from the start as bare entries.
    position_ = 0;
    typed_or_base64_seen_ = false;
    open_entries(false, role);
    if (Error e = read_values(root); e != Error::kNone) return e;
  }
  if (root.kind() != Kind::kDictionary) return Error::kNotDictionary;
  return builder_.finish(root);
}

// White space, "// ..." to the end of the line and "/* ... */".
Error Reader::skip_space() {
  while (!at_end()) {
    if (is_text_space(peek())) {
      ++position_;
    } else if (peek() == '/' && next_is(1, '/')) {
      position_ += 2;
      while (!at_end() && peek() != '\n' && peek() != '\r') ++position_;
    } else if (peek() == '/' && next_is(1, '*')) {
      const std::size_t close = text_.find("*/", position_ + 2);
      if (close == std::string_view::npos) return Error::kSyntax;
      position_ = close + 2;
    } else {
      break;
    }
  }
  return Error::kNone;
}

// A value that depth containers enclose: a scalar whole, into out, or the opening of a
// container, which goes on the stack of those open. A document that ends inside a value, data or
// a typed value included, is a syntax error. A dropped value keeps its kind, numbers and dates
// their value, and text a view that lasts until the next string is read.
Error Reader::begin_value(int depth, Value& out, Role role, bool& opened) {
  opened = false;
  if (at_end()) return Error::kSyntax;
  const bool keep = role != Role::kDropped;
  switch (peek()) {
    case '"':
      return read_quoted(out, keep);
    case '(':
      if (nests_too_deep(depth)) return Error::kTooDeep;
      ++position_;
      items_.fresh(open_.size() + 1);
      // An array at the top is refused whatever it holds, so its items need not be built.
      open_.push_back({true, false, role == Role::kBuilt ? role : Role::kDropped, role, false,
                       Value(), UidRule()});
      opened = true;
      return Error::kNone;
    case '{':
      if (nests_too_deep(depth)) return Error::kTooDeep;
      ++position_;
      open_entries(true, role);
      opened = true;
      return Error::kNone;
    case '<':
      if (next_is(1, '*')) return read_typed(out);
      if (next_is(1, '[')) return read_base64(out, keep);
      return read_hex(out, keep);
    default:
      if (!is_unquoted(peek())) return Error::kSyntax;
      read_unquoted(out);
      return Error::kNone;
  }
}

// "key = value;" or "key;" (the key's own text as its value) until "}" when braced, else until
// the end of the document.
void Reader::open_entries(bool braced, Role role) {
  entries_.fresh(open_.size() + 1);
  open_.push_back({false, braced, role, role, false, Value(), UidRule()});
}

// The containers that begin_value() or open_entries() opened, through the end of the outermost,
// whose value goes to out: arrays "( v, v, v )", a comma after the last value allowed, and
// entries. Nesting is read through the stack of open containers, not by recursion, so that it
// costs no call stack.
Error Reader::read_values(Value& out) {
  Value value;
  bool ready = false;  // whether value holds a child for the innermost open container
  for (;;) {
    const std::size_t level = open_.size();
    Open& top = open_.back();
    if (ready) {
      if (Error e = skip_space(); e != Error::kNone) return e;
      if (at_end()) return Error::kSyntax;
      if (top.array) {
        if (top.role == Role::kBuilt) items_[level].push_back(value);
        if (peek() != ')' && peek() != ',') return Error::kSyntax;
        if (peek() == ',') ++position_;
      } else {
        if (peek() != ';') return Error::kSyntax;
        ++position_;
        top.uid.add(top.uid_key, value);
        if (top.value_role == Role::kBuilt) {
          keep_entry(entries_[level], {top.key.bytes(), value},
                     /*once=*/top.role == Role::kSelecting);
        }
      }
      ready = false;
    }
    if (Error e = skip_space(); e != Error::kNone) return e;
    const bool ends = top.array    ? !at_end() && peek() == ')'
                      : top.braced ? !at_end() && peek() == '}'
                                   : at_end();
    if (ends) {
      if (top.array || top.braced) ++position_;
      finish(value);
      if (open_.empty()) {
        out = value;
        return Error::kNone;
      }
      ready = true;
      continue;
    }
    // top is not used after this: a container opened here goes on the stack above it.
    bool opened = false;
    if (top.array) {
      if (Error e = begin_value(static_cast<int>(level), value, top.role, opened);
          e != Error::kNone) {
        return e;
      }
    } else if (Error e = next_entry(value, opened); e != Error::kNone) {
      return e;
    }
    ready = !opened;
  }
}

// In the entries of the innermost open container, before the end: a key, and then its value,
// into value, or the opening of a container for it.
Error Reader::next_entry(Value& value, bool& opened) {
  opened = false;
  Open& top = open_.back();
  if (at_end()) return Error::kSyntax;
  Value key;
  if (peek() == '"') {
    if (Error e = read_quoted(key, false); e != Error::kNone) return e;
  } else if (is_unquoted(peek())) {
    read_unquoted(key);
  } else {
    const bool begins_value = peek() == '(' || peek() == '{' || peek() == '<';
    return begins_value ? Error::kStructure : Error::kSyntax;
  }
  top.value_role = top.role == Role::kDropped ? Role::kDropped : Role::kBuilt;
  if (top.role == Role::kSelecting && !selection_.keeps(key.bytes())) {
    top.value_role = Role::kDropped;
  }
  top.uid_key = UidRule::is_uid_key(key.bytes());
  // scratch_ is reused by the value, so an escaped key is copied.
  if (top.value_role == Role::kBuilt && key.bytes().data() == scratch_.data()) {
    key = builder_.text(key.bytes());
  }
  top.key = key;
  if (Error e = skip_space(); e != Error::kNone) return e;
  if (at_end()) return Error::kSyntax;
  value = key;
  if (peek() != '=') return Error::kNone;
  ++position_;
  if (Error e = skip_space(); e != Error::kNone) return e;
  return begin_value(static_cast<int>(open_.size()), value, top.value_role, opened);
}

// The value of the innermost open container, whose end has been read; it is closed. A lone
// "CF$UID" entry makes a UID, a braceless top level as well: when its value is an integer from a
// typed value, or a text of decimal digits while no typed value or base64 data has been read yet.
void Reader::finish(Value& out) {
  const std::size_t level = open_.size();
  const Open& top = open_.back();
  std::uint64_t number = 0;
  if (top.array) {
    out = top.role == Role::kBuilt ? builder_.array(items_[level].data(), items_[level].size())
                                   : Value::array_value(nullptr, 0);
  } else if (top.uid.applies(/*digits_count=*/!typed_or_base64_seen_, number)) {
    out = Value::uid(number);
  } else {
    out = top.role == Role::kDropped ? Value::dictionary_value(nullptr, 0)
                                     : builder_.dictionary(entries_[level]);
  }
  open_.pop_back();
}

// The bytes between escapes are kept as they are, whatever their encoding. Without keep, escaped
// text is left in scratch_, where the next string overwrites it.
Error Reader::read_quoted(Value& out, bool keep) {
  ++position_;
  std::size_t run_start = position_;
  bool escaped = false;
  for (;;) {
    if (at_end()) return Error::kSyntax;
    if (peek() == '"') break;
    if (peek() != '\\') {
      ++position_;
      continue;
    }
    if (!escaped) scratch_.clear();
    escaped = true;
    scratch_.append(text_.substr(run_start, position_ - run_start));
    ++position_;
    if (at_end()) return Error::kSyntax;
    read_escape();
    run_start = position_;
  }
  std::string_view bytes = text_.substr(run_start, position_ - run_start);
  ++position_;
  if (escaped) {
    scratch_.append(bytes);
    out = keep ? builder_.text(scratch_) : Value::text(scratch_);
    return Error::kNone;
  }
  out = Value::text(bytes);
  return Error::kNone;
}

// Appends what the escape after a backslash stands for: the C escapes, 1 to 3 octal digits
// (U+0000 to U+01FF), or \U or \u and 1 to 4 hex digits, one UTF-16 unit. A high and a low
// surrogate in two escapes in a row make one character; an unpaired one becomes U+FFFD. Any other
// character, a line break or a \U without hex digits included, stands for itself.
void Reader::read_escape() {
  const char c = text_[position_++];
  switch (c) {
    case 'a':
      scratch_.push_back('\a');
      return;
    case 'b':
      scratch_.push_back('\b');
      return;
    case 'f':
      scratch_.push_back('\f');
      return;
    case 'n':
      scratch_.push_back('\n');
      return;
    case 'r':
      scratch_.push_back('\r');
      return;
    case 't':
      scratch_.push_back('\t');
      return;
    case 'v':
      scratch_.push_back('\v');
      return;
    default:
      break;
  }
  if (c >= '0' && c <= '7') {
    std::uint32_t code_point = static_cast<std::uint32_t>(c - '0');
    for (int digits = 1; digits < 3 && !at_end() && peek() >= '0' && peek() <= '7'; ++digits) {
      code_point = code_point * 8 + static_cast<std::uint32_t>(text_[position_++] - '0');
    }
    core::append_utf8(scratch_, code_point);
    return;
  }
  std::uint32_t unit = 0;
  if ((c != 'U' && c != 'u') || !read_unit(unit)) {
    scratch_.push_back(c);
    return;
  }
  if (core::is_high_surrogate(unit) && next_is(0, '\\') && (next_is(1, 'U') || next_is(1, 'u'))) {
    const std::size_t resume = position_;
    position_ += 2;
    std::uint32_t low = 0;
    if (read_unit(low) && core::is_low_surrogate(low)) {
      core::append_utf8(scratch_, core::pair_surrogates(unit, low));
      return;
    }
    position_ = resume;
  }
  core::append_utf8(scratch_, core::is_surrogate(unit) ? 0xFFFD : unit);
}

// 1 to 4 hex digits; consumes nothing and fails when there is none.
bool Reader::read_unit(std::uint32_t& unit) {
  int digits = 0;
  unit = 0;
  for (; digits < 4 && !at_end() && hex_value(peek()) >= 0; ++digits) {
    unit = unit * 16 + static_cast<std::uint32_t>(hex_value(text_[position_++]));
  }
  return digits > 0;
}

void Reader::read_unquoted(Value& out) {
  const std::size_t start = position_;
  while (!at_end() && is_unquoted(peek())) ++position_;
  out = Value::text(text_.substr(start, position_ - start));
}

// "<*" type letter, payload, ">": I integer, R real, B boolean (true when the payload begins
// with a capital Y), D date. The letters are capitals only.
Error Reader::read_typed(Value& out) {
  position_ += 2;
  typed_or_base64_seen_ = true;
  const std::size_t close = text_.find('>', position_);
  if (close == std::string_view::npos) return Error::kSyntax;
  const std::string_view content = text_.substr(position_, close - position_);
  position_ = close + 1;
  if (content.size() < 2) return Error::kTypedValue;
  const std::string_view payload = content.substr(1);
  switch (content.front()) {
    case 'I':
      return parse_integer(payload, /*allow_hex=*/false, out) ? Error::kNone : Error::kInteger;
    case 'R': {
      double real = 0;
      if (!parse_real(payload, real)) return Error::kReal;
      out = Value::real_value(real, 64);
      return Error::kNone;
    }
    case 'B':
      out = Value::boolean_value(payload.front() == 'Y');
      return Error::kNone;
    case 'D': {
      Date date;
      if (!parse_date(payload, date)) return Error::kDate;
      out = Value::date_value(date);
      return Error::kNone;
    }
    default:
      return Error::kTypedValue;
  }
}

// "<[" standard base64 with "=" padding "]>", white space anywhere inside ignored.
Error Reader::read_base64(Value& out, bool keep) {
  position_ += 2;
  typed_or_base64_seen_ = true;
  const std::size_t close = text_.find(']', position_);
  if (close == std::string_view::npos) return Error::kSyntax;
  if (!decode_base64(text_.substr(position_, close - position_), is_text_space,
                     keep ? &scratch_ : nullptr)) {
    return Error::kData;
  }
  position_ = close + 1;
  if (at_end()) return Error::kSyntax;
  if (peek() != '>') return Error::kData;
  ++position_;
  out = keep ? builder_.data(scratch_) : Value::data({});
  return Error::kNone;
}

// "<" hex digit pairs ">", white space between the digits ignored.
Error Reader::read_hex(Value& out, bool keep) {
  ++position_;
  scratch_.clear();
  int high = -1;
  for (;;) {
    if (at_end()) return Error::kSyntax;
    const char c = text_[position_++];
    if (c == '>') break;
    if (is_text_space(c)) continue;
    const int value = hex_value(c);
    if (value < 0) return Error::kData;
    if (high < 0) {
      high = value;
    } else {
      if (keep) scratch_.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) return Error::kData;
  out = keep ? builder_.data(scratch_) : Value::data({});
  return Error::kNone;
}

}  // namespace

core::Result<Document, Error> decode_text(std::string_view bytes, const Selection& selection) {
  Reader reader(selection);
  std::string_view text = bytes;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = bytes.substr(3);
  } else if (bytes.size() >= 2) {
    const auto first = static_cast<std::uint8_t>(bytes[0]);
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    const bool big_endian_mark = first == 0xFE && second == 0xFF;
    const bool little_endian_mark = first == 0xFF && second == 0xFE;
    const bool little_endian = little_endian_mark || (first != 0 && second == 0);
    if (big_endian_mark || little_endian || (first == 0 && second != 0)) {
      if (bytes.size() % 2 != 0) return Error::kEncoding;
      std::string converted;
      core::append_utf16(converted, bytes.substr(big_endian_mark || little_endian_mark ? 2 : 0),
                         little_endian);
      text = reader.keep(std::move(converted));
    }
  }
  return reader.read(text);
}

}  // namespace ipaprobe::plist
