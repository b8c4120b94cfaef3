// The byte routines against the C library's own: every short length, every alignment, overlap in
// both directions, and ranges that end at the edge of their allocation.
#include "port/bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> pattern(std::size_t size_bytes) {
  std::vector<unsigned char> bytes(size_bytes);
  for (std::size_t i = 0; i < size_bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> all;
  for (std::size_t n = 0; n <= 80; ++n) all.push_back(n);
  for (std::size_t n : {127u, 128u, 129u, 255u, 2047u, 2048u, 2049u, 4099u, 70001u}) {
    all.push_back(n);
  }
  return all;
}

int sign(int value) {
  return (value > 0) - (value < 0);
}

TEST(MoveBytes, MatchesMemmoveAtEveryAlignmentAndOverlap) {
  constexpr std::size_t kMargin = 80;
  for (std::size_t count : lengths()) {
    for (std::size_t from = 0; from < 16; ++from) {
      // Targets below, on and above the source, overlapping it or not.
      for (std::size_t to : {std::size_t{0}, from, from + 1, from + 15, from + 16, from + 17,
                             from + 33, from + kMargin - 16}) {
        std::vector<unsigned char> expected = pattern(count + 2 * kMargin);
        std::vector<unsigned char> actual = expected;
        std::memmove(expected.data() + to, expected.data() + kMargin / 2 + from, count);
        void* const result =
            port::move_bytes(actual.data() + to, actual.data() + kMargin / 2 + from, count);
        ASSERT_EQ(result, actual.data() + to);
        ASSERT_EQ(actual, expected) << count << " bytes from " << from << " to " << to;
      }
    }
  }
}

TEST(MoveBytes, TouchesNothingOutsideExactAllocations) {
  for (std::size_t count : lengths()) {
    const std::vector<unsigned char> source = pattern(count);
    std::vector<unsigned char> target(count);
    port::move_bytes(target.data(), source.data(), count);
    ASSERT_EQ(target, source) << count;
  }
}

TEST(CompareBytes, AgreesWithMemcmpOnTheFirstDifference) {
  for (std::size_t count : lengths()) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      const std::vector<unsigned char> base = pattern(count + offset);
      std::vector<unsigned char> other = base;
      ASSERT_EQ(port::compare_bytes(base.data() + offset, other.data() + offset, count), 0);
      // A difference at each place in turn, above and below, with high-bit bytes on one side;
      // a later difference in the other direction must not count.
      for (std::size_t at = offset; at < count + offset; at += at < offset + 40 ? 1 : 997) {
        for (const unsigned changed : {0x00u, 0x7fu, 0x80u, 0xffu}) {
          if (changed == base[at]) continue;
          other = base;
          other[at] = static_cast<unsigned char>(changed);
          if (at + 1 < other.size()) other[at + 1] = static_cast<unsigned char>(~base[at + 1]);
          ASSERT_EQ(sign(port::compare_bytes(base.data() + offset, other.data() + offset, count)),
                    sign(std::memcmp(base.data() + offset, other.data() + offset, count)))
              << count << " bytes, difference at " << at - offset;
        }
      }
    }
  }
}

}  // namespace
