/*
 * Checks sha256 against fixed known digests, then checks the streaming Sha256 hasher. Two updates
 * split at any point must give the one-shot digest, and finish must leave the hasher ready for new
 * input.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace vl {
namespace {

TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
  }
}

TEST(Sha256, StreamingMatchesOneShotAtEveryChunkBoundary) {
  std::string input;
  // Byte i is i*7 truncated to a char, so the 200 bytes are not a repeating short pattern.
  for (int i = 0; i < 200; ++i) input.push_back(static_cast<char>(i * 7));
  const Sha256Digest expected = sha256(input);
  // Splits go 0, 13, 26 … 195, so the first part can be empty and some splits fall just past a
  // 64-byte block (65, 130).
  for (std::size_t split = 0; split <= input.size(); split += 13) {
    Sha256 hasher;
    hasher.update(std::string_view(input).substr(0, split)).update(std::string_view(input).substr(split));
    EXPECT_EQ(hasher.finish(), expected) << "split at " << split;
  }
}

TEST(Sha256, FinishStartsAfresh) {
  Sha256 hasher;
  // The bytes hashed before finish must not leak into the next digest.
  hasher.update("garbage");
  (void)hasher.finish();
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), sha256("abc"));
}

}  // namespace
}  // namespace vl
