/*
 * Checks the HMAC-SHA256 and HKDF-SHA256 helpers against fixed known-answer vectors. Each output
 * is hex-encoded and compared as text, so a mismatch prints both strings in full.
 */
#include "common/hmac_sha256.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/support/hex_bytes.h"

namespace vl {
namespace {

using test::bytes_of;
using test::unhex;

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block size).
TEST(HmacSha256, MatchesRfc4231) {
  // Each case holds a key, the message and the expected 32-byte tag as 64 hex digits.
  struct Case {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    const char* tag;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<std::uint8_t>(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The tags are compared after hex_encode, so an expected string must use the same letter case
  // hex_encode produces.
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.tag);
}

// RFC 5869 test cases 1 and 3 (empty salt and info).
TEST(HkdfSha256, MatchesRfc5869) {
  // length is the output size in bytes. 42 is more than one 32-byte SHA-256 block, so expansion
  // needs two blocks, and the second is cut short (84 hex digits in all).
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // hkdf_sha256 takes salt first, then ikm, info and length, which is not the struct's field
  // order.
  for (const auto& c : cases) EXPECT_EQ(hex_encode(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
}

}  // namespace
}  // namespace vl
