// What every fuzz target shares: a private copy of the input, so AddressSanitizer sees any read
// past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/unicode.h"

namespace ipaprobe {

namespace fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : bytes_(new char[size == 0 ? 1 : size]), size_(size) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};

// Whether text is well-formed UTF-8 throughout.
inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = core::utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Stops the process so that libFuzzer reports the input as a crash.
[[noreturn]] inline void violated() {
  __builtin_trap();
}

}  // namespace fuzz

}  // namespace ipaprobe
