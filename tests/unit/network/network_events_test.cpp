// The network loop's one line of events: arrival order across gossip messages
// and swarm events, a message push that waits while messages are at their
// budget, and swarm events dropped past theirs.
#include "network/network_events.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::network {
namespace {

namespace asio = boost::asio;
namespace gossipsub = p2p::gossipsub;

p2p::PeerId event_peer(std::uint8_t n) {
  vl::ed25519::PublicKey key{};
  key[0] = n;
  return p2p::PeerId::from_public_key(key);
}

gossipsub::GossipMessage message(std::uint8_t n) {
  return gossipsub::GossipMessage{.id = std::to_string(n),
                                  .propagation_source = event_peer(n),
                                  .source = event_peer(n),
                                  .sequence_number = n,
                                  .topic = "t",
                                  .data = {n}};
}

p2p::SwarmEvent closed(std::uint8_t n) { return p2p::ConnectionClosed{n, event_peer(n), "gone"}; }

// "m<n>" for a message, "c<n>" for a closed connection.
std::string name_of(const NetworkEvent& event) {
  if (const auto* m = std::get_if<gossipsub::GossipMessage>(&event)) return "m" + m->id;
  return "c" + std::to_string(std::get<p2p::ConnectionClosed>(std::get<p2p::SwarmEvent>(event)).connection_id);
}

TEST(NetworkEvents, OneLineInArrivalOrderWithABudgetPerSource) {
  NetworkEvents events(2, 2);
  asio::io_context io;
  std::vector<std::string> pushed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::uint8_t n = 1; n <= 3; ++n) {
          co_await events.push_message(message(n));
          pushed.push_back("m" + std::to_string(n));
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(pushed, (std::vector<std::string>{"m1", "m2"})) << "the third message waits for room";
  EXPECT_TRUE(events.push_swarm_event(closed(4)));
  EXPECT_TRUE(events.push_swarm_event(closed(5)));
  EXPECT_FALSE(events.push_swarm_event(closed(6))) << "swarm events past their budget are dropped";

  std::vector<std::string> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) taken.push_back(name_of(co_await events.next()));
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"m1", "m2", "c4", "c5", "m3"}));
}

}  // namespace
}  // namespace velmora::network
