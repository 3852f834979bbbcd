// The network loop's one line of events: arrival order across gossip messages
// and swarm events, a message push that waits while messages are at their
// budget, and swarm events dropped past theirs; connection events are never
// lost, so the peer table a stalled loop feeds ends as the swarm's
// connections do.
#include "network/network_events.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "network/peer_table.h"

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

p2p::Multiaddr event_address(std::uint16_t port) {
  return p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port)).value();
}

p2p::SwarmEvent listening(std::uint16_t port) { return p2p::NewListenAddress{event_address(port)}; }

// "m<n>" for a message, "l<port>" for a listening address.
std::string name_of(const NetworkEvent& event) {
  if (const auto* m = std::get_if<gossipsub::GossipMessage>(&event)) return "m" + m->id;
  return "l" + std::get<p2p::NewListenAddress>(std::get<p2p::SwarmEvent>(event)).address.components().back().value;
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
  EXPECT_TRUE(events.push_swarm_event(listening(4)));
  EXPECT_TRUE(events.push_swarm_event(listening(5)));
  EXPECT_FALSE(events.push_swarm_event(listening(6))) << "swarm events past their budget are dropped";

  std::vector<std::string> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) taken.push_back(name_of(co_await events.next()));
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(taken, (std::vector<std::string>{"m1", "m2", "l4", "l5", "m3"}));
}

// Connection errors, which the loop has no use for, take none of the room.
TEST(NetworkEvents, ConnectionErrorsAreNotQueued) {
  NetworkEvents events(1, 2);
  for (std::uint16_t n = 0; n < 100; ++n) {
    events.push_swarm_event(p2p::IncomingConnectionError{event_address(n), p2p::P2pError::io("bad")});
    events.push_swarm_event(p2p::OutgoingConnectionError{event_address(n), p2p::P2pError::io("bad")});
  }
  EXPECT_TRUE(events.push_swarm_event(listening(1)));
  EXPECT_TRUE(events.push_swarm_event(listening(2)));
  EXPECT_FALSE(events.push_swarm_event(listening(3)));
}

// The loop's use of the queue: it takes each event and tells the peer table of
// connections, and stalls (on a full node queue) while the io_context is not
// run.
class StalledEventLoop {
 public:
  StalledEventLoop() {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            const NetworkEvent event = co_await events_.next();
            const auto* swarm = std::get_if<p2p::SwarmEvent>(&event);
            if (swarm == nullptr) continue;
            if (const auto* e = std::get_if<p2p::ConnectionEstablished>(swarm)) table_.connection_established(e->peer);
            if (const auto* e = std::get_if<p2p::ConnectionClosed>(swarm)) table_.connection_closed(e->peer);
          }
        },
        asio::detached);
  }

  void established(std::uint64_t id, std::uint8_t peer) {
    events_.push_swarm_event(
        p2p::ConnectionEstablished{id, event_peer(peer), event_address(1), p2p::Endpoint::Listener});
  }
  void closed(std::uint64_t id, std::uint8_t peer) {
    events_.push_swarm_event(p2p::ConnectionClosed{id, event_peer(peer), "gone"});
  }
  // Far past the budget, with every kind of event that counts against it or
  // used to.
  void flood() {
    for (std::uint16_t n = 0; n < 3 * kBudget; ++n) {
      events_.push_swarm_event(p2p::IncomingConnectionError{event_address(n), p2p::P2pError::io("bad frame")});
      events_.push_swarm_event(listening(n));
      events_.push_discovery_event(p2p::mdns::MdnsExpired{});
    }
  }
  // Lets the loop take everything queued.
  void run() {
    io_.restart();
    io_.poll();
  }
  const PeerTable& table() const { return table_; }

 private:
  static constexpr std::size_t kBudget = 64;
  PeerTable table_{50};
  asio::io_context io_;
  // After the io_context, so the loop's parked wait goes before it.
  NetworkEvents events_{4, kBudget};
};

TEST(NetworkEvents, AStalledLoopLosesNoConnectionEvent) {
  enum class Left { Connected, Disconnected, Unknown };
  struct Case {
    const char* name;
    std::function<void(StalledEventLoop&)> steps;
    Left left;
  } cases[] = {
      {"closed while the loop stalls, after it took the establishment",
       [](StalledEventLoop& loop) {
         loop.established(1, 7);
         loop.run();
         loop.flood();
         loop.closed(1, 7);
       },
       Left::Disconnected},
      {"established while the loop stalls",
       [](StalledEventLoop& loop) {
         loop.flood();
         loop.established(1, 7);
       },
       Left::Connected},
      {"a second connection replacing the first while the loop stalls",
       [](StalledEventLoop& loop) {
         loop.established(1, 7);
         loop.run();
         loop.flood();
         loop.established(2, 7);
         loop.closed(1, 7);
       },
       Left::Connected},
      {"established and closed while the loop stalls: the loop hears of neither",
       [](StalledEventLoop& loop) {
         loop.flood();
         loop.established(1, 7);
         loop.flood();
         loop.closed(1, 7);
       },
       Left::Unknown},
      {"a peer coming and going many times while the loop stalls",
       [](StalledEventLoop& loop) {
         loop.flood();
         for (std::uint64_t id = 1; id <= 10'000; ++id) {
           loop.established(id, 7);
           loop.closed(id, 7);
         }
       },
       Left::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledEventLoop loop;
    c.steps(loop);
    loop.run();
    const PeerTable& table = loop.table();
    EXPECT_EQ(table.connected(event_peer(7)), c.left == Left::Connected);
    EXPECT_EQ(table.find(event_peer(7)) == nullptr, c.left == Left::Unknown);
  }
}

}  // namespace
}  // namespace velmora::network
