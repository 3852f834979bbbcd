/*
 * Keeps one record per peer, fed by connection events and by gossip events keyed by the delivering
 * peer, with reputation moved by PeerInfo's success and failure steps. Two bounds apply. Records
 * made for connections and handled messages go through make_room, which drops the stalest
 * disconnected record once hard_cap_ is reached. mDNS discovery is refused at max_peers_ unless
 * one record below reputation 50 can be pruned. Every dropped record is passed to the optional
 * forget_ callback, and all times come from the injected clock.
 */
#include "network/peer_table.h"

#include <algorithm>
#include <limits>

#include "common/log.h"
#include "network/log_target.h"

namespace velmora::network {
namespace {

// The result is four times max_peers, saturating instead of overflowing and never below
// kMinHardCap: 50 gives max(1024, 200) = 1024, while 1000 gives 4000.
std::size_t hard_cap_for(std::uint64_t max_peers) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::size_t>::max() / 4;
  const std::uint64_t four_times = max_peers > kLargest ? std::numeric_limits<std::size_t>::max() : max_peers * 4;
  return static_cast<std::size_t>(std::max<std::uint64_t>(PeerTable::kMinHardCap, four_times));
}

}  // namespace

PeerInfo PeerInfo::create(p2p::PeerId peer, MonotonicInstant now) {
  return PeerInfo{.addresses = {}, .connected_at = now, .last_seen = now, .peer_id = std::move(peer)};
}

void PeerInfo::record_success(MonotonicInstant now) {
  last_seen = now;
  reputation = std::min(reputation + 1, kMaxReputation);
}

void PeerInfo::record_failure(MonotonicInstant now) {
  last_seen = now;
  ++failure_count;
  // A failure costs five points, floored at kMinReputation, so -98 becomes -100 rather than -103.
  reputation = std::max(reputation - 5, kMinReputation);
}

PeerTable::PeerTable(std::uint64_t max_peers, Forget forget, Clock clock)
    : max_peers_(max_peers), hard_cap_(hard_cap_for(max_peers)), forget_(std::move(forget)), clock_(std::move(clock)) {}

const PeerInfo* PeerTable::find(const p2p::PeerId& peer) const {
  const auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

PeerInfo* PeerTable::record_of(const p2p::PeerId& peer) {
  const auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

void PeerTable::make_room() {
  // Only a full table evicts; below hard_cap_ a new record is simply added.
  if (records_.size() < hard_cap_) return;
  auto oldest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (open_connections_.contains(it->first)) continue;
    if (oldest == records_.end() || it->second.last_seen < oldest->second.last_seen) oldest = it;
  }
  // With every record held by a connection the table grows past the cap; the
  // connection limit bounds it then.
  if (oldest == records_.end()) return;
  // The id is copied before the erase invalidates the iterator, so the log line and forget_ can
  // still use it.
  const p2p::PeerId dropped = oldest->first;
  records_.erase(oldest);
  vl::log::debug(kTarget,
                 fmt::format("Peer table full, dropped the record of disconnected peer {}", dropped.to_base58()));
  if (forget_) forget_(dropped);
}

void PeerTable::ensure_record(const p2p::PeerId& peer) {
  if (records_.contains(peer)) return;
  make_room();
  records_.emplace(peer, PeerInfo::create(peer, clock_()));
}

void PeerTable::connection_established(const p2p::PeerId& peer) {
  // Every connection is counted, so a peer with two connections stays connected until both have
  // closed.
  ++open_connections_[peer];
  ensure_record(peer);
}

void PeerTable::connection_closed(const p2p::PeerId& peer) {
  if (const auto it = open_connections_.find(peer); it != open_connections_.end() && --it->second == 0) {
    open_connections_.erase(it);
  }
  // A close counts as a failure against the peer's reputation, and the record itself stays.
  if (PeerInfo* info = record_of(peer)) info->record_failure(clock_());
}

void PeerTable::unreadable_message(const p2p::PeerId& from) {
  if (PeerInfo* info = record_of(from)) info->record_failure(clock_());
}

void PeerTable::block_received(const p2p::PeerId& from) {
  if (PeerInfo* info = record_of(from)) {
    ++info->blocks_received;
    info->record_success(clock_());
  }
}

void PeerTable::transaction_received(const p2p::PeerId& from) {
  if (PeerInfo* info = record_of(from)) info->record_success(clock_());
}

void PeerTable::chain_height_announced(const p2p::PeerId& from, std::uint64_t height) {
  if (PeerInfo* info = record_of(from)) {
    info->chain_height = height;
    info->record_success(clock_());
  }
}

void PeerTable::blocks_requested(const p2p::PeerId& from) {
  if (PeerInfo* info = record_of(from)) {
    ++info->block_requests;
    info->record_success(clock_());
  }
}

void PeerTable::blocks_responded(const p2p::PeerId& from, std::size_t count) {
  if (PeerInfo* info = record_of(from)) {
    info->blocks_received += count;
    info->record_success(clock_());
  }
}

bool PeerTable::mdns_discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address) {
  // The check is against max_peers_, not hard_cap_. At most one record is pruned, and the
  // discovery is refused when that frees nothing, for example when every record has reputation 50
  // or more.
  if (records_.size() >= max_peers_) prune_low_reputation_peers();
  if (records_.size() >= max_peers_) return false;
  PeerInfo fresh = PeerInfo::create(peer, clock_());
  fresh.addresses.push_back(address);
  records_.insert_or_assign(peer, std::move(fresh));
  return true;
}

void PeerTable::mdns_expired(const p2p::PeerId& peer) {
  // The callback runs even when the peer has no record.
  if (forget_) forget_(peer);
  records_.erase(peer);
}

void PeerTable::prune_low_reputation_peers() {
  if (records_.size() < max_peers_) return;
  // Fresh records start at reputation 0, so they qualify for pruning.
  constexpr std::int32_t kPruneBelow = 50;
  auto lowest = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.reputation >= kPruneBelow) continue;
    if (lowest == records_.end() || it->second.reputation < lowest->second.reputation) lowest = it;
  }
  if (lowest == records_.end()) return;
  const p2p::PeerId pruned = lowest->first;
  vl::log::warn(kTarget, fmt::format("Pruning low-reputation peer: {} (reputation: {})", pruned.to_base58(),
                                     lowest->second.reputation));
  if (forget_) forget_(pruned);
  records_.erase(lowest);
}

void PeerTable::message_handled(const p2p::PeerId& from) { ensure_record(from); }

}  // namespace velmora::network
