// Placeholder until the text reader lands.
#include "plist/forms.h"

namespace plist {

core::Result<Document, Error> decode_text(std::string_view) { return Error::kSyntax; }

}  // namespace plist
