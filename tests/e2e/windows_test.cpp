// End-to-end tests of the Windows build, run through a runner such as Wine: the command line as
// the platform splits it, paths beyond ASCII, and the exact bytes on pipes and files. Each run is
// compared with the same run of the tool built for this machine. Skipped without a runner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/zip_writer.h"

namespace ipaprobe {

namespace {

using testing_run::kFailure;
using testing_run::Outcome;
using testing_run::run;
using testing_run::tool_path;

constexpr const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleDisplayName</key><string>Zürich 東京 😀</string>
  <key>CFBundleIdentifier</key><string>com.example.zurich</string>
  <key>CFBundleVersion</key><string>7</string>
  <key>MinimumOSVersion</key><string>12.0</string>
</dict>
</plist>
)";

// A good archive whose document holds text beyond ASCII, so that any code-page conversion or
// text mode on the way out shows in the bytes.
std::string good_archive() {
  return testing_zip::simple_archive({{"Payload/App.app/Info.plist", kManifest}});
}

// Sets an environment variable, or removes it, until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The tool built for this machine, given the same archive: what the Windows build must print.
Outcome native_run(const std::string& path) {
  const ScopedVariable binary("IPAPROBE_BIN", IPAPROBE_NATIVE_BINARY);
  const ScopedVariable runner("IPAPROBE_RUNNER", std::nullopt);
  return run({path});
}

void expect_same(const Outcome& actual, const Outcome& expected) {
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.err, expected.err);
  EXPECT_EQ(actual.status, expected.status);
}

void expect_failure(const Outcome& outcome) {
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kFailure);
  EXPECT_EQ(outcome.status, 1);
}

class WindowsBuild : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("IPAPROBE_RUNNER") == nullptr) {
      GTEST_SKIP() << "runs the Windows build through a runner: scripts/test-windows";
    }
  }

  // Called last: the comparisons above hold either way, but while this machine's build refuses
  // the good archive they only show that both refuse it.
  void skip_unless_read(const Outcome& expected) {
    if (expected.status != 0) {
      GTEST_SKIP() << "this build refuses the good archive, so only refusals were compared";
    }
  }
};

TEST_F(WindowsBuild, PathsBeyondAsciiAndWithSpacesOpen) {
  const std::string archive = good_archive();
  const std::string dir = testing_run::temp_dir();
  ASSERT_EQ(::mkdir((dir + "/Zürich 東京").c_str(), 0755), 0);
  Outcome expected;
  for (const std::string name : {"Zürich 東京/Zürich 東京 app.ipa", "beyond the BMP 😀.ipa"}) {
    SCOPED_TRACE(name);
    const std::string path = testing_run::write_file(dir, name, archive);
    expected = native_run(path);
    expect_same(run({tool_path(path)}), expected);
  }
  skip_unless_read(expected);
}

// Wine quotes each argument into a command line that the tool splits again, so each list must
// arrive whole: the tool reads the archive exactly when one argument reaches it.
TEST_F(WindowsBuild, ArgumentsSplitByWindowsRules) {
  const std::string dir = testing_run::temp_dir() + "/with space";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string archive = tool_path(testing_run::write_file(dir, "a.ipa", good_archive()));
  const Outcome expected = native_run(dir + "/a.ipa");

  // A doubled separator inside a quoted argument: backslashes stay literal unless a quote
  // follows them, and Windows reads the path as the same file.
  const std::string doubled = tool_path(dir) + "\\\\a.ipa";
  expect_same(run({archive}), expected);
  expect_same(run({doubled}), expected);

  const std::vector<std::vector<std::string>> more_than_one = {
      {archive, archive},      {archive, ""},       {"", archive},
      {archive, "a b"},        {archive, "a\"b"},   {archive, "a\\\"b"},
      {archive, "a\\\\\"b c"}, {archive, "ends\\"}, {"with space\\", archive},
      {archive, "tab\there"},
  };
  for (const auto& arguments : more_than_one) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    expect_failure(run(arguments));
  }
  skip_unless_read(expected);
}

// Standard output and standard error sent to files receive the same bytes as pipes do: no
// carriage return, no conversion.
TEST_F(WindowsBuild, OutputToFilesIsExact) {
  const std::string dir = testing_run::temp_dir();
  const std::string wrapper = testing_run::write_file(
      dir, "to-files", "#!/bin/sh\nout=$1 err=$2\nshift 2\nexec \"$@\" >\"$out\" 2>\"$err\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";
  const ScopedVariable runner("IPAPROBE_RUNNER", wrapper + " " + out_path + " " + err_path + " " +
                                                     std::getenv("IPAPROBE_RUNNER"));

  const std::string archive = testing_run::write_file(dir, "app.ipa", good_archive());
  const Outcome expected = native_run(archive);
  struct Case {
    std::vector<std::string> arguments;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {{tool_path(archive)}, expected},
      {{}, Outcome{"", kFailure, 1, 0}},
  };
  for (const auto& [arguments, want] : cases) {
    SCOPED_TRACE(arguments.size());
    const Outcome outcome = run(arguments);
    EXPECT_EQ(outcome.status, want.status);
    EXPECT_EQ(testing_run::read_file(out_path), want.out);
    EXPECT_EQ(testing_run::read_file(err_path), want.err);
  }
  skip_unless_read(expected);
}

}  // namespace

}  // namespace ipaprobe
