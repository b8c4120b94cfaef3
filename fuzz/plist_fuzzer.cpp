// Fuzzes the property-list reader: the choice of form, the text form on its own since most
// inputs that are not binary begin as failed XML, and decode_selected(), which must agree with
// decode() on the outcome and on every entry it keeps.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "plist/forms.h"
#include "plist/plist.h"
#include "probe/keys.h"

namespace ipaprobe {
namespace {

// Whether two decoded values are the same, each pair of stored containers compared once: shared
// references can make the values of a small document exponentially large.
class Same {
 public:
  bool operator()(const plist::Value& a, const plist::Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
      case plist::Kind::kText:
      case plist::Kind::kData:
        return a.bytes() == b.bytes();
      case plist::Kind::kUnsignedInteger:
      case plist::Kind::kUid:
        return a.unsigned_integer() == b.unsigned_integer();
      case plist::Kind::kSignedInteger:
        return a.signed_integer() == b.signed_integer();
      case plist::Kind::kReal: {
        const double x = a.real(), y = b.real();
        return a.real_bits() == b.real_bits() && std::memcmp(&x, &y, sizeof x) == 0;
      }
      case plist::Kind::kBoolean:
        return a.boolean() == b.boolean();
      case plist::Kind::kDate: {
        const plist::Date x = a.date(), y = b.date();
        return x.unix_seconds == y.unix_seconds && x.nanoseconds == y.nanoseconds &&
               x.utc == y.utc && x.offset_seconds == y.offset_seconds;
      }
      case plist::Kind::kNone:
        return true;
      case plist::Kind::kArray: {
        const auto x = a.array(), y = b.array();
        if (x.size() != y.size()) return false;
        if (!seen_.insert({x.data(), y.data()}).second) return true;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (!(*this)(x[i], y[i])) return false;
        }
        return true;
      }
      case plist::Kind::kDictionary: {
        const auto x = a.dictionary(), y = b.dictionary();
        if (x.size() != y.size()) return false;
        if (!seen_.insert({x.data(), y.data()}).second) return true;
        for (std::size_t i = 0; i < x.size(); ++i) {
          if (x[i].key != y[i].key || !(*this)(x[i].value, y[i].value)) return false;
        }
        return true;
      }
    }
    return false;
  }

 private:
  std::set<std::pair<const void*, const void*>> seen_;
};

// decode_selected() keeps the tool's keys and the document's first two, whatever they hold.
void check_selected(std::string_view bytes,
                    const core::Result<plist::Document, plist::Error>& decoded) {
  std::vector<std::string_view> keep(probe::kManifestKeys.begin(), probe::kManifestKeys.end());
  keep.insert(keep.end(), probe::kStoreMetadataKeys.begin(), probe::kStoreMetadataKeys.end());
  if (decoded) {
    for (std::size_t i = 0; i < decoded->dictionary().size() && i < 2; ++i) {
      keep.push_back(decoded->dictionary()[i].key);
    }
  }
  // The document's first keys may be among the tool's; each is listed once, so that every key
  // found is one entry of what is kept.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  const auto selected = plist::decode_selected(bytes, keep);
  if (selected.ok() != decoded.ok()) fuzz::violated();
  if (!decoded) {
    if (selected.error() != decoded.error()) fuzz::violated();
    return;
  }
  std::size_t present = 0;
  Same same;
  for (const std::string_view key : keep) {
    const plist::Value* expected = plist::find(decoded->dictionary(), key);
    const plist::Value* got = plist::find(selected->dictionary(), key);
    if ((expected == nullptr) != (got == nullptr)) fuzz::violated();
    if (expected == nullptr) continue;
    if (!same(*expected, *got)) fuzz::violated();
    ++present;
  }
  if (selected->dictionary().size() != present) fuzz::violated();
}

}  // namespace
}  // namespace ipaprobe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ipaprobe;
  fuzz::Input input(data, size);
  auto decoded = plist::decode(input.view());
  if (decoded && decoded->root().kind() != plist::Kind::kDictionary) fuzz::violated();
  check_selected(input.view(), decoded);
  auto text = plist::decode_text(input.view());
  if (text && text->root().kind() != plist::Kind::kDictionary) fuzz::violated();
  return 0;
}
