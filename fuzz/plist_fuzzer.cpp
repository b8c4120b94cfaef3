// Fuzzes the property-list reader: the choice of form, and the text form on its own since most
// inputs that are not binary begin as failed XML.
#include "fuzz_input.h"
#include "plist/forms.h"
#include "plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input input(data, size);
  auto decoded = plist::decode(input.view());
  if (decoded && decoded->root().kind() != plist::Kind::kDictionary) fuzz::violated();
  auto text = plist::decode_text(input.view());
  if (text && text->root().kind() != plist::Kind::kDictionary) fuzz::violated();
  return 0;
}
