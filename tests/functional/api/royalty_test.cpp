// Royalty splits through a running vl-api: the percentage check, creation,
// reading and listing, the scoping by key, distribution (also under
// concurrent requests), and a creation that fails half way leaving nothing.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "tests/functional/api/api_suite.h"
#include "tests/support/process.h"

namespace vl::test {
namespace {

// Whole-string pattern, since matches uses std::regex_match: "dist_" and exactly 32 lowercase hex
// digits, so an id with anything before or after it fails.
const std::regex kDistributionId("dist_[0-9a-f]{32}");
// Exactly 128 lowercase hex digits; uppercase or any other length fails.
const std::regex kSignature("[0-9a-f]{128}");
// The space-separated form with no fraction and no zone, which stored rows come back in
// (created_at, and distributed_at when read by GET).
const std::regex kSqliteTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
// The form the distribute answer uses: a 'T' separator, an optional fraction of exactly 3, 6 or 9
// digits, and the offset written only as +00:00, so a 'Z' suffix or a 4-digit fraction fails.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Short-circuits on is_string, so a null or numeric value yields false instead of get<std::string>
// throwing.
bool matches(const nlohmann::json& value, const std::regex& pattern) {
  return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

// Every test issues its own keys, so counts and lists scoped by key see only that test's splits,
// even though the suite shares one running service and database.
class RoyaltyApi : public ApiSuite {
 protected:
  // A master key must be set for the suite, because new_key issues every key with it.
  static void SetUpTestSuite() { start({{"VL_MASTER_KEY", kMasterKey}}); }

  // A new enterprise key (no daily limit) named `name`.
  static std::string new_key(const std::string& name) { return issue_key(kMasterKey, name, "enterprise"); }

  // The body goes out byte for byte through --data-binary, so malformed JSON reaches the server
  // exactly as written.
  static HttpAnswer create(const std::string& key, const std::string& body) {
    return send("POST", "/royalty/split",
                {"-H", "x-api-key: " + key, "-H", "Content-Type: application/json", "--data-binary", body});
  }
  // Sends only the key header: no body and no content type.
  static HttpAnswer as(const std::string& key, const std::string& method, const std::string& path) {
    return send(method, path, {"-H", "x-api-key: " + key});
  }

  // Returns "S R" as one string joined by SQLite's ||: S splits owned by the key and R recipients
  // across them, e.g. "2 2" after two one-recipient splits.
  static std::string rows_of(const std::string& key) {
    return sql("SELECT (SELECT count(*) FROM royalty_splits WHERE api_key_id = " + key_id(key) +
               ") || ' ' || (SELECT count(*) FROM royalty_recipients WHERE split_id IN "
               "(SELECT id FROM royalty_splits WHERE api_key_id = " +
               key_id(key) + "))");
  }
};

// Only the sum is checked: 150 and -50 pass, and so does a duplicate address with a 0 share. In
// the wrapping cases the expected message gives the exact sum, e.g. 2 × 9223372036854775807 + 102
// = 18446744073709551716, not the wrapped 100.
TEST_F(RoyaltyApi, OnlyATotalOfExactly100IsAccepted) {
  const std::string key = new_key("pct");
  const std::string kDeserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* name;
    std::string recipients;  // the JSON array
    int status;
    std::string body;  // the whole answer; for 200 only the stored rows are checked
  } const cases[] = {
      {"no recipients", "[]", 400,
       R"({"error":"invalid_percentages","message":"Total percentage must be 100%, got 0%","total":0})"},
      {"150 and -50", R"([{"address":"a","percentage":150},{"address":"b","percentage":-50}])", 200, ""},
      {"one of 100", R"([{"address":"a","percentage":100}])", 200, ""},
      {"zero share passes", R"([{"address":"a","percentage":100},{"address":"a","percentage":0}])", 200, ""},
      {"99", R"([{"address":"a","percentage":50},{"address":"b","percentage":49}])", 400,
       R"({"error":"invalid_percentages","message":"Total percentage must be 100%, got 99%","total":99})"},
      {"101", R"([{"address":"a","percentage":50},{"address":"b","percentage":51}])", 400,
       R"({"error":"invalid_percentages","message":"Total percentage must be 100%, got 101%","total":101})"},
      // Both sums wrap round to exactly 100 in 64 bits.
      {"over the top of 64 bits",
       R"([{"address":"a","percentage":9223372036854775807},{"address":"b","percentage":9223372036854775807},)"
       R"({"address":"c","percentage":102}])",
       400,
       R"({"error":"invalid_percentages","message":"Total percentage must be 100%, got 18446744073709551716%",)"
       R"("total":18446744073709551716})"},
      {"below the bottom of 64 bits",
       R"([{"address":"a","percentage":-9223372036854775808},{"address":"b","percentage":-9223372036854775808},)"
       R"({"address":"c","percentage":100}])",
       400,
       R"({"error":"invalid_percentages","message":"Total percentage must be 100%, got -18446744073709551516%",)"
       R"("total":-18446744073709551516})"},
      {"a share beyond 64 bits", R"([{"address":"a","percentage":9223372036854775808}])", 422,
       kDeserialize + "recipients[0].percentage: invalid value: integer `9223372036854775808`, expected i64 "
                      "at line 1 column 73"},
      {"a fraction", R"([{"address":"a","percentage":99.5}])", 422,
       kDeserialize + "recipients[0].percentage: invalid type: floating point `99.5`, expected i64 "
                      "at line 1 column 58"},
      {"no address", R"([{"percentage":100}])", 422,
       kDeserialize + "recipients[0]: missing field `address` at line 1 column 44"},
  };
  // Counts the cases expected to succeed so far, so a rejected request that still left a row shows
  // up at its own case.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 422 columns count from the start of this whole body: in
    // {"name":"n","recipients":[{"address":"a","percentage":99.5}]} the value 99.5 fills columns
    // 55 to 58, and in the no-address case the closing brace of the recipient is column 44.
    const HttpAnswer answer = create(key, R"({"name":"n","recipients":)" + c.recipients + "}");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      ++stored;
    } else {
      EXPECT_EQ(answer.body, c.body);
    }
    // Checked after every case, failures included.
    EXPECT_EQ(sql("SELECT count(*) FROM royalty_splits WHERE api_key_id = " + key_id(key)), std::to_string(stored));
  }
}

