/*
 * One mutex-guarded deque merges three producers into arrival order for a single reader. Each
 * event kind has its own counter measured against its own budget. Message and discovery pushers
 * wait on their own waiter lists until next() pops an event of their kind, frees a slot and wakes
 * them. Swarm pushes never wait; next() wakes the reader through waiting_reader_ whenever anything
 * is queued.
 */
#include "network/network_events.h"

#include <utility>

namespace velmora::network {

NetworkEvents::NetworkEvents(std::size_t max_messages, std::size_t max_swarm_events, std::size_t max_discovery_events)
    : max_messages_(max_messages), max_swarm_events_(max_swarm_events), max_discovery_events_(max_discovery_events) {}

namespace {

// Queues `event` once `count` is under `limit`, waiting on `waiters` until
// then. The event is the caller's, in its own frame: nothing the wait needs is
// a temporary of the co_await expression, whose end g++ 12 gets wrong.
template <class Event>
boost::asio::awaitable<void> push_within(std::mutex& lock, std::deque<NetworkEvent>& events, std::size_t& count,
                                         std::size_t limit, vl::async::detail::Waiters& waiters,
                                         vl::async::detail::Waiters& reader, Event& event) {
  // The loop exists because another pusher can take a freed slot between the wake-up and this
  // re-check.
  for (;;) {
    {
      const std::lock_guard guard(lock);
      if (count < limit) {
        ++count;
        events.emplace_back(std::move(event));
        // The event is in the deque before the lock is released, so the woken reader finds it.
        vl::async::detail::wake_all(reader);
        co_return;
      }
    }
    // The wait checks its predicate under `lock`, so a slot freed before the wait begins is not
    // missed.
    co_await vl::async::detail::wait_until(lock, waiters, [&] { return count < limit; });
  }
}

// These two kinds are never counted against max_swarm_events_, either here or in next().
bool is_connection_event(const p2p::SwarmEvent& event) {
  return std::holds_alternative<p2p::ConnectionEstablished>(event) ||
         std::holds_alternative<p2p::ConnectionClosed>(event);
}

}  // namespace

boost::asio::awaitable<void> NetworkEvents::push_message(p2p::gossipsub::GossipMessage message) {
  co_await push_within(lock_, events_, messages_, max_messages_, waiting_pushers_, waiting_reader_, message);
}

boost::asio::awaitable<void> NetworkEvents::push_discovery_event(p2p::mdns::MdnsEvent event) {
  co_await push_within(lock_, events_, discovery_events_, max_discovery_events_, waiting_discoverers_, waiting_reader_,
                       event);
}

bool NetworkEvents::push_swarm_event(p2p::SwarmEvent event) {
  // Connection errors are dropped before the lock is taken, and true is returned because nothing
  // was lost that the loop needs.
  if (std::holds_alternative<p2p::IncomingConnectionError>(event) ||
      std::holds_alternative<p2p::OutgoingConnectionError>(event)) {
    return true;
  }
  const bool budgeted = !is_connection_event(event);
  const std::lock_guard guard(lock_);
  if (budgeted) {
    // For example, with max_swarm_events_ of 4 and four listening events still queued, a fifth
    // returns false until next() takes one.
    if (swarm_events_ >= max_swarm_events_) return false;
    ++swarm_events_;
  }
  events_.emplace_back(std::move(event));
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
        // Index 0 is GossipMessage, per the alternative order of NetworkEvent.
        if (event.index() == 0) {
          --messages_;
          vl::async::detail::wake_all(waiting_pushers_);
        } else if (const auto* swarm = std::get_if<p2p::SwarmEvent>(&event)) {
          // This mirrors push_swarm_event: only budgeted events are decremented. No one is woken,
          // because swarm pushes never wait.
          if (!is_connection_event(*swarm)) --swarm_events_;
        } else {
          --discovery_events_;
          // The discovery counter is decremented and the pushers of that kind are woken, just as
          // for messages.
          vl::async::detail::wake_all(waiting_discoverers_);
        }
        co_return event;
      }
    }
    co_await vl::async::detail::wait_until(lock_, waiting_reader_, [&] { return !events_.empty(); });
  }
}

}  // namespace velmora::network
