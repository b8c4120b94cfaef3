// Process services of the command, which with file.h are the only places that differ between
// POSIX and Windows: the argument list, one whole write to each output stream, and the exit
// status.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "port/file.h"

namespace ipaprobe::port {

// The process's arguments, program name first. On Windows the wide command line split by the
// platform's rules; argc and argv are then not used.
std::vector<NativeString> arguments(int argc, char** argv);

// Hands the whole buffer to the stream at once. The result is not reported, and a closed
// stream or a pipe without a reader never ends the process.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Ends the process at once with the status; nothing is flushed or closed.
[[noreturn]] void exit_process(int status);

}  // namespace ipaprobe::port
