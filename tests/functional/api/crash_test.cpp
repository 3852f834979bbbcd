// vl-api killed with SIGKILL while keyed requests are in flight: whatever
// was answered was counted and stays counted, nothing is counted that was
// never sent, and the database file stays whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/functional/api/api_suite.h"
#include "tests/support/running_process.h"
#include "tests/support/wait_until.h"

namespace vl::test {
namespace {

// Requests curl has reported answered so far (any status), and all it has
// reported, answered or not, from its lines of status codes ("000": none came).
struct Reported {
  long answered = 0;
  long total = 0;
};
Reported reported(const std::string& out) {
  Reported r;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    ++r.total;
    if (line != "000") ++r.answered;
  }
  return r;
}

TEST(ApiCrash, AnsweredRequestsStayCountedAcrossKills) {
  constexpr int kRounds = 10;
  constexpr int kRequestsPerRound = 600;
  TempDir dir;
  const Env env = {{"VL_MASTER_KEY", kMasterKey}, {"VL_RPC_PORT", std::to_string(free_port())}};
  auto api = std::make_unique<ApiProcess>(dir, env);
  ASSERT_TRUE(api->ready()) << api->out() << api->err();
  const std::string key = issue_key(*api, kMasterKey, "crash", "enterprise");
  ASSERT_FALSE(key.empty());
  const std::string stored_sql =
      "SELECT COALESCE(SUM(request_count), 0) FROM daily_usage JOIN api_keys ON "
      "api_keys.id = api_key_id WHERE api_keys.name = 'crash'";
  long answered = 0;
  long sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Line-buffered, so each status reaches us as its answer comes in, not
    // when a pipe's worth of them has piled up in curl.
    std::vector<std::string> args = {"-oL",
                                     "/usr/bin/curl",
                                     "-s",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "60",
                                     "--parallel",
                                     "--parallel-immediate",
                                     "--parallel-max",
                                     "64",
                                     "-H",
                                     "x-api-key: " + key,
                                     "-w",
                                     "%{http_code}\n"};
    for (int i = 0; i < kRequestsPerRound; ++i)
      args.insert(args.end(), {"-o", "/dev/null", api->base_url() + "/audit"});
    RunningProcess curl("/usr/bin/stdbuf", args);
    sent += kRequestsPerRound;
    // Killed once the client holds answers, which went out only after the
    // commit that counted them, while most requests are still to come. Only
    // curl's end stops the wait early: however slow the service, answers come.
    vl::test::wait_until(
        [&] { return reported(curl.out()).answered > 0 || curl.wait_for_exit(std::chrono::milliseconds(0)); },
        std::chrono::seconds(60));
    ASSERT_GT(reported(curl.out()).answered, 0) << curl.err();
    api.reset();  // SIGKILL
    ASSERT_TRUE(curl.wait_for_exit(std::chrono::seconds(60)).has_value());
    const Reported round_end = reported(curl.out());
    ASSERT_EQ(round_end.total, kRequestsPerRound) << curl.err();
    answered += round_end.answered;

    api = std::make_unique<ApiProcess>(dir, env);
    ASSERT_TRUE(api->ready()) << api->out() << api->err();
    const long stored = std::stol(run_sql(dir, stored_sql));
    EXPECT_GE(stored, answered);
    EXPECT_LE(stored, sent);
    EXPECT_EQ(run_sql(dir, "PRAGMA integrity_check"), "ok");
  }
  // The kills came while requests were still to be answered.
  EXPECT_LT(answered, sent);
  std::printf("%ld of %ld requests answered\n", answered, sent);
}

}  // namespace
}  // namespace vl::test
