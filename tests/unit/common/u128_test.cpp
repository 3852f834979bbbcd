/*
 * Checks u128 decimal text both ways at 0, 2^64-1, 2^64 and the maximum. Signs, blanks, a
 * fraction, hex and values past the maximum must be rejected, and addition must saturate at the
 * maximum.
 */
#include "common/u128.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(U128, FormatAndParseTable) {
  struct Case {
    u128 value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {18446744073709551615ULL, "18446744073709551615"},
      {static_cast<u128>(1) << 64, "18446744073709551616"},
      {kU128Max, "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u128_to_string(c.value), c.text);
    const auto parsed = u128_from_string(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_TRUE(*parsed == c.value) << c.text;
  }
}

TEST(U128, RejectsWhatIsNotAPlainNumber) {
  for (std::string_view text : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "340282366920938463463374607431768211456",
                                "999999999999999999999999999999999999999999"}) {
    EXPECT_FALSE(u128_from_string(text).has_value()) << text;
  }
}

TEST(U128, SaturatingAddStopsAtTheTop) {
  EXPECT_TRUE(saturating_add(kU128Max - 1, 1) == kU128Max);
  EXPECT_TRUE(saturating_add(kU128Max, kU128Max) == kU128Max);
  EXPECT_TRUE(saturating_add(2, 3) == 5);
}

}  // namespace
}  // namespace vl
