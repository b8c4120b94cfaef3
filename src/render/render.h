// The one text form of a plist value of any kind: decimal integers, shortest round-trip reals,
// dates with their zone, data and containers in brackets, dictionaries in key order.
#pragma once

#include <cstddef>
#include <string>

#include "plist/plist.h"

namespace ipaprobe::render {

// Appends the text of value to out. Returns false, leaving out as it was, when out would grow
// beyond budget bytes in all; shared references can make the text of a small document
// astronomically long, and such a text is refused before any of it is formed.
bool append_text(const plist::Value& value, std::string& out, std::size_t budget);

}  // namespace ipaprobe::render
