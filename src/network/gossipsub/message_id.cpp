/*
 * Computes the node's gossip message ids and reads them back. gossip_message_id runs SipHash-1-3
 * with a zero key over an 8-byte length prefix and the data, then writes the 64-bit result as
 * decimal text. message_id_number accepts only that exact decimal form and returns its number.
 * SipState holds the four hash lanes, and load_le reads words little-endian; siphash13 feeds them
 * one word at a time, with one round per word and three rounds to finish.
 */
#include "network/gossipsub/message_id.h"

#include <bit>
#include <vector>

namespace velmora::p2p::gossipsub {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One SipRound, in which the lanes are mixed pairwise by add, rotate and xor; compress runs it
  // once per 8-byte word and finalization runs it three times.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Reads n bytes, at most 8, as a little-endian number; with n = 0 it yields 0, which is the whole
// last block when the length is a multiple of 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // The length rounded down to a multiple of 8; for 13 bytes this is 8, giving one full word, and
  // five bytes are left for the last block.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes.data() + i, 8));
  // The last block puts the length's low byte in its top byte and the leftover bytes below it; for
  // 13 bytes that is 13 << 56 ORed with bytes 8 to 12.
  const std::uint64_t last =
      (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) | load_le(bytes.data() + whole, bytes.size() - whole);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

MessageId gossip_message_id(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> input;
  input.reserve(8 + data.size());
  const std::uint64_t length = data.size();
  // The length prefix, 8 bytes little-endian, comes first, so the hashed input is never shorter
  // than 8 bytes, even for empty data.
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  input.insert(input.end(), data.begin(), data.end());
  return std::to_string(siphash13(0, 0, input));
}

std::optional<std::uint64_t> message_id_number(std::string_view id) {
  // Refuses empty text, more than 20 digits (the digit count of UINT64_MAX) and leading zeros
  // other than a lone "0", so each number has a single accepted spelling, the one std::to_string
  // gives.
  if (id.empty() || id.size() > 20 || (id.size() > 1 && id.front() == '0')) return std::nullopt;
  std::uint64_t number = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that number * 10 + digit stays within UINT64_MAX;
    // "18446744073709551615" passes, but with a last digit of 6 the text is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace velmora::p2p::gossipsub
