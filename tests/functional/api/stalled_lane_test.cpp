// A write lane held by a commit that does not come back: the key checks and
// writes queued behind it are answered as the pool's time-out once their wait
// runs out, over HTTP/1.1 and HTTP/2 alike, while the commit still hangs; once
// it ends the service is idle again and serves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "tests/functional/api/api_process.h"
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vl::test {
namespace {

constexpr const char* kMasterKey = "master-key-for-the-stall";
constexpr const char* kTimedOut = "pool timed out while waiting for an open connection";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(StalledLane, EveryRequestBehindAStalledCommitIsAnsweredInTimeAndTheServiceRecovers) {
  TempDir dir;
  RunningProcess service(VL_STALLED_LANE_CHILD, {dir.str(), "500", kMasterKey});
  ASSERT_TRUE(service.wait_for_output("\n")) << service.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(std::stoul(service.out().substr(5)));
  const std::vector<std::string> admin = {"-H",     std::string("x-master-key: ") + kMasterKey,
                                          "-H",     "content-type: application/json",
                                          "--data", R"({"name":"n","tier":"pro"})"};

  const HttpAnswer created = http_request(base + "/admin/keys", "POST", admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = nlohmann::json::parse(created.body).at("key").get<std::string>();
  const std::vector<std::string> keyed = {"-H", "x-api-key: " + key};

  ASSERT_EQ(http_request(base + "/status?hold", "GET").body, "held");
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string body_part;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 3; ++i) cases.push_back({"key check", "GET", "/account/usage", keyed, 500, "Database error"});
  std::vector<std::string> keyed_h2 = keyed;
  keyed_h2.push_back("--http2-prior-knowledge");
  cases.push_back({"key check over HTTP/2", "GET", "/account/usage", keyed_h2, 500, "Database error"});
  for (int i = 0; i < 2; ++i) {
    cases.push_back({"new key", "POST", "/admin/keys", admin, 500, std::string("Failed to create key: ") + kTimedOut});
  }
  std::vector<HttpAnswer> answers(cases.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    senders.emplace_back([&, i] { answers[i] = http_request(base + cases[i].path, cases[i].method, cases[i].extra); });
  }
  for (std::thread& sender : senders) sender.join();
  // Every answer came while the commit still hung.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(answers[i].status, cases[i].status) << answers[i].body;
    EXPECT_NE(answers[i].body.find(cases[i].body_part), std::string::npos) << answers[i].body;
  }
  const std::string logged = std::string("DB error validating API key: ") + kTimedOut;
  EXPECT_TRUE(wait_until([&] { return count_of(service.out(), logged) == 4; })) << service.out();

  ASSERT_EQ(http_request(base + "/status?release", "GET").body, "released");
  EXPECT_TRUE(wait_until([&] { return http_request(base + "/status?idle", "GET").body == "idle"; },
                         std::chrono::seconds(20), std::chrono::milliseconds(50)));
  // Idle is not yet served: the keyed read still waits for a connection, at
  // most the pool's 500 ms, which a loaded machine can spend before the lane
  // runs it. So it is asked until served, and a refusal other than that
  // time-out ends the asking.
  HttpAnswer served;
  EXPECT_TRUE(wait_until(
      [&] {
        served = http_request(base + "/account/usage", "GET", keyed);
        return served.status != 500 || served.body.find("Database error") == std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << served.body;
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_TRUE(nlohmann::json::parse(served.body, nullptr, false).contains("total_requests_30d")) << served.body;
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace vl::test
