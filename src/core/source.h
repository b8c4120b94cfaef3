// Random-access bytes: what the archive reader reads through. An open file and a buffer in
// memory both serve it, so tests and fuzz targets drive the reader without touching disk.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace ipaprobe::core {

class Source {
 public:
  virtual ~Source() = default;

  // The size in bytes, learned once when the source was opened.
  virtual std::uint64_t size() const = 0;

  // Fills out with the bytes that begin at offset. Fails, with out's content unspecified, when
  // they are not all there or the underlying read fails.
  virtual bool read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// A source over bytes owned by the caller, which must outlive it.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }

  bool read_at(std::uint64_t offset, std::span<char> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::string_view bytes_;
};

}  // namespace ipaprobe::core
