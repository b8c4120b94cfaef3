// A program with code of its own under short namespace names (core::, json::, zip::), linked with
// the static library. Some of its names, signatures and classes are ones a library's internals
// might well have: were the library to define any of them too, the link would fail with two
// definitions, or keep one of two inline functions or vtables without a word, and the program or
// the library would run the other's code. Reads the archive it is given through the library and
// checks the document, then checks that its own code runs as its own.
#include <ipaprobe/ipaprobe.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace core {

class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  virtual bool read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// Serves nothing: a library object that took this vtable could not read its archive.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t, std::span<char>) override { return false; }

 private:
  std::string_view bytes_;
};

}  // namespace core

namespace json {

void append_string(std::string& out, std::string_view text) {
  out += "json:";
  out += text;
}

std::size_t quoted_size(std::string_view text) {
  return text.size() + 5;
}

}  // namespace json

namespace zip {

class Archive {
 public:
  explicit Archive(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace zip

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::ifstream file(argv[1], std::ios::binary);
  const std::string archive{std::istreambuf_iterator<char>(file), {}};

  ipaprobe_result* result = nullptr;
  if (ipaprobe_probe_memory(archive.data(), archive.size(), &result) != IPAPROBE_OK) {
    std::fputs("the library could not read the archive\n", stderr);
    return 1;
  }
  std::size_t length = 0;
  const char* document = ipaprobe_result_document(result, &length);
  std::fwrite(document, 1, length, stdout);
  std::string_view line(document, length);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const bool library_ok = line == argv[2];
  ipaprobe_result_free(result);

  const std::unique_ptr<core::Source> source = std::make_unique<core::MemorySource>(archive);
  char byte = 0;
  std::string quoted;
  json::append_string(quoted, "x");
  const zip::Archive own_archive("own");
  const bool own_ok = source->size() == archive.size() && !source->read_at(0, {&byte, 1}) &&
                      quoted == "json:x" && json::quoted_size("x") == 6 &&
                      own_archive.name() == "own";
  if (!library_ok) std::fputs("the library's document is not the one expected\n", stderr);
  if (!own_ok) std::fputs("the program's own code did not run as its own\n", stderr);
  return library_ok && own_ok ? 0 : 1;
}
