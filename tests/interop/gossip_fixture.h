// A real `vl-node start` and js-libp2p peers that run gossipsub, as the
// gossip suites drive them: the node's peer id and address read from its log
// lines, js joining its topics and publishing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "common/hex.h"
#include "js_peer.h"
#include "tests/functional/node_fixture.h"
#include "tests/support/ledger_fixtures.h"

namespace velmora::p2p::test {

using namespace std::chrono_literals;
using nlohmann::json;

// Topic for block messages; transactions travel on the topic below.
inline constexpr const char* kBlocks = "velmora-mainnet";
inline constexpr const char* kTransactions = "velmora-mainnet-tx";
// Every line of the network, the per-message DEBUG lines included.
inline const vl::test::Env kNetworkDebug = {{"VL_LOG", "info,velmora::network=debug"}};

// The js peer takes message data as hex in its commands, so the text's bytes are hex-encoded.
inline std::string hex_of(std::string_view text) {
  return vl::hex_encode(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A block message sealed by a key that is not the node's, so the intake refuses it.
inline std::string block_message(std::uint64_t index) {
  return R"({"Block":)" + vl::test::sealed_block(vl::test::fixed_key(), index).to_json() + "}";
}

// Each search restarts one character past the last match, so overlapping matches are counted too.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A node with its peer id and gossip address, read from its own log lines.
class GossipNode {
 public:
  explicit GossipNode(std::vector<std::string> args = {}, vl::test::Env env = kNetworkDebug)
      : node_(std::move(args), std::move(env)) {
    EXPECT_TRUE(node_.process().wait_for_output("Velmora P2P listening on: /ip4/127.0.0.1/tcp/"))
        << node_.process().out();
    static const std::regex listening(R"(Velmora P2P listening on: /ip4/127\.0\.0\.1/tcp/(\d+))");
    static const std::regex identity(R"(Local node P2P Identity: (\w+))");
    const std::string out = node_.process().out();
    std::smatch m;
    if (std::regex_search(out, m, identity)) id_ = m[1];
    if (std::regex_search(out, m, listening)) address_ = "/ip4/127.0.0.1/tcp/" + m[1].str() + "/p2p/" + id_;
    EXPECT_FALSE(address_.empty()) << out;
  }

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  vl::test::RunningProcess& process() { return node_.process(); }
  std::string out() { return node_.process().out(); }
  // Waits until `text` shows up in the node's output, up to `deadline`.
  bool logged(const std::string& text, std::chrono::milliseconds deadline = 20s) {
    return node_.process().wait_for_output(text, deadline);
  }
  // The underlying node, used for JSON-RPC calls.
  vl::test::StartedNode& rpc() { return node_; }

 private:
  vl::test::StartedNode node_;
  std::string id_;
  std::string address_;
};

class Js {
 public:
  // Adds PEER_GOSSIP=<policy> to the peer's environment, then takes its id and first listen
  // address from its "ready" event. If no ready event arrives within 30 s, both fields stay empty.
  explicit Js(const std::string& policy = "StrictSign", std::vector<std::string> environment = {})
      : peer_(with(std::move(environment), "PEER_GOSSIP=" + policy)) {
    const auto ready = peer_.wait_for_event("ready", 30s);
    EXPECT_TRUE(ready.has_value()) << "the js peer did not start";
    if (!ready) return;
    id_ = ready->at("peerId").get<std::string>();
    address_ = ready->at("addrs").at(0).get<std::string>();
  }

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  JsPeer& peer() { return peer_; }

  // The vector is taken by value, so the caller's environment is left unchanged.
  static std::vector<std::string> with(std::vector<std::string> environment, std::string entry) {
    environment.push_back(std::move(entry));
    return environment;
  }

  // Connects to `node` and waits until js knows it reads `topic`.
  void join(GossipNode& node, const std::string& topic) {
    // Any event whose name starts with "dial" and has no tag ends the wait, and anything other
    // than "dialed" fails. The ASSERTs here only leave this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    peer_.send({{"cmd", "dial"}, {"addr", node.address()}});
    const auto dialed = tagged("dial", "", 20s);
    ASSERT_TRUE(dialed.has_value());
    ASSERT_EQ(dialed->value("event", ""), "dialed") << dialed->dump();
    expect_reader(node, topic);
  }

  void expect_reader(GossipNode& node, const std::string& topic) {
    // js waits up to 20 s for the node to subscribe, and this side waits 30 s. js's own answer
    // therefore arrives first, whether it is "subscriber" or another event with that prefix.
    peer_.send({{"cmd", "wait-subscriber"}, {"topic", topic}, {"peer", node.id()}, {"timeoutMs", 20000}});
    const auto seen = peer_.wait_for(
        [&](const json& e) { return e.value("event", "").starts_with("subscriber") && e.value("topic", "") == topic; },
        30s);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->value("event", ""), "subscriber") << "the node never told js it reads " << topic;
  }

  // Publishes and checks that js sent it to `node_id`.
  void publish(const std::string& topic, std::string_view data, const std::string& tag, const std::string& node_id) {
    // The tag ties the answer to this publish. The node's id must be among the recipients, so the
    // message really went to the node rather than being published with no reader.
    peer_.send({{"cmd", "publish"}, {"topic", topic}, {"hex", hex_of(data)}, {"tag", tag}});
    const auto done = tagged("publish", tag, 20s);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->value("event", ""), "published") << done->dump();
    const auto recipients = done->value("recipients", std::vector<std::string>{});
    ASSERT_NE(std::find(recipients.begin(), recipients.end(), node_id), recipients.end()) << done->dump();
  }

  void send_unsigned(const std::string& node_id, const std::string& topic, std::string_view data,
                     const std::string& tag) {
    // A false "ok" in the answer means js had no gossip stream open to the node.
    peer_.send({{"cmd", "send-unsigned"}, {"peer", node_id}, {"topic", topic}, {"hex", hex_of(data)}, {"tag", tag}});
    const auto done = tagged("sent-unsigned", tag, 20s);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->value("ok", false)) << "js has no gossip stream to the node";
  }

 private:
  // Matches the first event whose name begins with `prefix` and whose tag equals `tag`. An event
  // without a tag reads as "", which is what join relies on.
  std::optional<json> tagged(const std::string& prefix, const std::string& tag, std::chrono::milliseconds deadline) {
    return peer_.wait_for(
        [&](const json& e) { return e.value("event", "").starts_with(prefix) && e.value("tag", "") == tag; }, deadline);
  }

  JsPeer peer_;
  std::string id_;
  std::string address_;
};

}  // namespace velmora::p2p::test
