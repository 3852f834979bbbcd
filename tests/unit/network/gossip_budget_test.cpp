// What a hostile peer can make the gossip layer keep: byte budgets per peer
// and in total, topic and backoff limits, the answers to IWANT, and peers
// that keep sending badly signed messages.
#include <gtest/gtest.h>

#include "network/gossipsub/byte_budget.h"
#include "network/gossipsub/router.h"
#include "network/gossipsub/signing.h"
#include "tests/unit/network/gossip_rpcs.h"

namespace velmora::p2p::gossipsub {
namespace {

using namespace std::chrono_literals;
using Time = Router::Time;

// The seeds differ only in the first byte, so each n gives its own fixed key. n is cut to one
// byte, so n and n + 256 coincide.
vl::ed25519::SigningKey budget_key(int n) {
  vl::ed25519::Seed seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = 0x77;
  return vl::ed25519::SigningKey::from_seed(seed);
}
PeerId budget_peer(int n) { return PeerId::from_public_key(budget_key(n).public_key()); }

TEST(ByteBudget, APeerIsOverItsOwnBudgetOrOverItsShareWhenTheTotalIsSpent) {
  struct Case {
    const char* name;
    std::size_t mine;     // queued for peer 1
    std::size_t reading;  // peer 1's partial read
    std::size_t others;   // queued for peer 2
    bool over;
  };
  // Per peer 1 MiB, total 1.5 MiB.
  const Case cases[] = {
      {"idle", 0, 0, 0, false},
      {"under its own budget", 900 * 1024, 0, 0, false},
      {"at its own budget", 1024 * 1024, 0, 0, true},
      {"a partial read counts towards its own budget", 1000 * 1024, 24 * 1024, 0, true},
      {"total spent by another, small share", 32 * 1024, 0, 1024 * 1024 + 500 * 1024, false},
      {"total spent, more than a small share", 512 * 1024, 0, 1024 * 1024, true},
      {"total spent, the share is a partial read only", 0, 100 * 1024, 1024 * 1024 + 500 * 1024, false},
  };
  // Each case starts with a fresh budget of 1 MiB per peer and 1.5 MiB in total. Peer 1 is over
  // once its queued plus reading bytes reach 1 MiB, as 1000 KiB + 24 KiB do. When the total is
  // spent, it is also over past a share that these cases place above 32 KiB and at or below 512
  // KiB. A partial read alone did not make it over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(1024 * 1024, 1024 * 1024 + 512 * 1024);
    budget.charge(budget_peer(1), c.mine);
    budget.set_reading(budget_peer(1), c.reading);
    budget.charge(budget_peer(2), c.others);
    EXPECT_EQ(budget.over(budget_peer(1)), c.over);
    EXPECT_EQ(budget.total_used(), c.mine + c.reading + c.others);
    // forget returns what peer 1 held, queued and reading together, and releases it from the
    // total, leaving only peer 2's bytes.
    EXPECT_EQ(budget.forget(budget_peer(1)), c.mine + c.reading);
    EXPECT_EQ(budget.total_used(), c.others);
    EXPECT_FALSE(budget.over(budget_peer(1)));
  }
}

struct HostileRpc : ::testing::Test {
  Time now = Time() + 1000s;
  // The router signs with key 9999, apart from the hostile peer's key 1.
  Router router{GossipsubConfig{}, budget_key(9999)};
  const PeerId hostile = budget_peer(1);

