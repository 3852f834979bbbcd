// Hexadecimal text of byte strings: lower case out, either case in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

std::string hex_encode(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Errors carry the decoder's own text, which reaches JSON-RPC callers unchanged:
// "Odd number of digits" or "Invalid character 'z' at position 0".
struct HexError {
  std::string message;
};

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

}  // namespace vl
