/*
 * Pins down the text canonical_json produces. Keys are sorted bytewise at every depth and integers
 * are written as stored. Doubles use the shortest text that reads back, with .0 on whole values,
 * positional notation from 1e-5 to 1e15 and exponent form outside that range, and null for
 * infinities and NaN. Only quote, backslash and control characters are escaped. Values with no
 * JSON text (binary, discarded), even when nested, give no result, and a randomized check confirms
 * that shortest_double round-trips through strtod.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lineage/canonical_json.h"

namespace velmora::lineage {
namespace {

using nlohmann::json;

struct JsonCase {
  const char* name;
  json value;
  const char* text;
};
// PrintTo makes failure messages show the case name instead of a byte dump of the struct.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class CanonicalJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(CanonicalJson, WritesTheHashedText) {
  const auto text = canonical_json(GetParam().value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, GetParam().text);
}

// Keys are inserted out of order; the expected text shows them sorted, including inside the nested
// object.
json ordered_keys() {
  json object = json::object();
  object["b"] = 1;
  object["\xc3\xa9"] = 2;  // é: byte 0xc3 sorts after every ASCII key
  object["B"] = 3;
  object["a"] = json::object({{"z", nullptr}, {"y", false}});
  return object;
}

// The name generator turns each case name into the test name, so names must stay letters, digits
// and underscores. The boundary cases fix where notation switches: 1e15 is still positional while
// 1e16 is not, and 1e-5 is positional while 1e-6 is not.
INSTANTIATE_TEST_SUITE_P(
    Lineage, CanonicalJson,
    ::testing::Values(
        JsonCase{"null", json(nullptr), "null"}, JsonCase{"booleans", json::array({true, false}), "[true,false]"},
        JsonCase{
            "integers",
            json::array({0, -7, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
            "[0,-7,-9223372036854775808,18446744073709551615]"},
        JsonCase{"fraction", json(0.05), "0.05"}, JsonCase{"whole_double", json(2.0), "2.0"},
        JsonCase{"zero_and_negative_zero", json::array({0.0, -0.0}), "[0.0,-0.0]"},
        JsonCase{"plain_fractions", json::array({1.5, -123.456, 0.1, 1e-5, 0.000123}),
                 "[1.5,-123.456,0.1,0.00001,0.000123]"},
        JsonCase{"largest_plain_whole", json(1e15), "1000000000000000.0"},
        JsonCase{"exponent_when_large", json::array({1e16, 1.5e17, 1.2345678901234567e20, 1e300}),
                 "[1e16,1.5e17,1.2345678901234567e20,1e300]"},
        JsonCase{"exponent_when_small", json::array({1e-6, -2.5e-7, 5e-324}), "[1e-6,-2.5e-7,5e-324]"},
        JsonCase{"shortest_round_trip", json::array({0.1 + 0.2, 1.0 / 3.0}),
                 "[0.30000000000000004,0.3333333333333333]"},
        JsonCase{"non_finite_has_no_number", json::array({std::numeric_limits<double>::infinity(), std::nan("")}),
                 "[null,null]"},
        JsonCase{"escapes", json("q\" b\\ \b\f\n\r\t \x01\x1f \x7f \xc3\xa9 /"),
                 "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f \xc3\xa9 /\""},
        JsonCase{"keys_in_byte_order_at_every_depth", ordered_keys(),
                 "{\"B\":3,\"a\":{\"y\":false,\"z\":null},\"b\":1,\"\xc3\xa9\":2}"},
        JsonCase{"escaped_keys", json::object({{"a\"b", 1}}), "{\"a\\\"b\":1}"},
        JsonCase{"empty_containers", json::array({json::object(), json::array()}), "[{},[]]"},
        JsonCase{"sample_attributes", json{{"license", "Dovrel Freedom License"}, {"royalties", {{"creator", 0.05}}}},
                 R"({"license":"Dovrel Freedom License","royalties":{"creator":0.05}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalJson, ValuesWithoutJsonTextHaveNone) {
  // A binary value anywhere in the tree, not only at the top, leaves the whole result empty.
  EXPECT_FALSE(canonical_json(json::binary({1, 2})).has_value());
  EXPECT_FALSE(canonical_json(json::array({1, json::binary({1})})).has_value());
  EXPECT_FALSE(canonical_json(json(json::value_t::discarded)).has_value());
}

TEST(ShortestDouble, ReadsBackToTheSameDouble) {
  // A fixed seed keeps the 20000 draws the same on every run; raw bit patterns reach subnormals,
  // both signs and extreme exponents.
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 20000; ++i) {
    double value = 0;
    // Infinity and NaN patterns are drawn again, since only finite values are under test and NaN
    // never compares equal.
    do {
      const std::uint64_t bits = rng();
      std::memcpy(&value, &bits, sizeof value);
    } while (!std::isfinite(value));
    const std::string text = shortest_double(value);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
  }
}

}  // namespace
}  // namespace velmora::lineage
