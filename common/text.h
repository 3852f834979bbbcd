// Small text helpers both programs use on protocol text: header names, media
// types, comma-separated lists.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vl {

// A hash that takes any string type, so that maps and sets keyed by
// std::string (with std::equal_to<>) are looked up without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Byte-wise comparison where ASCII letters match regardless of case; other
// bytes must be equal.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Without leading and trailing spaces and horizontal tabs: HTTP's optional
// whitespace, and the blanks of a TOML line. Other white space is kept.
std::string_view trim_blanks(std::string_view text);

// Without leading and trailing code points that have the Unicode White_Space
// property, read as UTF-8. Bytes that are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_space(std::string_view text);

// %XX escapes decoded, as in URL paths and form fields; a "%" without two hex
// digits after it stands for itself. The result need not be UTF-8.
std::string percent_decode(std::string_view raw);

}  // namespace vl
