// The route table and its matching rules, as a golden table of requests.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/route_table.h"
#include "app/router.h"
#include "app/service.h"

namespace vl_api {
namespace {

using Kind = RouteMatch::Kind;

// One row of the golden table: the request line given to the router and the match expected back.
struct Case {
  const char* method;
  const char* target;
  Kind kind;
  // For MethodNotAllowed this is the Allow list exactly as joined: comma separated, no spaces, in
  // route-table order with HEAD right after GET.
  const char* handler_or_allow;  // Found: handler; MethodNotAllowed: allow; NotFound: ""
  // The group the match carries; for NotFound it is ApiKey, so an unmatched path still needs a key
  // before it is told so.
  AccessGroup group;
  // Empty when the route has no parameter; otherwise the parameter's name and its raw, still
  // percent-encoded text, compared as one "name=raw" string.
  const char* param = "";  // "name=raw"
};

// Matching is case-sensitive in method and path, ignores the query and the scheme and host of an
// absolute target, and treats a trailing slash or an empty segment as another path; a fixed
// segment beats ":id" only on an exact match, so "/blocks/Count" goes to get_block.
const Case kCases[] = {
    {"GET", "/status", Kind::Found, "get_status", AccessGroup::Public},
    {"GET", "/docs", Kind::Found, "get_docs", AccessGroup::Public},
    {"GET", "/blocks/count", Kind::Found, "get_block_count", AccessGroup::ApiKey},
    {"GET", "/blocks/genesis", Kind::Found, "get_genesis", AccessGroup::ApiKey},
    {"GET", "/blocks/7", Kind::Found, "get_block", AccessGroup::ApiKey, "id=7"},
    {"GET", "/blocks/Count", Kind::Found, "get_block", AccessGroup::ApiKey, "id=Count"},
    {"GET", "/blocks/a%20b?x=1", Kind::Found, "get_block", AccessGroup::ApiKey, "id=a%20b"},
    {"GET", "/accounts/abc", Kind::Found, "get_account", AccessGroup::ApiKey, "address=abc"},
    {"POST", "/transactions", Kind::Found, "submit_transaction", AccessGroup::ApiKey},
    {"GET", "/validators", Kind::Found, "get_validators", AccessGroup::ApiKey},
    {"GET", "/network/peers", Kind::Found, "get_network_peers", AccessGroup::ApiKey},
    {"POST", "/auth/register", Kind::Found, "register_identity", AccessGroup::ApiKey},
    {"POST", "/auth/verify", Kind::Found, "verify_identity", AccessGroup::ApiKey},
    {"GET", "/sustainability", Kind::Found, "get_sustainability", AccessGroup::ApiKey},
    {"GET", "/audit", Kind::Found, "get_audit", AccessGroup::ApiKey},
    {"POST", "/royalty/split", Kind::Found, "create_royalty_split", AccessGroup::ApiKey},
    {"GET", "/royalty/splits", Kind::Found, "list_royalty_splits", AccessGroup::ApiKey},
    {"GET", "/royalty/split/x1", Kind::Found, "get_royalty_split", AccessGroup::ApiKey, "id=x1"},
    {"POST", "/royalty/split/x1/distribute", Kind::Found, "distribute_royalty", AccessGroup::ApiKey, "id=x1"},
    {"GET", "/billing/subscription", Kind::Found, "get_billing_subscription", AccessGroup::ApiKey},
    {"POST", "/billing/subscription", Kind::Found, "create_subscription", AccessGroup::ApiKey},
    {"DELETE", "/billing/subscription", Kind::Found, "cancel_subscription", AccessGroup::ApiKey},
    {"GET", "/billing/invoices", Kind::Found, "get_billing_invoices", AccessGroup::ApiKey},
    {"POST", "/billing/crypto-pay", Kind::Found, "create_crypto_payment", AccessGroup::ApiKey},
    {"GET", "/billing/crypto-payments", Kind::Found, "get_crypto_payments", AccessGroup::ApiKey},
    {"GET", "/account/overview", Kind::Found, "get_account_overview", AccessGroup::ApiKey},
    {"GET", "/account/usage", Kind::Found, "get_account_usage", AccessGroup::ApiKey},
    {"POST", "/webhooks/stripe", Kind::Found, "stripe_webhook", AccessGroup::Webhook},
    {"POST", "/webhooks/crypto", Kind::Found, "crypto_webhook", AccessGroup::Webhook},
    {"POST", "/webhooks/gumroad", Kind::Found, "gumroad_webhook", AccessGroup::Webhook},
    {"POST", "/admin/keys", Kind::Found, "create_api_key", AccessGroup::Admin},
    {"GET", "/admin/keys", Kind::Found, "list_api_keys", AccessGroup::Admin},
    {"GET", "http://example.org/status?q", Kind::Found, "get_status", AccessGroup::Public},
    // HEAD runs the GET route.
    {"HEAD", "/status", Kind::Found, "get_status", AccessGroup::Public},
    {"HEAD", "/blocks/9", Kind::Found, "get_block", AccessGroup::ApiKey, "id=9"},
    // Registered path, other method: the path's methods, HEAD after GET.
    {"PUT", "/status", Kind::MethodNotAllowed, "GET,HEAD", AccessGroup::Public},
    {"PUT", "/blocks/count", Kind::MethodNotAllowed, "GET,HEAD", AccessGroup::ApiKey},
    {"POST", "/blocks/12", Kind::MethodNotAllowed, "GET,HEAD", AccessGroup::ApiKey},
    {"get", "/status", Kind::MethodNotAllowed, "GET,HEAD", AccessGroup::Public},
    {"GET", "/webhooks/stripe", Kind::MethodNotAllowed, "POST", AccessGroup::Webhook},
    {"HEAD", "/transactions", Kind::MethodNotAllowed, "POST", AccessGroup::ApiKey},
    {"PATCH", "/billing/subscription", Kind::MethodNotAllowed, "GET,HEAD,POST,DELETE", AccessGroup::ApiKey},
    {"DELETE", "/admin/keys", Kind::MethodNotAllowed, "POST,GET,HEAD", AccessGroup::Admin},
    // No registered path: the API-key group guards the not-found answer.
    {"GET", "/status/", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/Status", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/blocks/", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/blocks", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "//status", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/admin/keys/extra", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/admin", Kind::NotFound, "", AccessGroup::ApiKey},
    {"POST", "/royalty/split//distribute", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/nowhere", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "/", Kind::NotFound, "", AccessGroup::ApiKey},
    {"GET", "*", Kind::NotFound, "", AccessGroup::ApiKey},
};

// The router is built over the real table; every case checks kind and group, then handler, HEAD
// flag and parameter for Found, or the Allow list for MethodNotAllowed.
TEST(Router, GoldenTable) {
  const Router router(route_table());
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const RouteMatch m = router.match(c.method, c.target);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.group, c.group);
    if (c.kind == Kind::Found) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->name, c.handler_or_allow);
      // The flag is set only when a HEAD request is served by a GET route, so a plain GET must
      // leave it false.
      EXPECT_EQ(m.head, std::string(c.method) == "HEAD");
      // A route without a parameter yields the empty string here, matching the default of
      // Case::param.
      EXPECT_EQ(m.param ? m.param->name + "=" + m.param->raw : "", c.param);
    } else if (c.kind == Kind::MethodNotAllowed) {
      EXPECT_EQ(m.allow, c.handler_or_allow);
    }
  }
}

