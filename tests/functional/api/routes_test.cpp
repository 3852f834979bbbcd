// The request path of a running vl-api: the route table's statuses and allow
// lists, the cross-origin layer on every kind of answer, and HTTP/2 with prior
// knowledge.
#include <gtest/gtest.h>

#include <string>

#include "tests/functional/api/api_suite.h"

namespace vl::test {
namespace {

const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

class RunningApi : public ApiSuite {
 protected:
  static void SetUpTestSuite() {
    // The node's port is one nothing listens on: the node-backed routes meet a stopped node.
    start({{"VL_RPC_PORT", std::to_string(free_port())}});
  }
};

struct RouteCase {
  const char* method;
  const char* path;
  int status;
  std::string allow = "(absent)";
  std::string body = "";  // "" with status 501: the not-implemented body; with 200, any JSON body
};

// Without a key, the key group and unmatched paths answer 401 before routing
// decides anything; public and webhook routes are reached directly.
const RouteCase kRoutes[] = {
    {"GET", "/status", 200},
    {"GET", "/docs", 200},
    // No webhook secret is configured: every sender is refused.
    {"POST", "/webhooks/stripe", 401, "(absent)", kBadSignature},
    {"POST", "/webhooks/crypto", 401, "(absent)", kBadSecret},
    {"POST", "/webhooks/gumroad", 401, "(absent)", kBadSecret},
    {"PUT", "/status", 405, "GET,HEAD", "-"},
    {"DELETE", "/docs", 405, "GET,HEAD", "-"},
    {"GET", "/webhooks/stripe", 405, "POST", "-"},
    {"HEAD", "/webhooks/gumroad", 405, "POST", "-"},
    {"GET", "/blocks/count", 401, "(absent)", kMissingKey},
    {"GET", "/blocks/7", 401, "(absent)", kMissingKey},
    {"PUT", "/blocks/count", 401, "(absent)", kMissingKey},
    {"POST", "/transactions", 401, "(absent)", kMissingKey},
    {"DELETE", "/billing/subscription", 401, "(absent)", kMissingKey},
    {"GET", "/nowhere", 401, "(absent)", kMissingKey},
    {"GET", "/status/", 401, "(absent)", kMissingKey},
    {"GET", "/Status", 401, "(absent)", kMissingKey},
    {"GET", "/blocks/", 401, "(absent)", kMissingKey},
    {"GET", "/admin/keys/extra", 401, "(absent)", kMissingKey},
    {"POST", "/admin/keys", 403, "(absent)", kForbidden},
    {"GET", "/admin/keys", 403, "(absent)", kForbidden},
    {"PUT", "/admin/keys", 403, "(absent)", kForbidden},
};

TEST_F(RunningApi, RouteTableStatusesAndAllowLists) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpAnswer answer = send(c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("allow"), c.allow);
    if (c.status == 501) {
      EXPECT_EQ(answer.body, std::string(R"({"error":"not_implemented","message":")") + c.method + " " + c.path +
                                 R"( is not available yet"})");
      EXPECT_EQ(answer.header("content-type"), "application/json");
    } else if (c.status == 200) {
      EXPECT_TRUE(answer.body.starts_with("{")) << answer.body;
      EXPECT_EQ(answer.header("content-type"), "application/json");
    } else if (c.status == 405) {
      EXPECT_EQ(answer.body, "");
    } else {
      EXPECT_EQ(answer.body, c.body);
      EXPECT_EQ(answer.header("content-type"), "application/json");
    }
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    EXPECT_EQ(answer.header("vary"), kVary);
  }
}

TEST_F(RunningApi, HeadAnswersWithTheGetHeadersAndNoBody) {
  const HttpAnswer get = send("GET", "/status");
  const HttpAnswer head = send("HEAD", "/status");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");
}

TEST_F(RunningApi, OptionsIsAnsweredByTheCrossOriginLayer) {
  for (const std::string path : {"/billing/subscription", "/nowhere", "/admin/keys", "/status"}) {
    for (const bool with_origin : {false, true}) {
      SCOPED_TRACE(path + (with_origin ? " with origin" : ""));
      std::vector<std::string> extra;
      if (with_origin) {
        extra = {"-H", "Origin: https://example.org", "-H", "Access-Control-Request-Method: DELETE"};
      }
      const HttpAnswer answer = send("OPTIONS", path, extra);
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
      EXPECT_EQ(answer.header("access-control-allow-methods"), "*");
      EXPECT_EQ(answer.header("access-control-allow-headers"), "*");
      EXPECT_EQ(answer.header("access-control-allow-credentials"), "(absent)");
      EXPECT_EQ(answer.header("vary"), kVary);
    }
  }
}

TEST_F(RunningApi, SpeaksHttp2WithPriorKnowledge) {
  const HttpAnswer status = send("GET", "/status", {"--http2-prior-knowledge"});
  EXPECT_EQ(status.version, "HTTP/2");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("access-control-allow-origin"), "*");
  const HttpAnswer not_allowed = send("PUT", "/status", {"--http2-prior-knowledge"});
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.header("allow"), "GET,HEAD");
  const HttpAnswer preflight = send("OPTIONS", "/audit", {"--http2-prior-knowledge"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
  const HttpAnswer key = send("GET", "/audit", {"--http2-prior-knowledge"});
  EXPECT_EQ(key.status, 401);
  EXPECT_EQ(key.body, kMissingKey);
}

// The body limit is tested where a handler reads a body, beside the access
// layers that answer before it (keys_test.cpp).

}  // namespace
}  // namespace vl::test
