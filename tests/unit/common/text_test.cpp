#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/utf8.h"

namespace vl {
namespace {

TEST(Text, EqualsIgnoringCaseTable) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"100-CONTINUE", "100-continue", true},
      {"application/json", "application/jso", false},
      {"a", "b", false},
      // Only ASCII letters fold; other bytes must match exactly.
      {"\xc3\x89", "\xc3\xa9", false},
      {"a\0b", std::string_view("A\0B", 3), false},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal);
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal);
  }
}

// ASCII is passed over eight bytes at a time, so the cases put bad and good
// sequences before, across and after such a stretch.
TEST(Utf8, ValidTable) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"short", true},
      {"eight ok", true},
      {std::string_view("nul\0 byte is ASCII", 18), true},
      {"sixteen bytes ok\xff", false},
      {"\xff then plenty of ASCII", false},
      {"seven b\xc3\xa9 across a stretch's end", true},
      {"seven b\xc3", false},
      {"eight ok\xe2\x82\xac then more", true},
      {"eight ok\x80 lone continuation", false},
      {"eight ok\xed\xa0\x80 surrogate", false},
      {"eight ok\xf4\x90\x80\x80 above U+10FFFF", false},
      {"eight ok\xc0\xaf overlong", false},
      {"eight ok\xf0\x9f\x98\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(utf8_valid(c.text), c.valid);
  }
}

TEST(Text, TrimTable) {
  struct Case {
    std::string_view text;
    std::string_view blanks_trimmed;
    std::string_view unicode_trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  \t", "", ""},
      {" a b ", "a b", "a b"},
      {"\ta\t", "a", "a"},
      // Blanks are spaces and tabs only; the Unicode set also holds line ends,
      // NBSP and the ideographic space.
      {"\r\na\n", "\r\na\n", "a"},
      {"\xc2\xa0peer\xe3\x80\x80", "\xc2\xa0peer\xe3\x80\x80", "peer"},
      {" \xc2\xa0 x", "\xc2\xa0 x", "x"},
      // Bytes that are not UTF-8 are kept.
      {" \xff ", "\xff", "\xff"},
      {"\xc2 ", "\xc2", "\xc2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(trim_blanks(c.text), c.blanks_trimmed);
    EXPECT_EQ(trim_unicode_space(c.text), c.unicode_trimmed);
  }
}

// Escapes of either case are decoded; a "%" that two hex digits do not
// follow stays as it is, and decoded bytes need not be UTF-8.
TEST(Text, PercentDecode) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},     {"a%2Bb%2f", "a+b/"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"},
      {"%4", "%4"}, {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},       {"%ff", "\xff"},
  };
  for (const auto& [raw, decoded] : cases) {
    SCOPED_TRACE(std::string(raw));
    EXPECT_EQ(percent_decode(raw), decoded);
  }
}

}  // namespace
}  // namespace vl
