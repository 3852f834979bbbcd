#include "common/debug_string.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(DebugString, QuoteTable) {
  struct Case {
    std::string_view text, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {std::string_view("nul\0", 4), R"("nul\0")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1\xc2\x85", R"("c1\u{85}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"it's", R"("it's")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(DebugString, CharEscapesSingleQuoteOnly) {
  EXPECT_EQ(debug_char('z'), "'z'");
  // The single quote is escaped only inside `debug_char`; `debug_quote` leaves it bare, as the
  // "it's" row shows.
  EXPECT_EQ(debug_char('\''), R"('\'')");
  EXPECT_EQ(debug_char('"'), "'\"'");
  EXPECT_EQ(debug_char(0x1b), R"('\u{1b}')");
}

}  // namespace
}  // namespace vl
