// ipaprobe: prints who an iOS application archive is, as one JSON line, or fails with one
// message. The library does the whole job; the command maps its one argument and the file it
// names onto the library's call and turns every refusal into the same 21 bytes.
#include <cstdint>
#include <memory>
#include <string_view>

#include "ipaprobe/ipaprobe.h"
#include "port/port.h"

namespace {

constexpr std::string_view kFailureOutput = "Invalid IPA metadata\n";
// The directory's read size for the one call this process makes, in place of the library's 1 MiB.
// Measured against that (2026-12-19, a 15-core Xeon VM shared with other work; bench/run --only
// typical wide, and again with --ipaprobe naming a build without this setting): typical 66 minor
// faults in place of 130 and 0.79 in place of 0.90 ms; wide 63 faults in place of 315, a peak of
// 1.1 MiB in place of 2.0 and 5.1 in place of 5.7 ms, so that its memory and faults stay those of
// typical.
constexpr std::size_t kDirectoryReadBytes = 32 * 1024;

// The one failure path: whatever the cause, the same message and status. Nothing is closed or
// freed; the process ends here.
[[noreturn]] void fail() {
  ipaprobe::port::write_stderr(kFailureOutput);
  ipaprobe::port::exit_process(1);
}

std::int64_t read_file(void* user, std::uint64_t offset, void* buffer, std::size_t length) {
  auto& file = *static_cast<ipaprobe::core::Source*>(user);
  if (!file.read_at(offset, std::span<char>(static_cast<char*>(buffer), length))) return -1;
  return static_cast<std::int64_t>(length);
}

}  // namespace

int main(int argc, char** argv) {
  // The program name and exactly one path; a path that looks like an option is a path.
  const auto arguments = ipaprobe::port::arguments(argc, argv);
  if (arguments.size() != 2) fail();

  const std::unique_ptr<ipaprobe::core::Source> file = ipaprobe::port::open_file(arguments[1]);
  if (!file) fail();
  const ipaprobe_source source = {file->size(), read_file, file.get()};
  // One call in a fresh process: every page it touches is a first touch, which costs more than
  // a read on a virtual machine, so the directory is read through a buffer whose pages the
  // entries read after it use again.
  ipaprobe_options options = IPAPROBE_OPTIONS_INIT;
  options.directory_read_size = kDirectoryReadBytes;
  ipaprobe_result* result = nullptr;
  if (ipaprobe_probe_with_options(&source, &options, &result) != IPAPROBE_OK) fail();

  // The document is handed over in one write. Whether it arrives is not the status's business:
  // the run succeeded.
  std::size_t length = 0;
  const char* document = ipaprobe_result_document(result, &length);
  ipaprobe::port::write_stdout(std::string_view(document, length));
  ipaprobe_result_free(result);
  return 0;
}
