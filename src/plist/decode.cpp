// The choice of form: binary by its magic, else XML, else text when the XML reading stopped
// before it recognised a first element.
#include "plist/forms.h"
#include "plist/plist.h"

namespace plist {

core::Result<Document, Error> decode(std::string_view bytes) {
  if (bytes.substr(0, 6) == "bplist") return decode_binary(bytes);
  bool not_xml = false;
  auto xml = decode_xml(bytes, not_xml);
  if (!not_xml) return xml;
  return decode_text(bytes);
}

}  // namespace plist
