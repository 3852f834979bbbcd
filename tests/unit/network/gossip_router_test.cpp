// The gossip router on its own: mesh upkeep, control messages, caches and
// publishing, driven by RPCs and heartbeats with a hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "network/gossipsub/router.h"
#include "tests/support/hex_bytes.h"
#include "tests/unit/network/gossip_rpcs.h"

namespace velmora::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using Time = Router::Time;

// Two bytes of n go into the seed, so n up to 65535 gives distinct keys; 500 and 9999 stay clear
// of the peer numbers the tests use.
vl::ed25519::SigningKey key_of(int n) {
  vl::ed25519::Seed seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = static_cast<std::uint8_t>(n >> 8);
  seed[2] = 0x5a;
  return vl::ed25519::SigningKey::from_seed(seed);
}
PeerId peer_of(int n) { return PeerId::from_public_key(key_of(n).public_key()); }

using vl::test::bytes_of;

// One subscription entry; with on false it announces leaving the topic.
gpb::RPC subscribe_rpc(const std::string& topic, bool on = true) {
  gpb::RPC rpc;
  auto* sub = rpc.add_subscriptions();
  sub->set_subscribe(on);
  sub->set_topic_id(topic);
  return rpc;
}
gpb::RPC graft_rpc(const std::string& topic) {
  gpb::RPC rpc;
  rpc.mutable_control()->add_graft()->set_topic_id(topic);
  return rpc;
}

// What the router sent, merged per peer.
struct Sent {
  std::map<PeerId, gpb::RPC> by_peer;
  // MergeFrom appends repeated fields, so several RPCs to one peer read as one.
  explicit Sent(std::vector<std::pair<PeerId, gpb::RPC>> out) {
    for (auto& [peer, rpc] : out) by_peer[peer].MergeFrom(rpc);
  }
  // Peers whose merged RPC has a positive count, as a set so tests compare membership without
  // regard to order.
  std::set<PeerId> with(const std::function<int(const gpb::RPC&)>& count) const {
    std::set<PeerId> out;
    for (const auto& [peer, rpc] : by_peer) {
      if (count(rpc) > 0) out.insert(peer);
    }
    return out;
  }
  std::set<PeerId> grafted() const {
    return with([](const gpb::RPC& r) { return r.control().graft_size(); });
  }
  std::set<PeerId> pruned() const {
    return with([](const gpb::RPC& r) { return r.control().prune_size(); });
  }
  std::set<PeerId> got_messages() const {
    return with([](const gpb::RPC& r) { return r.publish_size(); });
  }
  std::set<PeerId> got_ihave() const {
    return with([](const gpb::RPC& r) { return r.control().ihave_size(); });
  }
};

struct RouterFixture : ::testing::Test {
  Time now = Time() + 1000s;
  Router router{GossipsubConfig{}, key_of(9999)};

  // Peers 1..n, the first `outbound` of them dialled by us, all in kTopic.
  void add_peers(int n, int outbound = 0, int first = 1) {
    // i - first counts from 0, so with first = 100 and outbound = 3, peers 100, 101 and 102 are
    // the ones dialled by us.
    for (int i = first; i < first + n; ++i) {
      router.add_peer(peer_of(i), i - first < outbound);
      router.handle_rpc(peer_of(i), subscribe_rpc(kTopic), now);
    }
  }
  // Takes and clears the router's outgoing queue, so each call sees only what was sent since the
  // last.
  Sent sent() { return Sent(router.take_outgoing()); }
  // The kTopic mesh as a set, for order-free comparison.
  std::set<PeerId> mesh() {
    const auto m = router.mesh(kTopic);
    return {m.begin(), m.end()};
  }
};

