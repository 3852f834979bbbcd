// API keys through a running vl-api: the key headers, the daily limits (also
// under a burst of concurrent requests), the master key, the request-body
// refusals and their order, and the admin routes checked against the file.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "tests/functional/api/api_suite.h"
#include "tests/support/process.h"

namespace vl::test {
namespace {

// The exact body of a refusal for a key without the lowercase "vl_" start. It is compared whole,
// so a change in member order or wording fails the tests. An x-api-key that is present but empty
// also gets it, and so does a Bearer value with a second blank.
const std::string kBadPrefix = R"({"error":"invalid_api_key","message":"API key must start with 'vl_'"})";
// A well-formed key whose text matches no issued key gets this body. The cases for this are a key
// never issued, a key with its last character changed, and a key with one character added.
const std::string kNotFound = R"({"error":"invalid_api_key","message":"API key not found or deactivated"})";
const std::string kPassed = "(passed)";  // the key layer let it through to the route's handler

// Today's date in UTC as YYYY-MM-DD, the text that the daily_usage date column is matched against.
// It is taken anew on each call, so a seed and a later read that straddle UTC midnight address
// different rows.
std::string today_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm fields{};
  gmtime_r(&now, &fields);
  // "YYYY-MM-DD" is ten characters plus the terminator, so sixteen leaves room.
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &fields);
  return text;
}

// One vl-api process serves every test of this suite. Each test issues its own keys, so one test's
// usage rows never show up in another's counts.
class KeyedApi : public ApiSuite {
 protected:
  // gtest calls this once, before the suite's first test, so all tests share this process, its
  // database file and its master key.
  static void SetUpTestSuite() {
    // No node listens at the node's port: a request the key layer lets through
    // to a node route is answered 502 by its handler.
    start({{"VL_MASTER_KEY", kMasterKey}, {"VL_RPC_PORT", std::to_string(free_port())}});
  }
  // Extra arguments for send in curl's option form: a -H flag, then the header line.
  static std::vector<std::string> master() { return {"-H", "x-master-key: " + kMasterKey}; }

  // A new key of `tier`, made through the admin route.
  static std::string new_key(const std::string& tier) { return issue_key(kMasterKey, "t", tier); }

  // A row written straight into SQLite, so the key's next request is counted as number count + 1.
  // Callers use it on a freshly issued key, before that key has sent any request.
  static void seed_usage(const std::string& key, long count) {
    sql("INSERT INTO daily_usage (api_key_id, date, request_count) VALUES (" + key_id(key) + ", '" + today_utc() +
        "', " + std::to_string(count) + ")");
  }
  // The count as text. A key with no row for today gives the empty string, and
  // AStatementFailingForOneKey relies on that for its refused key.
  static std::string usage(const std::string& key) {
    return sql("SELECT request_count FROM daily_usage WHERE api_key_id = " + key_id(key) + " AND date = '" +
               today_utc() + "'");
  }
};

// No node answers at the configured port, so every request the key layer lets through ends as the
// handler's 502. This maps those to kPassed, so a case can state "let through" without depending
// on the handler's error body.
std::string outcome(const HttpAnswer& answer) {
  if (answer.status == 502) return kPassed;
  return answer.body;
}

