// Buffers for content read whole; see pages.h. On Linux a buffer of a megabyte or more is
// mapped on its own, aligned to the huge-page size and advised to use huge pages (which the
// kernel honours when its setting is "madvise" or "always"); everywhere else, and whenever that
// fails, it comes from the ordinary allocator.
#include "port/pages.h"

#include <cstdint>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace port {
namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this a huge page would hold more memory than it saves faults.
constexpr std::size_t kHugeFromBytes = std::size_t{1} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Maps a span aligned to the huge-page size, by mapping one huge page more and giving back
// what lies outside the aligned part. Null when the mapping fails.
char* map_huge(std::size_t bytes) {
  const std::size_t span = bytes + kHugePageBytes;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(begin, kHugePageBytes);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  const std::uintptr_t end = aligned + bytes;
  if (begin + span > end) ::munmap(reinterpret_cast<void*>(end), begin + span - end);
  // Advice, not a demand: without huge pages the mapping works as ordinary pages.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}
#endif

}  // namespace

PageBuffer PageBuffer::allocate(std::size_t size) {
  PageBuffer buffer;
  if (size == 0) size = 1;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugeFromBytes && size <= SIZE_MAX - 2 * kHugePageBytes) {
    const std::size_t bytes = round_up(size, kHugePageBytes);
    if (char* mapped = map_huge(bytes)) {
      buffer.data_ = mapped;
      buffer.size_ = size;
      buffer.mapped_bytes_ = bytes;
      return buffer;
    }
  }
#endif
  buffer.data_ = new (std::nothrow) char[size];
  if (buffer.data_ != nullptr) buffer.size_ = size;
  return buffer;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  release();
}

void PageBuffer::release() {
  if (data_ == nullptr) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (mapped_bytes_ != 0) {
    ::munmap(data_, mapped_bytes_);
    data_ = nullptr;
    return;
  }
#endif
  delete[] data_;
  data_ = nullptr;
}

}  // namespace port
