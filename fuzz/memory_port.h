// In-memory process services for running the whole tool inside a fuzz target: the archive is
// the fuzz input, the output streams are captured, and ending the process throws instead.
#pragma once

#include <string>
#include <string_view>

namespace memory_port {

struct Exit {
  int status;
};

// Makes archive the content of every file opened, and clears the captured output.
void reset(std::string_view archive);

const std::string& stdout_bytes();
const std::string& stderr_bytes();

}  // namespace memory_port
