// Gossipsub between real swarms on loopback.
#include "network/gossipsub/gossipsub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "network/gossipsub/rpc_codec.h"
#include "network/gossipsub/signing.h"
#include "tests/support/gossip_peer.h"
#include "tests/support/hand_made_peer.h"
#include "tests/support/hex_bytes.h"
#include "tests/support/swarm_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/unit/network/gossip_rpcs.h"

namespace velmora::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using test::IoThreads;
using test::Node;
using test::run_blocking;

using test::kLoopback;
using test::NodeStreams;
using test::read_from_node;
using test::StreamAnswer;

using vl::test::bytes_of;

GossipsubConfig fast_config() {
  GossipsubConfig config;
  config.heartbeat_initial_delay = 50ms;
  config.heartbeat_interval = 100ms;
  return config;
}

// Parameters, not captures: the coroutine may outlive the caller's frame.
boost::asio::awaitable<void> store(std::shared_ptr<std::optional<GossipMessage>> out,
                                   boost::asio::awaitable<std::optional<GossipMessage>> reading) {
  *out = co_await std::move(reading);
}

struct GossipNode {
  explicit GossipNode(boost::asio::io_context& io, SwarmConfig swarm_config = {},
                      GossipsubConfig config = fast_config())
      : node(io, swarm_config), gossip(*node.swarm, config) {}
  Node node;
  Gossipsub gossip;

  // The next message, or nullopt after `timeout`.
  std::optional<GossipMessage> next(std::chrono::milliseconds timeout = 10s) {
    auto out = std::make_shared<std::optional<GossipMessage>>();
    auto done = boost::asio::co_spawn(node.io, store(out, gossip.next_message()), boost::asio::use_future);
    if (done.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    done.get();
    return *out;
  }
};

// Polls `check` until it holds or ten seconds pass.
bool eventually(const std::function<bool()>& check) { return vl::test::wait_until(check, 10s, 20ms); }

struct TwoGossipNodes : ::testing::Test {
  IoThreads threads;
  std::unique_ptr<GossipNode> a = std::make_unique<GossipNode>(threads.io());
  std::unique_ptr<GossipNode> b = std::make_unique<GossipNode>(threads.io());
  Multiaddr b_address;

  void connect() {
    ASSERT_TRUE(a->gossip.subscribe(kTopic).value());
    ASSERT_TRUE(b->gossip.subscribe(kTopic).value());
    b_address = b->node.listen(kLoopback).value();
    ASSERT_TRUE(a->node.dial(b_address).ok());
    const auto a_id = a->node.swarm->local_peer_id();
    const auto b_id = b->node.swarm->local_peer_id();
    ASSERT_TRUE(eventually([&] {
      const auto at_a = run_blocking(threads.io(), a->gossip.topic_peers(kTopic));
      const auto at_b = run_blocking(threads.io(), b->gossip.topic_peers(kTopic));
      return at_a == std::vector<PeerId>{b_id} && at_b == std::vector<PeerId>{a_id};
    }));
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }
};

TEST_F(TwoGossipNodes, EachSideLearnsTheOthersTopicsAndTheyFormAMesh) {
  connect();
  EXPECT_TRUE(eventually([&] {
    return run_blocking(threads.io(), a->gossip.mesh_peers(kTopic)) ==
               std::vector<PeerId>{b->node.swarm->local_peer_id()} &&
           run_blocking(threads.io(), b->gossip.mesh_peers(kTopic)) ==
               std::vector<PeerId>{a->node.swarm->local_peer_id()};
  }));
}

TEST_F(TwoGossipNodes, APublishedMessageArrivesOnceWithItsAuthorAndId) {
  connect();
  const auto published = run_blocking(threads.io(), a->gossip.publish(kTopic, bytes_of("{\"ChainHeight\":[\"x\",1]}")));
  ASSERT_TRUE(published.ok()) << published.error().message;
  const auto got = b->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, *published);
  EXPECT_EQ(got->topic, kTopic);
  EXPECT_EQ(got->source, a->node.swarm->local_peer_id());
  EXPECT_EQ(got->propagation_source, a->node.swarm->local_peer_id());
  EXPECT_EQ(got->data, bytes_of("{\"ChainHeight\":[\"x\",1]}"));
  EXPECT_EQ(run_blocking(threads.io(), a->gossip.publish(kTopic, bytes_of("{\"ChainHeight\":[\"x\",1]}"))).error().kind,
            GossipErrorKind::Duplicate);
}