TEST_F(RouterFixture, NewPeersGetOurSubscriptionsAndTheHeartbeatFillsTheMeshToD) {
  router.subscribe(kTopic);
  add_peers(10, 3);
  const auto first = sent();
  // Subscribing before adding peers means each new peer is told about kTopic once, in one
  // subscription entry.
  ASSERT_EQ(first.by_peer.size(), 10u);
  for (const auto& [peer, rpc] : first.by_peer) {
    ASSERT_EQ(rpc.subscriptions_size(), 1);
    EXPECT_TRUE(rpc.subscriptions(0).subscribe());
    EXPECT_EQ(rpc.subscriptions(0).topic_id(), kTopic);
  }
  router.heartbeat(now);
  // D peers are picked at random; when fewer than the outbound minimum of them
  // are ours, outbound peers are added on top, so the mesh may pass D by that
  // shortfall and no more.
  const auto members = mesh();
  std::size_t outbound = 0;
  for (int i = 1; i <= 3; ++i) outbound += members.contains(peer_of(i)) ? 1 : 0;
  // At least two of the three outbound peers must end up in the mesh.
  EXPECT_GE(outbound, 2u);
  // With D of 6 and an outbound minimum of 2, the mesh stays at 6 when the random pick held two or
  // more outbound peers. It grows to at most 8 when the pick held none.
  EXPECT_GE(members.size(), 6u);
  EXPECT_LE(members.size(), 8u);
  if (members.size() > 6u) {
    EXPECT_EQ(outbound, 2u);
  }
  // Every mesh member, and no other peer, got a GRAFT.
  EXPECT_EQ(sent().grafted(), members);
  // A full enough mesh is left alone.
  router.heartbeat(now + 10s);
  EXPECT_TRUE(sent().grafted().empty());
}

TEST_F(RouterFixture, GraftsAreTakenUpToTheHighMarkThenTheHeartbeatPrunesToDKeepingOutbound) {
  router.subscribe(kTopic);
  add_peers(13, 0, 1);   // inbound peers 1..13
  add_peers(3, 3, 100);  // outbound peers 100..102
  sent();
  // Inbound grafts are taken in order of arrival, so peers 1 to 12 get in.
  for (int i = 1; i <= 13; ++i) router.handle_rpc(peer_of(i), graft_rpc(kTopic), now);
  // Inbound grafts stop at the high mark (12): the 13th is pruned at once.
  EXPECT_EQ(mesh().size(), 12u);
  EXPECT_EQ(sent().pruned(), std::set<PeerId>{peer_of(13)});
  for (int i = 100; i <= 102; ++i) router.handle_rpc(peer_of(i), graft_rpc(kTopic), now);
  EXPECT_EQ(mesh().size(), 15u);  // outbound peers are let in over the mark

  // Above the high mark the heartbeat trims back to D while keeping at least two outbound peers,
  // so 15 - 6 = 9 are pruned.
  router.heartbeat(now);
  const auto kept = mesh();
  EXPECT_EQ(kept.size(), 6u);
  const auto outbound_kept = std::count_if(kept.begin(), kept.end(), [](const PeerId& p) {
    return p == peer_of(100) || p == peer_of(101) || p == peer_of(102);
  });
  EXPECT_GE(outbound_kept, 2);
  const auto pruned = sent().pruned();
  EXPECT_EQ(pruned.size(), 9u);

  // A pruned peer is in backoff: its GRAFT is answered with PRUNE, which
  // starts the backoff (60 s) again; once it has passed, a GRAFT is taken.
  const PeerId again = *pruned.begin();
  // At 30 s the GRAFT is refused and the 60 s backoff restarts, now running to 90 s.
  router.handle_rpc(again, graft_rpc(kTopic), now + 30s);
  EXPECT_FALSE(mesh().contains(again));
  EXPECT_EQ(sent().pruned(), std::set<PeerId>{again});
  // At 61 s the peer is still inside the restarted backoff, so it is refused again and the backoff
  // moves to 121 s.
  router.handle_rpc(again, graft_rpc(kTopic), now + 61s);
  EXPECT_FALSE(mesh().contains(again));
  sent();
  // After the heartbeat at 122 s, past 121 s, the next GRAFT is accepted.
  router.heartbeat(now + 122s);
  sent();
  router.handle_rpc(again, graft_rpc(kTopic), now + 122s);
  EXPECT_TRUE(mesh().contains(again));
}

