/*
 * Tests `hex_encode` and `hex_decode`. Encoding gives lower-case digits. Decoding accepts either
 * case and fails with a message naming the cause. An odd length is checked before any character.
 * Otherwise the first non-hex byte is reported with its byte position, and a few bytes are shown
 * escaped.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(Hex, EncodesLowerCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string_view text;
    // Rows with an empty error must decode; rows with an error text must fail with exactly that
    // message.
    std::vector<std::uint8_t> bytes;  // when it decodes
    std::string_view error;           // when it fails
  };
  const Case cases[] = {
      {"", {}, ""},
      {"00ff", {0x00, 0xff}, ""},
      {"DeadBEEF", {0xde, 0xad, 0xbe, 0xef}, ""},
      {"abc", {}, "Odd number of digits"},
      // Length is judged before any character.
      {"zzz", {}, "Odd number of digits"},
      {"zz", {}, "Invalid character 'z' at position 0"},
      {"0x12", {}, "Invalid character 'x' at position 1"},
      {"12 4", {}, "Invalid character ' ' at position 2"},
      {"1\n", {}, "Invalid character '\\n' at position 1"},
      {"a'", {}, "Invalid character '\\'' at position 1"},
      // A multi-byte character is reported by its first byte's position.
      {"0\xc3\xa9", {}, "Odd number of digits"},
      {"00\xc3\xa9", {}, "Invalid character '\xc3\x83' at position 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = hex_decode(c.text);
    if (c.error.empty()) {
      // On an unexpected failure, the decoder's message is printed to explain it.
      ASSERT_TRUE(decoded.ok()) << decoded.error().message;
      EXPECT_EQ(decoded.value(), c.bytes);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
}

TEST(Hex, RoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Every byte value from 0 to 255 must survive an encode and decode unchanged.
  const auto back = hex_decode(hex_encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), all);
}

}  // namespace
}  // namespace vl
