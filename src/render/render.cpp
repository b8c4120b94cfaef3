// Placeholder until the text rendering lands.
#include "render/render.h"

namespace render {

bool append_text(const plist::Value&, std::string&, std::size_t) { return true; }
void append_real(double, int, std::string&) {}
void append_date(const plist::Date&, std::string&) {}

}  // namespace render