TEST_F(RouterFixture, PeersThatLeaveAreReplacedAtTheNextHeartbeatButNotByPeersInBackoff) {
  router.subscribe(kTopic);
  add_peers(8);
  router.heartbeat(now);
  sent();
  auto members = mesh();
  ASSERT_EQ(members.size(), 6u);
  auto it = members.begin();
  const PeerId gone = *it++;
  const PeerId left = *it++;
  // One member disconnects and another unsubscribes. Both leave the mesh at once, taking it from 6
  // to 4 before any heartbeat.
  router.remove_peer(gone);
  router.handle_rpc(left, subscribe_rpc(kTopic, false), now);
  EXPECT_EQ(mesh().size(), 4u);
  // The two outside peers: one prunes us (backoff), one may be grafted.
  std::vector<PeerId> outside;
  for (int i = 1; i <= 8; ++i) {
    if (!members.contains(peer_of(i))) outside.push_back(peer_of(i));
  }
  ASSERT_EQ(outside.size(), 2u);
  gpb::RPC prune;
  prune.mutable_control()->add_prune()->set_topic_id(kTopic);
  // A PRUNE from this peer puts it in backoff, so the heartbeat may not graft it.
  router.handle_rpc(outside[0], prune, now);
  router.heartbeat(now + 1s);
  const auto after = mesh();
  // Only one candidate is left, so the mesh reaches 5 and stays below D.
  EXPECT_EQ(after.size(), 5u);
  EXPECT_TRUE(after.contains(outside[1]));
  EXPECT_FALSE(after.contains(outside[0]));
  EXPECT_FALSE(after.contains(gone));
  EXPECT_FALSE(after.contains(left));
}

TEST_F(RouterFixture, ValidMessagesAreDeliveredOnceAndForwardedToTheMeshButNotBack) {
  router.subscribe(kTopic);
  add_peers(8);
  router.heartbeat(now);
  sent();
  const auto members = mesh();
  // The sender is a mesh member, so forwarding must leave it out.
  const PeerId from = *members.begin();
  const auto message = sign_message(key_of(500), kTopic, bytes_of("block"), 1);
  router.handle_rpc(from, publish_rpc(message), now);
  const auto delivered = router.take_delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].propagation_source, from);
  EXPECT_EQ(delivered[0].source, peer_of(500));
  EXPECT_EQ(delivered[0].id, gossip_message_id(bytes_of("block")));
  EXPECT_EQ(delivered[0].topic, kTopic);
  auto expected = members;
  expected.erase(from);
  // Forwarded to every other mesh member.
  EXPECT_EQ(sent().got_messages(), expected);

  struct Case {
    const char* name;
    gpb::Message message;
  };
  auto unsigned_message = sign_message(key_of(501), kTopic, bytes_of("tx"), 1);
  unsigned_message.clear_signature();
  unsigned_message.clear_seqno();
  unsigned_message.clear_from();
  unsigned_message.clear_key();
  // Ids depend on the data alone, so the other author's block is a duplicate. The other cases are
  // a repeat of the same message, one with no author, sequence number, key or signature, and one
  // for a topic we did not join.
  const std::vector<Case> dropped = {
      {"same data, another author", sign_message(key_of(502), kTopic, bytes_of("block"), 9)},
      {"same message again", message},
      {"unsigned", unsigned_message},
      {"a topic we are not in", sign_message(key_of(503), "elsewhere", bytes_of("x"), 1)},
  };
  for (const auto& c : dropped) {
    router.handle_rpc(peer_of(8), publish_rpc(c.message), now);
    // Neither delivered nor forwarded.
    EXPECT_TRUE(router.take_delivered().empty()) << c.name;
    EXPECT_TRUE(sent().got_messages().empty()) << c.name;
  }
  // Once the duplicate cache has forgotten it (60 s), the data is new again.
  router.heartbeat(now + 61s);
  sent();
  // Past the 60 s window the duplicate entry for this data is gone, so the other author's copy is
  // now delivered.
  router.handle_rpc(peer_of(8), publish_rpc(dropped[0].message), now + 61s);
  EXPECT_EQ(router.take_delivered().size(), 1u);
}

