// Gossipsub settings. The defaults are the node's: every one of them reaches
// the wire or shapes what peers see of us, so change them only together with
// the other nodes of the network.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::p2p::gossipsub {

struct GossipsubConfig {
  // Offered in this order when we open our stream; both accepted inbound.
  std::vector<std::string> protocol_ids{"/meshsub/1.1.0", "/meshsub/1.0.0"};

  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(10)};
  std::chrono::milliseconds heartbeat_initial_delay{std::chrono::seconds(5)};

  // Mesh degree: target, low and high water marks, outbound minimum.
  std::size_t mesh_n = 6;
  std::size_t mesh_n_low = 5;
  std::size_t mesh_n_high = 12;
  std::size_t mesh_outbound_min = 2;
  // IHAVE gossip: at least this many non-mesh peers, or this share of them.
  std::size_t gossip_lazy = 6;
  double gossip_factor = 0.25;

  // Message cache: heartbeats of history kept (for IWANT), of which the most
  // recent are announced in IHAVE.
  std::size_t history_length = 5;
  std::size_t history_gossip = 3;
  // Message bytes the cache may hold; past it, new messages are not cached
  // (still delivered and forwarded), so a flood of valid messages cannot
  // fill memory for the five heartbeats they would be kept.
  std::size_t message_cache_bytes = 64 * 1024 * 1024;
  // Message ids seen are remembered this long; a repeat is dropped silently.
  std::chrono::milliseconds duplicate_cache_time{std::chrono::seconds(60)};
  std::chrono::milliseconds fanout_ttl{std::chrono::seconds(60)};

  std::chrono::milliseconds prune_backoff{std::chrono::seconds(60)};
  std::chrono::milliseconds unsubscribe_backoff{std::chrono::seconds(10)};

  // Our own messages go to every peer of the topic, not only the mesh.
  bool flood_publish = true;

  // Largest RPC frame (length prefix excluded) read or written; a larger one
  // is skipped, the stream stays.
  std::size_t max_transmit_size = 65536;
  // Bounds on one RPC's repeated fields; what lies past them is ignored.
  std::size_t max_subscriptions_per_rpc = 256;
  std::size_t max_messages_per_rpc = 256;
  std::size_t max_control_entries_per_rpc = 256;
  // IHAVE ids taken from one peer per heartbeat, and IHAVE messages answered.
  std::size_t max_ihave_length = 5000;
  std::size_t max_ihave_messages = 10;
  // How often one message is sent to the same peer on its IWANT.
  std::size_t gossip_retransmission = 3;
  // Topics a peer may be subscribed to, as we track them.
  std::size_t max_topics_per_peer = 1024;
  // Longest topic id taken from a peer's SUBSCRIBE, GRAFT or PRUNE; a longer
  // one is ignored and the rest of the RPC handled. The network's own topics
  // are a few dozen bytes; 256 leaves room for any network name while one
  // peer's 1024 topics stay within 256 KiB of bookkeeping.
  std::size_t max_topic_length = 256;
  // RPCs waiting for one peer's stream; past this, gossip (IHAVE, forwarded
  // messages) is dropped first, then what the peer asked for.
  std::size_t max_peer_queue = 512;
  // Bytes kept for one peer after reading from it (its subscriptions, the
  // frames queued for it, its partial reads), and for all peers together.
  // Over either, reading from that peer waits, gossip to it is dropped, and a
  // peer that stays over for over_budget_grace is disconnected. 2 MiB holds
  // 30 full-size frames, far more than a peer that reads ever has queued.
  std::size_t peer_byte_budget = 2 * 1024 * 1024;
  std::size_t total_byte_budget = 32 * 1024 * 1024;
  std::chrono::milliseconds over_budget_grace{std::chrono::seconds(10)};
  // Messages with a bad signature or form taken from one peer before it is
  // disconnected; a few are tolerated, as an honest peer may relay one.
  std::size_t max_invalid_messages = 16;
  // Validated messages waiting for the reader of Gossipsub::next_message();
  // when full, reading from peers waits.
  std::size_t received_queue_capacity = 1024;
  // While a peer stays connected our stream to it is opened again after each
  // failed try, with a pause that starts at reopen_delay and doubles up to
  // max_reopen_delay: a peer that never takes it costs one open per
  // max_reopen_delay, and one that takes it late still gets our gossip.
  std::chrono::milliseconds reopen_delay{std::chrono::seconds(1)};
  std::chrono::milliseconds max_reopen_delay{std::chrono::seconds(10)};
  // Bytes that may wait for a peer once a try to open our stream to it has
  // failed, until one is open: a peer that takes no stream pins no more of
  // the total budget than this, so the honest peers keep the rest.
  std::size_t max_waiting_without_stream = 64 * 1024;
};

}  // namespace velmora::p2p::gossipsub
