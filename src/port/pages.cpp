// Buffers for content read whole; see pages.h. On Linux a buffer of a megabyte or more is
// aligned to the huge-page size and advised to use huge pages (which the kernel honours when its
// setting is "madvise" or "always"); elsewhere it is ordinary memory.
#include "port/pages.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ipaprobe::port {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this a huge page would hold more memory than it saves faults.
constexpr std::size_t kHugeFromBytes = std::size_t{1} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Memory from the ordinary allocator, aligned to the huge-page size and advised to use huge
// pages. Taken from the allocator rather than mapped here, so that a process that reads many
// archives reuses the pages it has already faulted in. Null when memory ran out.
char* allocate_huge(std::size_t bytes) {
  void* memory = std::aligned_alloc(kHugePageBytes, bytes);
  // Advice, not a demand: without huge pages the memory works as ordinary pages.
  if (memory != nullptr) ::madvise(memory, bytes, MADV_HUGEPAGE);
  return static_cast<char*>(memory);
}
#endif

}  // namespace

PageBuffer PageBuffer::allocate(std::size_t size) {
  PageBuffer buffer;
  if (size == 0) size = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugeFromBytes && size <= SIZE_MAX - 2 * kHugePageBytes) {
    const std::size_t bytes = round_up(size, kHugePageBytes);
    if (char* memory = allocate_huge(bytes)) {
      buffer.data_ = memory;
      buffer.aligned_ = true;
      return buffer;
    }
  }
#endif
  buffer.data_ = new (std::nothrow) char[size];
  return buffer;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), aligned_(std::exchange(other.aligned_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    aligned_ = std::exchange(other.aligned_, false);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  release();
}

void PageBuffer::release() {
  if (aligned_) {
    std::free(data_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

}  // namespace ipaprobe::port
