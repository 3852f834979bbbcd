// The peers the node has heard from, each with counters of what it sent and a
// reputation that rises with useful messages and falls with failures. Only the
// network's event loop touches it, so it has no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "network/p2p/multiaddr.h"
#include "network/p2p/peer_id.h"

namespace velmora::network {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct PeerInfo {
  std::vector<p2p::Multiaddr> addresses;  // where discovery found the peer
  MonotonicInstant connected_at;          // when the record was made
  MonotonicInstant last_seen;             // the last success or failure
  p2p::PeerId peer_id;
  std::uint64_t chain_height = 0;  // the last height it announced
  std::uint64_t blocks_received = 0;
  std::uint64_t block_requests = 0;
  std::int32_t reputation = 0;  // within kMinReputation..kMaxReputation
  std::uint32_t failure_count = 0;

  static constexpr std::int32_t kMaxReputation = 100;
  static constexpr std::int32_t kMinReputation = -100;

  static PeerInfo create(p2p::PeerId peer, MonotonicInstant now);
  void record_success(MonotonicInstant now);
  void record_failure(MonotonicInstant now);
};

class PeerTable {
 public:
  using Clock = std::function<MonotonicInstant()>;
  // Told of every record the table drops, so the gossip layer can forget the
  // peer too.
  using Forget = std::function<void(const p2p::PeerId&)>;

  // Peer ids cost nothing to make, so the table holds at most this many
  // records of disconnected peers beyond what its connections keep alive.
  static constexpr std::size_t kMinHardCap = 1024;

  explicit PeerTable(
      std::uint64_t max_peers, Forget forget = {}, Clock clock = [] { return std::chrono::steady_clock::now(); });

  std::uint64_t max_peers() const { return max_peers_; }
  // 1024, or four times max_peers when that is larger.
  std::size_t hard_cap() const { return hard_cap_; }

  // Connection events.
  void connection_established(const p2p::PeerId& peer);
  void connection_closed(const p2p::PeerId& peer);

  // Gossip events, by the peer that delivered the message (not its author).
  // The caller ends every message, readable or not, with message_handled.
  void unreadable_message(const p2p::PeerId& from);
  void block_received(const p2p::PeerId& from);
  void transaction_received(const p2p::PeerId& from);
  void chain_height_announced(const p2p::PeerId& from, std::uint64_t height);
  void blocks_requested(const p2p::PeerId& from);
  void blocks_responded(const p2p::PeerId& from, std::size_t count);
  // A sender without a record gets a fresh one, after its message was counted:
  // the first message of an unknown sender leaves no trace on its record.
  void message_handled(const p2p::PeerId& from);

  // mDNS found `peer` at `address`. With the table at max_peers, one
  // low-reputation peer is pruned first; if that leaves no room the
  // discovery is ignored and false returned. Otherwise the peer gets a fresh
  // record holding only `address` (replacing any it had), and the caller
  // makes it an explicit gossip peer.
  bool mdns_discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address);
  // The peer's mDNS record ran out: its record goes, and the gossip layer is
  // told to forget it.
  void mdns_expired(const p2p::PeerId& peer);
  // With the table at max_peers, drops the peer of lowest reputation below 50
  // (the first met on a tie), if any.
  void prune_low_reputation_peers();

  const PeerInfo* find(const p2p::PeerId& peer) const;
  std::size_t size() const { return records_.size(); }
  bool connected(const p2p::PeerId& peer) const { return open_connections_.contains(peer); }

 private:
  PeerInfo* record_of(const p2p::PeerId& peer);
  void ensure_record(const p2p::PeerId& peer);
  void make_room();

  std::uint64_t max_peers_;
  std::size_t hard_cap_;
  Forget forget_;
  Clock clock_;
  std::unordered_map<p2p::PeerId, PeerInfo> records_;
  // Peers with at least one open connection, by their number of connections:
  // their records are never dropped.
  std::unordered_map<p2p::PeerId, std::size_t> open_connections_;
};

}  // namespace velmora::network
