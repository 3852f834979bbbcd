// Full Unicode lower-casing of a text, as callers compare tier words and
// currency names and store the lowered text of whatever they were sent.
#pragma once

#include <string>
#include <string_view>

namespace vl_api {

// Every code point by its Unicode lower-case mapping (U+0130 becomes "i" and
// a combining dot; a capital sigma ending a word becomes the final form).
// Bytes that are not UTF-8 pass through unchanged.
std::string unicode_lowercase(std::string_view text);

}  // namespace vl_api
