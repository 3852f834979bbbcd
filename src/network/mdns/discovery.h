// What mDNS has told us: each (peer, address) pair lives until the TTL of the
// latest record that announced it runs out. Only pairs not already known are
// reported as discovered; a repeated announcement just extends the pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "network/mdns/packet.h"

namespace velmora::p2p::mdns {

using PeerAddress = std::pair<PeerId, Multiaddr>;

class Discovery {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Pairs beyond this many are ignored until others expire: every host on the
  // link can announce, and each announcement costs memory.
  static constexpr std::size_t kMaxPairs = 4096;

  // The pairs new to us, in the order announced.
  std::vector<PeerAddress> announced(const std::vector<Announcement>& announcements, Instant now);
  // The pairs whose time ran out by `now`, removed.
  std::vector<PeerAddress> expire(Instant now);
  // When the next pair runs out, if any.
  std::optional<Instant> next_expiry() const;
  std::size_t size() const { return expiry_.size(); }

 private:
  struct Less {
    bool operator()(const PeerAddress& a, const PeerAddress& b) const;
  };
  std::map<PeerAddress, Instant, Less> expiry_;
};

}  // namespace velmora::p2p::mdns