TEST_F(RoyaltyApi, CreateGetAndListKeepRecipientsInTheirOrder) {
  const std::string key = new_key("studio");
  // Name after recipients, the third recipient's fields reversed and an unknown "extra" field: all
  // accepted, and recipients keep the order sent rather than being sorted.
  const std::string body = R"({"recipients":[{"address":"zed","percentage":50},{"address":"amy","percentage":30},)"
                           R"({"percentage":20,"address":"max"}],"name":"album","extra":true})";
  const HttpAnswer created = create(key, body);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("content-type"), "application/json");
  // Checked on the raw text because parsing into nlohmann::json keeps no key order; this pins
  // distribution_id as the first field.
  EXPECT_TRUE(created.body.starts_with(R"({"distribution_id":"dist_)")) << created.body;
  const nlohmann::json split = nlohmann::json::parse(created.body);
  const std::string id = split.at("distribution_id");
  EXPECT_TRUE(matches(split.at("distribution_id"), kDistributionId));
  EXPECT_TRUE(matches(split.at("signature"), kSignature));
  EXPECT_EQ(split.at("message"), "Royalty split created. Use /royalty/split/:id/distribute to execute distribution.");
  EXPECT_EQ(split.at("name"), "album");
  EXPECT_EQ(split.at("status"), "active");
  EXPECT_EQ(split.at("total_percentage"), 100);
  // Arrays compare in order while objects compare by key, so max's reversed fields still match but
  // a reordered recipient list would not.
  const nlohmann::json sent = nlohmann::json::parse(R"([{"address":"zed","percentage":50},)"
                                                    R"({"address":"amy","percentage":30},)"
                                                    R"({"address":"max","percentage":20}])");
  EXPECT_EQ(split.at("recipients"), sent);
  // Seven fields exactly: the answer carries nothing beyond those checked above.
  EXPECT_EQ(split.size(), 7u);

  const HttpAnswer got = as(key, "GET", "/royalty/split/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  const nlohmann::json stored = nlohmann::json::parse(got.body);
  EXPECT_EQ(stored.at("distribution_id"), id);
  EXPECT_EQ(stored.at("signature"), split.at("signature"));
  EXPECT_EQ(stored.at("name"), "album");
  EXPECT_EQ(stored.at("status"), "active");
  EXPECT_EQ(stored.at("total_percentage"), 100);
  // The field is present but null until the split is distributed.
  EXPECT_TRUE(stored.at("distributed_at").is_null());
  EXPECT_TRUE(matches(stored.at("created_at"), kSqliteTime));
  nlohmann::json with_amounts = sent;
  // Reading back adds amount_distributed, 0 for each recipient of an undistributed split.
  for (nlohmann::json& r : with_amounts) r["amount_distributed"] = 0;
  EXPECT_EQ(stored.at("recipients"), with_amounts);
  EXPECT_EQ(stored.size(), 8u);

  // The same request again: a split of its own, with its own signature.
  const HttpAnswer again = create(key, body);
  ASSERT_EQ(again.status, 200) << again.body;
  const nlohmann::json second = nlohmann::json::parse(again.body);
  // The identical body makes a second split; neither the id nor the signature repeats.
  EXPECT_NE(second.at("distribution_id"), id);
  EXPECT_NE(second.at("signature"), split.at("signature"));
  EXPECT_TRUE(matches(second.at("signature"), kSignature));

  const HttpAnswer listed = as(key, "GET", "/royalty/splits");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const nlohmann::json list = nlohmann::json::parse(listed.body);
  EXPECT_EQ(list.at("count"), 2);
  ASSERT_EQ(list.at("splits").size(), 2u);
  // Newest first: the second split leads, and the first entry equals the single-split GET body
  // field for field.
  EXPECT_EQ(list.at("splits").at(0).at("distribution_id"), second.at("distribution_id"));
  EXPECT_EQ(list.at("splits").at(1), stored);

  // A key with no splits gets an empty list with count 0, not a 404.
  EXPECT_EQ(as(new_key("empty"), "GET", "/royalty/splits").body, R"({"count":0,"splits":[]})");
}

TEST_F(RoyaltyApi, AnotherKeysSplitIsNotFound) {
  const std::string owner = new_key("owner");
  const std::string other = new_key("other");
  const HttpAnswer created = create(owner, R"({"name":"mine","recipients":[{"address":"a","percentage":100}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).at("distribution_id");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
  } const cases[] = {
      {"read another key's split", "GET", "/royalty/split/" + id,
       R"({"error":"not_found","message":"Royalty split ')" + id + R"(' not found"})"},
      {"distribute another key's split", "POST", "/royalty/split/" + id + "/distribute",
       R"({"error":"not_found","message":"Royalty split ')" + id + R"(' not found"})"},
      {"unknown id", "GET", "/royalty/split/dist_nothing",
       R"({"error":"not_found","message":"Royalty split 'dist_nothing' not found"})"},
      {"id named as decoded", "POST", "/royalty/split/a%20%27b/distribute",
       R"({"error":"not_found","message":"Royalty split 'a 'b' not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every request is made with the other key, which owns nothing.
    const HttpAnswer answer = as(other, c.method, c.path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, c.body);
  }
  // The refused distribute left the owner's split active and the other key's list empty.
  EXPECT_EQ(as(other, "GET", "/royalty/splits").body, R"({"count":0,"splits":[]})");
  const nlohmann::json still = nlohmann::json::parse(as(owner, "GET", "/royalty/split/" + id).body);
  EXPECT_EQ(still.at("status"), "active");
}

TEST_F(RoyaltyApi, DistributingTwiceIsRefused) {
  const std::string key = new_key("payer");
  const HttpAnswer created =
      create(key, R"({"name":"tour","recipients":[{"address":"x","percentage":70},{"address":"w","percentage":30}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).at("distribution_id");
  const std::string path = "/royalty/split/" + id + "/distribute";

  // Whatever body the request carries is ignored.
  const HttpAnswer first = send("POST", path, {"-H", "x-api-key: " + key, "--data-binary", "not json"});
  ASSERT_EQ(first.status, 200) << first.body;
  const nlohmann::json done = nlohmann::json::parse(first.body);
  // The distribute answer gives distributed_at in RFC 3339, while the GET below returns the stored
  // form.
  EXPECT_TRUE(matches(done.at("distributed_at"), kRfc3339)) << done.at("distributed_at");
  EXPECT_EQ(done.at("distribution_id"), id);
  EXPECT_EQ(done.at("message"), "Royalty distribution marked complete. Recipients should receive payments.");
  EXPECT_EQ(done.at("status"), "distributed");
  EXPECT_EQ(done.at("recipients"), nlohmann::json::parse(R"([{"address":"x","amount_distributed":0,"percentage":70},)"
                                                         R"({"address":"w","amount_distributed":0,"percentage":30}])"));
  // Five fields: no name, signature or total_percentage in this answer.
  EXPECT_EQ(done.size(), 5u);

  // No body this time; the refusal depends only on the split's state.
  const HttpAnswer second = as(key, "POST", path);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, R"({"error":"already_distributed","message":"This split has already been distributed"})");

  const nlohmann::json stored = nlohmann::json::parse(as(key, "GET", "/royalty/split/" + id).body);
  EXPECT_EQ(stored.at("status"), "distributed");
  EXPECT_TRUE(matches(stored.at("distributed_at"), kSqliteTime));
  // Recipients and amounts are unchanged by distribution: amount_distributed stays 0.
  EXPECT_EQ(stored.at("recipients"), done.at("recipients"));
}

// Concurrent requests may all find the split active; the update lets one win.
TEST_F(RoyaltyApi, ConcurrentDistributionsMarkTheSplitOnce) {
  const std::string key = new_key("race");
  const HttpAnswer created = create(key, R"({"name":"r","recipients":[{"address":"a","percentage":100}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = nlohmann::json::parse(created.body).at("distribution_id");
  // One curl run: all transfers start at once (--parallel-immediate, up to 16 together) and -w
  // prints each status on its own line. --noproxy * keeps the local requests off any proxy.
  std::vector<std::string> args = {"-s",
                                   "--noproxy",
                                   "*",
                                   "--max-time",
                                   "60",
                                   "--parallel",
                                   "--parallel-immediate",
                                   "--parallel-max",
                                   "16",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "x-api-key: " + key,
                                   "-w",
                                   "%{http_code}\n"};
  // Each URL gets its own -o /dev/null, because curl pairs output options with URLs in order; the
  // bodies are dropped and only the -w lines reach stdout.
  for (int i = 0; i < 16; ++i) {
    args.insert(args.end(), {"-o", "/dev/null", api_->base_url() + "/royalty/split/" + id + "/distribute"});
  }
  // Without --fail, HTTP error statuses leave curl's exit status at 0; a non-zero status means a
  // transfer itself failed.
  const ProcessResult run = run_process("/usr/bin/curl", args);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::map<std::string, int> statuses;
  std::istringstream lines(run.out);
  // Tallies the status lines, e.g. {"200": 1, "400": 15} when one request wins.
  for (std::string line; std::getline(lines, line);) ++statuses[line];
  EXPECT_EQ(statuses["200"], 1) << run.out;
  // The losers may see the split as already distributed (400) or as not found (404); both count,
  // as long as exactly one succeeds.
  EXPECT_EQ(statuses["400"] + statuses["404"], 15) << run.out;
}

// A recipient insert that fails takes the split row with it, and the
// connection it ran on is fit for the next request.
TEST_F(RoyaltyApi, AFailedCreationLeavesNoRows) {
  const std::string key = new_key("doomed");
  // The trigger aborts only the 'refused' recipient, so the 'ok' row before it is written and must
  // be rolled back together with the split.
  sql("CREATE TRIGGER fail_recipient_for_test BEFORE INSERT ON royalty_recipients "
      "WHEN NEW.recipient_address = 'refused' BEGIN SELECT RAISE(ABORT, 'recipient refused for test'); END");
  // Three rounds, so a connection left unusable by one failure would show in a later round's
  // successful creation.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const HttpAnswer failed = create(key, R"({"name":"half","recipients":[{"address":"ok","percentage":60},)"
                                          R"({"address":"refused","percentage":40}]})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"db_error","message":"Failed to create royalty split: error returned from )"
                           R"(database: (code: 1811) recipient refused for test"})");
    // After a failure only the earlier rounds' one-recipient splits remain, e.g. "1 1" in the
    // second round.
    EXPECT_EQ(rows_of(key), std::to_string(attempt) + " " + std::to_string(attempt));
    const HttpAnswer fine = create(key, R"({"name":"whole","recipients":[{"address":"ok","percentage":100}]})");
    EXPECT_EQ(fine.status, 200) << fine.body;
    // The good creation adds one split with one recipient.
    EXPECT_EQ(rows_of(key), std::to_string(attempt + 1) + " " + std::to_string(attempt + 1));
  }
  // The trigger lives in the database the suite shares, so it is dropped before other tests run.
  sql("DROP TRIGGER fail_recipient_for_test");
  // Three splits remain, one good creation per round; none of the failed ones.
  EXPECT_EQ(nlohmann::json::parse(as(key, "GET", "/royalty/splits").body).at("count"), 3);
}

}  // namespace
}  // namespace vl::test