TEST_F(RouterFixture, GossipAnnouncesRecentMessagesAndServesThemOnRequestAFewTimes) {
  router.subscribe(kTopic);
  add_peers(12);
  router.heartbeat(now);
  sent();
  const auto members = mesh();
  const auto message = sign_message(key_of(500), kTopic, bytes_of("block"), 1);
  const auto id = gossip_message_id(bytes_of("block"));
  router.handle_rpc(*members.begin(), publish_rpc(message), now);
  sent();
  // At the next heartbeat the cached message is announced in IHAVE.
  router.heartbeat(now + 10s);
  const auto gossip = sent();
  const auto told = gossip.got_ihave();
  // Every one of the 6 peers outside the mesh (gossip to 6), none inside.
  EXPECT_EQ(told.size(), 6u);
  for (const auto& p : told) {
    EXPECT_FALSE(members.contains(p));
    EXPECT_EQ(gossip.by_peer.at(p).control().ihave(0).message_ids(0), id);
  }

  const PeerId asker = *told.begin();
  gpb::RPC iwant;
  iwant.mutable_control()->add_iwant()->add_message_ids(id);
  // The same peer asks four times and is served on the first three only.
  for (int round = 1; round <= 4; ++round) {
    router.handle_rpc(asker, iwant, now + 10s);
    const auto served = sent();
    EXPECT_EQ(served.got_messages().contains(asker), round <= 3) << "request " << round;
    if (round == 1) {
      // Served as it came, byte for byte.
      ASSERT_EQ(served.by_peer.at(asker).publish_size(), 1);
      EXPECT_EQ(served.by_peer.at(asker).publish(0).SerializeAsString(), message.SerializeAsString());
    }
  }
  // The same number written another way is another id, which we do not have.
  gpb::RPC iwant_padded;
  iwant_padded.mutable_control()->add_iwant()->add_message_ids("0" + id);
  router.handle_rpc(peer_of(11), iwant_padded, now + 10s);
  EXPECT_TRUE(sent().got_messages().empty());

  // IHAVE of an id we lack is answered with IWANT, of one we have with nothing.
  gpb::RPC ihave;
  auto* entry = ihave.mutable_control()->add_ihave();
  entry->set_topic_id(kTopic);
  entry->add_message_ids(id);
  entry->add_message_ids("12345");
  entry->add_message_ids("0" + id);
  // The IHAVE lists one id the router holds and two it lacks.
  router.handle_rpc(asker, ihave, now + 10s);
  const auto answer = sent();
  // One IWANT carries the two unknown ids, in the order the IHAVE gave them.
  ASSERT_EQ(answer.by_peer.at(asker).control().iwant_size(), 1);
  const auto& wanted = answer.by_peer.at(asker).control().iwant(0);
  ASSERT_EQ(wanted.message_ids_size(), 2);
  EXPECT_EQ(wanted.message_ids(0), "12345");
  EXPECT_EQ(wanted.message_ids(1), "0" + id);

  // The cache keeps 5 heartbeats: after them, nothing is served.
  for (int beat = 0; beat < 5; ++beat) router.heartbeat(now + 20s + beat * 10s);
  sent();
  // Peer 12 asks for the first time, so the per-peer request limit plays no part; only the cache's
  // age rules the message out.
  router.handle_rpc(peer_of(12), iwant, now + 80s);
  EXPECT_TRUE(sent().got_messages().empty());
}

TEST_F(RouterFixture, ExplicitPeersGetMessagesButNeverJoinTheMesh) {
  router.subscribe(kTopic);
  add_peers(3);
  // Peer 1 is marked explicit after it has subscribed, and the heartbeat still leaves it out of
  // the mesh.
  router.add_explicit_peer(peer_of(1));
  router.heartbeat(now);
  sent();
  EXPECT_FALSE(mesh().contains(peer_of(1)));
  router.handle_rpc(peer_of(1), graft_rpc(kTopic), now);
  EXPECT_FALSE(mesh().contains(peer_of(1)));
  // Its GRAFT is answered with PRUNE.
  EXPECT_EQ(sent().pruned(), std::set<PeerId>{peer_of(1)});
  router.handle_rpc(peer_of(2), publish_rpc(sign_message(key_of(500), kTopic, bytes_of("m"), 1)), now);
  // It still gets the message forwarded from peer 2.
  EXPECT_TRUE(sent().got_messages().contains(peer_of(1)));
}

