// A static library for testing the symbol check itself (symbols.cmake): definitions it must
// refuse (under short namespace names a function, an inline function and a class with inline
// virtual functions; an ordinary definition in namespace std) beside ones it must accept
// (namespace ipaprobe, the C API, and the standard library's templates that they instantiate).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zip {
int open(int descriptor) {
  return descriptor + 1;
}
struct Key {
  int value;
};
}  // namespace zip

template <>
struct std::hash<zip::Key> {
  std::size_t operator()(const zip::Key& key) const;
};
std::size_t std::hash<zip::Key>::operator()(const zip::Key& key) const {
  return static_cast<std::size_t>(key.value);
}

namespace json {
inline int quote(int c) {
  return c + 2;
}
}  // namespace json

namespace core {
struct Source {
  virtual ~Source() = default;
  virtual int size() const { return 3; }
};
}  // namespace core

namespace ipaprobe {
int (*quote_address)(int) = &json::quote;

std::vector<std::string> names(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::to_string(i));
  return out;
}

core::Source* source() {
  return new core::Source;
}
}  // namespace ipaprobe

extern "C" int ipaprobe_probe(void) {
  return zip::open(0);
}
