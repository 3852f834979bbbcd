// Minimal UTF-8 walking shared by the escaping code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Decodes the code point at `text[pos]`, advancing `pos`. Returns nullopt for a
// malformed sequence and advances `pos` by one byte.
std::optional<char32_t> utf8_next(std::string_view text, std::size_t& pos);

void utf8_append(std::string& out, char32_t c);

bool utf8_valid(std::string_view text);

}  // namespace vl