// The parameter routes are listed first, so precedence must come from the kind of segment and not
// from table order.
TEST(Router, FixedSegmentsWinWhateverTheOrder) {
  const RouteRow param_first[] = {
      {"GET", "/blocks/:id", "by_id", AccessGroup::Public},
      {"GET", "/blocks/count", "count", AccessGroup::Public},
      {"GET", "/x/:a/fixed", "param_then_fixed", AccessGroup::Public},
      {"GET", "/x/fixed/:b", "fixed_then_param", AccessGroup::Public},
  };
  const Router router(param_first);
  EXPECT_EQ(router.match("GET", "/blocks/count").route->name, "count");
  // "counts" is not the fixed segment "count", so the request falls back to the parameter route.
  EXPECT_EQ(router.match("GET", "/blocks/counts").route->name, "by_id");
  // The first segment where the two differ decides.
  EXPECT_EQ(router.match("GET", "/x/fixed/fixed").route->name, "fixed_then_param");
  // At the second segment "other" fails the fixed branch, so only the route with a parameter there
  // is left, and its third segment "fixed" then matches.
  EXPECT_EQ(router.match("GET", "/x/other/fixed").route->name, "param_then_fixed");
}

// Thirty rows share twenty-seven paths because /billing/subscription carries three methods and
// /admin/keys two: 30 - (2 + 1) = 27; the groups add up as 2 + 23 + 3 + 2 = 30.
TEST(Router, TableHoldsThirtyRoutesInFourGroups) {
  std::set<std::string_view> paths;
  std::map<AccessGroup, int> per_group;
  for (const RouteRow& r : route_table()) {
    EXPECT_NE(r.handler, nullptr) << r.name;  // every row answers through its own handler
    paths.insert(r.path);
    ++per_group[r.group];
  }
  EXPECT_EQ(route_table().size(), 30u);
  EXPECT_EQ(paths.size(), 27u);
  EXPECT_EQ(per_group[AccessGroup::Public], 2);
  EXPECT_EQ(per_group[AccessGroup::ApiKey], 23);
  EXPECT_EQ(per_group[AccessGroup::Webhook], 3);
  EXPECT_EQ(per_group[AccessGroup::Admin], 2);
}

