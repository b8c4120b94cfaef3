// The choice of form: binary by its magic, else XML, else text when the XML reading stopped
// before it recognised a first element.
#include <cstring>
#include <memory>

#include "plist/forms.h"
#include "plist/plist.h"

namespace ipaprobe::plist {

namespace {

core::Result<Document, Error> decode_in_its_form(std::string_view bytes,
                                                 const Selection& selection) {
  if (bytes.substr(0, 6) == "bplist") return decode_binary(bytes, selection);
  bool not_xml = false;
  auto xml = decode_xml(bytes, not_xml, selection);
  if (!not_xml) return xml;
  return decode_text(bytes, selection);
}

}  // namespace

// The readers point text and data into the bytes they read where nothing had to change, so the
// document keeps a copy of its own.
core::Result<Document, Error> decode(std::string_view bytes) {
  auto copy = std::make_unique_for_overwrite<char[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  auto decoded = decode_in_its_form(std::string_view(copy.get(), bytes.size()), Selection());
  if (decoded) decoded->bytes_ = std::move(copy);
  return decoded;
}

core::Result<Document, Error> decode_selected(std::string_view bytes,
                                              std::span<const std::string_view> keep) {
  return decode_in_its_form(bytes, Selection(keep));
}

}  // namespace ipaprobe::plist
