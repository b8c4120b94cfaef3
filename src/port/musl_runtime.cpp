// What a static link against musl's C library needs beyond it. Everything else in the executable
// (our objects, libstdc++, libgcc and zlib) is compiled against glibc's headers, so this file
// supplies the few glibc interfaces those objects use that musl lacks, states the layouts that
// both libraries must share, and replaces musl's byte routines, which are slow on short copies.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "port/bytes.h"

// Objects compiled against glibc's headers hand these to musl, which reads them with its own
// definitions; the figures are musl's, for x86_64.
static_assert(sizeof(struct stat) == 144 && offsetof(struct stat, st_mode) == 24 &&
              offsetof(struct stat, st_size) == 48);
static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(pthread_rwlock_t) == 56 &&
              sizeof(pthread_key_t) == 4 && sizeof(pthread_once_t) == 4);
static_assert(offsetof(dl_phdr_info, dlpi_addr) == 0 && offsetof(dl_phdr_info, dlpi_phdr) == 16 &&
              offsetof(dl_phdr_info, dlpi_phnum) == 24);

extern "C" {

void* memcpy(void* __restrict to, const void* __restrict from, std::size_t count) noexcept {
  return port::move_bytes(to, from, count);
}

void* memmove(void* to, const void* from, std::size_t count) noexcept {
  return port::move_bytes(to, from, count);
}

int memcmp(const void* left, const void* right, std::size_t count) noexcept {
  return port::compare_bytes(left, right, count);
}

// glibc keeps this non-zero while the process has one thread, and libstdc++ then skips atomic
// reference counts. Zero keeps them atomic, which is right whatever the process does.
char __libc_single_threaded = 0;

// Reached only through std::random_device, which the tool never constructs; kernel entropy is
// what glibc's gives as well.
std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  if (getentropy(&value, sizeof value) != 0) std::abort();
  return value;
}

// The unwinder asks which loaded object holds a code address and where that object's unwind
// table is. A static executable is the only object; its frames are also registered at start-up,
// which is how the unwinder finds them when the link made no PT_GNU_EH_FRAME segment.
int _dl_find_object(void* address, dl_find_object* result) noexcept {
  struct Search {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(address), result, false};
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) -> int {
        auto& wanted = *static_cast<Search*>(data);
        std::uintptr_t start = UINTPTR_MAX;
        std::uintptr_t end = 0;
        void* unwind_table = nullptr;
        bool holds_address = false;
        for (std::size_t i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          const std::uintptr_t segment_start = object->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_GNU_EH_FRAME) {
            unwind_table = reinterpret_cast<void*>(segment_start);
          } else if (segment.p_type == PT_LOAD) {
            if (segment_start < start) start = segment_start;
            if (segment_start + segment.p_memsz > end) end = segment_start + segment.p_memsz;
            holds_address = holds_address || (wanted.address >= segment_start &&
                                              wanted.address - segment_start < segment.p_memsz);
          }
        }
        if (!holds_address) return 0;
        *wanted.result = dl_find_object{};
        wanted.result->dlfo_map_start = reinterpret_cast<void*>(start);
        wanted.result->dlfo_map_end = reinterpret_cast<void*>(end);
        wanted.result->dlfo_eh_frame = unwind_table;
        wanted.found = true;
        return 1;
      },
      &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
