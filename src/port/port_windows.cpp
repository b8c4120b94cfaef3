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

class FileSource final : public core::Source {
 public:
  FileSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
  ~FileSource() override { ::CloseHandle(file_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }

  bool read_at(std::uint64_t offset, std::span<char> out) override {
    if (offset > size_ || out.size() > size_ - offset) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      const std::uint64_t position = offset + done;
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      const DWORD wanted = static_cast<DWORD>(std::min(out.size() - done, kMaxTransferBytes));
      DWORD got = 0;
      if (!::ReadFile(file_, out.data() + done, wanted, &got, &at)) return false;
      if (got == 0) return false;  // the file shrank under us
      done += got;
    }
    return true;
  }

 private:
  HANDLE file_;
  std::uint64_t size_;
};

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

std::unique_ptr<core::Source> open_file(const NativeString& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // Only a file on a disk has a size to learn: consoles, pipes and devices such as NUL are
  // refused, and so is a folder should it have been opened.
  BY_HANDLE_FILE_INFORMATION information{};
  LARGE_INTEGER size_bytes{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !::GetFileSizeEx(file, &size_bytes) || size_bytes.QuadPart < 0) {
    ::CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<FileSource>(file, static_cast<std::uint64_t>(size_bytes.QuadPart));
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
