// Byte copies by whole unaligned words: every load of a short copy happens before its stores, so
// overlap needs no care there, and longer copies run in 16-byte chunks in the safe direction.
// Built without builtins, so that the compiler cannot turn these loops into calls to the very
// functions they stand in for.
#include "port/bytes.h"

#include <cstdint>

namespace port {
namespace {

// Unaligned, aliasing views of 2, 4, 8 and 16 bytes.
typedef std::uint16_t Bytes2 __attribute__((aligned(1), may_alias));
typedef std::uint32_t Bytes4 __attribute__((aligned(1), may_alias));
typedef std::uint64_t Bytes8 __attribute__((aligned(1), may_alias));
typedef unsigned char Bytes16 __attribute__((vector_size(16), aligned(1), may_alias));

// From this size on a forward copy is left to the processor's string move, which beats chunks
// once its start-up cost is spread over this many bytes.
constexpr std::size_t kStringMoveBytes = 2048;

// Up to 32 bytes: two words, possibly overlapping each other, both loaded before either store.
// (The word types stay out of templates, whose arguments would shed their attributes.)
void move_short(unsigned char* to, const unsigned char* from, std::size_t count) {
  if (count >= 16) {
    const Bytes16 head = *reinterpret_cast<const Bytes16*>(from);
    const Bytes16 tail = *reinterpret_cast<const Bytes16*>(from + count - 16);
    *reinterpret_cast<Bytes16*>(to) = head;
    *reinterpret_cast<Bytes16*>(to + count - 16) = tail;
  } else if (count >= 8) {
    const std::uint64_t head = *reinterpret_cast<const Bytes8*>(from);
    const std::uint64_t tail = *reinterpret_cast<const Bytes8*>(from + count - 8);
    *reinterpret_cast<Bytes8*>(to) = head;
    *reinterpret_cast<Bytes8*>(to + count - 8) = tail;
  } else if (count >= 4) {
    const std::uint32_t head = *reinterpret_cast<const Bytes4*>(from);
    const std::uint32_t tail = *reinterpret_cast<const Bytes4*>(from + count - 4);
    *reinterpret_cast<Bytes4*>(to) = head;
    *reinterpret_cast<Bytes4*>(to + count - 4) = tail;
  } else if (count >= 2) {
    const std::uint16_t head = *reinterpret_cast<const Bytes2*>(from);
    const std::uint16_t tail = *reinterpret_cast<const Bytes2*>(from + count - 2);
    *reinterpret_cast<Bytes2*>(to) = head;
    *reinterpret_cast<Bytes2*>(to + count - 2) = tail;
  } else if (count == 1) {
    *to = *from;
  }
}

void move_forward(unsigned char* to, const unsigned char* from, std::size_t count) {
#if defined(__x86_64__)
  if (count >= kStringMoveBytes) {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
    return;
  }
#endif
  // Each chunk is loaded before it is stored, and the stores stay behind the loads, so a
  // destination below the source is safe; the last 16 bytes are loaded first.
  const Bytes16 tail = *reinterpret_cast<const Bytes16*>(from + count - 16);
  for (std::size_t done = 0; count - done > 16; done += 16) {
    *reinterpret_cast<Bytes16*>(to + done) = *reinterpret_cast<const Bytes16*>(from + done);
  }
  *reinterpret_cast<Bytes16*>(to + count - 16) = tail;
}

void move_backward(unsigned char* to, const unsigned char* from, std::size_t count) {
  const Bytes16 head = *reinterpret_cast<const Bytes16*>(from);
  for (std::size_t left = count; left > 16; left -= 16) {
    *reinterpret_cast<Bytes16*>(to + left - 16) =
        *reinterpret_cast<const Bytes16*>(from + left - 16);
  }
  *reinterpret_cast<Bytes16*>(to) = head;
}

}  // namespace

void* move_bytes(void* to, const void* from, std::size_t count) noexcept {
  auto* const target = static_cast<unsigned char*>(to);
  const auto* const source = static_cast<const unsigned char*>(from);
  if (count <= 32) {
    move_short(target, source, count);
  } else if (reinterpret_cast<std::uintptr_t>(target) - reinterpret_cast<std::uintptr_t>(source) >=
             count) {
    move_forward(target, source, count);  // the target starts below the source or past its end
  } else {
    move_backward(target, source, count);
  }
  return to;
}

int compare_bytes(const void* left, const void* right, std::size_t count) noexcept {
  const auto* const a = static_cast<const unsigned char*>(left);
  const auto* const b = static_cast<const unsigned char*>(right);
  std::size_t done = 0;
  for (; count - done >= 8; done += 8) {
    const std::uint64_t x = *reinterpret_cast<const Bytes8*>(a + done);
    const std::uint64_t y = *reinterpret_cast<const Bytes8*>(b + done);
    if (x != y) {
      // The first differing byte decides; in big-endian order it is the most significant one.
      return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  for (; done < count; ++done) {
    if (a[done] != b[done]) return a[done] < b[done] ? -1 : 1;
  }
  return 0;
}

}  // namespace port
