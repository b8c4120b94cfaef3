// Process services on Windows: the wide command line split by the platform's rules, files opened
// by UTF-16 path, and output as raw bytes, or as UTF-16 text when the stream is a console.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// shellapi.h needs the definitions of windows.h.
#include <shellapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "port/port.h"

namespace ipaprobe::port {
namespace {

// The largest request handed to one ReadFile or WriteFile call, whose counts are 32-bit.
constexpr std::size_t kMaxTransferBytes = std::size_t{1} << 30;

// UTF-8 converted for the console per call. Older consoles refuse very long WriteConsoleW
// requests; a UTF-8 byte never yields more than one UTF-16 unit, so the wide buffer matches.
constexpr std::size_t kConsolePieceBytes = 8192;

// The standard handle when the process has one; a missing or closed stream yields nullptr, or
// a handle whose writes fail and are ignored.
HANDLE standard_handle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

void write_raw(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), kMaxTransferBytes));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), wanted, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

// How many of the first `limit` bytes form whole UTF-8 sequences: the cut moves back over at
// most three continuation bytes. Ill-formed text has no boundary to find and is cut at limit.
std::size_t whole_sequences(std::string_view bytes, std::size_t limit) {
  if (limit >= bytes.size()) return bytes.size();
  for (std::size_t cut = limit; cut + 3 >= limit && cut > 0; --cut) {
    const auto byte = static_cast<unsigned char>(bytes[cut]);
    if (byte < 0x80 || byte >= 0xC0) return cut;
  }
  return limit;
}

void write_console(HANDLE console, std::string_view bytes) {
  wchar_t wide[kConsolePieceBytes];
  while (!bytes.empty()) {
    const std::size_t piece_bytes = whole_sequences(bytes, kConsolePieceBytes);
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(piece_bytes),
                                            wide, static_cast<int>(kConsolePieceBytes));
    if (units <= 0) return;
    DWORD done = 0;
    while (done < static_cast<DWORD>(units)) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, wide + done, static_cast<DWORD>(units) - done, &written,
                           nullptr) ||
          written == 0) {
        return;
      }
      done += written;
    }
    bytes.remove_prefix(piece_bytes);
  }
}

// Bytes go to files and pipes unchanged, never through a text mode; a console receives the same
// text as UTF-16 so that it shows whatever its code page.
void write_stream(DWORD which, std::string_view bytes) {
  const HANDLE handle = standard_handle(which);
  if (handle == nullptr) return;
  DWORD console_mode = 0;
  if (::GetConsoleMode(handle, &console_mode)) {
    write_console(handle, bytes);
  } else {
    write_raw(handle, bytes);
  }
}

}  // namespace

std::vector<NativeString> arguments(int, char**) {
  int count = 0;
  wchar_t** const list = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (list == nullptr) return {};
  std::vector<NativeString> result(list, list + std::max(count, 0));
  ::LocalFree(list);
  return result;
}

void write_stdout(std::string_view bytes) {
  write_stream(STD_OUTPUT_HANDLE, bytes);
}
void write_stderr(std::string_view bytes) {
  write_stream(STD_ERROR_HANDLE, bytes);
}

void exit_process(int status) {
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace ipaprobe::port
