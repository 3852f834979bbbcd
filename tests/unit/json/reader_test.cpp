// The reader's values and errors, each error with the position where the
// reader stood.
#include "common/json/reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "common/json/value.h"

namespace vl::json {
namespace {

// Each value selects one Reader entry point in read_as's switch.
enum class Op { U64, U8, I64, Usize, U128, F64, Str, Bool, Unit, Bytes, Skip, Value };

// Reads one whole document with `op`; the value rendered as text, or the error's text.
std::string read_as(Op op, std::string_view text, ReaderOptions options = {}) {
  // Each call builds its own reader, so options such as depth_limit apply only to this document.
  Reader r(text, options);
  std::string shown;
  Status s;
  switch (op) {
    case Op::U64: {
      std::uint64_t v = 0;
      s = r.read_u64(v);
      // The value is rendered even if the read failed; the error check after the switch returns
      // the error text instead, so this rendering is never seen.
      shown = std::to_string(v);
      break;
    }
    case Op::U8: {
      std::uint8_t v = 0;
      s = r.read_u8(v);
      shown = std::to_string(v);
      break;
    }
    case Op::I64: {
      std::int64_t v = 0;
      s = r.read_i64(v);
      shown = std::to_string(v);
      break;
    }
    case Op::Usize: {
      std::size_t v = 0;
      s = r.read_usize(v);
      shown = std::to_string(v);
      break;
    }
    case Op::U128: {
      u128 v = 0;
      s = r.read_u128(v);
      // std::to_string has no 128-bit overload, so the library's own conversion renders the value.
      shown = u128_to_string(v);
      break;
    }
    case Op::F64: {
      double v = 0;
      s = r.read_f64(v);
      // std::to_string on a double always prints six decimals, which is why -2.5e-1 shows as
      // "-0.250000".
      shown = std::to_string(v);
      break;
    }
    case Op::Str: s = r.read_string(shown); break;
    case Op::Bool: {
      bool v = false;
      s = r.read_bool(v);
      shown = v ? "true" : "false";
      break;
    }
    case Op::Unit:
      s = r.read_unit();
      shown = "()";
      break;
    case Op::Bytes: {
      std::vector<std::uint8_t> v;
      s = r.read_bytes(v);
      // Each byte is followed by ';', so an empty array renders as an empty string and [0,255] as
      // "0;255;".
      for (auto b : v) shown += std::to_string(b) + ";";
      break;
    }
    case Op::Skip:
      s = r.skip_value();
      shown = "skipped";
      break;
    case Op::Value: {
      auto v = read_value(r);
      // read_value returns its result in place of a Status, so its error is returned here; on
      // success s stays ok and end() is still checked.
      if (!v) return v.error().to_string();
      shown = v->dump();
      break;
    }
  }
  // A failed read's error takes precedence. After a success, end() refuses anything but white
  // space after the value, so "1 2" fails with trailing characters at column 3.
  if (!s) return s.error().to_string();
  if (auto e = r.end(); !e) return e.error().to_string();
  return shown;
}

struct Case {
  Op op;
  std::string_view text;
  std::string_view expected;
};

class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, ReadsOrFailsAtPosition) {
  const Case& c = GetParam();
  // Integers outside the 64-bit ranges are read as doubles, so 18446744073709551616 fails as a
  // floating-point type while an in-range negative fails as an invalid value. U128 takes plain
  // digits only, so " -1", "-0" and "1e400"-style spellings are refused, and a quoted or null
  // value is an invalid number.
  EXPECT_EQ(read_as(c.op, c.text), c.expected) << "input: " << c.text;
}

// Integers: negative ones are invalid values, every other number an invalid type.
INSTANTIATE_TEST_SUITE_P(
    Integers, ReaderTable,
    ::testing::Values(
        Case{Op::U64, "0", "0"}, Case{Op::U64, " 18446744073709551615 ", "18446744073709551615"},
        Case{Op::U64, "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        Case{Op::U64, "-9223372036854775808",
             "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
        Case{Op::U64, "-9223372036854775809",
             "invalid type: floating point `-9223372036854776000.0`, expected u64 at line 1 column 20"},
        Case{Op::U64, "18446744073709551616",
             "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
        Case{Op::U64, "-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
        Case{Op::U64, "1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        Case{Op::U64, "1.5e3", "invalid type: floating point `1500.0`, expected u64 at line 1 column 5"},
        Case{Op::U64, "1E-7", "invalid type: floating point `0.0000001`, expected u64 at line 1 column 4"},
        Case{Op::U64, "1e400", "number out of range at line 1 column 5"},
        Case{Op::U64, "0e999999999999", "invalid type: floating point `0.0`, expected u64 at line 1 column 14"},
        Case{Op::U64, "\"7\"", "invalid type: string \"7\", expected u64 at line 1 column 3"},
        Case{Op::U64, "null", "invalid type: unit value, expected u64 at line 1 column 4"},
        Case{Op::U64, "true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
        Case{Op::U64, "[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
        Case{Op::U64, "\n  {}", "invalid type: map, expected u64 at line 2 column 2"},
        Case{Op::U64, "01", "invalid number at line 1 column 2"},
        Case{Op::U64, "1.", "EOF while parsing a value at line 1 column 2"},
        Case{Op::U64, "1.x", "invalid number at line 1 column 3"},
        Case{Op::U64, "1e", "EOF while parsing a value at line 1 column 2"},
        Case{Op::U64, "-", "EOF while parsing a value at line 1 column 1"},
        Case{Op::U64, "-x", "invalid number at line 1 column 2"},
        Case{Op::U64, "", "EOF while parsing a value at line 1 column 0"},
        Case{Op::U64, "x", "expected value at line 1 column 1"},
        Case{Op::U64, "nul", "EOF while parsing a value at line 1 column 3"},
        Case{Op::U64, "nulx", "expected ident at line 1 column 4"},
        Case{Op::U64, "1 2", "trailing characters at line 1 column 3"}, Case{Op::U8, "255", "255"},
        Case{Op::U8, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        Case{Op::Usize, "-3", "invalid value: integer `-3`, expected usize at line 1 column 2"},
        Case{Op::I64, "-9223372036854775808", "-9223372036854775808"},
        Case{Op::I64, "9223372036854775808",
             "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        Case{Op::F64, "-2.5e-1", "-0.250000"}));

// 128-bit amounts: plain digits only.
INSTANTIATE_TEST_SUITE_P(
    Amounts, ReaderTable,
    ::testing::Values(
        Case{Op::U128, "0", "0"}, Case{Op::U128, "18446744073709551616", "18446744073709551616"},
        Case{Op::U128, "340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
        Case{Op::U128, "340282366920938463463374607431768211456", "number out of range at line 1 column 39"},
        Case{Op::U128, "99999999999999999999999999999999999999999", "number out of range at line 1 column 41"},
        Case{Op::U128, " -1", "number out of range at line 1 column 2"},
        Case{Op::U128, "-0", "number out of range at line 1 column 1"},
        Case{Op::U128, "007", "invalid number at line 1 column 2"},
        Case{Op::U128, "\"5\"", "invalid number at line 1 column 1"},
        Case{Op::U128, "null", "invalid number at line 1 column 1"},
        Case{Op::U128, "1.5", "trailing characters at line 1 column 2"},
        Case{Op::U128, "", "EOF while parsing a value at line 1 column 0"}));

// Strings: escapes decoded, control characters and bad UTF-8 refused.
INSTANTIATE_TEST_SUITE_P(
    Strings, ReaderTable,
    ::testing::Values(Case{Op::Str, R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
                      Case{Op::Str, R"("\u00e9\u20AC\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      Case{Op::Str, "\"\xc3\xa9 plain non-ASCII\"", "\xc3\xa9 plain non-ASCII"},
                      Case{Op::Str, R"("abc)", "EOF while parsing a string at line 1 column 4"},
                      Case{Op::Str, R"("a\x")", "invalid escape at line 1 column 4"},
                      Case{Op::Str, R"("\u12")", "EOF while parsing a string at line 1 column 6"},
                      Case{Op::Str, R"("\u12g4")", "invalid escape at line 1 column 6"},
                      Case{Op::Str, R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
                      Case{Op::Str, R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
                      Case{Op::Str, R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
                      Case{Op::Str, "\"a\nb\"",
                           "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
                      Case{Op::Str, "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
                      Case{Op::Str, "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
                      Case{Op::Str, "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
                      Case{Op::Str, "5", "invalid type: integer `5`, expected a string at line 1 column 1"},
                      Case{Op::Str, "\"a\\\"\\n\"  x", "trailing characters at line 1 column 10"},
                      Case{Op::Bool, "false", "false"},
                      Case{Op::Bool, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
                      Case{Op::Unit, "null", "()"},
                      Case{Op::Unit, "{", "invalid type: map, expected unit at line 1 column 0"}));

// Byte strings are arrays of integers 0 to 255.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ReaderTable,
    ::testing::Values(Case{Op::Bytes, "[]", ""}, Case{Op::Bytes, "[ 0 , 255 ]", "0;255;"},
                      Case{Op::Bytes, "[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 6"},
                      Case{Op::Bytes, "[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
                      Case{Op::Bytes, "[1.0]", "invalid type: floating point `1.0`, expected u8 at line 1 column 4"},
                      Case{Op::Bytes, "[1e2]", "invalid type: floating point `100.0`, expected u8 at line 1 column 4"},
                      Case{Op::Bytes, "[0,01]", "invalid number at line 1 column 5"},
                      Case{Op::Bytes, "[1000]", "invalid value: integer `1000`, expected u8 at line 1 column 5"},
                      Case{Op::Bytes, "[9,99,199,200]", "9;99;199;200;"},
                      Case{Op::Bytes, "[\"1\"]", "invalid type: string \"1\", expected u8 at line 1 column 4"},
                      Case{Op::Bytes, "\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 4"},
                      Case{Op::Bytes, "null", "invalid type: unit value, expected a sequence at line 1 column 4"},
                      Case{Op::Bytes, "[1,]", "trailing comma at line 1 column 4"},
                      Case{Op::Bytes, "[1 2]", "expected `,` or `]` at line 1 column 4"},
                      Case{Op::Bytes, "[,1]", "expected value at line 1 column 2"},
                      Case{Op::Bytes, "[1", "EOF while parsing a list at line 1 column 2"},
                      Case{Op::Bytes, "[1,", "EOF while parsing a value at line 1 column 3"}));

// Skipped values are checked for their form only.
INSTANTIATE_TEST_SUITE_P(
    SkipValue, ReaderTable,
    ::testing::Values(Case{Op::Skip, R"({"a":[1,-2.5e+3,true,false,null,"x\u0041\n",{}],"b":{"c":[]}})", "skipped"},
                      Case{Op::Skip, "1e999", "skipped"}, Case{Op::Skip, "\"\xff\"", "skipped"},
                      Case{Op::Skip, "[1,]", "expected value at line 1 column 4"},
                      Case{Op::Skip, "{\"a\" 1}", "expected `:` at line 1 column 6"},
                      Case{Op::Skip, "{1:2}", "key must be a string at line 1 column 2"},
                      Case{Op::Skip, "[1}", "expected `,` or `]` at line 1 column 3"},
                      Case{Op::Skip, "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                      Case{Op::Skip, "\"a\x01\"",
                           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
                      Case{Op::Skip, "01", "invalid number at line 1 column 2"},
                      Case{Op::Skip, "[1.]", "invalid number at line 1 column 4"},
                      Case{Op::Skip, "tru", "EOF while parsing a value at line 1 column 3"}));

// Any value into the JSON value form.
INSTANTIATE_TEST_SUITE_P(Values, ReaderTable,
                         ::testing::Values(Case{Op::Value, R"({"b":[1,-2,0.5,"s",null,true],"a":{"z":1,"z":2}})",
                                                R"({"a":{"z":2},"b":[1,-2,0.5,"s",null,true]})"},
                                           Case{Op::Value, "", "EOF while parsing a value at line 1 column 0"},
                                           Case{Op::Value, "]", "expected value at line 1 column 1"},
                                           Case{Op::Value, "{\"a\":}", "expected value at line 1 column 6"}));

// Wraps `inner` in `levels` pairs of brackets: nested(2, "x") is "[[x]]", and nested(0) is empty.
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(ReaderDepth, EveryLevelCountsUpToTheLimit) {
  for (const Op op : {Op::Skip, Op::Value}) {
    // Both skipping and building a value count levels the same way, so 127 nested arrays pass
    // either way.
    EXPECT_EQ(read_as(op, nested(127)), op == Op::Skip ? "skipped" : nested(127)) << static_cast<int>(op);
    // The 128th bracket stands at byte 127: column 128.
    EXPECT_EQ(read_as(op, nested(128)), "recursion limit exceeded at line 1 column 128");
    // A far deeper input fails at the same byte, so the reader stops at the first level past the
    // limit instead of scanning the remaining brackets.
    EXPECT_EQ(read_as(op, nested(100000)), "recursion limit exceeded at line 1 column 128");
  }
  // A caller's own limit.
  ReaderOptions shallow;
  // A limit of 3 admits two nested containers, just as the default admits 127. In the object case
  // the object is level one and the first '[' level two, so the second '[', at byte 7, fails.
  shallow.depth_limit = 3;
  EXPECT_EQ(read_as(Op::Skip, nested(2), shallow), "skipped");
  // Objects count as levels as well as arrays.
  EXPECT_EQ(read_as(Op::Skip, "{\"a\":[[1]]}", shallow), "recursion limit exceeded at line 1 column 7");
}

TEST(ReaderDepth, LevelsAreGivenBackWhenValuesClose) {
  // Many shallow values side by side never reach the limit.
  std::string text = "[";
  // This builds 500 arrays of depth 100 inside one outer array: 50,001 openings in all, but never
  // more than 101 open at once.
  for (int i = 0; i < 500; ++i) text += (i ? "," : "") + nested(100);
  text += "]";
  // Passing shows the depth count is restored as each value closes, rather than accumulating
  // across siblings.
  EXPECT_EQ(read_as(Op::Skip, text), "skipped");
}

TEST(ReaderEnum, FormsAndErrors) {
  // Each variant's index in this list is what the callback receives as `variant`.
  static constexpr std::string_view kVariants[] = {"Block", "Transaction"};
  const auto read = [](std::string_view text) -> std::string {
    Reader r(text);
    std::uint64_t n = 0;
    auto s = r.read_enum(kVariants, [&](std::size_t variant, VariantForm form) -> Status {
      // newtype_variant requires the variant to carry content: "Block" reads a u64 into n and
      // "Transaction" reads a unit. Its error for a bare name is checked at the end of this test.
      return r.newtype_variant(form, [&] { return variant == 0 ? r.read_u64(n) : r.read_unit(); });
    });
    if (!s) return s.error().to_string();
    if (auto e = r.end(); !e) return e.error().to_string();
    return std::to_string(n);
  };
  EXPECT_EQ(read(R"({"Block":7})"), "7");
  EXPECT_EQ(read(R"( { "Block" : 7 } )"), "7");
  // Variant names match case-sensitively. The error lists every accepted name and stands after the
  // key, at column 8.
  EXPECT_EQ(read(R"({"block":7})"), "unknown variant `block`, expected `Block` or `Transaction` at line 1 column 8");
  // An enum object holds exactly one member, so a second one is refused where the closing brace
  // was expected.
  EXPECT_EQ(read(R"({"Block":7,"Transaction":null})"), "expected value at line 1 column 10");
  EXPECT_EQ(read(R"({"Block":7)"), "EOF while parsing an object at line 1 column 10");
  // An empty object names no variant, so a value is expected at the closing brace.
  EXPECT_EQ(read(R"({})"), "expected value at line 1 column 2");
  // The object's key must be a string naming the variant; a number is a type error on the key
  // itself.
  EXPECT_EQ(read(R"({1:2})"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
  // An array is not an enum form; the error stands just past its opening bracket.
  EXPECT_EQ(read(R"([])"), "expected value at line 1 column 1");
  // A bare name carries no content, and the error has no place of its own.
  EXPECT_EQ(read(R"("Block")"), "invalid type: unit variant, expected newtype variant");
}

TEST(ReaderMap, KeysInOrderAndErrors) {
  const auto read = [](std::string_view text) -> std::string {
    Reader r(text);
    std::string keys;
    auto s = r.read_map([&](std::string_view key) -> Status {
      keys += std::string(key) + "=";
      std::string value;
      auto st = r.read_string(value);
      keys += value + ";";
      return st;
    });
    if (!s) return s.error().to_string();
    return keys;
  };
  EXPECT_EQ(read(R"({"a\u0062":"x","c":"y"})"), "ab=x;c=y;");
  // A comma before the closing brace is refused as a trailing comma, not as a missing key.
  EXPECT_EQ(read(R"({"a":"x",})"), "trailing comma at line 1 column 10");
  EXPECT_EQ(read(R"({"a" "x"})"), "expected `:` at line 1 column 6");
  EXPECT_EQ(read(R"({"a":"x" "b":"y"})"), "expected `,` or `}` at line 1 column 10");
  EXPECT_EQ(read(R"({,})"), "key must be a string at line 1 column 2");
  // A value that is not an object fails before its bracket, at column 0, as a type error.
  EXPECT_EQ(read(R"([])"), "invalid type: sequence, expected a map at line 1 column 0");
}

// The raw text of a member is the value's own bytes, escapes and number
// spelling untouched, without the white space around it.
TEST(ReaderRaw, MemberTextsKeptAsWritten) {
  const auto raw_members = [](std::string_view text) -> std::string {
    Reader r(text);
    std::string out;
    auto s = r.read_map([&](std::string_view key) -> Status {
      auto raw = r.read_raw();
      // Err wraps the raw read's error as this callback's Status, so read_map returns it
      // unchanged.
      if (!raw) return Err(std::move(raw).error());
      out += std::string(key) + "=" + std::string(*raw) + ";";
      return {};
    });
    if (!s) return s.error().to_string();
    return out;
  };
  // Spaces around 1.50E+1 are dropped, but neither the number's spelling nor the string's escapes
  // are normalised.
  EXPECT_EQ(raw_members(R"({"id": 1.50E+1 , "s":"a\u0041\"" ,"n":null})"), R"(id=1.50E+1;s="a\u0041\"";n=null;)");
  // Newlines and spaces inside the value are kept; only those around it are trimmed.
  EXPECT_EQ(raw_members("{\"p\":\n [ 1, {\"a\" : [] } ]\n}"), "p=[ 1, {\"a\" : [] } ];");
  // Raw reading still checks the value's form, so "[1,}" fails at the brace, at column 9.
  EXPECT_EQ(raw_members(R"({"p":[1,}"})"), "expected value at line 1 column 9");
  EXPECT_EQ(raw_members(R"({"p":)"), "EOF while parsing a value at line 1 column 5");
}

TEST(ReaderRaw, OwnErrorTakesTheReadersPlace) {
  // The trailing newline and spaces are not consumed by skip_value, which leaves the reader just
  // after the closing brace.
  Reader r("{\"a\": 1}\n  ");
  ASSERT_TRUE(r.skip_value());
  EXPECT_EQ(r.error_here("missing field `b`").to_string(), "missing field `b` at line 1 column 8");
  // An error built by the caller is categorised as Data, like other wrong-shape errors.
  EXPECT_EQ(r.error_here("x").category, JsonErrorCategory::Data);
}

TEST(ReaderErrors, CategoriesSeparateMalformedTextFromWrongShape) {
  // Every input below fails, so calling error() without checking the status is valid here.
  const auto category = [](Op op, std::string_view text) {
    Reader r(text);
    std::uint64_t v = 0;
    std::vector<std::uint8_t> bytes;
    Status s = op == Op::U64 ? r.read_u64(v) : r.read_bytes(bytes);
    return s.error().category;
  };
  // Well-formed text of the wrong type or value is Data, malformed text is Syntax, and text that
  // ends early is Eof, including inside an unclosed list.
  EXPECT_EQ(category(Op::U64, "\"1\""), JsonErrorCategory::Data);
  EXPECT_EQ(category(Op::U64, "-1"), JsonErrorCategory::Data);
  EXPECT_EQ(category(Op::U64, "x"), JsonErrorCategory::Syntax);
  EXPECT_EQ(category(Op::U64, ""), JsonErrorCategory::Eof);
  EXPECT_EQ(category(Op::Bytes, "[1"), JsonErrorCategory::Eof);
  EXPECT_EQ(category(Op::Bytes, "[1,]"), JsonErrorCategory::Syntax);
}

}  // namespace
}  // namespace vl::json
