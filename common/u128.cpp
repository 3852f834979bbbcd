/*
 * Converts unsigned 128-bit values to and from plain decimal text; the reader refuses empty text,
 * non-digits and values that do not fit.
 */
#include "common/u128.h"

#include <algorithm>

namespace vl {

std::string u128_to_string(u128 value) {
  // 40 bytes hold the 39 digits of the largest value; digits fill the buffer backwards from its
  // end.
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(p, end);
}

std::optional<u128> u128_from_string(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<u128>(c - '0');
    // Checked before multiplying, so value * 10 + digit can never wrap.
    if (value > (kU128Max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace vl
