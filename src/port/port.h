// Process services, the only place that differs between POSIX and Windows: the argument list,
// opening a file for reading, one whole write to each output stream, and the exit status.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/source.h"

namespace ipaprobe::port {

#ifdef _WIN32
using NativeString = std::wstring;  // paths stay UTF-16 so that every name Windows has opens
#else
using NativeString = std::string;
#endif

// The process's arguments, program name first. On Windows the wide command line split by the
// platform's rules; argc and argv are then not used.
std::vector<NativeString> arguments(int argc, char** argv);

// Opens a regular file for reading and learns its size. Returns nullptr when the path is
// missing, unreadable, a directory or anything but a regular file.
std::unique_ptr<core::Source> open_file(const NativeString& path);

// Hands the whole buffer to the stream at once. The result is not reported, and a closed
// stream or a pipe without a reader never ends the process.
void write_stdout(std::string_view bytes);
void write_stderr(std::string_view bytes);

// Ends the process at once with the status; nothing is flushed or closed.
[[noreturn]] void exit_process(int status);

}  // namespace ipaprobe::port