// A peer speaking the protocol by hand on its own stream: what it sends
// badly is dropped, the stream stays, and its good messages still arrive.
TEST_F(TwoGossipNodes, OversizedJunkAndUnsignedRpcsAreDroppedWithoutResettingTheStream) {
  ASSERT_TRUE(b->gossip.subscribe(kTopic).value());
  b_address = b->node.listen(kLoopback).value();
  Node raw(threads.io());
  ASSERT_TRUE(raw.dial(b_address).ok());
  ASSERT_TRUE(raw.events.wait_for<ConnectionEstablished>().has_value());
  const std::vector<std::string> protocols{"/meshsub/1.1.0"};
  auto stream = run_blocking(threads.io(), raw.swarm->open_stream(b->node.swarm->local_peer_id(), protocols));
  ASSERT_TRUE(stream.ok()) << stream.error().message;

  const auto& key = raw.swarm->identity();
  auto frame_of = [](const gpb::Message& m) {
    gpb::RPC rpc;
    *rpc.add_publish() = m;
    return encode_rpc_frame(rpc);
  };
  gpb::RPC subscribe;
  subscribe.add_subscriptions()->set_subscribe(true);
  subscribe.mutable_subscriptions(0)->set_topic_id(kTopic);
  auto unsigned_message = sign_message(key, kTopic, bytes_of("unsigned"), 1);
  unsigned_message.clear_signature();
  std::vector<std::uint8_t> wire = encode_rpc_frame(subscribe);
  const auto oversized = frame_of(sign_message(key, kTopic, std::vector<std::uint8_t>(70000, 'x'), 2));
  const std::vector<std::uint8_t> junk{0x04, 0xff, 0xff, 0xff, 0xff};
  const auto no_signature = frame_of(unsigned_message);
  const auto good = frame_of(sign_message(key, kTopic, bytes_of("good"), 3));
  for (const auto* part : {&oversized, &junk, &no_signature, &good})
    wire.insert(wire.end(), part->begin(), part->end());
  ASSERT_TRUE(run_blocking(threads.io(), (*stream)->write(wire)).ok());

  const auto got = b->next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes_of("good"));
  EXPECT_EQ(got->propagation_source, raw.swarm->local_peer_id());
  // Same stream, later message.
  ASSERT_TRUE(
      run_blocking(threads.io(), (*stream)->write(frame_of(sign_message(key, kTopic, bytes_of("later"), 4)))).ok());
  const auto later = b->next();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->data, bytes_of("later"));
}

TEST_F(TwoGossipNodes, DestroyingTheGossipLayerEndsTheReader) {
  auto out = std::make_shared<std::optional<GossipMessage>>();
  auto done = boost::asio::co_spawn(threads.io(), store(out, a->gossip.next_message()), boost::asio::use_future);
  a.reset();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(out->has_value());  // nullopt: the end, not a message
}

// A node subscribed to kTopic and listening on loopback for hand-made peers,
// which dial it with `key` and greet it with `hello`.
struct GossipStreams : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(node.gossip.subscribe(kTopic).value());
    address = node.node.listen(kLoopback).value();
  }
  IoThreads threads;
  GossipNode node{threads.io()};
  Multiaddr address;
  const vl::ed25519::SigningKey key = vl::ed25519::SigningKey::generate();
  const gpb::RPC hello = test::subscription_to({kTopic});
};

