// Placeholder until the xml reader lands.
#include "plist/forms.h"

namespace plist {

core::Result<Document, Error> decode_xml(std::string_view, bool& not_xml) {
  not_xml = true;
  return Error::kSyntax;
}

}  // namespace plist
