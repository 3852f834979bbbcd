#include "network/network_events.h"

#include <algorithm>
#include <utility>

namespace velmora::network {

NetworkEvents::NetworkEvents(std::size_t max_messages, std::size_t max_swarm_events)
    : max_messages_(max_messages), max_swarm_events_(max_swarm_events) {}

boost::asio::awaitable<void> NetworkEvents::push_message(p2p::gossipsub::GossipMessage message) {
  for (;;) {
    {
      const std::lock_guard guard(lock_);
      if (messages_ < max_messages_) {
        ++messages_;
        events_.emplace_back(std::move(message));
        vl::async::detail::wake_all(waiting_reader_);
        co_return;
      }
    }
    co_await vl::async::detail::wait_until(lock_, waiting_pushers_, [&] { return messages_ < max_messages_; });
  }
}

namespace {

bool is_connection_event(const NetworkEvent& event) {
  const auto* swarm = std::get_if<p2p::SwarmEvent>(&event);
  return swarm != nullptr && (std::holds_alternative<p2p::ConnectionEstablished>(*swarm) ||
                              std::holds_alternative<p2p::ConnectionClosed>(*swarm));
}

}  // namespace

bool NetworkEvents::push_swarm_event(p2p::SwarmEvent event) {
  if (std::holds_alternative<p2p::IncomingConnectionError>(event) ||
      std::holds_alternative<p2p::OutgoingConnectionError>(event)) {
    return true;
  }
  if (std::holds_alternative<p2p::ConnectionEstablished>(event) ||
      std::holds_alternative<p2p::ConnectionClosed>(event)) {
    push_connection_event(std::move(event));
    return true;
  }
  return push_budgeted(std::move(event));
}

// Connection events pass the budget, since a lost close would leave its peer
// connected in the table for good. They are bounded all the same: a queued
// ConnectionEstablished is of a connection the swarm still holds, as its
// close would have taken it out; the queued ConnectionClosed events are of
// connections the loop has taken the establishment of, all open together at
// the swarm when the first of those closes was pushed (the queue keeps the
// swarm's order). The swarm holds at most SwarmConfig::max_established
// connections at once, those closing included, so at most twice that many
// connection events wait here however often peers come and go.
void NetworkEvents::push_connection_event(p2p::SwarmEvent event) {
  const std::lock_guard guard(lock_);
  if (const auto* closed = std::get_if<p2p::ConnectionClosed>(&event)) {
    if (queued_establishments_.erase(closed->connection_id) != 0) {
      const auto it = std::find_if(events_.rbegin(), events_.rend(), [&](const NetworkEvent& queued) {
        const auto* swarm = std::get_if<p2p::SwarmEvent>(&queued);
        const auto* established = swarm == nullptr ? nullptr : std::get_if<p2p::ConnectionEstablished>(swarm);
        return established != nullptr && established->connection_id == closed->connection_id;
      });
      events_.erase(std::next(it).base());
      return;
    }
  } else {
    queued_establishments_.insert(std::get<p2p::ConnectionEstablished>(event).connection_id);
  }
  events_.push_back(std::move(event));
  vl::async::detail::wake_all(waiting_reader_);
}

bool NetworkEvents::push_discovery_event(p2p::mdns::MdnsEvent event) { return push_budgeted(std::move(event)); }

bool NetworkEvents::push_budgeted(NetworkEvent event) {
  const std::lock_guard guard(lock_);
  if (swarm_events_ >= max_swarm_events_) return false;
  ++swarm_events_;
  events_.push_back(std::move(event));
  vl::async::detail::wake_all(waiting_reader_);
  return true;
}

boost::asio::awaitable<NetworkEvent> NetworkEvents::next() {
  for (;;) {
    {
      const std::lock_guard guard(lock_);
      if (!events_.empty()) {
        NetworkEvent event = std::move(events_.front());
        events_.pop_front();
        if (event.index() == 0) {
          --messages_;
          vl::async::detail::wake_all(waiting_pushers_);
        } else if (!is_connection_event(event)) {
          --swarm_events_;
        } else if (const auto* established =
                       std::get_if<p2p::ConnectionEstablished>(&std::get<p2p::SwarmEvent>(event))) {
          queued_establishments_.erase(established->connection_id);
        }
        co_return event;
      }
    }
    co_await vl::async::detail::wait_until(lock_, waiting_reader_, [&] { return !events_.empty(); });
  }
}

}  // namespace velmora::network
