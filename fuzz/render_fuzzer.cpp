// Fuzzes the text rendering and the JSON writer on whatever a document decodes to, and the
// JSON writer on the raw bytes. Checks that every real renders to digits that read back to the
// same value, that the rendering's budget holds to the byte, and that JSON output is valid UTF-8
// on one line.
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_set>

#include "fuzz_input.h"
#include "json/json.h"
#include "plist/plist.h"
#include "render/render.h"

namespace ipaprobe {
namespace {

void check_json(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  if (!fuzz::is_valid_utf8(out)) fuzz::violated();
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20) fuzz::violated();
  }
}

// Walks each stored container once: shared references in a binary document reach one
// container an astronomical number of times.
void check_reals(const plist::Value& value, std::unordered_set<const void*>& walked) {
  switch (value.kind()) {
    case plist::Kind::kReal: {
      if (!std::isfinite(value.real())) return;
      std::string text;
      if (!render::append_text(value, text, 64)) fuzz::violated();
      double back = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), back);
      if (error != std::errc() || end != text.data() + text.size()) fuzz::violated();
      if (value.real_bits() == 32 ? static_cast<float>(back) != static_cast<float>(value.real())
                                  : back != value.real()) {
        fuzz::violated();
      }
      return;
    }
    case plist::Kind::kArray:
      if (!walked.insert(value.array().data()).second) return;
      for (const plist::Value& item : value.array()) check_reals(item, walked);
      return;
    case plist::Kind::kDictionary:
      if (!walked.insert(value.dictionary().data()).second) return;
      for (const plist::Entry& entry : value.dictionary()) check_reals(entry.value, walked);
      return;
    default:
      return;
  }
}

}  // namespace
}  // namespace ipaprobe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipaprobe;
  fuzz::Input input(data, size);
  check_json(input.view());
  auto decoded = plist::decode(input.view());
  if (!decoded) return 0;
  std::unordered_set<const void*> walked;
  check_reals(decoded->root(), walked);
  constexpr std::size_t kBudget = 1 << 20;
  std::string text;
  if (render::append_text(decoded->root(), text, kBudget)) {
    if (text.size() > kBudget) fuzz::violated();
    check_json(text);
    // The length is measured before the text is formed, exactly: the text fits a budget of its
    // own size and not one byte less, and a refusal leaves the string as it was.
    std::string again = "x";
    if (!render::append_text(decoded->root(), again, 1 + text.size()) ||
        std::string_view(again).substr(1) != text) {
      fuzz::violated();
    }
    again = "x";
    if (render::append_text(decoded->root(), again, text.size()) || again != "x") {
      fuzz::violated();
    }
  }
  return 0;
}
