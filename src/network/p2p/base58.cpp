/*
 * Converts bytes to and from base-58 text using repeated multiply-and-carry over a little-endian
 * digit vector. Each leading zero byte is written as the alphabet's first character, and each
 * leading first character decodes back to a zero byte. This makes the round trip keep the length:
 * {0x00, 0x01} encodes to "12" and decodes back to {0x00, 0x01}.
 */
#include "network/p2p/base58.h"

#include <algorithm>
#include <array>

namespace velmora::p2p {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps every byte value to its digit, or -1 if it is outside the alphabet, so decode can reject
// bad text with one lookup.
constexpr std::array<std::int8_t, 256> make_index() {
  std::array<std::int8_t, 256> index{};
  for (auto& v : index) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<std::uint8_t> digits;
  // This reserve is only a capacity estimate of about 1.38 digits per byte; the loop grows the
  // vector as needed.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    // Multiplies the number so far by 256 and adds the byte. For example, 0xFF alone gives digits
    // {23, 4}, since 4*58+23 = 255, and encodes to "5Q".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  // Empty input or all-zero input gives only '1' characters, or an empty string.
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes, least significant first.
  std::vector<std::uint8_t> bytes;
  // A capacity estimate of about 0.73 bytes per digit.
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int digit = kIndex[static_cast<unsigned char>(text[i])];
    // One bad character rejects the whole text; no partial result is returned.
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    // Multiplies by 58 and adds the digit, carrying whole bytes upward.
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  // The leading '1's become zero bytes, followed by the value most significant first.
  std::vector<std::uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace velmora::p2p
