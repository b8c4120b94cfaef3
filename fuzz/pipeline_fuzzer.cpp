// Fuzzes the whole tool in-process: the input is the archive, and the entry routine runs with
// the in-memory process services of memory_port.cpp. Every run must end in exactly the failure
// message with status 1, or one JSON line on standard output with status 0.
#include <string>

#include "core/utf8.h"
#include "fuzz_input.h"
#include "memory_port.h"

int ipaprobe_main(int argc, char** argv);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  memory_port::reset(input.view());
  char program[] = "ipaprobe";
  char path[] = "archive.ipa";
  char* argv[] = {program, path, nullptr};
  int status = 0;
  try {
    status = ipaprobe_main(2, argv);
  } catch (const memory_port::Exit& exit) {
    status = exit.status;
  }
  const std::string& out = memory_port::stdout_bytes();
  const std::string& err = memory_port::stderr_bytes();
  if (status == 1) {
    if (!out.empty() || err != "Invalid IPA metadata\n") fuzz::violated();
  } else if (status == 0) {
    if (!err.empty() || out.size() < 69 || out.back() != '\n' ||
        out.find('\n') != out.size() - 1 || !core::is_valid_utf8(out) ||
        out.rfind("{\"appStoreID\":\"", 0) != 0) {
      fuzz::violated();
    }
  } else {
    fuzz::violated();
  }
  return 0;
}
