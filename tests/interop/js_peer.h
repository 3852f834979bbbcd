// The js-libp2p test peer as a child process: JSON commands on its stdin,
// JSON events from its stdout, killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::p2p::test {

// Why the suite cannot run here, or nullopt when node and the installed
// packages are present.
std::optional<std::string> js_peer_unavailable();

// True when the environment variable CI is set and not empty: there, a
// missing peer fails the suite instead of skipping it.
bool ci_requires_js_peer();

// For a fixture's SetUp: skips the test when the js peer is missing, or fails
// it under CI, where a skipped suite would pass without testing anything.
#define VL_REQUIRE_JS_PEER()                                                             \
  do {                                                                                   \
    if (const auto why = ::velmora::p2p::test::js_peer_unavailable()) {                  \
      if (::velmora::p2p::test::ci_requires_js_peer()) FAIL() << *why << " (CI is set)"; \
      GTEST_SKIP() << *why;                                                              \
    }                                                                                    \
  } while (false)

class JsPeer {
 public:
  // `environment` adds NAME=value entries, PEER_GOSSIP=StrictSign say.
  explicit JsPeer(const std::vector<std::string>& environment = {});
  ~JsPeer();
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  bool running() const { return pid_ > 0; }
  void send(const nlohmann::json& command);
  // The first event (seen before or arriving within `timeout`) that matches.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds timeout);
  std::optional<nlohmann::json> wait_for_event(const std::string& name, std::chrono::milliseconds timeout);
  // Every event seen so far.
  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string partial_;
  std::vector<nlohmann::json> events_;
};

}  // namespace velmora::p2p::test
