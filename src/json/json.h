// JSON strings with HTML-safe escaping for any byte string: ill-formed UTF-8 is replaced byte by
// byte, so the output is always valid UTF-8 on one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ipaprobe::json {

// Appends text as a quoted JSON string.
void append_string(std::string& out, std::string_view text);

// How many bytes append_string appends for text: each byte may take up to six.
std::size_t quoted_size(std::string_view text);

}  // namespace ipaprobe::json
