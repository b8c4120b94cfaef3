// JSON string escaping; see json.h.
#include "json/json.h"

#include <cstdint>

#include "core/unicode.h"

namespace ipaprobe::json {
namespace {

// The escape of an ASCII byte, or nullptr when it is copied as it is.
const char* ascii_escape(std::uint8_t c) {
  // Indexed by the byte itself, so the entries must stay in code order.
  static constexpr const char* kControl[32] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  if (c < 0x20) return kControl[c];
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    // JSON allows these three bare; escaped, text such as a closing script tag cannot end the
    // element when the output is embedded in HTML.
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      return nullptr;
  }
}

// Hands the quoted string to sink piece by piece: runs of bytes copied unchanged, and escapes.
template <typename Sink>
void quote(std::string_view text, Sink& sink) {
  sink.put("\"");
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes copied unchanged
  auto flush = [&](std::size_t end) { sink.put(text.substr(run, end - run)); };
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (const char* escape = ascii_escape(c)) {
        flush(i);
        sink.put(escape);
        // The run restarts past the escaped byte, or the next flush would copy it too.
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    const std::size_t length = core::utf8_sequence_length(text, i);
    if (length == 0) {
      // Only one byte is skipped, so E2 82 41 gives two replacements and then A, which is kept.
      flush(i);
      sink.put("\\ufffd");
      run = ++i;
    } else if (length == 3 && c == 0xE2 && static_cast<std::uint8_t>(text[i + 1]) == 0x80 &&
               (static_cast<std::uint8_t>(text[i + 2]) == 0xA8 ||
                static_cast<std::uint8_t>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 count as line breaks for some readers, though JSON allows them bare. A
      // length of 3 ensures both later bytes exist.
      flush(i);
      sink.put(static_cast<std::uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      run = i += 3;
    } else {
      i += length;
    }
  }
  flush(i);
  sink.put("\"");
}

struct Appender {
  std::string& out;
  void put(std::string_view piece) { out.append(piece); }
};

// Measures through the same walk as Appender, so size and output cannot drift apart.
struct Counter {
  std::size_t size = 0;
  void put(std::string_view piece) { size += piece.size(); }
};

}  // namespace

// text must not view out's own storage, which may move as pieces are appended.
void append_string(std::string& out, std::string_view text) {
  Appender appender{out};
  quote(text, appender);
}

// For a<b this gives 10: two quotes, two plain bytes and a six-byte escape.
std::size_t quoted_size(std::string_view text) {
  Counter counter;
  quote(text, counter);
  return counter.size;
}

}  // namespace ipaprobe::json
