// Buffers for content read whole: every size up to the entry cap gives memory that can be
// written end to end, from either allocator, and a moved buffer hands its memory on exactly
// once. The sanitized build checks that each buffer is freed the way it was allocated.
#include "port/pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "core/limits.h"

namespace ipaprobe {

namespace {

TEST(PageBuffer, EverySizeIsWritableEndToEnd) {
  // Zero asks for one byte; around a megabyte the buffer may come from the huge-page path.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20,
        (std::size_t{1} << 20) - 1, std::size_t{limits::kReadLimit}}) {
    SCOPED_TRACE(size);
    port::PageBuffer buffer = port::PageBuffer::allocate(size);
    ASSERT_NE(buffer.data(), nullptr);
    const std::size_t usable = size == 0 ? 1 : size;
    std::memset(buffer.data(), 0x5A, usable);
    EXPECT_EQ(buffer.data()[0], 0x5A);
    EXPECT_EQ(buffer.data()[usable - 1], 0x5A);
  }
}

TEST(PageBuffer, MovingHandsTheMemoryOn) {
  for (const std::size_t size : {std::size_t{64}, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    port::PageBuffer first = port::PageBuffer::allocate(size);
    char* const memory = first.data();
    ASSERT_NE(memory, nullptr);

    port::PageBuffer second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(second.data(), memory);

    // Assignment frees what the target held, which is of the other kind here.
    port::PageBuffer third = port::PageBuffer::allocate(size == 64 ? std::size_t{2} << 20 : 64);
    third = std::move(second);
    EXPECT_EQ(third.data(), memory);
    EXPECT_EQ(second.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace

}  // namespace ipaprobe
