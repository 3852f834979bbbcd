/*
 * Computes HMAC-SHA256 through OpenSSL's one-shot HMAC call and builds HKDF on it. The extract
 * step turns the salt and input keying material into a pseudorandom key, and the expand step
 * chains HMAC blocks under that key until the requested length is reached.
 */
#include "common/hmac_sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstdlib>

namespace vl {

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  HmacSha256Tag out{};
  unsigned int len = 0;
  static const std::uint8_t kEmpty = 0;
  if (key.size() > static_cast<std::size_t>(INT_MAX)) std::abort();
  // OpenSSL treats a null key pointer as "reuse the previous key", so an empty
  // key must still point somewhere.
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(EVP_sha256(), key_ptr, static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
          nullptr ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> info, std::size_t length) {
  // The counter is one byte, so at most 255 blocks of 32 bytes can be produced.
  if (length > 255 * 32) std::abort();
  // RFC 5869: an absent salt is a string of HashLen zeros.
  const std::array<std::uint8_t, 32> zero_salt{};
  const HmacSha256Tag prk = hmac_sha256(salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt, ikm);
  std::vector<std::uint8_t> out;
  out.reserve(length);
  std::vector<std::uint8_t> block;
  std::uint8_t counter = 1;
  while (out.size() < length) {
    // Each block is HMAC(prk, previous block || info || counter), and the first one starts with an
    // empty previous block.
    std::vector<std::uint8_t> input(block);
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter++);
    const HmacSha256Tag t = hmac_sha256(prk, input);
    block.assign(t.begin(), t.end());
    // The last block is cut short: a length of 40 takes 32 bytes from block 1 and 8 from block 2.
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace vl
