// Names for the statuses that components return, so that a failing test prints kTooDeep rather
// than 2. GoogleTest finds PrintTo beside the type it prints, so each component's names live in
// its own namespace; another component's statuses go below in the same way.
#pragma once

#include <ostream>
#include <string_view>

#include "plist/plist.h"

namespace plist {

// Without a default, a status added to the enum and not named here fails the build.
inline std::string_view name(Error error) {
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
  return "an Error of no name";
}

inline void PrintTo(Error error, std::ostream* out) {
  *out << name(error);
}

}  // namespace plist
