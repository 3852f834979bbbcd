// One running vl-api per test suite, and what the suites do to it: send
// requests, issue keys through /admin/keys, and read or seed the SQLite file
// beside it with the sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "tests/functional/api/api_process.h"
#include "tests/support/process.h"

namespace vl::test {

// The master key the suites start vl-api with, and the key layer's refusals.
inline const std::string kMasterKey = "Master-Key-0123";
inline const std::string kMissingKey =
    R"({"error":"missing_api_key","message":"API key required. Set x-api-key header or Authorization: Bearer <key>"})";
inline const std::string kForbidden = R"({"error":"forbidden","message":"Master key required for admin operations"})";
// The webhooks' refusals of a request that does not prove its sender.
inline const std::string kBadSignature =
    R"({"error":"invalid_signature","message":"Missing or invalid Stripe-Signature header"})";
inline const std::string kBadSecret =
    R"({"error":"invalid_webhook_secret","message":"Missing or invalid webhook secret"})";

// A new key named `name` of `tier`, made through the admin route of `api`.
inline std::string issue_key(const ApiProcess& api, const std::string& master, const std::string& name,
                             const std::string& tier) {
  const HttpAnswer answer = http_request(api.base_url() + "/admin/keys", "POST",
                                         {"-H", "x-master-key: " + master, "-H", "Content-Type: application/json",
                                          "--data-binary", nlohmann::json{{"name", name}, {"tier", tier}}.dump()});
  EXPECT_EQ(answer.status, 200) << answer.body;
  return nlohmann::json::parse(answer.body, nullptr, false).value("key", "");
}

// The output of `statement` on the database of the vl-api run in `dir`,
// without the last newlines.
inline std::string run_sql(const TempDir& dir, const std::string& statement) {
  const ProcessResult run =
      run_process("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", (dir.path() / "vl_api.db").string(), statement});
  EXPECT_EQ(run.exit_status, 0) << statement << ": " << run.err;
  std::string out = run.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ApiSuite : public ::testing::Test {
 protected:
  // For a suite's SetUpTestSuite. The suites run one after another, so they
  // can share the one slot; each stops its service in TearDownTestSuite.
  static void start(Env env) {
    dir_ = new TempDir;
    api_ = new ApiProcess(*dir_, std::move(env));
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(api_->ready()) << api_->out() << api_->err(); }

  static HttpAnswer send(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    return http_request(api_->base_url() + path, method, std::move(extra));
  }

  static std::string issue_key(const std::string& master, const std::string& name, const std::string& tier) {
    return vl::test::issue_key(*api_, master, name, tier);
  }
  static std::string sql(const std::string& statement) { return run_sql(*dir_, statement); }
  static std::string key_id(const std::string& key) {
    return sql("SELECT id FROM api_keys WHERE key_hash = '" + hex_encode(sha256(key)) + "'");
  }

  static inline TempDir* dir_ = nullptr;
  static inline ApiProcess* api_ = nullptr;
};

}  // namespace vl::test
