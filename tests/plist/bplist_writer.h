// Builds binary property lists object by object for tests. Every field of the layout can be
// set, including ones a real writer would never get wrong, so that tests can damage one at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipaprobe {

namespace testing_plist {

class BplistWriter {
 public:
  using Ref = std::uint64_t;

  // Layout settings, read by build().
  std::string version = "00";
  int ref_size = 1;     // bytes per object reference
  int offset_size = 0;  // bytes per offset table entry; 0: the fewest that hold every offset
  std::optional<std::uint64_t> object_count;   // default: the objects added
  std::optional<std::uint64_t> top_object;     // default: the last object added
  std::optional<std::uint64_t> table_offset;   // default: where the table is written
  std::map<Ref, std::uint64_t> table_entries;  // written instead of the objects' real offsets

  // Each adder appends one object and returns its number.
  Ref raw(std::string_view bytes) { return add(std::string(bytes), {}); }
  Ref boolean(bool value) { return raw(value ? "\x09" : "\x08"); }
  Ref integer(std::uint64_t value) {
    const int width = value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : value <= 0xFFFFFFFF ? 4 : 8;
    return raw(integer_bytes(value, width));
  }
  Ref real64(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return raw("\x23" + big_endian(bits, 8));
  }
  Ref date(double seconds_since_2001) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &seconds_since_2001, sizeof bits);
    return raw("\x33" + big_endian(bits, 8));
  }
  Ref data(std::string_view bytes) { return raw(head(0x40, bytes.size()) + std::string(bytes)); }
  Ref ascii(std::string_view bytes) { return raw(head(0x50, bytes.size()) + std::string(bytes)); }
  Ref utf16(std::u16string_view units) {
    std::string out = head(0x60, units.size());
    for (char16_t unit : units) out += big_endian(unit, 2);
    return raw(out);
  }
  Ref array(std::vector<Ref> items) {
    std::string marker = head(0xA0, items.size());
    return add(std::move(marker), std::move(items));
  }
  Ref dictionary(const std::vector<std::pair<Ref, Ref>>& entries) {
    std::vector<Ref> refs;
    for (const auto& entry : entries) refs.push_back(entry.first);
    for (const auto& entry : entries) refs.push_back(entry.second);
    return add(head(0xD0, entries.size()), std::move(refs));
  }

  // Where the next object added will begin, for table entries that name bytes by their offset.
  std::uint64_t next_offset() const {
    std::uint64_t offset = 6 + version.size();
    for (const Object& object : objects_) {
      offset += object.head.size() + object.refs.size() * static_cast<std::uint64_t>(ref_size);
    }
    return offset;
  }

  // The whole document: header, objects in the order added, offset table, trailer.
  std::string build() const {
    std::string out = "bplist" + version;
    std::vector<std::uint64_t> offsets;
    for (const Object& object : objects_) {
      offsets.push_back(out.size());
      out += object.head;
      for (Ref ref : object.refs) out += big_endian(ref, ref_size);
    }
    for (const auto& [ref, offset] : table_entries) offsets.at(ref) = offset;
    int entry_size = offset_size;
    if (entry_size == 0) {
      entry_size = 1;
      for (std::uint64_t offset : offsets) {
        while (entry_size < 8 && offset >> (8 * entry_size) != 0) ++entry_size;
      }
    }
    const std::uint64_t real_table_offset = out.size();
    for (std::uint64_t offset : offsets) out += big_endian(offset, entry_size);
    out += std::string(6, '\0');
    out += static_cast<char>(entry_size);
    out += static_cast<char>(ref_size);
    out += big_endian(object_count.value_or(objects_.size()), 8);
    out += big_endian(top_object.value_or(objects_.empty() ? 0 : objects_.size() - 1), 8);
    out += big_endian(table_offset.value_or(real_table_offset), 8);
    return out;
  }

  // The low width bytes of value, most significant first.
  static std::string big_endian(std::uint64_t value, int width) {
    std::string out;
    for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
  }

  // An integer object of 1, 2, 4 or 8 bytes.
  static std::string integer_bytes(std::uint64_t value, int width) {
    const char marker = static_cast<char>(0x10 | (width == 1   ? 0
                                                  : width == 2 ? 1
                                                  : width == 4 ? 2
                                                               : 3));
    return marker + big_endian(value, width);
  }

  // A marker with its length: in the low nibble below 15, else as a following integer object.
  static std::string head(int type, std::uint64_t length) {
    if (length < 15) return std::string(1, static_cast<char>(type | static_cast<int>(length)));
    const int width = length <= 0xFF ? 1 : length <= 0xFFFF ? 2 : length <= 0xFFFFFFFF ? 4 : 8;
    return static_cast<char>(type | 0xF) + integer_bytes(length, width);
  }

 private:
  struct Object {
    std::string head;       // marker and, for scalars, the whole object
    std::vector<Ref> refs;  // containers: the references that follow the head
  };

  Ref add(std::string head_bytes, std::vector<Ref> refs) {
    objects_.push_back({std::move(head_bytes), std::move(refs)});
    return objects_.size() - 1;
  }

  std::vector<Object> objects_;
};

}  // namespace testing_plist

}  // namespace ipaprobe
