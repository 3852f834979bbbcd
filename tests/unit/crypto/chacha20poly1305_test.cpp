/*
 * Checks ChaCha20-Poly1305 seal and open against a known answer. seal returns the ciphertext
 * followed by a kTagSize-byte tag, and open returns the plaintext or nothing. The tests show that
 * open fails on a change to the body, tag, associated data or nonce, and on a 15-byte input. Calls
 * repeated on one thread, failures included, leave nothing behind for the next message. Eight
 * threads at once each get the known answer, and an empty plaintext seals to the tag alone.
 */
#include "common/chacha20poly1305.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "tests/support/hex_bytes.h"

namespace vl::chacha20poly1305 {
namespace {

using test::bytes_of;
using test::unhex;
using test::unhex_array;

// RFC 8439 section 2.8.2.
struct Rfc8439 : ::testing::Test {
  // gtest builds a fresh fixture for each TEST_F; the members are const, so the threads below only
  // read them.
  const Key key = unhex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce nonce = unhex_array<12>("070000004041424344454647");
  const std::vector<std::uint8_t> ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::vector<std::uint8_t> plaintext = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // Ciphertext hex followed, in the last group of 32 hex digits, by the 16-byte tag.
  const std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST_F(Rfc8439, SealMatchesKnownAnswer) { EXPECT_EQ(hex_encode(seal(key, nonce, ad, plaintext)), sealed_hex); }

TEST_F(Rfc8439, OpenRecoversPlaintext) {
  const auto opened = open(key, nonce, ad, unhex(sealed_hex));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);
}

TEST_F(Rfc8439, OpenRejectsEveryTampering) {
  const auto sealed = unhex(sealed_hex);
  auto flipped_body = sealed;
  flipped_body[0] ^= 1;
  auto flipped_tag = sealed;
  // 0x80 flips the top bit of the tag's last byte.
  flipped_tag.back() ^= 0x80;
  auto other_ad = ad;
  other_ad[0] ^= 1;
  auto other_nonce = nonce;
  other_nonce[11] ^= 1;
  EXPECT_FALSE(open(key, nonce, ad, flipped_body).has_value());
  EXPECT_FALSE(open(key, nonce, ad, flipped_tag).has_value());
  EXPECT_FALSE(open(key, nonce, other_ad, sealed).has_value());
  EXPECT_FALSE(open(key, other_nonce, ad, sealed).has_value());
  // Fifteen bytes is shorter than a tag, so there is nothing to open.
  EXPECT_FALSE(open(key, nonce, ad, std::vector<std::uint8_t>(15, 0)).has_value());
}

// Each thread keeps its contexts from one message to the next: nothing of a
// message, a failed one included, may reach the next.
TEST_F(Rfc8439, NoMessageCarriesIntoTheNext) {
  const auto sealed = unhex(sealed_hex);
  auto tampered = sealed;
  tampered.back() ^= 1;
  auto other_ad = ad;
  other_ad[0] ^= 1;
  // Two rounds, so the failures of the first round come before the successes of the second.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(open(key, nonce, ad, tampered).has_value());
    EXPECT_EQ(open(key, nonce, ad, sealed), plaintext);
    EXPECT_FALSE(open(key, nonce, other_ad, sealed).has_value());
    EXPECT_EQ(open(key, nonce, ad, sealed), plaintext);
    // The sealed length is the plaintext's 15 bytes, "another message", plus kTagSize.
    EXPECT_EQ(seal(Key{}, Nonce{}, {}, bytes_of("another message")).size(), 15 + kTagSize);
    EXPECT_EQ(hex_encode(seal(key, nonce, ad, plaintext)), sealed_hex);
  }
}

// Threads that seal and open at once each get the known answer.
TEST_F(Rfc8439, ThreadsSealAndOpenAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Each thread makes its own decoded copy of the sealed bytes; only the atomic counter is written
  // by more than one thread.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (hex_encode(seal(key, nonce, ad, plaintext)) != sealed_hex) ++wrong;
        if (open(key, nonce, ad, unhex(sealed_hex)) != plaintext) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ChaCha20Poly1305, EmptyPlaintextIsJustATag) {
  const Key key{};
  const Nonce nonce{};
  const auto sealed = seal(key, nonce, {}, {});
  ASSERT_EQ(sealed.size(), kTagSize);
  const auto opened = open(key, nonce, {}, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace vl::chacha20poly1305
