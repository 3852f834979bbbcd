// The network loop's one line of events: arrival order across gossip messages,
// swarm and mDNS events, pushes of messages and mDNS events that wait while
// they are at their budgets, and listening addresses dropped past theirs;
// connection events are never lost, so the peer table a stalled loop feeds
// ends as if the loop had never waited.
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

// "m<n>" for a message, "l<port>" for a listening address, "x<port>" for an
// mDNS expiry of one peer at that port.
std::string name_of(const NetworkEvent& event) {
  if (const auto* m = std::get_if<gossipsub::GossipMessage>(&event)) return "m" + m->id;
  if (const auto* mdns = std::get_if<p2p::mdns::MdnsEvent>(&event)) {
    return "x" + std::get<p2p::mdns::MdnsExpired>(*mdns).peers.at(0).second.components().back().value;
  }
  return "l" + std::get<p2p::NewListenAddress>(std::get<p2p::SwarmEvent>(event)).address.components().back().value;
}

TEST(NetworkEvents, OneLineInArrivalOrderWithABudgetPerSource) {
  NetworkEvents events(2, 2, 2);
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
  NetworkEvents events(1, 2, 2);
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
    events_.push_swarm_event(p2p::ConnectionClosed{id, event_peer(peer), "gone", nullptr});
  }
  // Far past the budget, with every kind of event that counts against it or
  // used to; the mDNS events past theirs wait.
  void flood() {
    for (std::uint16_t n = 0; n < 3 * kBudget; ++n) {
      events_.push_swarm_event(p2p::IncomingConnectionError{event_address(n), p2p::P2pError::io("bad frame")});
      events_.push_swarm_event(listening(n));
      asio::co_spawn(io_, events_.push_discovery_event(p2p::mdns::MdnsExpired{}), asio::detached);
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
  NetworkEvents events_{4, kBudget, kBudget};
};

TEST(NetworkEvents, AStalledLoopLosesNoConnectionEvent) {
  enum class Left { Connected, Disconnected, Unknown };
  struct Case {
    const char* name;
    std::function<void(StalledEventLoop&)> steps;
    Left left;
    std::uint32_t failures;  // one per closed connection
  } cases[] = {
      {"closed while the loop stalls, after it took the establishment",
       [](StalledEventLoop& loop) {
         loop.established(1, 7);
         loop.run();
         loop.flood();
         loop.closed(1, 7);
       },
       Left::Disconnected, 1},
      {"established while the loop stalls",
       [](StalledEventLoop& loop) {
         loop.flood();
         loop.established(1, 7);
       },
       Left::Connected, 0},
      {"a second connection replacing the first while the loop stalls",
       [](StalledEventLoop& loop) {
         loop.established(1, 7);
         loop.run();
         loop.flood();
         loop.established(2, 7);
         loop.closed(1, 7);
       },
       Left::Connected, 1},
      {"established and closed while the loop stalls: the loop hears of both",
       [](StalledEventLoop& loop) {
         loop.flood();
         loop.established(1, 7);
         loop.flood();
         loop.closed(1, 7);
       },
       Left::Disconnected, 1},
      {"a peer connected once before the stall comes and goes three times during it",
       [](StalledEventLoop& loop) {
         loop.established(1, 7);
         loop.closed(1, 7);
         loop.run();
         loop.flood();
         for (std::uint64_t id = 2; id <= 4; ++id) {
           loop.established(id, 7);
           loop.closed(id, 7);
         }
       },
       Left::Disconnected, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledEventLoop loop;
    c.steps(loop);
    loop.run();
    const PeerTable& table = loop.table();
    EXPECT_EQ(table.connected(event_peer(7)), c.left == Left::Connected);
    const PeerInfo* info = table.find(event_peer(7));
    ASSERT_EQ(info == nullptr, c.left == Left::Unknown);
    if (info == nullptr) continue;
    EXPECT_EQ(info->failure_count, c.failures);
    EXPECT_EQ(info->reputation, -5 * static_cast<std::int32_t>(c.failures));
  }
}

// mDNS events past their budget wait for room instead of being dropped, and
// reach the loop in the order they came, among the other events.
TEST(NetworkEvents, MdnsEventsPastTheirBudgetWaitForTheLoop) {
  NetworkEvents events(1, 1, 2);
  asio::io_context io;
  auto expiry = [](std::uint8_t n) { return p2p::mdns::MdnsExpired{{{event_peer(n), event_address(n)}}}; };
  std::vector<int> pushed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::uint8_t n = 1; n <= 5; ++n) {
          co_await events.push_discovery_event(expiry(n));
          pushed.push_back(n);
        }
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(pushed, (std::vector<int>{1, 2})) << "the third waits for room";
  EXPECT_TRUE(events.push_swarm_event(listening(9)));

  std::vector<std::string> taken;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) taken.push_back(name_of(co_await events.next()));
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(pushed, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(taken, (std::vector<std::string>{"x1", "x2", "l9", "x3", "x4", "x5"}));
}

}  // namespace
}  // namespace velmora::network
