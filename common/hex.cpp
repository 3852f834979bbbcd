#include "common/hex.h"

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // The length is judged before any character, so "abz" reports odd length.
  if (text.size() % 2 != 0) return Err(HexError{"Odd number of digits"});
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = digit_value(text[i]);
    if (v < 0) {
      // Positions count bytes; a byte of a multi-byte character is shown as
      // the code point of the same number.
      const auto c = static_cast<char32_t>(static_cast<unsigned char>(text[i]));
      return Err(HexError{fmt::format("Invalid character {} at position {}", debug_char(c), i)});
    }
    out[i / 2] = static_cast<std::uint8_t>((out[i / 2] << 4) | v);
  }
  return out;
}

}  // namespace vl
