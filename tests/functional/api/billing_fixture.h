// A running vl-api with the master key and all three webhook secrets set, and
// what the billing and webhook tests do to it: issue keys, send requests, and
// read or seed the SQLite file beside it with the sqlite3 program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "tests/functional/api/api_process.h"
#include "tests/support/process.h"

namespace vl::test {

inline const std::string kBillingMaster = "Master-Key-Billing";
inline const std::string kStripeSecret = "whsec_test_0123456789";
inline const std::string kGumroadSecret = "gumroad+secret/1";
inline const std::string kCryptoSecret = "crypto-secret-2";

class BillingApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    api_ = new ApiProcess(*dir_, {{"VL_MASTER_KEY", kBillingMaster},
                                  {"VL_STRIPE_WEBHOOK_SECRET", kStripeSecret},
                                  {"VL_GUMROAD_WEBHOOK_SECRET", kGumroadSecret},
                                  {"VL_CRYPTO_WEBHOOK_SECRET", kCryptoSecret}});
  }
  static void TearDownTestSuite() {
    delete api_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(api_->ready()) << api_->out() << api_->err(); }

  static HttpAnswer send(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    return http_request(api_->base_url() + path, method, std::move(extra));
  }
  // A JSON body to `path`, with further headers.
  static HttpAnswer post_json(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    std::vector<std::string> extra = {"-H", "Content-Type: application/json", "--data-binary", body};
    for (const std::string& h : headers) extra.insert(extra.end(), {"-H", h});
    return send("POST", path, extra);
  }
  static HttpAnswer keyed(const std::string& method, const std::string& path, const std::string& key,
                          const std::string& body = "") {
    std::vector<std::string> extra = {"-H", "x-api-key: " + key};
    if (!body.empty()) extra.insert(extra.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    return send(method, path, extra);
  }

  static std::string new_key(const std::string& tier = "free") {
    const HttpAnswer answer =
        post_json("/admin/keys", R"({"name":"billing","tier":")" + tier + R"("})", {"x-master-key: " + kBillingMaster});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false).value("key", "");
  }

  static std::string sql(const std::string& statement) {
    const ProcessResult run =
        run_process("/usr/bin/sqlite3", {"-cmd", ".timeout 5000", (dir_->path() / "vl_api.db").string(), statement});
    EXPECT_EQ(run.exit_status, 0) << statement << ": " << run.err;
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::string key_id(const std::string& key) {
    return sql("SELECT id FROM api_keys WHERE key_hash = '" + hex_encode(sha256(key)) + "'");
  }

  // Waits (with a deadline) for a log line holding `text`.
  static bool log_has(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (api_->out().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline ApiProcess* api_ = nullptr;
};

inline nlohmann::json parse(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

}  // namespace vl::test
