// The three form readers behind decode(). Each returns the document or why it was refused; the
// document may point into bytes, which must outlive it.
#pragma once

#include <string_view>

#include "core/result.h"
#include "plist/plist.h"

namespace plist {

// A document that begins with "bplist".
core::Result<Document, Error> decode_binary(std::string_view bytes);

// Any other document. Sets not_xml, and returns kSyntax, when the reading stopped before a
// recognised first element had begun; the caller then reads the document as text instead.
core::Result<Document, Error> decode_xml(std::string_view bytes, bool& not_xml);

// The OpenStep text form with the GNUstep extensions, and the strings-file form.
core::Result<Document, Error> decode_text(std::string_view bytes);

}  // namespace plist
