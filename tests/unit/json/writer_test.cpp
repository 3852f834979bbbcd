#include "common/json/writer.h"

#include <gtest/gtest.h>

#include "common/json/messages.h"
#include "common/json/value.h"

namespace vl::json {
namespace {

TEST(Writer, CompactTextInTheOrderWritten) {
  std::string out = "prefix:";  // the writer appends, never replaces
  Writer w(out);
  const std::vector<std::uint8_t> bytes{0, 7, 255};
  const std::vector<std::string> texts{"a", ""};
  w.begin_object()
      .key("z").u64(18446744073709551615ULL)
      .key("a").u128(kU128Max)
      .key("n").null()
      .key("t").boolean(true)
      .key("i").i64(-5)
      .key("bytes").bytes(bytes)
      .key("none").bytes({})
      .key("texts").strings(texts)
      .key("nested").begin_array().begin_object().end_object().begin_array().end_array().u64(0).end_array()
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

TEST(ValueForm, AmountsAboveSixtyFourBitsFail) {
  EXPECT_EQ(u128_value(0)->dump(), "0");
  EXPECT_EQ(u128_value(UINT64_MAX)->dump(), "18446744073709551615");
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
  EXPECT_EQ(v.dump(), "{\"B\":[1,2],\"b\":{\"Z\":2,\"a\":3,\"\xc3\xa9\":1}}");
}

TEST(Messages, FloatTextIsShortestAndPositional) {
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(1e21), "1000000000000000000000.0");
  EXPECT_EQ(float_text(1.5e-5), "0.000015");
  EXPECT_EQ(float_text(123.456), "123.456");
  EXPECT_EQ(float_text(5e-324), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace vl::json