TEST_F(RouterFixture, PublishFloodsEveryTopicPeerAndRefusesWhatItCannotSend) {
  // With no subscription and no peers, publishing fails with InsufficientPeers.
  EXPECT_EQ(router.publish(kTopic, bytes_of("a"), now).error().kind, GossipErrorKind::InsufficientPeers);
  router.subscribe(kTopic);
  add_peers(9);
  add_peers(2, 0, 50);
  // Peer 50 leaves the topic, leaving peers 1 to 9 and 51 as the ten subscribers.
  router.handle_rpc(peer_of(50), subscribe_rpc(kTopic, false), now);
  router.heartbeat(now);
  sent();
  const auto id = router.publish(kTopic, bytes_of("a"), now);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, gossip_message_id(bytes_of("a")));
  const auto out = sent();
  EXPECT_EQ(out.got_messages().size(), 10u);  // all 10 subscribers, not just the mesh of 6
  EXPECT_FALSE(out.got_messages().contains(peer_of(50)));
  // The published message carries the router's own signature, which passes check_signature.
  EXPECT_TRUE(check_signature(out.by_peer.begin()->second.publish(0)).ok());
  // Republishing the same data is a duplicate, because the id depends only on the data.
  EXPECT_EQ(router.publish(kTopic, bytes_of("a"), now).error().kind, GossipErrorKind::Duplicate);
  // 65536 bytes of data is refused as too large.
  EXPECT_EQ(router.publish(kTopic, std::vector<std::uint8_t>(65536, 1), now).error().kind,
            GossipErrorKind::MessageTooLarge);
}

TEST_F(RouterFixture, BigBacklogsAreSplitIntoFramesWithinTheLimit) {
  router.subscribe(kTopic);
  add_peers(1);
  sent();
  gpb::RPC iwant;
  auto* want = iwant.mutable_control()->add_iwant();
  // Four 30000-byte messages make about 120 kB together, so they cannot share one 65536-byte
  // frame.
  for (int i = 0; i < 4; ++i) {
    const auto data = std::vector<std::uint8_t>(30000, static_cast<std::uint8_t>(i));
    router.handle_rpc(peer_of(1), publish_rpc(sign_message(key_of(500), kTopic, data, i + 1)), now);
    want->add_message_ids(gossip_message_id(data));
  }
  // One IWANT for all four makes the router answer with all of them, split over several frames.
  router.handle_rpc(peer_of(1), iwant, now);
  int messages = 0;
  for (const auto& [peer, rpc] : router.take_outgoing()) {
    EXPECT_LE(rpc.ByteSizeLong(), 65536u);
    messages += rpc.publish_size();
  }
  EXPECT_EQ(messages, 4);
}

TEST(RouterBudget, MessagesPastTheCacheBudgetAreDeliveredButNotServedOnRequest) {
  GossipsubConfig config;
  // A 1000-byte cache holds one 600-byte message but not two.
  config.message_cache_bytes = 1000;
  Router router(config, key_of(9999));
  const auto now = Time() + 1000s;
  router.subscribe(kTopic);
  router.add_peer(peer_of(1), false);
  router.handle_rpc(peer_of(1), subscribe_rpc(kTopic), now);
  gpb::RPC iwant;
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t> data(600, static_cast<std::uint8_t>('a' + i));
    router.handle_rpc(peer_of(1), publish_rpc(sign_message(key_of(500), kTopic, data, i + 1)), now);
    iwant.mutable_control()->add_iwant()->add_message_ids(gossip_message_id(data));
  }
  // Both messages are delivered despite the cache limit.
  EXPECT_EQ(router.take_delivered().size(), 2u);
  router.take_outgoing();
  router.handle_rpc(peer_of(1), iwant, now);
  int served = 0;
  for (const auto& [peer, rpc] : router.take_outgoing()) served += rpc.publish_size();
  // Only one of them can be served from the cache.
  EXPECT_EQ(served, 1);
}

}  // namespace
}  // namespace velmora::p2p::gossipsub
