/*
 * Tracks the peer-address pairs heard in mDNS announcements, each with its own expiry. announced
 * adds or refreshes pairs and returns only the new ones, expire removes and returns those that
 * lapsed, and next_expiry tells the caller when expire is next worth calling.
 */
#include "network/mdns/discovery.h"

#include <algorithm>

namespace velmora::p2p::mdns {

// Orders by base58 peer id, then by address text, giving the map a strict order.
bool Discovery::Less::operator()(const PeerAddress& a, const PeerAddress& b) const {
  const std::string ap = a.first.to_base58();
  const std::string bp = b.first.to_base58();
  if (ap != bp) return ap < bp;
  return a.second.to_string() < b.second.to_string();
}

std::vector<PeerAddress> Discovery::announced(const std::vector<Announcement>& announcements, Instant now) {
  std::vector<PeerAddress> fresh;
  for (const Announcement& a : announcements) {
    PeerAddress key{a.peer, a.address};
    const Instant until = now + std::chrono::seconds(a.ttl);
    const auto it = expiry_.find(key);
    if (it != expiry_.end()) {
      // A known pair only moves its deadline; a TTL of 0 sets it to now, so the next expire(now)
      // removes it.
      it->second = until;
      continue;
    }
    // A zero TTL is a goodbye: nothing to add for a pair we never had.
    if (a.ttl == 0 || expiry_.size() >= kMaxPairs) continue;
    expiry_.emplace(key, until);
    fresh.push_back(std::move(key));
  }
  return fresh;
}

std::vector<PeerAddress> Discovery::expire(Instant now) {
  std::vector<PeerAddress> gone;
  for (auto it = expiry_.begin(); it != expiry_.end();) {
    if (it->second <= now) {
      gone.push_back(it->first);
      it = expiry_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

std::optional<Discovery::Instant> Discovery::next_expiry() const {
  std::optional<Instant> next;
  for (const auto& [key, until] : expiry_) {
    if (!next || until < *next) next = until;
  }
  return next;
}

}  // namespace velmora::p2p::mdns