// Each case sends GET /blocks/count with only its own headers. The key layer accepts x-api-key in
// any letter case. It accepts Bearer only with that exact word and one blank. An empty x-api-key
// takes precedence over Authorization. An x-api-key holding a byte above 0x7E counts as absent, so
// the Bearer key is used.
TEST_F(KeyedApi, KeyHeaders) {
  const std::string key = new_key("enterprise");
  // The table cuts the key at 3 and at 55 and reads its last character. This assumes the
  // 56-character keys checked in AdminCreateAndListRoundTrip; an empty key would make back()
  // undefined.
  ASSERT_FALSE(key.empty());
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } const cases[] = {
      {"no key headers", {}, 401, kMissingKey},
      {"x-api-key", {"x-api-key: " + key}, 502, kPassed},
      {"X-API-KEY in capitals", {"X-API-KEY: " + key}, 502, kPassed},
      {"bearer", {"Authorization: Bearer " + key}, 502, kPassed},
      {"scheme word in lower case", {"Authorization: bearer " + key}, 401, kMissingKey},
      {"two blanks after Bearer", {"Authorization: Bearer  " + key}, 401, kBadPrefix},
      {"another scheme word", {"Authorization: Token " + key}, 401, kMissingKey},
      {"empty x-api-key wins over Bearer", {"x-api-key;", "Authorization: Bearer " + key}, 401, kBadPrefix},
      {"x-api-key with a byte above 0x7E is absent",
       {"x-api-key: vl_caf\xc3\xa9", "Authorization: Bearer " + key},
       502,
       kPassed},
      {"prefix in capitals", {"x-api-key: VL_" + key.substr(3)}, 401, kBadPrefix},
      {"never issued", {"x-api-key: vl_live_" + std::string(48, '0')}, 401, kNotFound},
      {"one character changed", {"x-api-key: " + key.substr(0, 55) + (key.back() == '0' ? "1" : "0")}, 401, kNotFound},
      {"key with a character more", {"x-api-key: " + key + "0"}, 401, kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    // In curl, "x-api-key;" sends the header with an empty value, which is different from leaving
    // the header out.
    for (const std::string& h : c.headers) extra.insert(extra.end(), {"-H", h});
    const HttpAnswer answer = send("GET", "/blocks/count", extra);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(outcome(answer), c.body);
    // This is checked on the 401 refusals as well as on requests that pass, so the refusals carry
    // the CORS header too.
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
  }
}

// Once a request carries a valid key, it is counted even when its route answers 404, 405 or 400.
// HEAD on a GET route is let through like GET. Only the 405 answer has an Allow header.
TEST_F(KeyedApi, EverythingThatReachesTheKeyLayerCounts) {
  const std::string key = new_key("free");
  const std::vector<std::string> with_key = {"-H", "x-api-key: " + key};
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  } const cases[] = {
      {"GET", "/nowhere", 404, "(absent)"},        {"PUT", "/blocks/count", 405, "GET,HEAD"},
      {"HEAD", "/blocks/count", 502, "(absent)"},  {"GET", "/accounts/%FF", 400, "(absent)"},
      {"GET", "/accounts/a%20b", 502, "(absent)"},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const HttpAnswer answer = send(c.method, c.path, with_key);
    ++sent;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("allow"), c.allow);
    // This is checked after every request, not once at the end, so a case that is not counted is
    // named in the trace.
    EXPECT_EQ(usage(key), std::to_string(sent));
  }
  // An undecodable path segment is answered by the router, and the message names the parameter it
  // failed on.
  EXPECT_EQ(send("GET", "/accounts/%FF", with_key).body, "Invalid URL: Invalid UTF-8 in `address`");
}

// Worked case for free: the seed is 99, so the first request makes 100 and is served. The second
// makes 101, over the limit of 100, so it gets 429 with "used":101. Pro does the same at 10000.
// Enterprise shows no refusal even at five million.
TEST_F(KeyedApi, DailyLimitsByTier) {
  struct Case {
    const char* tier;
    long seeded;
    std::vector<int> statuses;  // of the requests sent after seeding
    std::string refusal;        // the 429 body of the first refused request
  } const cases[] = {
      {"free",
       99,
       {200, 429, 429},
       R"({"error":"rate_limit_exceeded","limit":100,"message":"Daily limit of 100 requests exceeded","used":101})"},
      {"pro",
       9999,
       {200, 429},
       R"({"error":"rate_limit_exceeded","limit":10000,"message":"Daily limit of 10000 requests exceeded","used":10001})"},
      {"enterprise", 5000000, {200, 200}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    const std::string key = new_key(c.tier);
    seed_usage(key, c.seeded);
    bool first_refusal = true;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // /audit answers 200 here without a node, so a pass shows as 200 rather than as the 502 of
      // the node routes.
      const HttpAnswer answer = send("GET", "/audit", {"-H", "x-api-key: " + key});
      EXPECT_EQ(answer.status, c.statuses[i]) << "request " << c.seeded + 1 + static_cast<long>(i);
      // Only the first refusal's body is compared, because each later refusal reports a higher
      // "used".
      if (answer.status == 429 && first_refusal) {
        EXPECT_EQ(answer.body, c.refusal);
        EXPECT_EQ(answer.header("content-type"), "application/json");
        first_refusal = false;
      }
    }
    // Refused requests are counted too. For example, free ends at 99 + 3 = 102.
    EXPECT_EQ(usage(key), std::to_string(c.seeded + static_cast<long>(c.statuses.size())));
  }
  // Each refusal counts too: the next one reports it.
  const std::string key = new_key("free");
  // With a seed of 101, the next request is number 102, and its refusal reports that.
  seed_usage(key, 101);
  EXPECT_NE(send("GET", "/audit", {"-H", "x-api-key: " + key}).body.find(R"("used":102)"), std::string::npos);
}

