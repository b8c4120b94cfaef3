// Runs the built binary with pipes on its output streams; see run.h.
#include "support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ipaprobe {

namespace testing_run {
namespace {

// Splits at whitespace only and knows no quoting, so a word of the runner command cannot contain a
// space. Empty text gives no words.
std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Does one read per call. At end of file or on a real error it closes fd and sets the caller's
// variable to -1, which is how run() learns that a stream is finished. An interrupted read leaves
// the descriptor open for the next round.
void drain(int& fd, std::string& into) {
  char buffer[65536];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got > 0) {
    into.append(buffer, static_cast<std::size_t>(got));
  } else if (got == 0 || errno != EINTR) {
    ::close(fd);
    fd = -1;
  }
}

// The unprivileged user and group of Debian and most other systems ("nobody", "nogroup").
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// In the child: drops every privilege, then runs the binary opened while still root. Returns
// only if that failed, after saying so on standard error.
void exec_as_nobody(std::vector<char*>& argv) {
  const int binary = ::open(argv[0], O_RDONLY | O_CLOEXEC);
  // The user id must go last: once it is 65534, the process may no longer change its groups.
  if (binary >= 0 && ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 &&
      ::setuid(kNobodyUid) == 0) {
    ::fexecve(binary, argv.data(), environ);
  }
  static const char kMessage[] = "test runner: cannot run the tool as uid 65534\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
}

// Removes the folder when the static object in temp_dir() is destroyed at exit. The error_code
// overload keeps a failed removal from throwing out of the destructor. A child whose exec fails
// leaves through _exit, which skips this, so the parent's files stay.
struct TempRoot {
  std::filesystem::path path;
  ~TempRoot() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::string binary() {
  // A variable that is set but empty counts as unset.
  if (const char* bin = std::getenv("IPAPROBE_BIN"); bin != nullptr && *bin != '\0') return bin;
  return IPAPROBE_BINARY;
}

std::string tool_path(const std::string& path) {
  const char* style = std::getenv("IPAPROBE_PATH_STYLE");
  if (style == nullptr || std::string(style) != "windows") return path;
  // With the style "windows", /tmp/a/b.ipa becomes Z:\tmp\a\b.ipa; Wine by default maps drive Z:
  // to the root folder.
  std::string converted = "Z:" + path;
  for (char& c : converted) {
    if (c == '/') c = '\\';
  }
  return converted;
}

Outcome run(const std::vector<std::string>& arguments, const Options& options) {
  std::vector<std::string> command;
  if (const char* runner = std::getenv("IPAPROBE_RUNNER")) command = split_words(runner);
  command.push_back(binary());
  command.insert(command.end(), arguments.begin(), arguments.end());

  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
  // The read end is closed before the fork, so neither process holds one and the tool's writes
  // meet a broken pipe. The -1 makes the reading loop below skip this stream.
  if (options.stdout_reader_gone) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // The originals must go, or the child would keep spare copies of the pipe ends. The test
    // spares descriptors 0 to 2 and passes over a -1.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd > STDERR_FILENO) ::close(fd);
    }
    if (options.close_stdout) ::close(STDOUT_FILENO);
    if (options.close_stderr) ::close(STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    // argv[0] is opened as a path here, while execvp also searches PATH. Exit status 126 marks a
    // failure on this route, 127 one of execvp.
    if (options.as_nobody) {
      exec_as_nobody(argv);
      ::_exit(126);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome outcome;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // Both streams are read in turn, since a tool blocked on one full pipe would never finish the
  // other. The loop ends when both reach end of file, not when the process exits.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    // The one-second limit lets the deadline be checked even while the tool prints nothing.
    const int ready = ::poll(fds, 2, 1000);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    // POLLHUP counts as readable because only a read that returns 0 closes the descriptor and ends
    // the loop.
    if (out_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_fd, outcome.out);
    if (err_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_fd, outcome.err);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);

  int status = 0;
  // This also reaps a tool killed at the deadline; its outcome then has signal SIGKILL and status
  // still -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

std::string temp_dir() {
  static TempRoot root;
  static int counter = 0;
  if (root.path.empty()) {
    // mkdtemp overwrites the X characters in place, so pattern holds the real path afterwards.
    // Later calls reuse that root and add folders 1, 2, 3 and so on.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ipaprobe-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root.path = pattern;
  }
  const auto dir = root.path / std::to_string(++counter);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = (std::filesystem::path(dir) / name).string();
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace testing_run

}  // namespace ipaprobe
