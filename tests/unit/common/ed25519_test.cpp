/*
 * Tests the Ed25519 wrapper. It must reproduce published RFC 8032 keys and signatures from seeds
 * and verify them. It must reject signatures whose bytes, message or key have been changed, as
 * well as a signature with an S half that is not reduced below the group order, and a key that
 * does not decode to a curve point. One test fixes the documented behaviour that a small-order
 * identity key with a matching degenerate signature verifies. Hex text is turned into fixed-size
 * arrays with `hex_decode` from the common hex module.
 */
#include "common/ed25519.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace vl::ed25519 {
namespace {

// Records a test failure and returns a zero-filled array when the text does not decode to exactly
// N bytes, so a bad constant fails loudly instead of reading out of range.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view text) {
  const auto bytes = hex_decode(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(bytes.ok() && bytes->size() == N);
  if (bytes.ok() && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// RFC 8032, section 7.1, tests 1 and 2.
struct Vector {
  // All four fields are hex text; an empty message decodes to zero bytes.
  std::string_view seed, public_key, message, signature;
};
constexpr Vector kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "5"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "0"
     "0d291612bb0c00"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kVectors) {
    const SigningKey key = SigningKey::from_seed(from_hex<32>(v.seed));
    EXPECT_EQ(hex_encode(key.public_key()), v.public_key);
    const auto message = hex_decode(v.message).value();
    const Signature sig = key.sign(message);
    EXPECT_EQ(hex_encode(sig), v.signature);
    EXPECT_TRUE(verify(key.public_key(), message, sig));
  }
}

TEST(Ed25519, RejectsTampering) {
  const SigningKey key = SigningKey::generate();
  const std::vector<std::uint8_t> message{1, 2, 3};
  const Signature sig = key.sign(message);
  ASSERT_TRUE(verify(key.public_key(), message, sig));

  Signature flipped = sig;
  // Byte 10 lies in the R half of the 64-byte signature.
  flipped[10] ^= 0x01;
  EXPECT_FALSE(verify(key.public_key(), message, flipped));
  EXPECT_FALSE(verify(key.public_key(), std::vector<std::uint8_t>{1, 2, 4}, sig));
  // The same signature under a fresh, unrelated key must also fail.
  EXPECT_FALSE(verify(SigningKey::generate().public_key(), message, sig));
}

TEST(Ed25519, RejectsNonCanonicalS) {
  // S + L (the group order) verifies under lax rules; RFC 8032 requires S < L.
  const Vector& v = kVectors[0];
  const SigningKey key = SigningKey::from_seed(from_hex<32>(v.seed));
  Signature sig = from_hex<64>(v.signature);
  const auto order = from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // S is stored little-endian in bytes 32 to 63, so the order is added byte by byte from the low
  // end, carrying upward. A carry out of the top byte is dropped.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The first vector signs the empty message, so `{}` is the message this signature belongs to.
  EXPECT_FALSE(verify(key.public_key(), {}, sig));
}

TEST(Ed25519, AcceptsSmallOrderKeyWithMatchingSignature) {
  // The identity point as key with R = identity and S = 0 satisfies the
  // verification equation; the ordinary RFC 8032 check does not reject it.
  const auto identity = from_hex<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Signature sig{};
  // Byte 0 is the low byte of R, making R the same encoding as the identity key above; S, in bytes
  // 32 to 63, stays all zero.
  sig[0] = 0x01;
  EXPECT_TRUE(verify(identity, std::vector<std::uint8_t>{0x42}, sig));
}

TEST(Ed25519, RejectsKeyThatIsNoPoint) {
  const SigningKey key = SigningKey::generate();
  const std::vector<std::uint8_t> message{9};
  PublicKey bogus{};
  // An encoding of all 0xff bytes is expected to fail point decoding, so verification must return
  // false rather than compare equations.
  bogus.fill(0xff);
  EXPECT_FALSE(verify(bogus, message, key.sign(message)));
}

}  // namespace
}  // namespace vl::ed25519
