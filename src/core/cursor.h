// A read position over a byte view that cannot leave it: every read checks what remains first,
// and a read that fails leaves the position where it was. Binary formats are read through it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ipaprobe::core {

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t size() const { return bytes_.size(); }
  bool at_end() const { return position_ == bytes_.size(); }

  // Moves to an absolute position; fails beyond the end.
  bool seek(std::uint64_t position) {
    if (position > bytes_.size()) return false;
    position_ = static_cast<std::size_t>(position);
    return true;
  }

  bool skip(std::uint64_t count) {
    if (count > remaining()) return false;
    position_ += static_cast<std::size_t>(count);
    return true;
  }

  // Consumes count bytes as a view into the underlying bytes.
  bool read_bytes(std::uint64_t count, std::string_view& out) {
    if (count > remaining()) return false;
    out = bytes_.substr(position_, static_cast<std::size_t>(count));
    position_ += static_cast<std::size_t>(count);
    return true;
  }

  bool read_u8(std::uint8_t& out) {
    if (remaining() < 1) return false;
    out = static_cast<std::uint8_t>(bytes_[position_++]);
    return true;
  }

  // Big-endian unsigned integer of width bytes (1 to 8). Taken four and two bytes at a time,
  // which compilers turn into single loads: binary property lists read one per reference.
  bool read_be(int width, std::uint64_t& out) {
    if (width < 1 || width > 8 || static_cast<std::size_t>(width) > remaining()) return false;
    const auto count = static_cast<std::size_t>(width);
    std::uint64_t value = 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
      value = (value << 32) | byte_at(position_ + i) << 24 | byte_at(position_ + i + 1) << 16 |
              byte_at(position_ + i + 2) << 8 | byte_at(position_ + i + 3);
    }
    if (i + 2 <= count) {
      value = (value << 16) | byte_at(position_ + i) << 8 | byte_at(position_ + i + 1);
      i += 2;
    }
    if (i < count) value = (value << 8) | byte_at(position_ + i);
    position_ += count;
    out = value;
    return true;
  }

  bool read_le16(std::uint16_t& out) { return read_fixed_le<2>(out); }
  bool read_le32(std::uint32_t& out) { return read_fixed_le<4>(out); }
  bool read_le64(std::uint64_t& out) { return read_fixed_le<8>(out); }

 private:
  std::uint64_t byte_at(std::size_t index) const {
    return static_cast<std::uint8_t>(bytes_[index]);
  }

  // A width known when compiling: on a little-endian machine one unaligned load.
  template <int kWidth, typename T>
  bool read_fixed_le(T& out) {
    if (static_cast<std::size_t>(kWidth) > remaining()) return false;
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&value, bytes_.data() + position_, kWidth);
    } else {
      for (int i = kWidth - 1; i >= 0; --i) {
        value = (value << 8) | byte_at(position_ + static_cast<std::size_t>(i));
      }
    }
    position_ += static_cast<std::size_t>(kWidth);
    out = static_cast<T>(value);
    return true;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace ipaprobe::core