// The room the server holds for an answer while it is made: a route of fixed
// form holds its own bound and what it may echo, any other the server's
// answer limit.
TEST(AnswerBound, FixedFormRoutesHoldTheirOwnRoom) {
  // body is the request body's length in bytes; room is the bound expected from answer_bound.
  struct Case {
    const char* method;
    const char* target;
    std::size_t body;
    std::size_t room;
  };
  // For a fixed-form route, an unmatched path or a method not allowed, the room is
  // kFixedFormAnswer plus six bytes per byte of target, query included, and of body:
  // "/blocks/count?x=1" is 17 bytes, adding 6 * 17, and POST /auth/verify with 100 body bytes adds
  // 6 * (12 + 100). The royalty list and a block by id take kDefaultBodyLimit whatever the request
  // holds.
  const Case cases[] = {
      {"GET", "/status", 0, kFixedFormAnswer + 6 * 7},
      {"GET", "/blocks/count?x=1", 0, kFixedFormAnswer + 6 * 17},
      {"POST", "/auth/verify", 100, kFixedFormAnswer + 6 * (12 + 100)},
      {"GET", "/royalty/splits", 0, vl::http::kDefaultBodyLimit},
      {"GET", "/blocks/7", 0, vl::http::kDefaultBodyLimit},
      {"GET", "/no/such/path", 0, kFixedFormAnswer + 6 * 13},
      {"OPTIONS", "/royalty/splits", 0, kFixedFormAnswer + 6 * 15},
  };
  // Both constructor arguments are null here; answer_bound is computed from the request alone.
  const auto service = std::make_shared<ApiService>(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    vl::http::Request request;
    request.method = c.method;
    request.target = c.target;
    request.body.assign(c.body, 'b');
    EXPECT_EQ(service->answer_bound(request), c.room);
  }
}

// A read whose client has left by its turn on the pool for large bodies is
// not run; anything else runs, so a client that sent a change and left loses
// none.
TEST(ApiService, QueuedReadOfAClientThatLeftIsNotRun) {
  // gone: whether the caller is marked gone before the queued job runs; runs: whether a real
  // answer replaced the responder's fallback.
  struct Case {
    const char* method;
    const char* target;
    bool gone;
    bool runs;
  };
  // In this table only GET is skipped for a client that left; HEAD to the same path with a gone
  // client still runs.
  const Case cases[] = {
      {"GET", "/docs", true, false},
      {"GET", "/docs", false, true},
      {"HEAD", "/docs", true, true},
  };
  // The responder's fallback status: a skipped job ends with this one, so any other status shows
  // the handler ran.
  constexpr int kDropped = 599;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.gone ? ", gone" : ""));
    std::vector<std::function<void()>> queued;
    const auto service =
        std::make_shared<ApiService>(nullptr, [&queued](std::function<void()> work) { queued.push_back(work); });
    vl::http::Request request;
    request.method = c.method;
    request.target = c.target;
    // One byte over kInPlaceBodyBytes sends the request to that pool instead of handling it in
    // place, hence exactly one queued job.
    request.body.assign(kInPlaceBodyBytes + 1, ' ');
    int status = 0;
    const auto caller = std::make_shared<vl::http::Caller>();
    service->handle(std::move(request),
                    vl::http::Responder([&status](vl::http::Response answer) { status = answer.status; },
                                        vl::http::Response{kDropped, {}, {}, false}, caller));
    ASSERT_EQ(queued.size(), 1u);
    if (c.gone) caller->mark_gone();
    // The job runs only after the caller's state is set, as if the client left while it waited its
    // turn.
    queued.front()();
    queued.clear();
    EXPECT_EQ(status != kDropped, c.runs) << status;
  }
}

}  // namespace
}  // namespace vl_api
