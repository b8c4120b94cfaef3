// Placeholder until the binary reader lands.
#include "plist/forms.h"

namespace plist {

core::Result<Document, Error> decode_binary(std::string_view) { return Error::kBinaryHeader; }

}  // namespace plist
