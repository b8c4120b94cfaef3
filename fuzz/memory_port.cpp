// The process services of port.h, served from memory; see memory_port.h.
#include "memory_port.h"

#include "port/port.h"

namespace memory_port {
namespace {

// Only a view: the bytes given to reset() must outlive every later open_file().
std::string_view g_archive;
std::string g_stdout;
std::string g_stderr;

}  // namespace

void reset(std::string_view archive) {
  g_archive = archive;
  g_stdout.clear();
  g_stderr.clear();
}

// A live reference, not a snapshot: later writes and reset() change what it shows.
const std::string& stdout_bytes() { return g_stdout; }
const std::string& stderr_bytes() { return g_stderr; }

}  // namespace memory_port

namespace port {

std::vector<NativeString> arguments(int argc, char** argv) {
  return std::vector<NativeString>(argv, argv + argc);
}

// The name is ignored, so every path opens, with a new source each time.
std::unique_ptr<core::Source> open_file(const NativeString&) {
  return std::make_unique<core::MemorySource>(memory_port::g_archive);
}

void write_stdout(std::string_view bytes) { memory_port::g_stdout.append(bytes); }
void write_stderr(std::string_view bytes) { memory_port::g_stderr.append(bytes); }

// Unwinds the stack, so the caller must catch Exit to learn the status.
void exit_process(int status) { throw memory_port::Exit{status}; }

}  // namespace port
