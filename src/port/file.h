// Opening a regular file for reading as a source: the one platform service that the library
// (ipaprobe_probe_file) and the command share. POSIX and Windows differ only here and in port.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/source.h"

namespace ipaprobe::port {

#ifdef _WIN32
using NativeString = std::wstring;  // paths stay UTF-16 so that every name Windows has opens
#else
using NativeString = std::string;
#endif

// Opens a regular file for reading and learns its size. Returns nullptr when the path is
// missing, unreadable, a directory or anything but a regular file; on POSIX systems errno then
// says why (EISDIR for a directory, ENODEV for a FIFO, socket or device).
std::unique_ptr<core::Source> open_file(const NativeString& path);

// A path given as the C API takes it (UTF-8 on Windows, the system's bytes elsewhere) in the
// form open_file takes; nothing on Windows when it is not valid UTF-8.
std::optional<NativeString> native_path(std::string_view path);

}  // namespace ipaprobe::port
