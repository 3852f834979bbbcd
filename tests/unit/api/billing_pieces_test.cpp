// The pure pieces behind the billing routes and webhooks: full Unicode
// lower-casing, the Stripe event readers and tier choice, the signature
// header and the shared-secret sources.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "handlers/lowercase.h"
#include "handlers/stripe_event.h"
#include "handlers/webhook_auth.h"

namespace vl_api {
namespace {

TEST(UnicodeLowercase, MapsEveryCodePointAndTheFinalSigma) {
  const std::pair<std::string, std::string> cases[] = {
      {"ENTERPRISE", "enterprise"},
      {"Builder", "builder"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ: i and a combining dot
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                  // ΟΣ: final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                  // ΣΟ: not final
      {"\xCE\xA3", "\xCF\x83"},                                  // a lone sigma
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                  // ЖЁ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& [text, lower] : cases) EXPECT_EQ(unicode_lowercase(text), lower) << text;
}

// A metadata tier that names a known tier wins in any letter case; an unknown or non-text one
// falls through to the plan's product or nickname, then to the names of the item prices, where
// every item is looked at. Pro gives builder, and when nothing matches, or the object is null, the
// answer is builder.
TEST(StripeEvent, TierChoiceRulesInOrder) {
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"metadata", {{"tier", "ENTERPRISE"}}}}, "enterprise"},
      {{{"metadata", {{"tier", "gold"}}}, {"plan", {{"nickname", "Pro Monthly"}}}}, "builder"},
      {{{"metadata", {{"tier", 7}}}, {"plan", {{"product", "Free trial"}}}}, "free"},
      {{{"plan", {{"product", "Professional"}}}}, "builder"},
      {{{"plan", {{"product", "prod_Nx9"}}}}, "builder"},
      {{{"plan", {{"product", "Enterprise Pro"}}}}, "enterprise"},
      {{{"plan", {{"product", 5}, {"nickname", "Builder plan"}}}}, "builder"},
      {{{"plan", {{"product", "Gold"}}}, {"items", {{"data", {{{"price", {{"product", {{"name", "FREE"}}}}}}}}}}},
       "free"},
      {{{"plan", "enterprise"},
        {"items",
         {{"data",
           {1,
            {{"price", {{"product", "x"}}}},
            {{"price", {{"product", {{"name", "Gold"}}}}}},
            {{"price", {{"product", {{"name", "Enterprise"}}}}}}}}}}},
       "enterprise"},
      {{{"items", {{"data", {{{"price", {{"product", {{"name", "Gold"}}}}}}}}}}}, "builder"},
      {nullptr, "builder"},
  };
  for (const auto& [object, tier] : cases) EXPECT_EQ(choose_subscription_tier(object), tier) << object.dump();
}

TEST(StripeEvent, TextsAndPeriodEnds) {
  const nlohmann::json object = {{"id", "sub_1"}, {"customer", 5}, {"metadata", "x"}};
  // text_field gives an empty string for a non-text value, for a path through a non-object, and
  // for a null object.
  EXPECT_EQ(text_field(object, {"id"}), "sub_1");
  EXPECT_EQ(text_field(object, {"customer"}), "");
  EXPECT_EQ(text_field(object, {"metadata", "tier"}), "");
  EXPECT_EQ(text_field(nlohmann::json(nullptr), {"id"}), "");

  // Whole seconds, negative ones included, become a UTC date and time; 253402300800 comes back as
  // plain digits; a value too large for a signed 64-bit integer, a fraction, a string, null or a
  // missing field gives nullopt.
  const std::pair<nlohmann::json, std::optional<std::string>> ends[] = {
      {1700000000, "2023-11-14 22:13:20"},
      {0, "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59"},
      {253402300800LL, "253402300800"},
      {nlohmann::json::parse("18446744073709551615"), std::nullopt},
      {1.5, std::nullopt},
      {"1700000000", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, text] : ends) {
    EXPECT_EQ(period_end_text({{"current_period_end", value}}), text) << value.dump();
  }
  EXPECT_EQ(period_end_text(nlohmann::json::object()), std::nullopt);
}

TEST(WebhookAuth, StripeSignatureHeader) {
  const std::string secret = "whsec_unit";
  const std::string body = R"({"type":"x"})";
  const std::int64_t now = 1700000000;
  const std::string good = stripe_signature(secret, "1700000000", body);
  EXPECT_EQ(good.size(), 64u);
  // Order of t and v1 does not matter, spaces after commas are allowed, and one matching v1 among
  // several is enough. The timestamp may differ from now by 300 seconds either way, not 301; a
  // missing, negative or non-digit t fails, as do a short or v0 signature and an empty header.
  const std::pair<std::string, bool> cases[] = {
      {"t=1700000000,v1=" + good, true},
      {"v1=" + good + ",t=1700000000", true},
      {"t=1700000000, v1=" + std::string(64, '0') + ", v1=" + good, true},
      {"t=1700000300,v1=" + stripe_signature(secret, "1700000300", body), true},
      {"t=1700000301,v1=" + stripe_signature(secret, "1700000301", body), false},
      {"t=1699999700,v1=" + stripe_signature(secret, "1699999700", body), true},
      {"t=1699999699,v1=" + stripe_signature(secret, "1699999699", body), false},
      {"t=1700000000,v1=" + good.substr(0, 63), false},
      {"t=1700000000,v0=" + good, false},
      {"v1=" + good, false},
      {"t=-1,v1=" + stripe_signature(secret, "-1", body), false},
      {"t=17e8,v1=" + stripe_signature(secret, "17e8", body), false},
      {"", false},
  };
  for (const auto& [header, valid] : cases) {
    EXPECT_EQ(stripe_signature_valid(&header, body, secret, now, 300), valid) << header;
  }
  const std::string header = "t=1700000000,v1=" + good;
  // A missing header, an empty secret or a body changed by one byte all fail.
  EXPECT_FALSE(stripe_signature_valid(nullptr, body, secret, now, 300));
  EXPECT_FALSE(stripe_signature_valid(&header, body, "", now, 300));
  EXPECT_FALSE(stripe_signature_valid(&header, body + " ", secret, now, 300));
}

TEST(WebhookAuth, QueryParametersAndConstantTimeEquality) {
  // Values are percent-decoded, the first of repeated names wins, a name without = gives an empty
  // value, and only a whole-name match counts.
  EXPECT_EQ(query_parameter("/webhooks/crypto?secret=a%2Bb%2F", "secret"), "a+b/");
  EXPECT_EQ(query_parameter("/webhooks/crypto?x=1&secret=s&secret=t", "secret"), "s");
  EXPECT_EQ(query_parameter("/webhooks/crypto?secret", "secret"), "");
  EXPECT_EQ(query_parameter("/webhooks/crypto?secrets=1", "secret"), std::nullopt);
  EXPECT_EQ(query_parameter("/webhooks/crypto", "secret"), std::nullopt);
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  // Different lengths compare unequal, and two empty strings compare equal.
  EXPECT_FALSE(constant_time_equals("abc", "abcd"));
  EXPECT_TRUE(constant_time_equals("", ""));
}

}  // namespace
}  // namespace vl_api
