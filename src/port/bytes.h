// Copying and comparing byte ranges, for C libraries whose own routines are built for size: musl
// moves a few bytes at a time and starts a string instruction on every copy. The musl build
// makes these its memcpy, memmove and memcmp.
#pragma once

#include <cstddef>

namespace port {

// Copies count bytes from `from` to `to`; the ranges may overlap. Returns `to`.
void* move_bytes(void* to, const void* from, std::size_t count) noexcept;

// Compares count bytes as unsigned values: negative, zero or positive as the first differing
// byte of `left` is below, equal to or above that of `right`.
int compare_bytes(const void* left, const void* right, std::size_t count) noexcept;

}  // namespace port
