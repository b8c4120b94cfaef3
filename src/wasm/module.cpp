// The WebAssembly module's additions to the C API: a source whose reads go to the host, and the
// end of a call when memory runs out. The JavaScript layer (js/) serves the reads from a file, a
// buffer, a Blob or HTTP range requests; the rest of the C API is exported as it is.
#include <cstddef>
#include <cstdint>

#include "ipaprobe/ipaprobe.h"

// Copies the length bytes at offset into buffer and returns length, or returns -1 when it
// cannot. An offset travels as a double: the host's sizes are JavaScript numbers, exact up to
// 2^53, and the library asks only for bytes within the size it was given.
extern "C" __attribute__((import_module("env"), import_name("read_at"))) std::int32_t host_read_at(
    double offset, void* buffer, std::uint32_t length);

// Never returns: the host abandons the call, and this instance with it.
extern "C" __attribute__((import_module("env"), import_name("out_of_memory"), noreturn)) void
host_out_of_memory();

namespace {

std::int64_t read_from_host(void*, std::uint64_t offset, void* buffer, std::size_t length) {
  return host_read_at(static_cast<double>(offset), buffer, static_cast<std::uint32_t>(length));
}

}  // namespace

// Built without exceptions, libc++ ends a failed allocation (std::bad_alloc, or a length_error
// from a container asked to outgrow memory) in this handler. Its default prints to a standard
// error that the module does not have and traps; the host learns the reason instead.
_LIBCPP_BEGIN_NAMESPACE_STD
void __libcpp_verbose_abort(const char*, ...) noexcept {
  host_out_of_memory();
}
_LIBCPP_END_NAMESPACE_STD

// ipaprobe_probe_with_options() over an archive of size bytes that the host serves; options
// may be null. A size that is not a whole number from 0 to 2^53 is an invalid argument.
extern "C" __attribute__((export_name("ipaprobe_wasm_probe_with_options"))) ipaprobe_status
ipaprobe_wasm_probe_with_options(double size, const ipaprobe_options* options,
                                 ipaprobe_result** result) {
  constexpr double kLargestExact = 9007199254740992.0;  // 2^53
  if (!(size >= 0 && size <= kLargestExact) ||
      static_cast<double>(static_cast<std::uint64_t>(size)) != size) {
    if (result != nullptr) *result = nullptr;
    return IPAPROBE_INVALID_ARGUMENT;
  }
  const ipaprobe_source source{static_cast<std::uint64_t>(size), read_from_host, nullptr};
  return ipaprobe_probe_with_options(&source, options, result);
}

// ipaprobe_wasm_probe_with_options() with the defaults.
extern "C" __attribute__((export_name("ipaprobe_wasm_probe"))) ipaprobe_status ipaprobe_wasm_probe(
    double size, ipaprobe_result** result) {
  return ipaprobe_wasm_probe_with_options(size, nullptr, result);
}