// A peer that opens its gossip stream before the node has opened one, in the
// same write as the end of the upgrade (so the node takes the stream before it
// has seen the connection's event) or right after it. It leaves and comes
// back under the same identity: each time, the node opens exactly one stream
// to it, keeps writing there (its subscriptions, then a message), and drops
// the peer from the topic when it leaves.
TEST_F(GossipStreams, APeerThatOpensItsStreamFirstGetsOneStreamFromUsEachTimeItComes) {
  struct Case {
    const char* name;
    bool with_upgrade;
  };
  const Case cases[] = {
      {"stream opened with the upgrade's last bytes", true},
      {"stream opened after the upgrade", false},
  };
  int published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opening = test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(hello));
    for (int visit = 1; visit <= 3; ++visit) {
      SCOPED_TRACE("visit " + std::to_string(visit));
      {
        test::HandMadePeer peer(address, key);
        if (c.with_upgrade) {
          ASSERT_TRUE(peer.upgrade(opening));
        } else {
          ASSERT_TRUE(peer.upgrade());
          ASSERT_TRUE(peer.send(opening));
        }
        NodeStreams seen;
        auto read_until = [&](const std::function<bool()>& done) { return read_from_node(peer, seen, done); };
        auto on_any_stream = [&](const std::function<bool(const NodeStreams::Seen&)>& holds) {
          return std::any_of(seen.streams.begin(), seen.streams.end(), [&](const auto& s) { return holds(s.second); });
        };
        ASSERT_TRUE(
            read_until([&] { return on_any_stream([](const auto& s) { return s.subscribed.contains(kTopic); }); }));
        ASSERT_TRUE(eventually([&] {
          return run_blocking(threads.io(), node.gossip.topic_peers(kTopic)) == std::vector<PeerId>{peer.id()};
        }));
        // Each visit's message differs, or the node would take it for one it has seen.
        const std::string data = "{\"ChainHeight\":[\"x\"," + std::to_string(++published) + "]}";
        ASSERT_TRUE(run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of(data))).ok());
        ASSERT_TRUE(read_until([&] {
          return on_any_stream([&](const auto& s) {
            return std::find(s.published.begin(), s.published.end(), data) != s.published.end();
          });
        }));
        ASSERT_EQ(seen.opened.size(), 1u);
        const auto& ours = seen.streams[seen.opened.front()];
        EXPECT_TRUE(ours.agreed);
        EXPECT_FALSE(ours.ended);
        EXPECT_TRUE(ours.subscribed.contains(kTopic));
        EXPECT_EQ(ours.published, std::vector<std::string>{data});
      }
      // Gone: its connection closed with the socket.
      ASSERT_TRUE(eventually([&] { return run_blocking(threads.io(), node.gossip.topic_peers(kTopic)).empty(); }));
    }
  }
}

// A peer with a fresh identity whose connection fails at its first frame,
// one that does not authenticate: sent in the same write as the upgrade's
// last bytes (so the node meets it while the connection starts), behind a
// gossip stream's opening there, or after the upgrade. A subscriber sees the
// connection established before closed, or neither; and once it has gone,
// gossip keeps nothing of the peer, so nothing is left to open a stream to.
TEST_F(GossipStreams, AConnectionFailingAtItsFirstFrameIsToldInOrderAndLeavesNoPeer) {
  struct Case {
    const char* name;
    bool stream_first;
    bool with_upgrade;
  };
  const Case cases[] = {
      {"bad frame with the upgrade's last bytes", false, true},
      {"gossip stream and a bad frame with the upgrade's last bytes", true, true},
      {"bad frame after the upgrade", false, false},
  };
  const auto bad = test::HandMadePeer::bad_frame();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HandMadePeer peer(address);
    const PeerId id = peer.id();
    const std::string from = "/ip4/127.0.0.1/tcp/" + std::to_string(peer.local_port());
    const auto opening = c.stream_first
                             ? test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(hello))
                             : std::vector<std::uint8_t>{};
    if (c.with_upgrade) {
      ASSERT_TRUE(peer.upgrade(opening, bad));
    } else {
      ASSERT_TRUE(peer.upgrade(opening));
      ASSERT_TRUE(peer.send_raw(bad));
    }
    // What the node's subscribers were told of this peer: E and C, in order.
    std::string told;
    ASSERT_TRUE(eventually([&] {
      told.clear();
      bool ended = false;
      for (const auto& event : node.node.events.all()) {
        if (const auto* up = std::get_if<ConnectionEstablished>(&event); up && up->peer == id) told += 'E';
        if (const auto* down = std::get_if<ConnectionClosed>(&event); down && down->peer == id) {
          told += 'C';
          ended = true;
        }
        if (const auto* refused = std::get_if<IncomingConnectionError>(&event);
            refused && refused->remote_address.to_string() == from) {
          ended = true;
        }
      }
      return ended;
    }));
    EXPECT_TRUE(told.empty() || told == "EC") << told;
    // Gossip heard whatever it was told before the test could see it, so
    // this looks after the end, not before it.
    const auto known = run_blocking(threads.io(), node.gossip.known_peers());
    EXPECT_EQ(std::count(known.begin(), known.end(), id), 0);
  }
}

