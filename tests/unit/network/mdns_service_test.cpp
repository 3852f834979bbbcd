// The mDNS service against interface lists of the test's own: an interface
// index that no device has is one whose join the kernel refuses, and each look
// at the interfaces is seen as a call of the list. The service runs on the
// test's thread, one handler at a time.
#include "network/mdns/mdns_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/ed25519.h"
#include "tests/support/stdout_capture.h"

namespace velmora::p2p::mdns {
namespace {

using namespace std::chrono_literals;

// 10.9.9.9 on an interface index no device has.
constexpr MulticastInterface kMissingDevice{999'999, 0x0A090909};
constexpr std::string_view kRefusalLine = "mDNS cannot join the group on 10.9.9.9";

boost::asio::awaitable<void> ignore_events(MdnsEvent) { co_return; }

PeerId mdns_test_peer() { return PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key()); }

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Serves `io` on this thread until `done` holds or ten seconds pass; a failure
// that escapes a handler would end the node, so it fails the test here.
bool serve_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    EXPECT_NO_THROW(io.run_one_for(50ms));
  }
  return done();
}

struct ListedInterfaces {
  std::vector<MulticastInterface> now;
  int looks = 0;
  std::function<void()> fail;  // run by the next look, which it makes throw
};

MdnsConfig config_listing(ListedInterfaces& listed) {
  MdnsConfig config;
  config.interface_check = 5ms;
  config.interfaces = [&listed] {
    ++listed.looks;
    if (listed.fail) std::exchange(listed.fail, nullptr)();
    return listed.now;
  };
  return config;
}

// A refusal is told once while its interface stays, and again when the
// interface has gone and come back: a join may work then.
TEST(MdnsService, TellsARefusalAgainWhenItsInterfaceComesBack) {
  struct Step {
    const char* name;
    std::vector<MulticastInterface> now;
    std::size_t told;
  };
  const Step steps[] = {
      {"stays", {kMissingDevice}, 0},
      {"goes", {}, 0},
      {"comes back", {kMissingDevice}, 1},
      {"stays again", {kMissingDevice}, 0},
  };
  vl::test::init_plain_logging("velmora::network=debug");
  boost::asio::io_context io;
  ListedInterfaces listed;
  listed.now = {kMissingDevice};
  std::string first_look;
  std::unique_ptr<MdnsService> service;
  {
    vl::test::StdoutCapture log;
    auto created = MdnsService::create(io, mdns_test_peer(), config_listing(listed), ignore_events);
    first_look = log.take();
    ASSERT_TRUE(created.ok()) << created.error();
    service = std::move(created).value();
  }
  EXPECT_EQ(count_of(first_look, kRefusalLine), 1u) << first_look;
  service->start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    listed.now = step.now;
    // A look tells what it found in the handler that reads the list.
    const int seen = listed.looks;
    vl::test::StdoutCapture log;
    const bool looked = serve_until(io, [&] { return listed.looks > seen; });
    const std::string lines = log.take();
    ASSERT_TRUE(looked);
    EXPECT_EQ(count_of(lines, kRefusalLine), step.told) << lines;
  }
}

// A loop that fails ends alone: the node goes on serving. A std::exception's
// text is the log's ERROR line; anything else is written to standard error.
TEST(MdnsService, ALoopThatFailsEndsAloneAndSaysWhy) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string log_line;    // empty: none
    std::string error_text;  // a pattern: the loop that fails is the one that looks first
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("no memory for the list"); },
       "ERROR velmora::network: mDNS stopped: no memory for the list", ""},
      {"anything else", [] { throw 7; }, "", "mDNS interface (check|notices) loop failed\n"},
  };
  vl::test::init_plain_logging();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    ListedInterfaces listed;
    auto created = MdnsService::create(io, mdns_test_peer(), config_listing(listed), ignore_events);
    ASSERT_TRUE(created.ok()) << created.error();
    std::unique_ptr<MdnsService> service = std::move(created).value();
    service->start();
    vl::test::StdoutCapture log;
    testing::internal::CaptureStderr();
    listed.fail = c.fail;
    const int seen = listed.looks;
    EXPECT_TRUE(serve_until(io, [&] { return listed.looks > seen; }));
    bool served = false;
    boost::asio::post(io, [&] { served = true; });
    EXPECT_TRUE(serve_until(io, [&] { return served; }));
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string lines = log.take();
    if (c.log_line.empty()) {
      EXPECT_EQ(lines.find("mDNS stopped"), std::string::npos) << lines;
    } else {
      EXPECT_NE(lines.find(c.log_line), std::string::npos) << lines;
    }
    EXPECT_THAT(errors, testing::MatchesRegex(c.error_text));
  }
}

}  // namespace
}  // namespace velmora::p2p::mdns