// 200 requests of `key` to /blocks/count, `parallel` connections at a time
// (curl prints one status per request): how many got each status. Nothing
// when curl itself failed, which the test is then told.
std::optional<std::map<std::string, int>> burst_statuses(const std::string& base_url, const std::string& key,
                                                         int parallel) {
  // The -w format prints each transfer's status on its own line, and the caller counts those
  // lines. --parallel-immediate opens connections at once instead of waiting to reuse them.
  std::vector<std::string> args = {"-s",
                                   "--noproxy",
                                   "*",
                                   "--max-time",
                                   "60",
                                   "--parallel",
                                   "--parallel-immediate",
                                   "--parallel-max",
                                   std::to_string(parallel),
                                   "-H",
                                   "x-api-key: " + key,
                                   "-w",
                                   "%{http_code}\n"};
  // Each URL has its own -o, so every answer body is thrown away and only the -w lines reach
  // stdout.
  for (int i = 0; i < 200; ++i) args.insert(args.end(), {"-o", "/dev/null", base_url + "/blocks/count"});
  const ProcessResult run = run_process("/usr/bin/curl", args);
  // The failure is recorded here, and the empty result makes the caller's ASSERT_TRUE stop the
  // test.
  if (run.exit_status != 0) {
    ADD_FAILURE() << "curl failed: " << run.err;
    return std::nullopt;
  }
  std::map<std::string, int> statuses;
  std::istringstream lines(run.out);
  // The map is keyed by the status text, so any unexpected status becomes its own entry and makes
  // the map comparison fail.
  for (std::string line; std::getline(lines, line);) ++statuses[line];
  return statuses;
}

// All 200 requests race on one fresh key. Exactly 100 pass and 100 are refused, and the stored
// count is still 200, so no increment is lost under contention.
TEST_F(KeyedApi, ABurstOnAFreshFreeKeyLetsExactlyTheLimitThrough) {
  const std::string key = new_key("free");
  // 64 connections at a time stay under the server's connection limit.
  const auto statuses = burst_statuses(api_->base_url(), key, 64);
  ASSERT_TRUE(statuses);
  // The 502s are the requests that passed, and the 429s are the ones over the limit of 100.
  EXPECT_EQ(*statuses, (std::map<std::string, int>{{"429", 100}, {"502", 100}}));
  EXPECT_EQ(usage(key), "200");
}

// 200 requests of one key at once, each on a connection of its own: exactly
// the Free limit passes, and every request is counted; Enterprise passes all.
TEST_F(KeyedApi, TwoHundredConcurrentRequestsPerTier) {
  struct Case {
    std::string tier;
    std::map<std::string, int> statuses;
  } const cases[] = {
      {"free", {{"429", 100}, {"502", 100}}},
      {"enterprise", {{"502", 200}}},
  };
  // Each tier gets its own fresh key, so the enterprise run does not inherit the free key's 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    const std::string key = new_key(c.tier);
    const auto statuses = burst_statuses(api_->base_url(), key, 200);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(*statuses, c.statuses);
    EXPECT_EQ(usage(key), "200");
  }
}

