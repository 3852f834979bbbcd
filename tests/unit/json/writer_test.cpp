/*
 * Checks the streaming JSON writer. Output is compact, appended to the caller's string in call
 * order, and strings escape only quote, backslash and control characters. A sorted-key mode
 * reorders object members by the bytes of their keys at every depth, keeps the last of repeated
 * keys, and matches nlohmann's dump of the same value. The tests also check that the nlohmann
 * value helpers reject amounts above 64 bits and sort keys, and that float_text writes the
 * shortest digits in positional notation.
 */
#include "common/json/writer.h"

#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/messages.h"
#include "common/json/value.h"
#include "tests/support/reversed_json.h"

namespace vl::json {
namespace {

TEST(Writer, CompactTextInTheOrderWritten) {
  std::string out = "prefix:";  // the writer appends, never replaces
  Writer w(out);
  const std::vector<std::uint8_t> bytes{0, 7, 255};
  const std::vector<std::string> texts{"a", ""};
  // Calls chain because each returns the writer, which inserts the commas and colons itself; bytes
  // writes a numeric array, so an empty span gives [] and strings gives an array of quoted texts.
  w.begin_object()
      .key("z")
      .u64(18446744073709551615ULL)
      .key("a")
      .u128(kU128Max)
      .key("n")
      .null()
      .key("t")
      .boolean(true)
      .key("i")
      .i64(-5)
      .key("bytes")
      .bytes(bytes)
      .key("none")
      .bytes({})
      .key("texts")
      .strings(texts)
      .key("nested")
      .begin_array()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .u64(0)
      .end_array()
      .end_object();
  EXPECT_EQ(out,
            "prefix:{\"z\":18446744073709551615,\"a\":340282366920938463463374607431768211455,\"n\":null,"
            "\"t\":true,\"i\":-5,\"bytes\":[0,7,255],\"none\":[],\"texts\":[\"a\",\"\"],\"nested\":[{},[],0]}");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // Only the short escapes for backspace, tab, newline, form feed and carriage return appear, plus
  // the six-character u00XX form for other bytes below 0x20; slash, DEL (0x7f) and multi-byte
  // UTF-8 pass through unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer(out).string(c.text);
    EXPECT_EQ(out, c.json);
  }
}

// Members given in a chosen order; an inner list of members is a nested object.
struct Member {
  std::string key;
  std::variant<std::uint64_t, std::vector<Member>> value;
};

// Writes members in the vector's own order and recurses for nested lists, so any reordering seen
// in the output comes from the sorted writer, not from this helper.
void write_members(Writer& w, const std::vector<Member>& members) {
  w.begin_object();
  for (const Member& m : members) {
    w.key(m.key);
    if (const auto* n = std::get_if<std::uint64_t>(&m.value)) {
      w.u64(*n);
    } else {
      write_members(w, std::get<std::vector<Member>>(m.value));
    }
  }
  w.end_object();
}

TEST(SortedWriter, MembersComeOutInByteOrderOfTheirKeys) {
  struct Case {
    std::string_view name;
    std::vector<Member> members;
    std::string_view sorted;
  };
  // Order is by raw unsigned bytes: uppercase B (0x42) precedes a (0x61), a key precedes its own
  // extensions, and the 0xc3 lead byte of é follows every ASCII byte; a repeated key appears once
  // with its later value.
  const Case cases[] = {
      {"empty", {}, "{}"},
      {"already in order", {{"a", 1u}, {"b", 2u}}, R"({"a":1,"b":2})"},
      {"reversed", {{"z", 1u}, {"m", 2u}, {"a", 3u}}, R"({"a":3,"m":2,"z":1})"},
      {"prefix first, capitals before small letters", {{"ab", 1u}, {"a", 2u}, {"B", 3u}}, R"({"B":3,"a":2,"ab":1})"},
      {"non-ASCII after ASCII", {{"\xc3\xa9", 1u}, {"z", 2u}}, "{\"z\":2,\"\xc3\xa9\":1}"},
      // Escaped keys sort by their own bytes: ! (21) " (22) # (23), newline (0a) first.
      {"escaped keys by their text", {{"#", 1u}, {"\"", 2u}, {"!", 3u}, {"\n", 4u}}, R"({"\n":4,"!":3,"\"":2,"#":1})"},
      {"a repeated key keeps its last value", {{"b", 1u}, {"a", 2u}, {"b", 3u}}, R"({"a":2,"b":3})"},
      {"repeated in order", {{"a", 1u}, {"a", 2u}}, R"({"a":2})"},
      {"every depth",
       {{"y", std::vector<Member>{{"d", 1u}, {"c", 2u}}}, {"x", std::vector<Member>{}}},
       R"({"x":{},"y":{"c":2,"d":1}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "[";  // the writer appends, never replaces
    // Sorting needs every key of an object before any member can be emitted, yet the result still
    // lands after the '[' already in the string.
    Writer w(out, KeyOrder::Sorted);
    write_members(w, c.members);
    EXPECT_EQ(out, "[" + std::string(c.sorted));
  }
}

TEST(SortedWriter, ObjectsInsideArraysAndMembersAfterASortedObject) {
  std::string out;
  Writer w(out, KeyOrder::Sorted);
  // Array elements and the items given to strings() keep their written order; only object members
  // are sorted, each object on its own, and raw inserts its text such as 1.5 unchanged.
  w.begin_object()
      .key("list")
      .begin_array()
      .begin_object()
      .key("b")
      .null()
      .key("a")
      .boolean(false)
      .end_object()
      .u64(1)
      .end_array()
      .key("inner")
      .begin_object()
      .key("q")
      .string("x")
      .key("p")
      .raw("1.5")
      .end_object()
      .key("first")
      .strings(std::vector<std::string>{"z", "a"})
      .end_object();
  EXPECT_EQ(out, R"({"first":["z","a"],"inner":{"p":1.5,"q":"x"},"list":[{"a":false,"b":null},1]})");

  std::string plain;
  // Without KeyOrder::Sorted the members stay in the order they were written.
  Writer(plain).begin_object().key("b").u64(1).key("a").u64(2).end_object();
  EXPECT_EQ(plain, R"({"b":1,"a":2})");
}

// The sorted text equals nlohmann's dump of the same value, whatever order the
// members are written in and however deep they stand.
TEST(SortedWriter, SameTextAsTheValueForm) {
  // The 150 levels alternate between an object with keys b, a, c and a three-element array, each
  // wrapping the previous value, so sorting is exercised far below the top.
  nlohmann::json deep = "leaf";
  for (int i = 0; i < 150; ++i) {
    deep = i % 2 == 0 ? nlohmann::json{{"b", deep}, {"a", i}, {"c", nlohmann::json::array()}}
                      : nlohmann::json::array({i, deep, nlohmann::json::object()});
  }
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"tx_type":"Transfer","amount":5,"logs":[{"topics":["t"],"address":"a","data":[1]}],)"
                            R"("status":{"Failure":{"reason":"Invalid \"nonce\"\n"}},"Z":null,"ab":true,"a":[]})"),
      deep,
  };
  for (const nlohmann::json& value : values) {
    std::string out;
    Writer w(out, KeyOrder::Sorted);
    vl::test::write_reversed(w, value);
    // dump() with no arguments gives compact text, and nlohmann keeps object keys in std::string
    // order, which compares bytes as unsigned, so the texts match only if the writer sorts the
    // same way.
    EXPECT_EQ(out, value.dump());
  }
}

