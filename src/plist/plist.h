// Property-list reader: decodes a document in the XML, binary or text form into a dictionary of
// plist values. It keeps no state between calls and knows nothing of what the document means.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/result.h"

namespace ipaprobe::plist {

enum class Kind : std::uint8_t {
  kText,
  kUnsignedInteger,
  kSignedInteger,
  kReal,
  kBoolean,
  kDate,
  kData,
  kArray,
  kDictionary,
  kUid,
  kNone,  // no value: only an array element or a dictionary entry holds it
};

// An instant to the nanosecond and the zone it was written in.
struct Date {
  std::int64_t unix_seconds = 0;    // whole seconds since 1970-01-01 00:00:00 UTC, rounded down
  std::uint32_t nanoseconds = 0;    // 0 to 999,999,999, after unix_seconds
  bool utc = true;                  // zone UTC; otherwise a fixed offset without a name
  std::int32_t offset_seconds = 0;  // east of UTC is positive; 0 when utc; whole minutes
};

struct Entry;

// One decoded value, in 16 bytes. Small and trivially copyable: text, data and containers point
// into the document's bytes or into the storage of the Document that decoded them, so a value
// shared by several references in a binary document is stored once however often it is reached.
// Numbers and dates are held in the value itself.
class Value {
 public:
  Value() = default;

  Kind kind() const { return kind_; }

  // kText and kData: the bytes.
  std::string_view bytes() const { return {bytes_, size_}; }
  // kUnsignedInteger and kUid.
  std::uint64_t unsigned_integer() const { return unsigned_; }
  // kSignedInteger.
  std::int64_t signed_integer() const { return signed_; }
  // kReal: the value, exact; real_bits() tells whether it was written as 32 or 64 bits.
  double real() const { return real_; }
  int real_bits() const { return small_; }
  // kBoolean.
  bool boolean() const { return small_ != 0; }
  // kDate.
  Date date() const;
  // kArray.
  std::span<const Value> array() const { return {items_, size_}; }
  // kDictionary: entries in ascending byte order of their keys, each key once.
  inline std::span<const Entry> dictionary() const;

  // Constructors for readers. Pointed-to storage must outlive the value (see Builder).
  static Value text(std::string_view stored);
  static Value data(std::string_view stored);
  static Value unsigned_integer_value(std::uint64_t value);
  static Value signed_integer_value(std::int64_t value);
  static Value real_value(double value, int bits);
  static Value boolean_value(bool value);
  static Value date_value(const Date& date);  // an offset of whole minutes, within a day
  static Value array_value(const Value* items, std::uint32_t count);
  static Value dictionary_value(const Entry* entries, std::uint32_t count);
  static Value uid(std::uint64_t value);
  static Value none();

 private:
  Kind kind_ = Kind::kNone;
  std::uint8_t small_ = 0;           // real width in bits, the boolean, or a date's utc
  std::int16_t offset_minutes_ = 0;  // a date's offset from UTC
  std::uint32_t size_ = 0;           // bytes, items or entries; a date's nanoseconds
  union {
    const char* bytes_ = nullptr;
    std::uint64_t unsigned_;
    std::int64_t signed_;
    double real_;
    const Value* items_;
    const Entry* entries_;
  };
};

struct Entry {
  std::string_view key;
  Value value;
};

std::span<const Entry> Value::dictionary() const {
  return {entries_, size_};
}

// The value stored under key, or nullptr when the dictionary has no such key. Exact byte
// comparison.
const Value* find(std::span<const Entry> dictionary, std::string_view key);

// Orders keys as unsigned bytes, a key that is a prefix of another first.
bool key_less(std::string_view a, std::string_view b);

// Why a document was refused. Never shown to a user; tests use it as an exact oracle.
enum class Error : std::uint8_t {
  kNone = 0,
  kNotDictionary,   // the top-level value is not a dictionary (a UID counts as not one)
  kTooDeep,         // nesting beyond limits::kMaxNestingDepth
  kSyntax,          // malformed in the chosen form
  kEncoding,        // wrong XML declaration, ill-formed UTF-8 in XML, odd UTF-16 length
  kUnknownElement,  // XML element or binary marker outside the accepted set
  kEntity,          // XML entity or character reference that is unknown or invalid
  kStructure,       // dictionary without alternating keys and values, key not a string
  kInteger,         // integer literal malformed or out of range
  kReal,            // real literal malformed
  kDate,            // date literal malformed
  kData,            // base64 or hex data malformed
  kTypedValue,      // text-form typed value with an unknown type or an empty payload
  kBinaryHeader,    // binary: short document or unknown version
  kBinaryTrailer,   // binary: trailer fields inconsistent with the document
  kBinaryRange,     // binary: an offset, reference, length or count out of range
  kBinaryCycle,     // binary: a container that contains itself
};

class Arena;

// A decoded document: its top-level dictionary and the storage every value in it points into.
class Document {
 public:
  Document(std::unique_ptr<Arena> arena, Value root);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const Value& root() const { return root_; }  // always a dictionary
  std::span<const Entry> dictionary() const { return root_.dictionary(); }

 private:
  friend core::Result<Document, Error> decode(std::string_view bytes);

  std::unique_ptr<Arena> arena_;
  std::unique_ptr<char[]> bytes_;  // decode()'s own copy of the document, for text and data
  Value root_;
};

// Decodes a document into values that need nothing outside the Document.
core::Result<Document, Error> decode(std::string_view bytes);

// Decodes bytes like decode(), but keeps in the top-level dictionary only the entries whose
// keys are in keep; every other value is checked in full and then dropped. The document may
// point into bytes, which must outlive it.
core::Result<Document, Error> decode_selected(std::string_view bytes,
                                              std::span<const std::string_view> keep);

}  // namespace ipaprobe::plist
