// The gossip router without I/O: peers, topics, meshes, fanout, backoffs and
// the caches. The gossip layer feeds it connection changes, decoded RPCs and
// heartbeats with the current time, then sends what it queued per peer and
// hands on what it delivered. Deterministic apart from its random choice of
// peers, so mesh upkeep can be tested without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ed25519.h"
#include "common/result.h"
#include "network/gossipsub/byte_budget.h"
#include "network/gossipsub/caches.h"
#include "network/gossipsub/config.h"
#include "network/gossipsub/gossipsub.h"
#include "network/gossipsub/signing.h"

namespace velmora::p2p::gossipsub {

class Router {
 public:
  using Time = std::chrono::steady_clock::time_point;

  Router(GossipsubConfig config, vl::ed25519::SigningKey identity);

  // A peer with at least one connection; `outbound` when we dialled it.
  void add_peer(const PeerId& peer, bool outbound);
  // Forgets the peer and its budget; returns the most bytes it held at once.
  std::size_t remove_peer(const PeerId& peer);
  bool subscribe(const std::string& topic);
  bool unsubscribe(const std::string& topic, Time now);
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  void handle_rpc(const PeerId& from, const gpb::RPC& rpc, Time now);
  vl::Result<MessageId, GossipError> publish(const std::string& topic, const std::vector<std::uint8_t>& data, Time now);
  void heartbeat(Time now);

  // RPCs queued since the last call, each within max_transmit_size.
  std::vector<std::pair<PeerId, gpb::RPC>> take_outgoing();
  // The same, with gossip (IHAVE, forwarded messages) in RPCs of its own,
  // marked, so a queue can drop it before what the peer asked for. The bytes
  // charged to each peer while they waited here are released.
  struct Outgoing {
    PeerId peer;
    gpb::RPC rpc;
    bool gossip = false;
  };
  std::vector<Outgoing> take_outgoing_frames();
  // Peers that passed max_invalid_messages since the last call, each once.
  std::vector<PeerId> take_misbehaving();
  // Shared with the stream layer, which charges queued frames and partial reads.
  ByteBudget& budget() { return budget_; }
  std::vector<GossipMessage> take_delivered();

  std::vector<PeerId> mesh(const std::string& topic) const;
  std::vector<PeerId> topic_peers(const std::string& topic) const;
  bool knows(const PeerId& peer) const { return peers_.contains(peer); }
  // Every peer with a record, in id order.
  std::vector<PeerId> peers() const;
  bool in_any_mesh(const PeerId& peer) const;
  // Messages dropped for a bad signature or a bad form, for tests.
  std::uint64_t invalid_messages() const { return invalid_messages_; }
  std::size_t cached_bytes() const { return mcache_.bytes(); }
  // Ids remembered to drop repeats.
  std::size_t seen_ids() const { return seen_.size(); }
  // Backoffs kept, for tests.
  std::size_t backoffs() const { return backoff_.size(); }

 private:
  struct Peer {
    bool outbound = false;
    std::set<std::string> topics;
    // Per heartbeat: IHAVE messages taken and ids asked for.
    std::size_t ihaves = 0;
    std::size_t asked = 0;
    std::size_t invalid = 0;
  };
  struct Pending {
    std::vector<gpb::RPC::SubOpts> subscriptions;
    std::vector<gpb::Message> messages;  // forwarded: gossip
    std::vector<gpb::Message> answers;   // asked for by IWANT
    gpb::ControlMessage control;
    std::size_t charged = 0;
  };

  void handle_subscription(const PeerId& from, Peer& peer, const gpb::RPC::SubOpts& sub);
  void handle_message(const PeerId& from, const gpb::Message& message, Time now);
  void handle_ihave(const PeerId& from, Peer& peer, const gpb::ControlIHave& ihave);
  void handle_iwant(const PeerId& from, const gpb::ControlIWant& iwant);
  void handle_graft(const PeerId& from, Peer& peer, const gpb::ControlGraft& graft, Time now);
  void handle_prune(const PeerId& from, const gpb::ControlPrune& prune, Time now);
  void forward(const MessageId& id, const gpb::Message& message, const std::set<PeerId>& exclude);
  void send_graft(const PeerId& peer, const std::string& topic);
  void send_prune(const PeerId& peer, const std::string& topic, std::chrono::milliseconds backoff, Time now);
  void emit_gossip(const std::string& topic, const std::set<PeerId>& exclude);
  bool in_backoff(const std::string& topic, const PeerId& peer, Time now) const;
  // Charges `bytes` to the peer's budget for its outbox if they fit.
  bool reserve(const PeerId& peer, std::size_t bytes);
  void add_topic(const PeerId& from, Peer& peer, const std::string& topic);
  void drop_topic(const PeerId& from, Peer& peer, const std::string& topic);
  std::vector<PeerId> candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                 bool outbound_only = false) const;
  template <class T>
  void shuffle(std::vector<T>& v) {
    std::shuffle(v.begin(), v.end(), rng_);
  }

  GossipsubConfig config_;
  vl::ed25519::SigningKey identity_;
  PeerId local_;
  std::uint64_t next_seqno_;
  std::mt19937_64 rng_;
  std::map<PeerId, Peer> peers_;
  std::set<PeerId> explicit_;
  std::set<std::string> subscriptions_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, Time> fanout_last_publish_;
  std::map<std::pair<std::string, PeerId>, Time> backoff_;
  MessageCache mcache_;
  DuplicateCache seen_;
  std::map<PeerId, Pending> outbox_;
  std::vector<GossipMessage> delivered_;
  std::uint64_t invalid_messages_ = 0;
  ByteBudget budget_;
  std::vector<PeerId> misbehaving_;
};

}  // namespace velmora::p2p::gossipsub
