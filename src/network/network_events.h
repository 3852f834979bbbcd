// The one line of events the network's loop takes, in arrival order: gossip
// messages, the swarm's connection and listening events, and mDNS discoveries. The loop handles
// each completely, queue waits included, before it takes the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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
  // While the loop waits on a full node queue, everything waits here and
  // nothing is lost: messages and mDNS events hold their producers at their
  // budgets (the gossip layer's own queue then holds further reading from
  // peers, the mDNS service its reading of answers). Swarm events cannot
  // wait, since the swarm hands them over on its strand: connection events
  // are bounded by the swarm instead (see push_swarm_event), and listening
  // addresses have a budget past which they are dropped.
  NetworkEvents(std::size_t max_messages, std::size_t max_swarm_events, std::size_t max_discovery_events);
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // Waits while `max_messages` messages are queued.
  boost::asio::awaitable<void> push_message(p2p::gossipsub::GossipMessage message);
  // Never waits; false when the event was dropped. Connection errors are
  // not kept, since the loop has no use for them. A ConnectionEstablished or
  // ConnectionClosed is never dropped: each queued close holds its
  // connection's place at the swarm until the loop has taken it, so at most
  // twice the swarm's connection limit of them wait here.
  bool push_swarm_event(p2p::SwarmEvent event);
  // Waits while `max_discovery_events` mDNS events are queued.
  boost::asio::awaitable<void> push_discovery_event(p2p::mdns::MdnsEvent event);
  // One reader.
  boost::asio::awaitable<NetworkEvent> next();

 private:
  std::mutex lock_;
  std::deque<NetworkEvent> events_;
  std::size_t messages_ = 0;
  std::size_t swarm_events_ = 0;
  std::size_t discovery_events_ = 0;
  const std::size_t max_messages_;
  const std::size_t max_swarm_events_;
  const std::size_t max_discovery_events_;
  vl::async::detail::Waiters waiting_pushers_;
  vl::async::detail::Waiters waiting_discoverers_;
  vl::async::detail::Waiters waiting_reader_;
};

}  // namespace velmora::network