// A peer with two connections whose stream from us is stuck on its window
// (it never grants more) when that connection closes: we go on writing on a
// stream over the other connection, the frames still queued and those after.
TEST_F(GossipStreams, OurStreamLostWithItsConnectionWhileWaitingToWriteGoesOnOverAnother) {
  struct Side {
    Side(const Multiaddr& address, const vl::ed25519::SigningKey& key) : peer(address, key) {}
    test::HandMadePeer peer;
    NodeStreams seen;
    bool read_until(const std::function<bool()>& done) { return read_from_node(peer, seen, done); }
    const NodeStreams::Seen* stream() const {
      return seen.opened.empty() ? nullptr : &seen.streams.at(seen.opened.front());
    }
  };
  auto first = std::make_unique<Side>(address, key);
  ASSERT_TRUE(first->peer.upgrade());
  ASSERT_TRUE(first->peer.send(test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(hello))));
  ASSERT_TRUE(first->read_until([&] { return first->stream() && first->stream()->subscribed.contains(kTopic); }));
  Side second(address, key);
  ASSERT_TRUE(second.peer.upgrade());
  ASSERT_TRUE(eventually([&] {
    return run_blocking(threads.io(), node.gossip.topic_peers(kTopic)) == std::vector<PeerId>{second.peer.id()};
  }));

  // Six messages of 50 kB pass the stream's 256 KiB window.
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(std::to_string(i) + std::string(50000, 'x'));
    ASSERT_TRUE(run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of(sent.back()))).ok());
  }
  ASSERT_TRUE(first->read_until([&] { return first->stream()->received == 256 * 1024; }));
  first.reset();

  sent.push_back("after the close");
  ASSERT_TRUE(eventually([&] {
    // Until our stream on the first connection is seen gone, the swarm may
    // still have it: publishing again is harmless.
    return run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of(sent.back()))).ok();
  }));
  ASSERT_TRUE(second.read_until([&] {
    return second.stream() && std::find(second.stream()->published.begin(), second.stream()->published.end(),
                                        sent.back()) != second.stream()->published.end();
  }));
  EXPECT_EQ(second.seen.opened.size(), 1u);
  EXPECT_FALSE(second.stream()->ended);
}

// Pauses short enough that many failed tries fit in a test.
GossipsubConfig quick_retries() {
  GossipsubConfig config = fast_config();
  config.reopen_delay = 10ms;
  config.max_reopen_delay = 40ms;
  return config;
}

// A peer that gossips on its own stream but takes none of ours for a while,
// more tries than any fixed count the node might give up after: the node
// keeps trying, and the first stream the peer takes carries our gossip.
TEST(GossipRetries, APeerThatTakesNoStreamForAWhileGetsOurGossipOnceItTakesOne) {
  struct Case {
    const char* name;
    StreamAnswer first;
    std::size_t failing;
  };
  const Case cases[] = {
      {"reset at their opening", StreamAnswer::Reset, 14},
      {"never answered", StreamAnswer::Ignore, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads threads;
    SwarmConfig swarm_config;
    swarm_config.negotiation_timeout = 100ms;
    GossipNode node(threads.io(), swarm_config, quick_retries());
    ASSERT_TRUE(node.gossip.subscribe(kTopic).value());
    const auto address = node.node.listen(kLoopback).value();
    test::HandMadePeer peer(address);
    ASSERT_TRUE(peer.upgrade(
        test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(test::subscription_to({kTopic})))));
    NodeStreams seen;
    seen.answer = [&](std::size_t nth) { return nth < c.failing ? c.first : StreamAnswer::Take; };
    ASSERT_TRUE(read_from_node(
        peer, seen, [&] { return seen.any([](const auto& s) { return s.subscribed.contains(kTopic); }); }, 30s));
    ASSERT_TRUE(run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of("taken at last"))).ok());
    ASSERT_TRUE(read_from_node(peer, seen, [&] { return seen.got("taken at last"); }));
    EXPECT_EQ(seen.opened.size(), c.failing + 1);
    EXPECT_FALSE(seen.streams[seen.opened.back()].ended);
  }
}

