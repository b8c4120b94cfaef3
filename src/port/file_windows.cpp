// Files on Windows: opened by UTF-16 path with every sharing mode, read at explicit offsets, and
// refused unless they are files on a disk.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "port/file.h"

namespace ipaprobe::port {
namespace {

// The largest request handed to one ReadFile call, whose counts are 32-bit.
constexpr std::size_t kMaxTransferBytes = std::size_t{1} << 30;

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

}  // namespace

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

std::optional<NativeString> native_path(std::string_view path) {
  if (path.empty()) return NativeString();
  if (path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const int bytes = static_cast<int>(path.size());
  const int units =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), bytes, nullptr, 0);
  if (units <= 0) return std::nullopt;
  NativeString wide(static_cast<std::size_t>(units), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), bytes, wide.data(),
                            units) != units) {
    return std::nullopt;
  }
  return wide;
}

}  // namespace ipaprobe::port
