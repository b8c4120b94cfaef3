// A typed, unambiguous description of a decoded value, for exact assertions in tests:
//   text "a\x80"  uint 5  int -5  real64 1.5  real32 0.1  true  false
//   date 978307200.5 UTC | date 978307200 +0200   data <0102ff>
//   [a, b]  {key: value, ...} (keys in stored order)  uid 7  none
#pragma once

#include <cstdio>
#include <string>

#include "plist/plist.h"
#include "support/error_names.h"

namespace ipaprobe {

namespace testing_plist {

inline std::string quote(std::string_view bytes) {
  std::string out = "\"";
  for (char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

// Describes a scalar its own way, or gives "" to keep the description below.
using ScalarView = std::string (*)(const plist::Value&);

// Arrays and dictionaries are walked here; `scalar`, when given, is asked first for every other
// value, so another reader's view of reals or dates keeps this layout of containers.
inline std::string describe(const plist::Value& value, ScalarView scalar = nullptr) {
  const bool container =
      value.kind() == plist::Kind::kArray || value.kind() == plist::Kind::kDictionary;
  if (scalar != nullptr && !container) {
    std::string view = scalar(value);
    if (!view.empty()) return view;
  }
  char buffer[64];
  switch (value.kind()) {
    case plist::Kind::kText:
      return "text " + quote(value.bytes());
    case plist::Kind::kUnsignedInteger:
      return "uint " + std::to_string(value.unsigned_integer());
    case plist::Kind::kSignedInteger:
      return "int " + std::to_string(value.signed_integer());
    case plist::Kind::kReal:
      std::snprintf(buffer, sizeof buffer, "real%d %.17g", value.real_bits(), value.real());
      return buffer;
    case plist::Kind::kBoolean:
      return value.boolean() ? "true" : "false";
    case plist::Kind::kDate: {
      const plist::Date& d = value.date();
      std::string out = "date " + std::to_string(d.unix_seconds);
      if (d.nanoseconds != 0) {
        std::snprintf(buffer, sizeof buffer, ".%09u", d.nanoseconds);
        out += buffer;
      }
      if (d.utc) return out + " UTC";
      const int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
      std::snprintf(buffer, sizeof buffer, " %c%02d%02d", d.offset_seconds < 0 ? '-' : '+',
                    offset / 3600, offset / 60 % 60);
      return out + buffer;
    }
    case plist::Kind::kData: {
      std::string out = "data <";
      for (char byte : value.bytes()) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(byte));
        out += buffer;
      }
      return out + ">";
    }
    case plist::Kind::kArray: {
      std::string out = "[";
      for (const plist::Value& item : value.array()) {
        if (out.size() > 1) out += ", ";
        out += describe(item, scalar);
      }
      return out + "]";
    }
    case plist::Kind::kDictionary: {
      std::string out = "{";
      for (const plist::Entry& entry : value.dictionary()) {
        if (out.size() > 1) out += ", ";
        out += quote(entry.key) + ": " + describe(entry.value, scalar);
      }
      return out + "}";
    }
    case plist::Kind::kUid:
      return "uid " + std::to_string(value.unsigned_integer());
    case plist::Kind::kNone:
      return "none";
  }
  return "?";
}

// "error" and the Error's name, as the descriptions of outcomes spell a failure.
inline std::string error_text(plist::Error error) {
  return "error " + std::string(plist::error_name(error));
}

// The description of a decoded document, or its error_text().
inline std::string describe_result(const core::Result<plist::Document, plist::Error>& decoded) {
  return decoded ? describe(decoded->root()) : error_text(decoded.error());
}

inline std::string decode_and_describe(std::string_view bytes) {
  return describe_result(plist::decode(bytes));
}

}  // namespace testing_plist

}  // namespace ipaprobe
