// A handler that fails, on whichever thread, ends its own connection without
// an answer; its text goes to standard error and the service keeps serving.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/running_process.h"
#include "tests/support/temp_dir.h"

namespace vl::test {
namespace {

// What one curl run gave: its exit status, and the text curl wrote for %{http_code}.
struct CurlOutcome {
  int exit_status = -1;
  std::string status;  // "000" when nothing was answered
};

// The body is discarded with -o /dev/null, so standard output holds only the status code.
CurlOutcome curl(std::uint16_t port, const std::string& method, const std::string& path,
                 const std::vector<std::string>& extra = {}) {
  // --max-time bounds a connection that is never answered, and --noproxy keeps requests to
  // localhost off any proxy.
  std::vector<std::string> args = {"-s", "--noproxy",    "*",  "--max-time", "20", "-o", "/dev/null",
                                   "-w", "%{http_code}", "-X", method};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const ProcessResult run = run_process("/usr/bin/curl", args);
  return {run.exit_status, run.out};
}

TEST(HandlerFailure, EndsItsConnectionOnlyAndIsWrittenToStandardError) {
  TempDir dir;
  // The child takes the directory for its database as its only argument.
  RunningProcess service(VL_FAILING_HANDLERS_CHILD, {dir.str()});
  ASSERT_TRUE(service.wait_for_output("\n")) << service.err();
  // The first line is "port N"; substr(5) skips "port " and stoul stops at the newline.
  const auto port = static_cast<std::uint16_t>(std::stoul(service.out().substr(5)));

  struct Case {
    const char* where;
    std::string method;
    std::string path;
    std::vector<std::string> curl_options;
    std::string text;
  };
  // The run time case expects the bare exception text, while the other two expect a prefix naming
  // the place that failed.
  const std::vector<Case> cases = {
      {"server thread", "GET", "/status", {}, "request handler failed: status broke on a server thread\n"},
      {"server thread, HTTP/2 stream",
       "GET",
       "/status",
       {"--http2-prior-knowledge"},
       "request handler failed: status broke on a server thread\n"},
      {"database pool thread", "GET", "/docs", {}, "database job failed: docs broke on a pool thread\n"},
      {"run time thread", "POST", "/webhooks/stripe", {}, "webhook broke in the run time\n"},
  };
  // This is how much of standard error the earlier cases have already accounted for.
  std::size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const CurlOutcome failed = curl(port, c.method, c.path, c.curl_options);
    EXPECT_NE(failed.exit_status, 0);
    EXPECT_EQ(failed.status, "000");  // no answer at all
    // Each case adds its own line.
    ASSERT_TRUE(service.wait_for_error(c.text, written)) << service.err();
    const std::string err = service.err();
    // Everything written since the previous case must be exactly this one line, with nothing else
    // added.
    EXPECT_EQ(err.substr(written), c.text);
    written = err.size();
    // Other requests are still served.
    EXPECT_EQ(curl(port, "GET", "/blocks/count").status, "401");
    EXPECT_TRUE(service.running());
  }
}

}  // namespace
}  // namespace vl::test
