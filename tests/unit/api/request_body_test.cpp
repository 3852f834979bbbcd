// The readers of request inputs: content types, path parameters and the
// refusals of bodies, without a server.
#include <gtest/gtest.h>

#include "app/access_layers.h"
#include "request/request_body.h"

namespace vl_api {
namespace {

// The table pins which Content-Type values count as JSON: case and outer spaces are ignored,
// anything after a semicolon is dropped, and a subtype ending in "+json" counts even with nothing
// before the plus, while a trailing control byte or a near miss such as "jsonx" does not.
TEST(RequestBody, ContentTypesThatCountAsJson) {
  struct Case {
    std::optional<std::string> value;
    bool json;
  } const cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {" application/json ", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"application/x-www-form-urlencoded", false},
      {"application/jsonx", false},
      {"application/+json", true},
      {"application/", false},
      {"application/json\x7f", false},
      {"json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    vl::http::Request request;
    // An absent value adds no header at all, unlike the empty string, which adds a header with
    // nothing in it; both must be refused.
    if (c.value) request.headers.push_back({"Content-Type", *c.value});
    EXPECT_EQ(is_json_content_type(request), c.json);
  }
}

// Malformed escapes such as "%zz", "%4" or a lone trailing "%" pass through as written; only a
// decoded result that is not valid UTF-8 is refused.
TEST(RequestBody, PathParametersArePercentDecoded) {
  struct Case {
    const char* raw;
    const char* decoded;  // nullptr: refused
  } const cases[] = {
      {"abc", "abc"},   {"a%20b", "a b"},  {"%e2%82%AC", "\xe2\x82\xac"},
      {"100%", "100%"}, {"%zz", "%zz"},    {"%4", "%4"},
      {"%FF", nullptr}, {"a%C3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // The parameter name given here is the one quoted back in the refusal text checked below.
    auto decoded = decode_path_param("address", c.raw);
    if (c.decoded) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, c.decoded);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().status, 400);
      EXPECT_EQ(decoded.error().body, "Invalid URL: Invalid UTF-8 in `address`");
    }
  }
}

// An over-limit body with no Content-Type gets 415, not 413; once a JSON type is added the same
// request gets 413, so the type is checked first.
TEST(RequestBody, ContentTypeIsCheckedBeforeTheLimit) {
  vl::http::Request request;
  request.body_over_limit = true;
  auto refused = refuse_unreadable_body(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  // The header name is lower case here and still counts, so the lookup ignores the name's case.
  request.headers.push_back({"content-type", "application/json"});
  refused = refuse_unreadable_body(request);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");
}

// Equal only on identical bytes: a change of case, a trailing space or a different length fails,
// and two empty secrets are equal.
TEST(MasterKey, ComparedOverDigests) {
  EXPECT_TRUE(secrets_equal("s3cret", "s3cret"));
  EXPECT_FALSE(secrets_equal("s3cret", "S3cret"));
  EXPECT_FALSE(secrets_equal("s3cret", "s3cret "));
  EXPECT_FALSE(secrets_equal("s3cret", ""));
  EXPECT_TRUE(secrets_equal("", ""));
}

}  // namespace
}  // namespace vl_api
