// What the three form readers share: the storage that decoded values point into, and the
// construction of containers and text inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/limits.h"
#include "plist/plist.h"

namespace ipaprobe::plist {

// Bump allocation in large blocks; everything stored is trivially destructible and lives as
// long as the Document that owns the arena.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t size, std::size_t alignment);

  template <typename T>
  T* allocate_array(std::size_t count) {
    return static_cast<T*>(allocate(count * sizeof(T), alignof(T)));
  }

  // Takes text over as it is, to outlive the arena's values that point into it.
  std::string_view keep(std::string text) {
    kept_.push_back(std::make_unique<std::string>(std::move(text)));
    return *kept_.back();
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::unique_ptr<std::string>> kept_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

class Builder {
 public:
  Builder() : arena_(std::make_unique<Arena>()) {}

  // Copies of bytes that will not last, such as text rewritten in a scratch buffer. Bytes of the
  // document itself need no copy: Value::text() and Value::data() point into them.
  Value text(std::string_view bytes) { return Value::text(copy(bytes)); }
  Value data(std::string_view bytes) { return Value::data(copy(bytes)); }
  Value array(const Value* items, std::size_t count);

  // Takes the entries in document order; a key that occurs more than once keeps its last
  // value. Reorders the vector.
  Value dictionary(std::vector<Entry>& entries);

  std::string_view copy(std::string_view bytes);

  // Room for count items or entries, which the caller fills.
  Value* items(std::size_t count) { return arena_->allocate_array<Value>(count); }
  Entry* entries(std::size_t count) { return arena_->allocate_array<Entry>(count); }

  std::string_view keep(std::string text) { return arena_->keep(std::move(text)); }

  // Hands the storage to a document whose root is the given dictionary.
  Document finish(Value root) { return Document(std::move(arena_), root); }

 private:
  std::unique_ptr<Arena> arena_;
};

// Whether a container that enclosing containers enclose, and that holds levels of containers
// (itself included), nests deeper than the limit. Every reader asks this of each container it
// meets, and the binary reader again of a shared one met at another depth.
constexpr bool nests_too_deep(int enclosing, int levels = 1) {
  return enclosing + levels > limits::kMaxNestingDepth;
}

// Scratch lists of the containers being read, one per nesting level, each kept from one
// container to the next at its level so that its memory serves again.
template <typename T>
class LevelLists {
 public:
  static constexpr std::size_t kLevels = limits::kMaxNestingDepth + 1;

  LevelLists() { lists_.reserve(kLevels); }

  // The list of the container at level, below kLevels, emptied.
  std::vector<T>& fresh(std::size_t level) {
    if (level >= lists_.size()) lists_.resize(level + 1);
    lists_[level].clear();
    return lists_[level];
  }
  // The list of the container at level, as fresh() last gave it and its reader left it.
  std::vector<T>& operator[](std::size_t level) { return lists_[level]; }

 private:
  std::vector<std::vector<T>> lists_;
};

// Adds an entry to those of a dictionary being built. With once, an entry of a key already there
// replaces its value instead, as the last of equal keys counts: a reader that keeps a few keys
// then holds each once, however often the document repeats it.
void keep_entry(std::vector<Entry>& entries, const Entry& entry, bool once);

// The rule by which a dictionary of the one key "CF$UID" stands for a UID, applied to its entries
// in document order as they are read, so that a reader that keeps none of them can apply it too.
class UidRule {
 public:
  static bool is_uid_key(std::string_view key) { return key == "CF$UID"; }

  // An entry, under a key that is_uid_key() or another. A text value is read at once. Once
  // another key has come, nothing can make the dictionary a UID, so values are not looked at.
  void add(bool uid_key, const Value& value) {
    any_ = true;
    only_uid_key_ = only_uid_key_ && uid_key;
    if (only_uid_key_) take_last(value);
  }

  // Whether the dictionary stands for a UID: it has entries, all under "CF$UID", and the last
  // value is an integer, whose 64-bit pattern is the number; or, when digits_count, text of
  // decimal digits whose value fits 64 bits.
  bool applies(bool digits_count, std::uint64_t& number) const;

 private:
  void take_last(const Value& value);

  enum class Last : std::uint8_t { kOther, kInteger, kDigits };
  bool any_ = false;
  bool only_uid_key_ = true;
  Last last_ = Last::kOther;
  std::uint64_t number_ = 0;
};

}  // namespace ipaprobe::plist
