// Debug notation of texts and characters: quoted, with the escapes that keep a
// value on one line and unambiguous. Error debug forms, log fields and the
// command line's failure output all share it.
#pragma once

#include <string>
#include <string_view>

namespace vl {

// `text` in double quotes: \" \\ \t \r \n escaped, other non-printable code
// points as \u{hex}. Invalid UTF-8 bytes are shown as \u{fffd}.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// One character (a code point) in single quotes with the same escapes, plus \'.
std::string debug_char(char32_t c);

}  // namespace vl
