/*
 * Checks peer ids against fixed expected values. A 32-byte seed gives a signing key whose public
 * key, encoded key, id bytes and base58 text must each match set strings. The tests then check
 * that parsing round-trips, that bad texts are refused, and that the public-key decoder refuses
 * non-matching input without writing to standard error.
 */
#include "network/p2p/peer_id.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tests/support/hex_bytes.h"

namespace velmora::p2p {
namespace {

using vl::hex_encode;
using vl::test::unhex;
using vl::test::unhex_array;

constexpr const char* kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kPeerId = "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeSB";

TEST(PeerId, MatchesTheJsVectorsFromASeed) {
  // unhex_array<32> turns the 64-digit hex seed into the fixed 32 bytes from_seed takes, so the
  // key and every value checked below are deterministic.
  const auto key = vl::ed25519::SigningKey::from_seed(unhex_array<32>(kSeed));
  EXPECT_EQ(hex_encode(key.public_key()), "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(hex_encode(encode_public_key(key.public_key())),
            "0801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const auto id = PeerId::from_public_key(key.public_key());
  // The id's bytes are the encoded key from the line above with two bytes in front, so a change to
  // either encoding shows up here too.
  EXPECT_EQ(hex_encode(id.bytes()), "00240801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  EXPECT_EQ(id.to_base58(), kPeerId);
}

TEST(PeerId, TextRoundTripsAndFreshKeysStartWithTheEd25519Prefix) {
  const auto parsed = PeerId::parse(kPeerId);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->to_base58(), kPeerId);
  // Generated keys are random, so only the shared text prefix and the inequality of two fresh ids
  // can be checked.
  const auto a = PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key());
  const auto b = PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key());
  EXPECT_EQ(a.to_base58().substr(0, 8), "12D3KooW");
  EXPECT_NE(a, b);
}

TEST(PeerId, RefusesTextsThatAreNoPeerIds) {
  const char* cases[] = {
      "",
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS0",  // '0' is not base58
      "12D3KooWA4Xop1JaT3MHxwYMkCepYsv4iPVopMXwCz5iHYdBfeS",   // one character short: length mismatch
      "2g",                                                    // 0x61 is no multihash
  };
  // Streaming the case into the failure message names which text was wrongly accepted.
  for (const char* c : cases) EXPECT_FALSE(PeerId::parse(c).ok()) << c;
}

TEST(PublicKeyProtobuf, DecodesEd25519AndRefusesOtherKeys) {
  const auto good = unhex("0801122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const auto key = decode_public_key(good);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(hex_encode(*key), "03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8");
  const char* bad[] = {
      "0802122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",  // secp256k1
      "0801121f03a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531",    // 31-byte key
      "0801",                                                                      // no key data
      "122003a107bff3ce10be1d70dd18e74bc09967e4d6309ba50d5f1ddc8664125531b8",      // no key type
      "ff",
  };
  // Keys come from peers: a refusal is a value, never a line on standard error.
  testing::internal::CaptureStderr();
  // GetCapturedStderr on the next line ends the capture begun above and returns everything written
  // in the meantime.
  for (const char* b : bad) EXPECT_FALSE(decode_public_key(unhex(b)).ok()) << b;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmora::p2p
