// The run-time paths of the musl build that running the tool does not reach, in a program linked
// the same way: exceptions thrown inside libstdc++ and caught here, allocation failure, and the
// conversions of reals. Exits 0 when all behave, else 1 with a line for each fault.
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool all_behave = true;

void check(bool behaves, std::string_view what) {
  if (behaves) return;
  all_behave = false;
  const std::string line = std::string(what) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

// Out of line, so that the throw and the handler sit in different frames.
[[gnu::noinline]] int element_at(const std::vector<int>& values, std::size_t index) {
  return values.at(index);
}

}  // namespace

int main() {
  try {
    const std::vector<int> values(3, 7);
    check(element_at(values, 2) == 7, "vector::at rejects a valid index");
    element_at(values, 3);
    check(false, "vector::at did not throw");
  } catch (const std::out_of_range& error) {
    check(std::string_view(error.what()).find("(which is 3)") != std::string_view::npos,
          "out_of_range lost its message");
  }

  try {
    throw std::runtime_error(std::string(200, 'x'));
  } catch (const std::exception& error) {
    check(std::string_view(error.what()) == std::string(200, 'x'), "runtime_error lost its text");
  }

  // More than any address space holds: the C library's malloc fails, and operator new throws.
  volatile std::size_t impossible_bytes = std::size_t{1} << 62;
  try {
    void* const memory = ::operator new(impossible_bytes);
    ::operator delete(memory);
    check(false, "an impossible allocation succeeded");
  } catch (const std::bad_alloc&) {
  }

  for (const double value : {0.1, -1.5e-300, 6.02214076e23, 1.0 / 3.0}) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double back = 0;
    const auto read = std::from_chars(text, written.ptr, back);
    check(written.ec == std::errc() && read.ec == std::errc() && read.ptr == written.ptr &&
              back == value,
          "a double did not round-trip through to_chars and from_chars");
  }
  double hex = 0;
  const std::string_view hex_text = "1.8p1";
  std::from_chars(hex_text.data(), hex_text.data() + hex_text.size(), hex, std::chars_format::hex);
  check(hex == 3.0, "from_chars misread a hexadecimal real");
  char shortest[32];
  const auto end = std::to_chars(shortest, shortest + sizeof shortest, 0.1f);
  check(std::string_view(shortest, static_cast<std::size_t>(end.ptr - shortest)) == "0.1",
        "to_chars of a float is not the shortest");

  return all_behave ? 0 : 1;
}
