#pragma once
// The JSON writer's one piece that every format shares: strings. The layout
// around them (compact control messages, the pretty-printed stored files)
// belongs to each format.
#include <string>
#include <string_view>

namespace vx::json {

// Appends `s` as a JSON string: the quotation mark and the reverse solidus
// escaped with a backslash, backspace, tab, line feed, form feed and
// carriage return as \b \t \n \f \r, other characters below U+0020 as \u00
// and two lower-case hexadecimal digits, everything else (DEL and non-ASCII
// included) as it is. The caller sees to it that `s` is UTF-8.
void append_string(std::string& out, std::string_view s);

}  // namespace vx::json
