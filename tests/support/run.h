// Runs the built ipaprobe binary and captures what it does, for end-to-end tests.
#pragma once

#include <string>
#include <vector>

namespace ipaprobe {

namespace testing_run {

struct Outcome {
  std::string out;  // standard output, every byte
  std::string err;  // standard error, every byte
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
};

struct Options {
  bool close_stdout = false;        // start the tool with standard output closed
  bool close_stderr = false;        // start the tool with standard error closed
  bool stdout_reader_gone = false;  // standard output is a pipe whose reader has exited
  // Needs root: run the tool as uid and gid 65534, an unprivileged user whom file modes bind.
  // The binary is opened before the switch, so its own folders need not be open to that user.
  bool as_nobody = false;
};

// The binary under test: $IPAPROBE_BIN, else the one this build made. $IPAPROBE_RUNNER, when
// set, is a command put in front of it (for example "wine").
std::string binary();

// Runs the binary with the given arguments (program name excluded).
Outcome run(const std::vector<std::string>& arguments, const Options& options = {});

// The path to hand the binary for a file of this machine (a Windows path under Wine).
std::string tool_path(const std::string& path);

// A fresh directory for one test's files, removed at exit.
std::string temp_dir();

// Writes bytes to dir/name and returns the path.
std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes);

std::string read_file(const std::string& path);

inline const char* const kFailure = "Invalid IPA metadata\n";

}  // namespace testing_run

}  // namespace ipaprobe