// After a failed try the node pauses, but a new connection of the peer, or a
// gossip stream the peer opens, starts a try there at once. After a refusal
// ("na" to both protocol ids) it makes no more tries on that connection at
// all, however short its pauses, until one of those comes.
TEST(GossipRetries, ANewConnectionOrAGossipStreamOfThePeerIsTriedAtOnce) {
  struct Case {
    const char* name;
    StreamAnswer first;
    std::chrono::milliseconds pause;
    bool new_connection;
  };
  const Case cases[] = {
      {"reset, then a new connection", StreamAnswer::Reset, std::chrono::hours(1), true},
      {"reset, then a gossip stream on the same connection", StreamAnswer::Reset, std::chrono::hours(1), false},
      {"refused, then a new connection", StreamAnswer::Refuse, 10ms, true},
      {"refused, then a gossip stream on the refusing connection", StreamAnswer::Refuse, 10ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IoThreads threads;
    GossipsubConfig config = fast_config();
    config.reopen_delay = c.pause;
    config.max_reopen_delay = c.pause;
    GossipNode node(threads.io(), {}, config);
    ASSERT_TRUE(node.gossip.subscribe(kTopic).value());
    const auto address = node.node.listen(kLoopback).value();
    const auto key = vl::ed25519::SigningKey::generate();
    test::HandMadePeer first(address, key);
    ASSERT_TRUE(first.upgrade(
        test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(test::subscription_to({kTopic})))));
    NodeStreams first_seen;
    first_seen.answer = [&](std::size_t nth) { return nth == 0 ? c.first : StreamAnswer::Take; };
    ASSERT_TRUE(read_from_node(first, first_seen, [&] {
      return first_seen.opened.size() == 1 && first_seen.streams[first_seen.opened[0]].ended;
    }));

    std::optional<test::HandMadePeer> second;
    NodeStreams second_seen;
    test::HandMadePeer* peer = &first;
    NodeStreams* seen = &first_seen;
    if (c.new_connection) {
      second.emplace(address, key);
      ASSERT_TRUE(second->upgrade());
      peer = &*second;
      seen = &second_seen;
    } else {
      ASSERT_TRUE(first.send(test::HandMadePeer::stream_opening(3, "/meshsub/1.1.0")));
    }
    ASSERT_TRUE(read_from_node(*peer, *seen, [&] {
      return seen->any([](const auto& s) { return s.agreed && s.subscribed.contains(kTopic); });
    }));
    ASSERT_TRUE(run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of("tried at once"))).ok());
    ASSERT_TRUE(read_from_node(*peer, *seen, [&] { return seen->got("tried at once"); }));
    // Tries every 10 ms would have reached the first connection again
    // meanwhile, had the refusal not ended them.
    if (c.new_connection) {
      (void)read_from_node(
          first, first_seen, [] { return false; }, 200ms);
      EXPECT_EQ(first_seen.opened.size(), 1u);
    } else {
      EXPECT_EQ(first_seen.opened.size(), 2u);
    }
  }
}

// A peer with two connections that sent its GoAway on the first and resets
// whatever is opened there: our stream goes to the second.
TEST(GossipRetries, OurStreamGoesToTheConnectionWithoutAGoAway) {
  IoThreads threads;
  GossipNode node(threads.io(), {}, quick_retries());
  ASSERT_TRUE(node.gossip.subscribe(kTopic).value());
  const auto address = node.node.listen(kLoopback).value();
  const auto key = vl::ed25519::SigningKey::generate();
  test::HandMadePeer first(address, key);
  auto greeting =
      test::HandMadePeer::stream_opening(1, "/meshsub/1.1.0", encode_rpc_frame(test::subscription_to({kTopic})));
  ASSERT_TRUE(first.upgrade(greeting));
  NodeStreams first_seen;
  first_seen.answer = [](std::size_t) { return StreamAnswer::Reset; };
  ASSERT_TRUE(read_from_node(first, first_seen, [&] { return !first_seen.opened.empty(); }));
  // The pong comes once the GoAway was read: no stream goes there after it.
  const auto go_away = yamux::encode_header({yamux::FrameType::GoAway, 0, 0, 0});
  const auto ping = yamux::encode_header({yamux::FrameType::Ping, yamux::kSyn, 0, 5});
  std::vector<std::uint8_t> frames(go_away.begin(), go_away.end());
  frames.insert(frames.end(), ping.begin(), ping.end());
  ASSERT_TRUE(first.send(frames));
  ASSERT_TRUE(read_from_node(first, first_seen, [&] { return first_seen.pongs > 0; }));
  const std::size_t before = first_seen.opened.size();
  test::HandMadePeer second(address, key);
  ASSERT_TRUE(second.upgrade());
  NodeStreams second_seen;
  // Both are served: a try the node made on the first before it read the
  // GoAway is answered there.
  auto serve_until = [&](const std::function<bool()>& done) {
    return vl::test::wait_until(
        [&] {
          (void)test::serve_node(first, first_seen, 5ms);
          (void)test::serve_node(second, second_seen, 5ms);
          return done();
        },
        10s, 1ms);
  };
  ASSERT_TRUE(serve_until(
      [&] { return second_seen.any([](const auto& s) { return s.agreed && s.subscribed.contains(kTopic); }); }));
  ASSERT_TRUE(run_blocking(threads.io(), node.gossip.publish(kTopic, bytes_of("past the GoAway"))).ok());
  ASSERT_TRUE(serve_until([&] { return second_seen.got("past the GoAway"); }));
  // At most the try in flight when the GoAway came.
  EXPECT_LE(first_seen.opened.size(), before + 1);
}

