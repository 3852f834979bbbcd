/*
 * Writes texts and single code points in quoted, escaped debug form; debug_quote and debug_char
 * put their own delimiters around append_escaped, so both forms share one set of escapes.
 */
#include "common/debug_string.h"

#include <fmt/format.h>

#include "common/utf8.h"

namespace vl {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Escapes shared by quoted texts and characters; `quote` is the delimiter that
// must itself be escaped.
void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\0': out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the active delimiter is escaped, so a single quote inside a double-quoted text is left as
  // it is.
  if (c == static_cast<char32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
  } else if (is_control(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  } else {
    utf8_append(out, c);
  }
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (const auto c = utf8_next(text, pos)) {
      append_escaped(out, *c, '"');
    } else {
      // Where no code point decodes, the byte at the starting position is shown as \xNN, so 0xFF
      // becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
    }
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace vl