// One key's last_used_at update made to fail while both keys' requests come at
// once and share their groups: every request of that key gets the lookup's
// failure answer and log line, and the other key's are served and counted.
TEST_F(KeyedApi, AStatementFailingForOneKeyLeavesTheOthersOfItsGroupsServed) {
  const std::string good = issue_key(kMasterKey, "group-good", "enterprise");
  const std::string bad = issue_key(kMasterKey, "group-bad", "enterprise");
  // The trigger aborts every UPDATE of the bad key's row, so only that key's bookkeeping fails.
  sql("CREATE TRIGGER group_fault BEFORE UPDATE ON api_keys WHEN OLD.name = 'group-bad' "
      "BEGIN SELECT RAISE(ABORT, 'touch refused'); END");
  constexpr int kEach = 100;
  // Each request its own group of options (--next), for its own key header.
  std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max", "64"};
  for (int i = 0; i < kEach; ++i) {
    // The two keys alternate in the argument list, so their requests are interleaved in the burst.
    for (const std::string* key : {&good, &bad}) {
      // curl's --next resets the per-transfer options, so every group repeats them along with its
      // own key header.
      args.insert(args.end(), {"-s", "--noproxy", "*", "--max-time", "60", "-w", "%{http_code}\n", "-o", "/dev/null",
                               "-H", "x-api-key: " + *key, api_->base_url() + "/blocks/count", "--next"});
    }
  }
  // This drops the last --next, which would otherwise start a group with no URL.
  args.pop_back();
  const ProcessResult run = run_process("/usr/bin/curl", args);
  // The trigger is dropped before any ASSERT can return early, so it never outlives this test on
  // the shared database.
  sql("DROP TRIGGER group_fault");
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::map<std::string, int> statuses;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) ++statuses[line];
  // The bad key's requests all get 500, and the good key's all pass to the handler's 502.
  EXPECT_EQ(statuses, (std::map<std::string, int>{{"500", kEach}, {"502", kEach}}));
  EXPECT_EQ(usage(good), std::to_string(kEach));
  // No row for the bad key means none of its requests was counted.
  EXPECT_EQ(usage(bad), "");
  const std::string expected_line = "ERROR vl_api::auth: DB error validating API key: ";
  int logged = 0;
  // Log lines come through a pipe after their answers, so this polls for up to about 20 s (2000 ×
  // 10 ms). The count restarts each round because log_lines returns every line so far.
  for (int attempt = 0; attempt < 2000 && logged < kEach; ++attempt) {
    logged = 0;
    for (const std::string& line : api_->log_lines()) {
      if (line.starts_with(expected_line) && line.ends_with("touch refused")) ++logged;
    }
    if (logged < kEach) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged, kEach);
}

// The same over HTTP/2: 200 requests on one connection, 100 streams at a time.
// h2load reports statuses by class: 429 among the 4xx, the handler's 502
// among the 5xx.
TEST_F(KeyedApi, ABurstOfStreamsOnOneConnectionLetsExactlyTheLimitThrough) {
  // One HTTP/2 connection (-c 1) carries 200 requests (-n), with up to 100 streams open at once
  // (-m).
  const std::string key = new_key("free");
  const ProcessResult run = run_process("/usr/bin/h2load", {"-n", "200", "-c", "1", "-m", "100", "-H",
                                                            "x-api-key: " + key, api_->base_url() + "/blocks/count"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("200 total, 200 started, 200 done"), std::string::npos) << run.out;
  // No 2xx, because the handler's 502s fall under 5xx and the refused 429s under 4xx.
  EXPECT_NE(run.out.find("status codes: 0 2xx, 0 3xx, 100 4xx, 100 5xx"), std::string::npos) << run.out;
  EXPECT_EQ(usage(key), "200");
}

// Only a byte-for-byte match of x-master-key opens /admin/keys. A value sent as x-api-key is not
// accepted in its place.
TEST_F(KeyedApi, MasterKey) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
  } const cases[] = {
      {"exact key", {"x-master-key: " + kMasterKey}, 200},
      {"other letter case", {"x-master-key: master-key-0123"}, 403},
      {"one character more", {"x-master-key: " + kMasterKey + "4"}, 403},
      {"one character less", {"x-master-key: " + kMasterKey.substr(1)}, 403},
      {"no header", {}, 403},
      {"empty header", {"x-master-key;"}, 403},
      {"an API key instead", {"x-api-key: " + kMasterKey}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra;
    for (const std::string& h : c.headers) extra.insert(extra.end(), {"-H", h});
    const HttpAnswer answer = send("GET", "/admin/keys", extra);
    EXPECT_EQ(answer.status, c.status);
    // Only refusals are compared by body; a successful answer's body is the key list.
    if (c.status == 403) {
      EXPECT_EQ(answer.body, kForbidden);
    }
  }
  // With the master key, a wrong method gets 405 and the route's Allow list.
  const HttpAnswer wrong_method = send("DELETE", "/admin/keys", master());
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("allow"), "POST,GET,HEAD");
  // Without the key, the same wrong method gets 403, so the master check runs before the method
  // check.
  EXPECT_EQ(send("DELETE", "/admin/keys").status, 403);
}

