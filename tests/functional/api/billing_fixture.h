// A running vl-api with the master key and all three webhook secrets set, and
// the requests the billing and webhook tests send it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/functional/api/api_suite.h"
#include "tests/support/wait_until.h"

namespace vl::test {

inline const std::string kBillingMaster = "Master-Key-Billing";
inline const std::string kStripeSecret = "whsec_test_0123456789";
inline const std::string kGumroadSecret = "gumroad+secret/1";
inline const std::string kCryptoSecret = "crypto-secret-2";

class BillingApi : public ApiSuite {
 protected:
  static void SetUpTestSuite() {
    start({{"VL_MASTER_KEY", kBillingMaster},
           {"VL_STRIPE_WEBHOOK_SECRET", kStripeSecret},
           {"VL_GUMROAD_WEBHOOK_SECRET", kGumroadSecret},
           {"VL_CRYPTO_WEBHOOK_SECRET", kCryptoSecret}});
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

  static std::string new_key(const std::string& tier = "free") { return issue_key(kBillingMaster, "billing", tier); }

  // Waits (with a deadline) for a log line holding `text`.
  static bool log_has(const std::string& text) {
    return vl::test::wait_until([&] { return api_->out().find(text) != std::string::npos; }, std::chrono::seconds(10),
                                std::chrono::milliseconds(20));
  }
};

inline nlohmann::json parse(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body, nullptr, false); }

}  // namespace vl::test
