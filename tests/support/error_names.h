// Names of the readers' error values for test output, so that a failing comparison says
// kCrcMismatch or kTooDeep rather than a number. GoogleTest finds PrintTo through the type's
// namespace, so each reader's names sit in its own. A switch without a default makes the
// compiler warn, and so fail the build, when a value is added and not named.
#pragma once

#include <ostream>
#include <string_view>

#include "plist/plist.h"
#include "zip/zip.h"

namespace ipaprobe {

namespace zip {

// The enumerator's name; empty for a value no enumerator has.
inline std::string_view error_name(Error error) {
  switch (error) {
    case Error::kNone:
      return "kNone";
    case Error::kNoEndRecord:
      return "kNoEndRecord";
    case Error::kCommentPastEnd:
      return "kCommentPastEnd";
    case Error::kBadZip64EndRecord:
      return "kBadZip64EndRecord";
    case Error::kDirectoryOutOfRange:
      return "kDirectoryOutOfRange";
    case Error::kEntryCountMismatch:
      return "kEntryCountMismatch";
    case Error::kBadLocalHeader:
      return "kBadLocalHeader";
    case Error::kUnsupportedMethod:
      return "kUnsupportedMethod";
    case Error::kReadFailed:
      return "kReadFailed";
    case Error::kDamagedData:
      return "kDamagedData";
    case Error::kTruncatedData:
      return "kTruncatedData";
    case Error::kTooLong:
      return "kTooLong";
    case Error::kTooShort:
      return "kTooShort";
    case Error::kCrcMismatch:
      return "kCrcMismatch";
    case Error::kBadDescriptor:
      return "kBadDescriptor";
    case Error::kOutOfMemory:
      return "kOutOfMemory";
    case Error::kAmbiguousLocalHeader:
      return "kAmbiguousLocalHeader";
    case Error::kTooManyCandidates:
      return "kTooManyCandidates";
  }
  return {};
}

inline void PrintTo(Error error, std::ostream* out) {
  const std::string_view name = error_name(error);
  if (name.empty()) {
    *out << "zip::Error(" << static_cast<unsigned>(error) << ")";
  } else {
    *out << name;
  }
}

}  // namespace zip

namespace plist {

// The enumerator's name; empty for a value no enumerator has.
inline std::string_view error_name(Error error) {
  switch (error) {
    case Error::kNone:
      return "kNone";
    case Error::kNotDictionary:
      return "kNotDictionary";
    case Error::kTooDeep:
      return "kTooDeep";
    case Error::kSyntax:
      return "kSyntax";
    case Error::kEncoding:
      return "kEncoding";
    case Error::kUnknownElement:
      return "kUnknownElement";
    case Error::kEntity:
      return "kEntity";
    case Error::kStructure:
      return "kStructure";
    case Error::kInteger:
      return "kInteger";
    case Error::kReal:
      return "kReal";
    case Error::kDate:
      return "kDate";
    case Error::kData:
      return "kData";
    case Error::kTypedValue:
      return "kTypedValue";
    case Error::kBinaryHeader:
      return "kBinaryHeader";
    case Error::kBinaryTrailer:
      return "kBinaryTrailer";
    case Error::kBinaryRange:
      return "kBinaryRange";
    case Error::kBinaryCycle:
      return "kBinaryCycle";
  }
  return {};
}

inline void PrintTo(Error error, std::ostream* out) {
  const std::string_view name = error_name(error);
  if (name.empty()) {
    *out << "plist::Error(" << static_cast<unsigned>(error) << ")";
  } else {
    *out << name;
  }
}

}  // namespace plist

}  // namespace ipaprobe
