#include "network/network_events.h"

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

bool NetworkEvents::push_swarm_event(p2p::SwarmEvent event) { return push_budgeted(std::move(event)); }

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
        } else {
          --swarm_events_;
        }
        co_return event;
      }
    }
    co_await vl::async::detail::wait_until(lock_, waiting_reader_, [&] { return !events_.empty(); });
  }
}

}  // namespace velmora::network