  void SetUp() override {
    router.subscribe(kTopic);
    router.add_peer(hostile, false);
  }
};

TEST_F(HostileRpc, OverLongTopicsAndForeignBackoffsAreNotKeptAndTheRestOfTheRpcIsHandled) {
  // 257 characters is one past the longest topic kept, which is 256.
  const std::string long_topic(257, 't');
  const std::string longest(256, 'u');
  gpb::RPC rpc;
  for (const auto& topic : {long_topic, longest, kTopic}) {
    auto* sub = rpc.add_subscriptions();
    sub->set_subscribe(true);
    sub->set_topic_id(topic);
  }
  // Prunes with a day-long backoff for the over-long topic, a 60000-character one and one we never
  // joined. None of them may create a backoff entry.
  for (const auto& topic : {long_topic, std::string(60000, 'p'), std::string("not-ours")}) {
    auto* prune = rpc.mutable_control()->add_prune();
    prune->set_topic_id(topic);
    prune->set_backoff(86400);
  }
  // The bad entries are dropped while the 256-character subscription and kTopic from the same RPC
  // are still recorded.
  router.handle_rpc(hostile, rpc, now);
  EXPECT_TRUE(router.topic_peers(long_topic).empty());
  EXPECT_EQ(router.topic_peers(longest), std::vector<PeerId>{hostile});
  EXPECT_EQ(router.topic_peers(kTopic), std::vector<PeerId>{hostile});
  EXPECT_EQ(router.backoffs(), 0u);
  // A PRUNE of a topic we read still sets its backoff.
  gpb::RPC ours;
  // No backoff value is set here, yet a backoff starts, so a PRUNE without one still gets a
  // backoff from the router.
  ours.mutable_control()->add_prune()->set_topic_id(kTopic);
  router.handle_rpc(hostile, ours, now);
  EXPECT_EQ(router.backoffs(), 1u);
  // Its subscriptions are what it holds, and they go with it.
  EXPECT_GT(router.budget().used(hostile), 256u);
  router.remove_peer(hostile);
  EXPECT_EQ(router.budget().total_used(), 0u);
}

TEST_F(HostileRpc, IwantAnswersStopAtThePeersBudgetAndGossipGoesBeforeThem) {
  // Forty cached messages of 60 kB: 2.4 MB, more than a peer's 2 MiB.
  gpb::RPC iwant;
  auto* want = iwant.mutable_control()->add_iwant();
  // Another peer supplies the forty messages so the router caches them.
  const PeerId source = budget_peer(2);
  router.add_peer(source, false);
  for (int i = 0; i < 40; ++i) {
    const std::vector<std::uint8_t> data(60000, static_cast<std::uint8_t>(i));
    router.handle_rpc(source, publish_rpc(sign_message(budget_key(500), kTopic, data, i + 1)), now);
    want->add_message_ids(gossip_message_id(data));
  }
  // Drains the frames queued by the publishes, so only the IWANT answers remain.
  router.take_outgoing_frames();
  router.handle_rpc(hostile, iwant, now);
  std::size_t answered = 0;
  std::size_t bytes = 0;
  for (const auto& frame : router.take_outgoing_frames()) {
    // Answers to IWANT are not flagged as gossip frames.
    EXPECT_FALSE(frame.gossip);
    answered += static_cast<std::size_t>(frame.rpc.publish_size());
    bytes += frame.rpc.ByteSizeLong();
  }
  // 2 MiB divided by 60000 bytes is about 34, so answers must stop between 20 and 40 messages. The
  // bytes may pass the peer's budget by at most 64 KiB.
  EXPECT_GT(answered, 20u);
  EXPECT_LT(answered, 40u);
  EXPECT_LE(bytes, router.budget().per_peer() + 64 * 1024);
  // Charges move to whoever queues the frames: the router keeps none.
  EXPECT_LT(router.budget().used(hostile), 1024u);
}

TEST_F(HostileRpc, APeerSendingBadSignaturesIsReportedOnceAtTheThreshold) {
  const GossipsubConfig config;
  // Each message has one bit of its signature flipped so it fails the check. The five sent past
  // the threshold show that the report is not repeated.
  for (std::size_t i = 0; i < config.max_invalid_messages + 5; ++i) {
    auto message = sign_message(budget_key(500), kTopic, {static_cast<std::uint8_t>(i), 1, 2}, i + 1);
    message.mutable_signature()->at(0) ^= 1;
    router.handle_rpc(hostile, publish_rpc(message), now);
    const auto reported = router.take_misbehaving();
    SCOPED_TRACE(i);
    // Reported exactly once, when the count of bad messages reaches max_invalid_messages.
    if (i + 1 == config.max_invalid_messages) {
      EXPECT_EQ(reported, std::vector<PeerId>{hostile});
    } else {
      EXPECT_TRUE(reported.empty());
    }
  }
  // None of the badly signed messages is delivered.
  EXPECT_TRUE(router.take_delivered().empty());
}

}  // namespace
}  // namespace velmora::p2p::gossipsub
