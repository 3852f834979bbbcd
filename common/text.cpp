/*
 * Implements byte-level text helpers: ASCII case folding, blank trimming, Unicode white-space
 * trimming through utf8_next, and percent-decoding through hex_digit_value.
 */
#include "common/text.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>

#include "common/hex.h"
#include "common/utf8.h"

namespace vl {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// These are the code points with Unicode's White_Space property, tab through carriage return
// included.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  // In one pass, begin stays at the start of the first non-space code point and end moves past the
  // last one; an invalid sequence (c empty) counts as non-space.
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8_next(text, pos);
    if (c && is_unicode_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  // Empty or all-space text leaves begin at size and end at 0, giving an empty view.
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::string percent_decode(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Two hex digits must follow: "%41" gives 4*16+1 = 65, 'A', and skips two bytes; "%4" or "%zz"
    // are copied as they stand.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int high = hex_digit_value(raw[i + 1]);
      const int low = hex_digit_value(raw[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(raw[i]);
  }
  return decoded;
}

}  // namespace vl
