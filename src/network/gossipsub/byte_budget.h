// Bytes the gossip layer keeps on behalf of each peer after reading from it
// (its subscriptions, the frames queued for it, its partial reads), against
// a budget per peer and one for the sum over all peers. No I/O and no lock:
// the gossip layer uses it on its strand only.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "network/p2p/peer_id.h"

namespace velmora::p2p::gossipsub {

class ByteBudget {
 public:
  ByteBudget(std::size_t per_peer, std::size_t total);

  // True when `bytes` more for `peer` stay within both budgets.
  bool fits(const PeerId& peer, std::size_t bytes) const;
  void charge(const PeerId& peer, std::size_t bytes);
  // Releases at most what the peer holds.
  void release(const PeerId& peer, std::size_t bytes);
  // Sets the bytes held towards the peer's partial read. They count like the
  // rest, except that they never make the peer hold more than its share:
  // pausing a reader in the middle of a frame would keep them for ever.
  void set_reading(const PeerId& peer, std::size_t bytes);
  // Over its own budget, or holding more than a small share while the sum
  // over all peers is over the total: reading from such a peer should wait.
  bool over(const PeerId& peer) const;
  // Forgets the peer and returns the most it ever held at once.
  std::size_t forget(const PeerId& peer);

  std::size_t used(const PeerId& peer) const;
  std::size_t total_used() const { return total_used_; }
  std::size_t per_peer() const { return per_peer_; }

 private:
  struct Account {
    std::size_t used = 0;  // reading included
    std::size_t reading = 0;
    std::size_t peak = 0;
  };
  std::size_t per_peer_;
  std::size_t total_;
  std::size_t total_used_ = 0;
  std::unordered_map<PeerId, Account> accounts_;
};

}  // namespace velmora::p2p::gossipsub
