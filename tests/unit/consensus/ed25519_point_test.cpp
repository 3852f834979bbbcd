#include "consensus/ed25519_point.h"

#include <gtest/gtest.h>

#include "common/ed25519.h"

namespace velmora::consensus {
namespace {

std::array<std::uint8_t, 32> y_encoding(std::uint8_t y, bool sign_bit = false) {
  std::array<std::uint8_t, 32> e{};
  e[0] = y;
  if (sign_bit) e[31] = 0x80;
  return e;
}

TEST(EdwardsPoint, TellsCurvePointsFromOtherEncodings) {
  // y = 1 is the neutral element and y = 0 a point of order 4: small order,
  // still points. For y = 2, 7 and 8 no x satisfies the curve equation.
  const struct {
    std::uint8_t y;
    bool sign_bit;
    bool point;
  } cases[] = {
      {1, false, true}, {0, false, true},  {0, true, true},   {3, false, true},
      {3, true, true},  {2, false, false}, {7, false, false}, {8, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_edwards_point(y_encoding(c.y, c.sign_bit)), c.point) << "y=" << int(c.y) << " sign=" << c.sign_bit;
  }
}

TEST(EdwardsPoint, RealPublicKeysArePointsAndOtherLengthsAreNot) {
  for (int i = 0; i < 20; ++i) {
    const auto key = vl::ed25519::SigningKey::generate().public_key();
    EXPECT_TRUE(is_edwards_point(key));
  }
  const std::vector<std::uint8_t> short_key(31, 0);
  const std::vector<std::uint8_t> long_key(33, 0);
  EXPECT_FALSE(is_edwards_point(short_key));
  EXPECT_FALSE(is_edwards_point(long_key));
}

}  // namespace
}  // namespace velmora::consensus
