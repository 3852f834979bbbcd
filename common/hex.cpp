#include "common/hex.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Every byte's digit value, -1 for a byte that is no digit: a submission's
// payload arrives as some kilobytes of hexadecimal, decoded on the I/O thread.
constexpr std::array<std::int8_t, 256> kDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return values;
}();

int digit_value(char c) { return kDigitValues[static_cast<unsigned char>(c)]; }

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
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(text[2 * i]);
    const int low = digit_value(text[2 * i + 1]);
    if ((high | low) < 0) {
      // Positions count bytes; a byte of a multi-byte character is shown as
      // the code point of the same number.
      const std::size_t at = high < 0 ? 2 * i : 2 * i + 1;
      const auto c = static_cast<char32_t>(static_cast<unsigned char>(text[at]));
      return Err(HexError{fmt::format("Invalid character {} at position {}", debug_char(c), at)});
    }
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

}  // namespace vl
