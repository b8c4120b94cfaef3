// Process services on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "port/port.h"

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

// One write of the whole buffer. Only a short write, which a signal or a non-blocking stream
// can cause, is followed by another for the rest, so that no part of the output is lost.
void write_all(int fd, std::string_view bytes) {
  ::signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::vector<NativeString> arguments(int argc, char** argv) {
  return std::vector<NativeString>(argv, argv + argc);
}

std::unique_ptr<core::Source> open_file(const NativeString& path) {
  // Non-blocking, so that a FIFO without a writer cannot stall the open; only regular files
  // have a size to learn, so everything else is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(status.st_size));
}

void write_stdout(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes);
}
void write_stderr(std::string_view bytes) {
  write_all(STDERR_FILENO, bytes);
}

void exit_process(int status) {
  std::_Exit(status);
}

}  // namespace ipaprobe::port