// Twenty peers subscribe and GRAFT but reset every stream the node opens,
// while another peer publishes large messages: what waits for the twenty
// together stays small, as each is kept to a little once its first try failed.
TEST(GossipRetries, PeersThatTakeNoStreamPinLittleOfTheBudget) {
  IoThreads threads;
  GossipNode node(threads.io());
  ASSERT_TRUE(node.gossip.subscribe(kTopic).value());
  const auto address = node.node.listen(kLoopback).value();
  constexpr std::size_t kRefusing = 20;
  struct Refusing {
    explicit Refusing(const Multiaddr& address) : peer(address) {
      seen.answer = [](std::size_t) { return StreamAnswer::Reset; };
    }
    test::HandMadePeer peer;
    NodeStreams seen;
  };
  std::vector<std::unique_ptr<Refusing>> refusing;
  const auto greeting = test::HandMadePeer::stream_opening(
      1, "/meshsub/1.1.0", encode_rpc_frame(test::subscription_to({kTopic}, /*graft=*/true)));
  for (std::size_t i = 0; i < kRefusing; ++i) {
    refusing.push_back(std::make_unique<Refusing>(address));
    ASSERT_TRUE(refusing.back()->peer.upgrade(greeting));
  }
  auto serve_all = [&] {
    for (auto& r : refusing) (void)test::serve_node(r->peer, r->seen, 5ms);
  };
  ASSERT_TRUE(vl::test::wait_until(
      [&] {
        serve_all();
        return std::all_of(refusing.begin(), refusing.end(), [](const auto& r) { return !r->seen.opened.empty(); });
      },
      10s, 1ms));

  GossipNode publisher(threads.io());
  ASSERT_TRUE(publisher.gossip.subscribe(kTopic).value());
  ASSERT_TRUE(publisher.node.dial(address).ok());
  ASSERT_TRUE(eventually([&] { return !run_blocking(threads.io(), publisher.gossip.topic_peers(kTopic)).empty(); }));
  // 2.4 MB for each peer of the mesh: more than its own budget. One at a
  // time, each forwarded (as it is read, before the reader sees it) before
  // the next goes, so the publisher never has more than one waiting for the
  // node: a publisher over its own budget for the node would disconnect it.
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::uint8_t> data(60 * 1024, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(run_blocking(threads.io(), publisher.gossip.publish(kTopic, std::move(data))).ok());
    ASSERT_TRUE(node.next(60s).has_value());
  }
  std::size_t waiting = 0;
  for (const auto& r : refusing) {
    const auto mine = run_blocking(threads.io(), node.gossip.waiting_bytes(r->peer.id()));
    EXPECT_LE(mine, GossipsubConfig{}.max_waiting_without_stream);
    waiting += mine;
  }
  EXPECT_LT(waiting, 2u * 1024 * 1024);
  EXPECT_GT(waiting, 0u);  // the bound is met by dropping, not by forgetting the peers
}

}  // namespace
}  // namespace velmora::p2p::gossipsub