TEST(ValueForm, AmountsAboveSixtyFourBitsFail) {
  EXPECT_EQ(u128_value(0)->dump(), "0");
  EXPECT_EQ(u128_value(UINT64_MAX)->dump(), "18446744073709551615");
  // One past UINT64_MAX and the u128 maximum both fail, while UINT64_MAX itself still converts.
  for (const u128 big : {static_cast<u128>(UINT64_MAX) + 1, kU128Max}) {
    const auto v = u128_value(big);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().to_string(), "number out of range");
  }
}

TEST(ValueForm, KeysInByteOrderAtEveryDepth) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = nlohmann::json{{"\xc3\xa9", 1}, {"Z", 2}, {"a", 3}};
  v["B"] = bytes_value(std::vector<std::uint8_t>{1, 2});
  // nlohmann stores keys sorted, so dump lists B before b and, inside b, Z, a, é in byte order
  // whatever the insertion order; bytes_value yields a plain number array.
  EXPECT_EQ(v.dump(), "{\"B\":[1,2],\"b\":{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}}");
}

TEST(Messages, FloatTextIsShortestAndPositional) {
  // Whole values keep a trailing .0, and negative zero keeps its sign.
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  // Unlike canonical_json, float_text never switches to an exponent: 1e21 is written out in full,
  // and the smallest subnormal 5e-324 needs 323 zeros after the point.
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(1.5e-5), "0.000015");
  EXPECT_EQ(float_text(123.456), "123.456");
  EXPECT_EQ(float_text(5e-324), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace vl::json
