// Files on POSIX systems: opened without blocking, read with pread so that no position is
// shared, and refused unless regular.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "port/file.h"

namespace ipaprobe::port {
namespace {

class FileSource final : public core::Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }

  bool read_at(std::uint64_t offset, std::span<char> out) override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;  // an error, or the file shrank under us
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<core::Source> open_file(const NativeString& path) {
  // Non-blocking, so that a FIFO without a writer cannot stall the open; only regular files
  // have a size to learn, so everything else is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status {};
  int why = 0;
  if (::fstat(fd, &status) != 0) {
    why = errno;
  } else if (S_ISDIR(status.st_mode)) {
    why = EISDIR;
  } else if (!S_ISREG(status.st_mode) || status.st_size < 0) {
    why = ENODEV;
  }
  if (why != 0) {
    ::close(fd);
    errno = why;
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(status.st_size));
}

std::optional<NativeString> native_path(std::string_view path) {
  return NativeString(path);
}

}  // namespace ipaprobe::port
