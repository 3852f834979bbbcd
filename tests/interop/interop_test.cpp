// Our transport against a real js-libp2p peer (TCP, Noise, Yamux), in both
// directions, on 127.0.0.1 only.
#include <gtest/gtest.h>

#include "js_peer.h"
#include "tests/support/swarm_fixture.h"

namespace velmora::p2p::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Crosses the Noise chunk (65519), Yamux frame and 256 KiB window boundaries.
constexpr std::size_t kLargePayload = 300 * 1024 + 4321;

// Each test gets a new node of ours and a new js peer process. The js peer's id and first address
// come from its "ready" event.
class JsInterop : public ::testing::Test {
 protected:
  // The echo handler is set before listening so streams from js always find it. Port 0 lets the OS
  // choose, and listen returns the bound address.
  void SetUp() override {
    VL_REQUIRE_JS_PEER();
    us = std::make_unique<Node>(threads.io());
    us->swarm->set_protocol_handler(kEchoProtocol, echo_handler(threads.io()));
    our_address = us->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
    js = std::make_unique<JsPeer>();
    ASSERT_TRUE(js->running());
    const auto ready = js->wait_for_event("ready", 30s);
    ASSERT_TRUE(ready.has_value()) << "the js peer did not start";
    js_id = PeerId::parse(ready->at("peerId").get<std::string>()).value();
    js_address = Multiaddr::parse(ready->at("addrs").at(0).get<std::string>()).value();
  }
  // The js child is stopped and reaped first, then our node goes away.
  void TearDown() override {
    js.reset();
    us.reset();
  }

  std::string our_id() const { return us->swarm->local_peer_id().to_base58(); }

  // Asks js to echo kLargePayload bytes through our echo handler. Passes when js reports ok with
  // the full size.
  void expect_echo_from_js() {
    js->send({{"cmd", "echo"}, {"peer", our_id()}, {"size", kLargePayload}});
    const auto result = js->wait_for_event("echo-result", 30s);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->value("ok", false)) << result->dump();
    EXPECT_EQ(result->value("size", 0u), kLargePayload);
  }
  // The reverse direction: our swarm sends the pattern to js's echo and compares every byte
  // returned.
  void expect_echo_to_js() {
    const auto payload = pattern(kLargePayload);
    const auto echoed = echo_round_trip(*us->swarm, js_id, payload, 30s);
    ASSERT_TRUE(echoed.ok()) << echoed.error().message;
    EXPECT_TRUE(*echoed == payload) << "echo differs, " << echoed->size() << " bytes back";
  }

  IoThreads threads;
  std::unique_ptr<Node> us;
  std::unique_ptr<JsPeer> js;
  Multiaddr our_address;
  PeerId js_id = PeerId::from_public_key({});
  Multiaddr js_address;
};

// A failed dial is also reported as an event starting with "dial", so matching the prefix shows
// the failure's dump instead of a timeout.
TEST_F(JsInterop, JsDialsUsAndLargeStreamsFlowBothWays) {
  js->send({{"cmd", "dial"}, {"addr", our_address.to_string() + "/p2p/" + our_id()}});
  const auto dialed = js->wait_for([](const json& e) { return e.value("event", "").starts_with("dial"); }, 20s);
  ASSERT_TRUE(dialed.has_value());
  ASSERT_EQ(dialed->value("event", ""), "dialed") << dialed->dump();
  EXPECT_EQ(dialed->value("peer", ""), our_id());
  const auto established = us->events.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, js_id);
  // Listener, because js dialed us.
  EXPECT_EQ(established->endpoint, Endpoint::Listener);
  expect_echo_from_js();
  expect_echo_to_js();
}

TEST_F(JsInterop, WeDialJsAndTheConnectionOutlivesItsPingProbe) {
  ASSERT_TRUE(us->dial(js_address).ok());  // js's address already names its /p2p id
  const auto established = us->events.wait_for<ConnectionEstablished>();
  ASSERT_TRUE(established.has_value());
  EXPECT_EQ(established->peer, js_id);
  const auto opened = js->wait_for_event("connection:open", 10s);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->value("peer", ""), our_id());
  expect_echo_to_js();
  expect_echo_from_js();
  // js opens identify at once and a ping stream every 10 s; both get "na",
  // and the connection must survive them. Nothing may close it meanwhile.
  EXPECT_FALSE(us->events.wait_for<ConnectionClosed>({}, 12500ms).has_value());
  // Waiting only 1 ms is enough here: the 12.5 s wait above has already passed, and already-read
  // events are checked first.
  EXPECT_FALSE(js->wait_for_event("connection:close", 1ms).has_value());
  expect_echo_to_js();
}

// Replaces the trailing /p2p component with a stranger's id. dial() only starts the attempt, so
// the refusal arrives later as an OutgoingConnectionError event.
TEST_F(JsInterop, OurDialNamingTheWrongPeerIdIsRefused) {
  const auto stranger = PeerId::from_public_key(vl::ed25519::SigningKey::generate().public_key()).to_base58();
  auto wrong = js_address.components();
  wrong.back().value = stranger;
  ASSERT_TRUE(us->dial(Multiaddr(wrong)).ok());
  const auto refused = us->events.wait_for<OutgoingConnectionError>();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->error.message.find("peer id mismatch"), std::string::npos) << refused->error.message;
  // A 1 ms wait checks that no connection was established alongside the refusal.
  EXPECT_FALSE(us->events.wait_for<ConnectionEstablished>({}, 1ms).has_value());
}

}  // namespace
}  // namespace velmora::p2p::test