// This process gets no environment map, unlike the fixture's. With no header or an empty header,
// the admin route still refuses with kForbidden.
TEST(UnconfiguredMasterKey, ClosesTheAdminRoutes) {
  TempDir dir;
  ApiProcess api(dir);
  ASSERT_TRUE(api.ready()) << api.err();
  for (const std::vector<std::string>& headers : {std::vector<std::string>{}, {"-H", "x-master-key;"}}) {
    const HttpAnswer answer = http_request(api.base_url() + "/admin/keys", "GET", headers);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.body, kForbidden);
  }
}

// Prefix of the 400 answers for text that is not valid JSON. kShape prefixes the 422 answers for
// valid JSON of the wrong shape.
const std::string kParse = "Failed to parse the request body as JSON: ";
const std::string kShape = "Failed to deserialize the JSON body into the target type: ";

// In "too deep", the 29-character prefix followed by 127 '[' puts the last bracket at column 29 +
// 127 = 156, the column the error reports. "missing field" points at column 12, the closing brace
// of the 12-character body.
TEST_F(KeyedApi, RequestBodies) {
  struct Case {
    const char* name;
    // With nullopt, the test sends a bare "Content-Type:". curl then removes the header instead of
    // adding its own form type for --data-binary.
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string answer;  // the whole plain-text answer; "" for the 200s
  } const cases[] = {
      {"empty body", "application/json", "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
      {"no content type", std::nullopt, R"({"name":"a","tier":"pro"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text type", "text/plain", R"({"name":"a","tier":"pro"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"form type", "application/x-www-form-urlencoded", R"({"name":"a","tier":"pro"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"charset parameter", "application/json; charset=utf-8", R"({"name":"a","tier":"pro"})", 200, ""},
      {"json suffix", "application/vnd.velmora+json", R"({"name":"a","tier":"pro"})", 200, ""},
      {"unknown member skipped", "application/json", R"({"name":"a","tier":"pro","extra":[1,2]})", 200, ""},
      {"array form", "application/json", R"(["a","pro"])", 200, ""},
      {"trailing text not read", "application/json", R"({"name":"a","tier":"pro"}xyz)", 200, ""},
      {"missing field", "application/json", R"({"name":"a"})", 422,
       kShape + "missing field `tier` at line 1 column 12"},
      {"member names are case-sensitive", "application/json", R"({"name":"a","Tier":"pro"})", 422,
       kShape + "missing field `tier` at line 1 column 25"},
      {"duplicate field", "application/json", R"({"name":"a","name":"b","tier":"pro"})", 422,
       kShape + "duplicate field `name` at line 1 column 18"},
      {"wrong type", "application/json", "{\n\"name\": 5, \"tier\": \"pro\"}", 422,
       kShape + "name: invalid type: integer `5`, expected a string at line 2 column 9"},
      {"not an object", "application/json", "true", 422,
       kShape + "invalid type: boolean `true`, expected struct CreateKeyRequest at line 1 column 4"},
      {"malformed", "application/json", R"({"name":"a",})", 400, kParse + "trailing comma at line 1 column 13"},
      {"ends early", "application/json", R"({"name":"a")", 400,
       kParse + "EOF while parsing an object at line 1 column 11"},
      // The object is the first level; a skipped member's arrays count too.
      {"too deep", "application/json", R"({"name":"a","tier":"pro","x":)" + std::string(127, '[') + "]}", 400,
       kParse + "recursion limit exceeded at line 1 column 156"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto extra = master();
    extra.insert(
        extra.end(),
        {"-H", c.content_type ? "Content-Type: " + *c.content_type : "Content-Type:", "--data-binary", c.body});
    const HttpAnswer answer = send("POST", "/admin/keys", extra);
    EXPECT_EQ(answer.status, c.status);
    // A 200 creates a real key named "a", so only the type of the answer is checked.
    if (c.status == 200) {
      EXPECT_EQ(answer.header("content-type"), "application/json");
      continue;
    }
    EXPECT_EQ(answer.body, c.answer);
    // Body refusals are plain text, unlike the JSON refusals of the key and tier checks.
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
  }
  // A well-formed body with an unknown tier gets a JSON 400 from the handler, not a plain-text
  // 422.
  const HttpAnswer gold = send("POST", "/admin/keys",
                               {"-H", "x-master-key: " + kMasterKey, "-H", "Content-Type: application/json",
                                "--data-binary", R"({"name":"g","tier":"gold"})"});
  EXPECT_EQ(gold.status, 400);
  EXPECT_EQ(gold.body, R"({"error":"invalid_tier","message":"Unknown tier: gold"})");
  // The tier is checked before anything is written, so no row exists for "g".
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE name = 'g'"), "0");
}

// The layers answer before the body is read; the limit bites only where a
// handler reads the body, and never makes the server hold the whole body.
TEST_F(KeyedApi, AccessLayersAnswerBeforeTheBodyLimit) {
  // The two files are the limit, 10485760 bytes, and one byte more. The exact-size body reaches
  // the JSON parser, which fails on the first 'x', so the limit itself is allowed.
  const std::filesystem::path exact = dir_->path() / "exact.bin";
  const std::filesystem::path over = dir_->path() / "over.bin";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // curl reads it.
  std::ofstream(exact, std::ios::binary) << std::string(10485760, 'x');
  std::ofstream(over, std::ios::binary) << std::string(10485761, 'x');
  const std::string json = "Content-Type: application/json";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    std::filesystem::path body;
    int status;
    std::string answer;
  } const cases[] = {
      {"exact size is read",
       "POST",
       "/admin/keys",
       {"x-master-key: " + kMasterKey, json},
       exact,
       400,
       kParse + "expected value at line 1 column 1"},
      {"one byte more",
       "POST",
       "/admin/keys",
       {"x-master-key: " + kMasterKey, json},
       over,
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"wrong type before the limit",
       "POST",
       "/admin/keys",
       {"x-master-key: " + kMasterKey},
       over,
       415,
       "Expected request with `Content-Type: application/json`"},
      {"no master key", "POST", "/admin/keys", {json}, over, 403, kForbidden},
      {"no API key", "POST", "/transactions", {json}, over, 401, kMissingKey},
      {"no API key, bad body", "POST", "/transactions", {json}, exact, 401, kMissingKey},
      {"preflight", "OPTIONS", "/admin/keys", {json}, over, 200, ""},
      {"a webhook checks its sender before the body", "POST", "/webhooks/crypto", {json}, over, 401, ""},
      {"Stripe's signature is checked on a body within the limit",
       "POST",
       "/webhooks/stripe",
       {json},
       over,
       413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : cases) {
    // Every case runs over HTTP/1.1 and again over HTTP/2 without an upgrade, so both ways in
    // apply the same limit.
    for (const bool http2 : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (http2 ? " over HTTP/2" : ""));
      // curl's "@path" makes it read the body from that file.
      std::vector<std::string> extra = {"--data-binary", "@" + c.body.string()};
      for (const std::string& h : c.headers) extra.insert(extra.end(), {"-H", h});
      if (http2) extra.push_back("--http2-prior-knowledge");
      const HttpAnswer answer = send(c.method, c.path, extra);
      EXPECT_EQ(answer.status, c.status);
      // An empty expected answer means the body is not compared; the preflight and crypto webhook
      // cases use this.
      if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer);
      }
      if (c.status == 413) {
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
      }
      EXPECT_EQ(answer.header("access-control-allow-origin"), "*");
    }
  }
  // A keyed request whose body is over the limit is refused 413, yet it is counted once, because
  // the key layer counts before the body is read.
  const std::string key = new_key("free");
  const HttpAnswer counted =
      send("POST", "/transactions", {"-H", "x-api-key: " + key, "-H", json, "--data-binary", "@" + over.string()});
  EXPECT_EQ(counted.status, 413);
  EXPECT_EQ(usage(key), "1");
}

// An empty name and a tier in capitals are both accepted, and the answer gives the tier in
// lowercase.
TEST_F(KeyedApi, AdminCreateAndListRoundTrip) {
  auto extra = master();
  extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", R"({"name":"","tier":"PRO"})"});
  const HttpAnswer created = send("POST", "/admin/keys", extra);
  ASSERT_EQ(created.status, 200);
  const nlohmann::json answer = nlohmann::json::parse(created.body);
  const std::string key = answer.at("key");
  // That is 56 characters. The prefix stored and listed is the first 12, which is "vl_live_" plus
  // four more.
  EXPECT_EQ(key.size(), 56u);
  EXPECT_TRUE(key.starts_with("vl_live_"));
  EXPECT_EQ(answer.at("prefix"), key.substr(0, 12));
  EXPECT_EQ(answer.at("tier"), "pro");
  EXPECT_EQ(answer.at("name"), "");
  EXPECT_EQ(answer.at("warning"), "The full key is shown only once. Store it securely.");
  // UTC with an explicit +00:00 offset, and fractional seconds of 3, 6 or 9 digits or none.
  EXPECT_TRUE(std::regex_match(answer.at("created_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // Keys in alphabetical order, as written on the wire.
  EXPECT_TRUE(created.body.starts_with(R"({"created_at":)"));
  EXPECT_LT(created.body.find(R"("tier":)"), created.body.find(R"("warning":)"));

  // Lowercase hex of the key's SHA-256, the form in which the list and the file hold it.
  const std::string digest = hex_encode(sha256(key));
  // The list is read before and after one use, so last_used_at is shown null first and set
  // afterwards.
  for (const bool used : {false, true}) {
    SCOPED_TRACE(used ? "after one use" : "never used");
    if (used) {
      EXPECT_EQ(send("GET", "/blocks/count", {"-H", "x-api-key: " + key}).status, 502);
    }
    const HttpAnswer listed = send("GET", "/admin/keys", master());
    ASSERT_EQ(listed.status, 200);
    // The full key must never appear in the list's text.
    EXPECT_EQ(listed.body.find(key), std::string::npos);
    const nlohmann::json list = nlohmann::json::parse(listed.body);
    ASSERT_TRUE(list.is_array());
    // The ids are checked to run downward, so the first entry is the key this test just made.
    const nlohmann::json& first = list.at(0);
    EXPECT_EQ(first.at("key_hash"), digest);
    EXPECT_EQ(first.at("key_prefix"), key.substr(0, 12));
    EXPECT_EQ(first.at("active"), true);
    // The list spells the tier "Pro", while the create answer gave "pro".
    EXPECT_EQ(first.at("tier"), "Pro");
    EXPECT_TRUE(
        std::regex_match(first.at("created_at").get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(first.at("last_used_at").is_null(), !used);
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list.at(i).at("id"), list.at(i - 1).at("id"));
  }

  // The file holds the digest and the prefix, never the key.
  EXPECT_EQ(sql("SELECT key_prefix || ' ' || tier FROM api_keys WHERE key_hash = '" + digest + "'"),
            key.substr(0, 12) + " 1");
  // The part after "vl_live_" must not appear in the hash or name columns.
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys WHERE key_hash LIKE '%" + key.substr(8) + "%' OR name LIKE '%" +
                key.substr(8) + "%'"),
            "0");
  // The raw database file is scanned for the secret part of the key; the hex digest must be found
  // there as text.
  std::ifstream file(dir_->path() / "vl_api.db", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(key.substr(8)), std::string::npos);
  EXPECT_NE(bytes.find(digest), std::string::npos);
}

}  // namespace
}  // namespace vl::test
