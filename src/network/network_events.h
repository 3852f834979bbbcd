// The one line of events the network's loop takes, in arrival order: gossip
// messages, the swarm's connection and listening events, and mDNS discoveries. The loop handles
// each completely, queue waits included, before it takes the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/async/channel.h"
#include "network/gossipsub/gossipsub.h"
#include "network/mdns/mdns_service.h"
#include "network/p2p/swarm.h"

namespace velmora::network {

using NetworkEvent = std::variant<p2p::gossipsub::GossipMessage, p2p::SwarmEvent, p2p::mdns::MdnsEvent>;

class NetworkEvents {
 public:
  // While the loop waits on a full node queue, messages stop here (and the
  // gossip layer's own queue then holds further reading from peers). Swarm
  // events cannot wait, since the swarm hands them over on its strand, so
  // they have a budget of their own; past it they are dropped. Connection
  // events are outside that budget (see push_swarm_event).
  NetworkEvents(std::size_t max_messages, std::size_t max_swarm_events);
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // Waits while `max_messages` messages are queued.
  boost::asio::awaitable<void> push_message(p2p::gossipsub::GossipMessage message);
  // Never waits; false when the event was dropped. Connection errors are
  // not kept, since the loop has no use for them. A ConnectionEstablished or
  // ConnectionClosed is never dropped, so the peer table never keeps a
  // connection whose close was lost; a ConnectionClosed whose
  // ConnectionEstablished is still queued takes that out instead, and the
  // loop hears of neither.
  bool push_swarm_event(p2p::SwarmEvent event);
  // Discovery events share the swarm events' budget.
  bool push_discovery_event(p2p::mdns::MdnsEvent event);
  // One reader.
  boost::asio::awaitable<NetworkEvent> next();

 private:
  bool push_budgeted(NetworkEvent event);
  void push_connection_event(p2p::SwarmEvent event);

  std::mutex lock_;
  std::deque<NetworkEvent> events_;
  std::size_t messages_ = 0;
  std::size_t swarm_events_ = 0;
  // Connections whose ConnectionEstablished waits in events_.
  std::unordered_set<std::uint64_t> queued_establishments_;
  const std::size_t max_messages_;
  const std::size_t max_swarm_events_;
  vl::async::detail::Waiters waiting_pushers_;
  vl::async::detail::Waiters waiting_reader_;
};

}  // namespace velmora::network
