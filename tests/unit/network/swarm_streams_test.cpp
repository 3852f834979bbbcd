// Where the swarm opens a stream to a peer with several connections, and what
// a stream the peer never takes does to the connection's idle time.
#include <gtest/gtest.h>

#include <future>

#include "network/p2p/swarm.h"
#include "tests/support/gossip_peer.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"

namespace velmora::p2p::test {
namespace {

using namespace std::chrono_literals;

using OpenResult = vl::Result<std::shared_ptr<Stream>, P2pError>;

// A hand-made peer's connection and what it sees of the swarm's streams.
struct PeerConnection {
  PeerConnection(const Multiaddr& address, const vl::ed25519::SigningKey& key) : peer(address, key) {}
  HandMadePeer peer;
  NodeStreams seen;
};

// Parameters, not captures: the coroutine may outlive the caller's frame.
boost::asio::awaitable<void> keep_open_result(std::shared_ptr<std::optional<OpenResult>> out,
                                              boost::asio::awaitable<OpenResult> opening) {
  out->emplace(co_await std::move(opening));
}

// Serves every connection until the swarm's open ends, or ten seconds pass.
std::optional<OpenResult> open_while_serving(Node& node, const PeerId& to,
                                             std::vector<std::unique_ptr<PeerConnection>>& connections) {
  auto result = std::make_shared<std::optional<OpenResult>>();
  auto opening = boost::asio::co_spawn(node.io, keep_open_result(result, node.swarm->open_stream(to, {kEchoProtocol})),
                                       boost::asio::use_future);
  const bool ended = vl::test::wait_until(
      [&] {
        for (auto& c : connections) (void)serve_node(c->peer, c->seen, 5ms);
        return opening.wait_for(0s) == std::future_status::ready;
      },
      10s, 1ms);
  if (!ended) return std::nullopt;
  opening.get();
  return std::move(*result);
}

TEST(SwarmStreamChoice, ANewStreamPassesOverConnectionsThatGotTheRemotesGoAway) {
  struct Case {
    const char* name;
    std::size_t gone_away;  // of the two connections, the first this many sent a GoAway
  };
  const Case cases[] = {
      {"GoAway on the first", 1},
      {"GoAway on both", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads threads;
    Node node(threads.io());
    const auto address = node.listen(kLoopback).value();
    const auto key = vl::ed25519::SigningKey::generate();
    const PeerId id = PeerId::from_public_key(key.public_key());
    std::vector<std::unique_ptr<PeerConnection>> connections;
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
      connections.push_back(std::make_unique<PeerConnection>(address, key));
      ASSERT_TRUE(connections.back()->peer.upgrade());
      // In order, so the first connection is the one the swarm lists first.
      const auto up = node.events.wait_for<ConnectionEstablished>(
          [&](const ConnectionEstablished& e) { return e.peer == id && (ids.empty() || e.connection_id != ids[0]); });
      ASSERT_TRUE(up.has_value());
      ids.push_back(up->connection_id);
    }
    for (std::size_t i = 0; i < c.gone_away; ++i) {
      auto& gone = *connections[i];
      // The pong comes after the GoAway was read.
      const auto go_away = yamux::encode_header({yamux::FrameType::GoAway, 0, 0, 0});
      std::vector<std::uint8_t> frames(go_away.begin(), go_away.end());
      const auto ping = yamux::encode_header({yamux::FrameType::Ping, yamux::kSyn, 0, 9});
      frames.insert(frames.end(), ping.begin(), ping.end());
      ASSERT_TRUE(gone.peer.send(frames));
      ASSERT_TRUE(read_from_node(gone.peer, gone.seen, [&] { return gone.seen.pongs > 0; }));
    }
    const auto opened = open_while_serving(node, id, connections);
    ASSERT_TRUE(opened.has_value());
    for (std::size_t i = 0; i < c.gone_away; ++i) EXPECT_TRUE(connections[i]->seen.opened.empty());
    if (c.gone_away < connections.size()) {
      ASSERT_TRUE(opened->ok()) << opened->error().message;
      EXPECT_EQ((**opened)->connection_id(), ids[c.gone_away]);
    } else {
      ASSERT_FALSE(opened->ok());
      // Still connected: not the answer that says every close was told.
      EXPECT_NE(opened->error().kind, P2pErrorKind::NotConnected);
    }
  }
}

// Streams opened to a peer that refuses or resets each one are no use of the
// connection: it is closed when idle, however often they are tried.
TEST(SwarmStreamChoice, StreamsThePeerNeverTakesLeaveTheConnectionIdle) {
  struct Case {
    const char* name;
    StreamAnswer answer;
  };
  const Case cases[] = {
      {"refused", StreamAnswer::Refuse},
      {"reset at their opening", StreamAnswer::Reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads threads;
    SwarmConfig config;
    config.idle_timeout = 300ms;
    Node node(threads.io(), config);
    const auto address = node.listen(kLoopback).value();
    const auto key = vl::ed25519::SigningKey::generate();
    const PeerId id = PeerId::from_public_key(key.public_key());
    std::vector<std::unique_ptr<PeerConnection>> connections;
    connections.push_back(std::make_unique<PeerConnection>(address, key));
    ASSERT_TRUE(connections.back()->peer.upgrade());
    connections.back()->seen.answer = [&](std::size_t) { return c.answer; };
    ASSERT_TRUE(node.events.wait_for<ConnectionEstablished>().has_value());
    std::size_t tries = 0;
    const bool closed = vl::test::wait_until(
        [&] {
          const auto opened = open_while_serving(node, id, connections);
          if (!opened || opened->ok()) return true;  // a taken stream ends the test: it fails below
          ++tries;
          return node.events.wait_for<ConnectionClosed>({}, 0ms).has_value();
        },
        10s, 1ms);
    ASSERT_TRUE(closed);
    const auto why = node.events.wait_for<ConnectionClosed>({}, 0ms);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->cause, "idle timeout");
    EXPECT_GT(tries, 3u);
  }
}

}  // namespace
}  // namespace velmora::p2p::test
