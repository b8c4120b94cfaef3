// Buffers for content read whole, up to the entry cap. Filling a buffer of 4 MiB touches 1,024
// pages, and on virtual machines each first touch of a page is a fault that costs more than the
// work done on the page: where the system offers huge pages for the asking, a large buffer is
// backed by them, and filling it takes a couple of faults. The one service of port/ that the
// library uses.
#pragma once

#include <cstddef>

namespace ipaprobe::port {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // A buffer of size bytes (at least one), not zeroed; data() is null when memory ran out.
  static PageBuffer allocate(std::size_t size);

  char* data() const { return data_; }

 private:
  void release();

  char* data_ = nullptr;
  bool aligned_ = false;  // from std::aligned_alloc, freed with std::free; else from new[]
};

}  // namespace ipaprobe::port
