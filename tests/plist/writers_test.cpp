// Documents laid out as real writers lay them out, up to the entry cap: Python's plistlib in the
// binary and XML forms and the text form, with shared keys, shared values, deep sharing and long
// keys. No bound of the reader may refuse any of them, and each decodes to what was written.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "plist/describe.h"
#include "plist/plist.h"
#include "support/run.h"

namespace ipaprobe {

namespace {

using testing_plist::describe;

// The value at a path of keys and array indexes separated by "/", or nullptr.
const plist::Value* at(const plist::Value& top, std::string_view path) {
  const plist::Value* value = &top;
  while (!path.empty() && value != nullptr) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (value->kind() == plist::Kind::kDictionary) {
      value = plist::find(value->dictionary(), part);
    } else if (value->kind() == plist::Kind::kArray) {
      const std::size_t index = std::stoul(std::string(part));
      value = index < value->array().size() ? &value->array()[index] : nullptr;
    } else {
      value = nullptr;
    }
  }
  return value;
}

std::string crc_and_length(const std::string& text) {
  const auto crc = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                         static_cast<uInt>(text.size()));
  char out[64];
  std::snprintf(out, sizeof out, "crc32 %08lx of %zu bytes", crc, text.size());
  return out;
}

TEST(WrittenDocuments, EveryShapeUpToTheCapIsRead) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is missing: it writes the documents (scripts/setup test installs it)";
  }
  const std::string dir = testing_run::temp_dir();
  const std::string script = IPAPROBE_SOURCE_DIR "/tests/plist/make_writer_documents.py";
  ASSERT_EQ(std::system(("python3 " + script + " " + dir).c_str()), 0);

  std::map<std::string, std::vector<std::pair<std::string, std::string>>> checks;
  std::istringstream lines(testing_run::read_file(dir + "/expected.txt"));
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find('\t'), second = line.find('\t', first + 1);
    checks[line.substr(0, first)].emplace_back(line.substr(first + 1, second - first - 1),
                                               line.substr(second + 1));
  }
  ASSERT_GE(checks.size(), 10u);
  for (const auto& [name, document_checks] : checks) {
    SCOPED_TRACE(name);
    auto decoded = plist::decode(testing_run::read_file(dir + "/" + name));
    ASSERT_TRUE(decoded) << testing::PrintToString(decoded.error());
    for (const auto& [path, expected] : document_checks) {
      if (path == "entries") {
        EXPECT_EQ(std::to_string(decoded->dictionary().size()), expected);
      } else if (path == "*") {
        EXPECT_EQ(crc_and_length(describe(decoded->root())), expected);
      } else {
        const plist::Value* value = at(decoded->root(), path);
        ASSERT_NE(value, nullptr) << path;
        EXPECT_EQ(describe(*value), expected) << path;
      }
    }
  }
}

}  // namespace

}  // namespace ipaprobe
