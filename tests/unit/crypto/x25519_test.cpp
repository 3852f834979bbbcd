/*
 * Tests the X25519 wrapper in three ways: public keys derived from fixed private keys must match
 * known answers, two parties must reach the same known shared secret, and peer points of small
 * order must be refused. public_key returns a key directly, while diffie_hellman returns a result
 * that must be checked with ok() before it is read.
 */
#include "common/x25519.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/support/hex_bytes.h"

namespace vl::x25519 {
namespace {

using test::unhex_array;

// RFC 7748 section 6.1, plus the static key used by the Noise vectors.
TEST(X25519, PublicKeysMatchKnownAnswers) {
  // Both fields are 32-byte keys written as hex; unhex_array<32> turns the private key into a
  // fixed-size array.
  struct Case {
    const char* priv;
    const char* pub;
  };
  const Case cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
      {"0101010101010101010101010101010101010101010101010101010101010101",
       "a4e09292b651c278b9772c569f5fa9bb13d906b46ab68c9df9dc2b4409f8a209"},
  };
  for (const auto& c : cases) {
    // Streaming the private key into the failure message shows which vector went wrong.
    EXPECT_EQ(hex_encode(public_key(unhex_array<32>(c.priv))), c.pub) << c.priv;
  }
}

TEST(X25519, BothSidesDeriveTheRfcSharedSecret) {
  const auto alice = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each side combines its own private key with the other side's derived public key, so equal
  // outputs show the exchange is symmetric.
  const auto ab = diffie_hellman(alice, public_key(bob));
  const auto ba = diffie_hellman(bob, public_key(alice));
  // ASSERT stops the test here, so the two results are dereferenced below only when both
  // succeeded.
  ASSERT_TRUE(ab.ok());
  ASSERT_TRUE(ba.ok());
  EXPECT_EQ(hex_encode(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, SmallOrderPeerKeyIsRefused) {
  // A freshly generated key is used because refusal must depend only on the peer point, whatever
  // our own key is.
  const auto ours = generate();
  // The all-zero point and the point of order 8 listed in RFC 7748's security notes.
  for (const char* bad : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // An exchange with any of these points is expected to return an error, not a value.
    EXPECT_FALSE(diffie_hellman(ours.private_key, unhex_array<32>(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace vl::x25519
