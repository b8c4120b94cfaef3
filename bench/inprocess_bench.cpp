// The library in process: calls ipaprobe_probe() on each archive many times in one process,
// reading the file through the callback, and prints one JSON line per archive with the time
// per call and the memory in use before and after. bench/inprocess drives it beside the same
// loop in Python.
//   inprocess_bench [--calls N] ARCHIVE...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipaprobe/ipaprobe.h"

namespace ipaprobe {
namespace {

struct File {
  int fd = -1;
  std::uint64_t size = 0;
  unsigned reads = 0;
};

std::int64_t read_file(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
  auto& file = *static_cast<File*>(user);
  ++file.reads;
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.fd, static_cast<char*>(buffer) + done, length - done,
                                static_cast<off_t>(offset + done));
    if (got <= 0) return -1;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(length);
}

// Heap bytes in use, where the allocator says.
long long heap_in_use() {
#if defined(__GLIBC__)
  return static_cast<long long>(mallinfo2().uordblks);
#else
  return -1;
#endif
}

// Resident set size in KiB.
long long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The JSON string of text, for the report (archive paths and documents are plain enough).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace
}  // namespace ipaprobe

int main(int argc, char** argv) {
  using namespace ipaprobe;
  int calls = 200;
  std::vector<std::string> archives;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else {
      archives.emplace_back(argv[i]);
    }
  }
  for (const std::string& path : archives) {
    File file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file_status {};
    if (file.fd < 0 || ::fstat(file.fd, &file_status) != 0) {
      std::fprintf(stderr, "inprocess_bench: cannot open %s\n", path.c_str());
      return 2;
    }
    file.size = static_cast<std::uint64_t>(file_status.st_size);
    const ipaprobe_source source = {file.size, read_file, &file};

    // One call first: its document and status are what every later call must repeat.
    ipaprobe_result* result = nullptr;
    const ipaprobe_status first = ipaprobe_probe(&source, &result);
    const std::string document = result != nullptr ? ipaprobe_result_document(result, nullptr) : "";
    ipaprobe_result_free(result);
    const unsigned reads_per_call = file.reads;

    std::vector<double> microseconds;
    microseconds.reserve(static_cast<std::size_t>(calls));
    const long long heap_before = heap_in_use();
    const long long rss_before = rss_kib();
    bool repeatable = true;
    for (int call = 0; call < calls; ++call) {
      const auto start = std::chrono::steady_clock::now();
      const ipaprobe_status status = ipaprobe_probe(&source, &result);
      const auto stop = std::chrono::steady_clock::now();
      microseconds.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
      if (status != first ||
          (result != nullptr && document != ipaprobe_result_document(result, nullptr))) {
        repeatable = false;
      }
      ipaprobe_result_free(result);
    }
    const long long heap_after = heap_in_use();
    const long long rss_after = rss_kib();
    ::close(file.fd);
    std::sort(microseconds.begin(), microseconds.end());
    std::printf(
        "{\"archive\":%s,\"status\":\"%s\",\"document\":%s,\"calls\":%d,\"reads_per_call\":%u,"
        "\"median_us\":%.2f,\"min_us\":%.2f,\"heap_before\":%lld,\"heap_after\":%lld,"
        "\"rss_kib_before\":%lld,\"rss_kib_after\":%lld,\"repeatable\":%s}\n",
        quoted(path).c_str(), ipaprobe_status_name(first), quoted(document).c_str(), calls,
        reads_per_call, microseconds[microseconds.size() / 2], microseconds.front(), heap_before,
        heap_after, rss_before, rss_after, repeatable ? "true" : "false");
  }
  return 0;
}
