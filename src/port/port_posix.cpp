// Process services on POSIX systems.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "port/port.h"

namespace ipaprobe::port {
namespace {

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
