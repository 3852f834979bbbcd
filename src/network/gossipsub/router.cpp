/*
 * Runs the gossip state machine without doing any I/O itself. It holds the peers and the topics
 * they announced, our subscriptions, per-topic meshes and fanouts, backoffs, the message and
 * duplicate caches, and a byte budget per peer. Input arrives through handle_rpc, and local
 * actions through subscribe, unsubscribe and publish; heartbeat keeps meshes and fanouts within
 * their marks and sends IHAVE gossip. Every outgoing item is queued in outbox_ per peer and leaves
 * only through take_outgoing_frames. Validated messages and peers to report collect until
 * take_delivered and take_misbehaving hand them over.
 */
#include "network/gossipsub/router.h"

#include <algorithm>
#include <cmath>

#include "common/bytes.h"
#include "common/random.h"

namespace velmora::p2p::gossipsub {
namespace {

// Room left for the few bytes that wrap fragments when they are merged.
constexpr std::size_t kFrameSlack = 16;
// What a tracked topic costs beyond its text: the set node and string header.
constexpr std::size_t kTopicEntryBytes = 64;

// Takes two draws from std::random_device, puts the first in the high half and xors the second
// into the low bits. The result seeds the sequence numbers and the shuffle generator.
std::uint64_t random_u64() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

Router::Router(GossipsubConfig config, vl::ed25519::SigningKey identity)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      local_(PeerId::from_public_key(identity_.public_key())),
      next_seqno_(random_u64()),
      rng_(random_u64()),
      mcache_(config_.history_length, config_.history_gossip, config_.message_cache_bytes),
      seen_(config_.duplicate_cache_time),
      budget_(config_.peer_byte_budget, config_.total_byte_budget) {}

// Records a peer only once; a repeat call keeps the first outbound flag and queues nothing. A new
// peer's outbox gets one subscribe entry for each topic we are in.
void Router::add_peer(const PeerId& peer, bool outbound) {
  if (peers_.contains(peer)) return;
  peers_[peer].outbound = outbound;
  // Some peers open their stream only in return, so ours goes first and
  // carries what we subscribe to.
  auto& pending = outbox_[peer];
  for (const auto& topic : subscriptions_) {
    gpb::RPC::SubOpts sub;
    sub.set_subscribe(true);
    sub.set_topic_id(topic);
    pending.subscriptions.push_back(std::move(sub));
  }
}

// Removes the peer from the peer map, every mesh and fanout, its outbox and the misbehaving list.
// Its backoff entries are kept until heartbeat expires them. Returns what budget_.forget reports
// for the peer.
std::size_t Router::remove_peer(const PeerId& peer) {
  peers_.erase(peer);
  for (auto& [topic, members] : mesh_) members.erase(peer);
  for (auto& [topic, members] : fanout_) members.erase(peer);
  outbox_.erase(peer);
  std::erase(misbehaving_, peer);
  return budget_.forget(peer);
}

std::vector<PeerId> Router::peers() const {
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [peer, state] : peers_) out.push_back(peer);
  return out;
}

// Admits queued output against the peer's budget. On success the bytes are also recorded in the
// outbox, so take_outgoing_frames can release exactly them. Nothing is charged when they do not
// fit.
bool Router::reserve(const PeerId& peer, std::size_t bytes) {
  if (!budget_.fits(peer, bytes)) return false;
  budget_.charge(peer, bytes);
  outbox_[peer].charged += bytes;
  return true;
}

// A peer's announced topics stop growing at max_topics_per_peer. Each one charges its text plus
// kTopicEntryBytes to the peer's budget, so a 10-byte topic costs 74. drop_topic releases that
// same amount only when the topic was actually held.
void Router::add_topic(const PeerId& from, Peer& peer, const std::string& topic) {
  if (peer.topics.contains(topic) || peer.topics.size() >= config_.max_topics_per_peer) return;
  peer.topics.insert(topic);
  budget_.charge(from, topic.size() + kTopicEntryBytes);
}

void Router::drop_topic(const PeerId& from, Peer& peer, const std::string& topic) {
  if (peer.topics.erase(topic) > 0) budget_.release(from, topic.size() + kTopicEntryBytes);
}

// Returns false and queues nothing for a topic we already have. Otherwise it queues a subscribe
// notice to every known peer and starts the topic's mesh from its fanout.
bool Router::subscribe(const std::string& topic) {
  if (!subscriptions_.insert(topic).second) return false;
  for (const auto& [peer, state] : peers_) {
    gpb::RPC::SubOpts sub;
    sub.set_subscribe(true);
    sub.set_topic_id(topic);
    outbox_[peer].subscriptions.push_back(std::move(sub));
  }
  // Join: fanout peers first, then other topic peers, up to D; the heartbeat
  // tops the mesh up later.
  auto& members = mesh_[topic];
  if (auto it = fanout_.find(topic); it != fanout_.end()) {
    for (const auto& p : it->second) {
      // Explicit peers never enter the mesh, and fanout peers beyond mesh_n are left out and
      // discarded along with the fanout.
      if (members.size() < config_.mesh_n && !explicit_.contains(p)) members.insert(p);
    }
    fanout_.erase(it);
    // Now that the topic has a mesh, its fanout and last-publish time are no longer needed.
    fanout_last_publish_.erase(topic);
  }
  for (const auto& p : members) send_graft(p, topic);
  return true;
}

// Leaving queues an unsubscribe notice to every peer and PRUNEs each mesh member with
// unsubscribe_backoff. That backoff also stops us from grafting those peers again until it ends.
bool Router::unsubscribe(const std::string& topic, Time now) {
  if (subscriptions_.erase(topic) == 0) return false;
  for (const auto& [peer, state] : peers_) {
    gpb::RPC::SubOpts sub;
    sub.set_subscribe(false);
    sub.set_topic_id(topic);
    outbox_[peer].subscriptions.push_back(std::move(sub));
  }
  if (auto it = mesh_.find(topic); it != mesh_.end()) {
    for (const auto& p : it->second) send_prune(p, topic, config_.unsubscribe_backoff, now);
    mesh_.erase(it);
  }
  return true;
}

// Explicit peers leave every mesh at once. Removing one only ends that treatment, after which
// heartbeat may graft it like any other peer.
void Router::add_explicit_peer(const PeerId& peer) {
  explicit_.insert(peer);
  for (auto& [topic, members] : mesh_) members.erase(peer);
}

void Router::remove_explicit_peer(const PeerId& peer) { explicit_.erase(peer); }

// An RPC from an unknown sender first registers that sender as inbound. Subscriptions are handled
// before messages and control, so a GRAFT in the same RPC sees the topics just announced. Each
// section is cut at its per-RPC cap and the rest is ignored; with max_messages_per_rpc at 100, an
// RPC holding 150 messages has only its first 100 handled.
void Router::handle_rpc(const PeerId& from, const gpb::RPC& rpc, Time now) {
  if (!peers_.contains(from)) add_peer(from, false);
  {
    auto& peer = peers_[from];
    const int subs = std::min<int>(rpc.subscriptions_size(), static_cast<int>(config_.max_subscriptions_per_rpc));
    for (int i = 0; i < subs; ++i) handle_subscription(from, peer, rpc.subscriptions(i));
  }
  const int messages = std::min<int>(rpc.publish_size(), static_cast<int>(config_.max_messages_per_rpc));
  for (int i = 0; i < messages; ++i) handle_message(from, rpc.publish(i), now);
  if (!rpc.has_control()) return;
  const auto& control = rpc.control();
  const int limit = static_cast<int>(config_.max_control_entries_per_rpc);
  auto& peer = peers_[from];
  for (int i = 0; i < std::min(control.ihave_size(), limit); ++i) handle_ihave(from, peer, control.ihave(i));
  for (int i = 0; i < std::min(control.iwant_size(), limit); ++i) handle_iwant(from, control.iwant(i));
  for (int i = 0; i < std::min(control.graft_size(), limit); ++i) handle_graft(from, peer, control.graft(i), now);
  for (int i = 0; i < std::min(control.prune_size(), limit); ++i) handle_prune(from, control.prune(i), now);
}

void Router::handle_subscription(const PeerId& from, Peer& peer, const gpb::RPC::SubOpts& sub) {
  // A subscription entry with no topic, or with a topic longer than max_topic_length, is ignored
  // entirely.
  if (!sub.has_topic_id() || sub.topic_id().size() > config_.max_topic_length) return;
  const auto& topic = sub.topic_id();
  if (sub.subscribe()) {
    add_topic(from, peer, topic);
  } else {
    drop_topic(from, peer, topic);
    // A peer that unsubscribes leaves our mesh and fanout for that topic, and no PRUNE is sent.
    if (auto it = mesh_.find(topic); it != mesh_.end()) it->second.erase(from);
    if (auto it = fanout_.find(topic); it != fanout_.end()) it->second.erase(from);
  }
}

void Router::handle_message(const PeerId& from, const gpb::Message& message, Time now) {
  // Messages of topics we are not in are neither taken nor passed on.
  if (!message.has_topic() || !subscriptions_.contains(message.topic())) return;
  const auto id = gossip_message_id(vl::byte_span(message.data()));
  // Duplicates are caught before the signature check, so a repeat costs only the hash. Because the
  // id depends on the data alone, the same data signed by a different author is dropped here as
  // well.
  if (seen_.contains(id)) return;
  auto author = check_signature(message);
  if (!author) {
    ++invalid_messages_;
    // The peer is reported once, when its invalid count reaches exactly max_invalid_messages;
    // later invalid messages only raise the count.
    if (auto it = peers_.find(from); it != peers_.end() && ++it->second.invalid == config_.max_invalid_messages) {
      misbehaving_.push_back(from);
    }
    return;
  }
  // Our own message is marked seen too, so a copy that comes back again stops at the duplicate
  // check.
  seen_.insert(id, now);
  if (author->peer == local_) return;  // our own, come back round
  // Cached for IWANT answers and gossip, queued for the reader, and forwarded to everyone except
  // the peer that sent it and the author.
  mcache_.put(id, message);
  delivered_.push_back(GossipMessage{id, from, author->peer, author->sequence_number, message.topic(),
                                     std::vector<std::uint8_t>(message.data().begin(), message.data().end())});
  forward(id, message, {from, author->peer});
}

// Targets are the topic's mesh plus explicit peers that announced the topic. Excluded peers and
// peers no longer known are skipped, and each copy is charged at the message's encoded size.
void Router::forward(const MessageId& id, const gpb::Message& message, const std::set<PeerId>& exclude) {
  (void)id;
  std::set<PeerId> targets;
  if (auto it = mesh_.find(message.topic()); it != mesh_.end()) targets = it->second;
  for (const auto& p : explicit_) {
    if (auto it = peers_.find(p); it != peers_.end() && it->second.topics.contains(message.topic())) targets.insert(p);
  }
  const std::size_t size = message.ByteSizeLong();
  for (const auto& p : targets) {
    // A peer whose budget is full does not get gossip; it may catch up by IHAVE.
    if (!exclude.contains(p) && peers_.contains(p) && reserve(p, size)) outbox_[p].messages.push_back(message);
  }
}

// Answers an IHAVE with one IWANT for the ids not yet seen, and ignores it from explicit peers or
// for topics we do not subscribe to. Two per-peer counters, reset by heartbeat, cap the work: one
// for IHAVEs per heartbeat and one for ids asked. With max_ihave_length at 5000 and 4990 ids
// already asked, only 10 more go out.
void Router::handle_ihave(const PeerId& from, Peer& peer, const gpb::ControlIHave& ihave) {
  if (explicit_.contains(from)) return;
  if (!subscriptions_.contains(ihave.topic_id())) return;
  if (++peer.ihaves > config_.max_ihave_messages) return;
  if (peer.asked >= config_.max_ihave_length) return;
  gpb::ControlIWant iwant;
  for (const auto& raw : ihave.message_ids()) {
    if (peer.asked >= config_.max_ihave_length) break;
    if (seen_.contains(raw)) continue;
    iwant.add_message_ids(raw);
    ++peer.asked;
  }
  if (iwant.message_ids_size() > 0) *outbox_[from].control.add_iwant() = std::move(iwant);
}

// Serves at most max_ihave_length messages per IWANT from the message cache. Ids no longer cached
// are skipped without reply, and the loop stops at the first message that does not fit the budget.
void Router::handle_iwant(const PeerId& from, const gpb::ControlIWant& iwant) {
  int answered = 0;
  for (const auto& id : iwant.message_ids()) {
    if (answered >= static_cast<int>(config_.max_ihave_length)) break;
    auto message = mcache_.get(id);
    if (!message) continue;
    // A peer asking again and again for the same message is not served for ever.
    if (mcache_.count_transmission(id, from) > config_.gossip_retransmission) continue;
    // What does not fit the peer's budget is not served; the peer may ask
    // again once it has read what it got.
    if (!reserve(from, message->ByteSizeLong())) break;
    outbox_[from].answers.push_back(std::move(*message));
    ++answered;
  }
}

// A GRAFT is taken only for a topic we hold a mesh for, and a repeat from a member changes
// nothing. Explicit peers, peers in backoff, and inbound peers when the mesh already has
// mesh_n_high members get a PRUNE with prune_backoff instead. Outbound peers are accepted beyond
// that mark, and heartbeat trims the excess.
void Router::handle_graft(const PeerId& from, Peer& peer, const gpb::ControlGraft& graft, Time now) {
  const auto& topic = graft.topic_id();
  auto it = mesh_.find(topic);
  if (it == mesh_.end()) return;  // not our topic: ignored, no PRUNE (we may not even know it)
  if (it->second.contains(from)) return;
  if (explicit_.contains(from) || in_backoff(topic, from, now) ||
      (it->second.size() >= config_.mesh_n_high && !peer.outbound)) {
    send_prune(from, topic, config_.prune_backoff, now);
    return;
  }
  it->second.insert(from);
  // Grafting also counts as announcing the topic, so the peer is recorded as subscribed to it,
  // within max_topics_per_peer.
  add_topic(from, peer, topic);
}

void Router::handle_prune(const PeerId& from, const gpb::ControlPrune& prune, Time now) {
  const auto& topic = prune.topic_id();
  // A backoff only matters for a mesh of ours; one for any other topic would
  // be memory the peer fills at will.
  auto mesh = mesh_.find(topic);
  if (mesh == mesh_.end()) return;
  mesh->second.erase(from);
  // The peer's backoff if it gave one (bounded by a day), else ours.
  auto backoff = config_.prune_backoff;
  if (prune.has_backoff()) {
    // The wire value is in seconds and capped at 86400. A peer-given 0 means no backoff, while a
    // missing field falls back to prune_backoff.
    backoff = std::chrono::seconds(std::min<std::uint64_t>(prune.backoff(), 24 * 3600));
  }
  auto& until = backoff_[{topic, from}];
  // A later PRUNE can only extend a backoff, never shorten it.
  until = std::max(until, now + backoff);
}

void Router::send_graft(const PeerId& peer, const std::string& topic) {
  gpb::ControlGraft graft;
  graft.set_topic_id(topic);
  *outbox_[peer].control.add_graft() = std::move(graft);
}

// Queues a PRUNE carrying the backoff in whole seconds, so 1500 ms goes out as 1. Locally the full
// millisecond backoff is recorded, so heartbeat will not regraft the peer before it ends.
void Router::send_prune(const PeerId& peer, const std::string& topic, std::chrono::milliseconds backoff, Time now) {
  gpb::ControlPrune prune;
  prune.set_topic_id(topic);
  prune.set_backoff(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()));
  *outbox_[peer].control.add_prune() = std::move(prune);
  auto& until = backoff_[{topic, peer}];
  until = std::max(until, now + backoff);
}

// Compares strictly: a backoff ending exactly at now is over, which matches heartbeat removing
// entries whose end is at or before now.
bool Router::in_backoff(const std::string& topic, const PeerId& peer, Time now) const {
  const auto it = backoff_.find({topic, peer});
  return it != backoff_.end() && it->second > now;
}

// Returns known peers that announced the topic, leaving out excluded and explicit peers, and
// keeping only outbound ones when outbound_only is set. The result is in peers_ order, so callers
// shuffle it before choosing.
std::vector<PeerId> Router::candidates(const std::string& topic, const std::set<PeerId>& exclude,
                                       bool outbound_only) const {
  std::vector<PeerId> out;
  for (const auto& [peer, state] : peers_) {
    if (!state.topics.contains(topic) || exclude.contains(peer) || explicit_.contains(peer)) continue;
    if (outbound_only && !state.outbound) continue;
    out.push_back(peer);
  }
  return out;
}

// Rejects data seen within the duplicate-cache time, signs the data with the next sequence number,
// then checks the encoded size. The sequence number is used up even when the size check fails.
vl::Result<MessageId, GossipError> Router::publish(const std::string& topic, const std::vector<std::uint8_t>& data,
                                                   Time now) {
  const auto id = gossip_message_id(data);
  if (seen_.contains(id)) return vl::Err(GossipError{GossipErrorKind::Duplicate, "duplicate message"});
  auto message = sign_message(identity_, topic, data, next_seqno_++);
  // The size is measured as a one-message RPC, the envelope the message actually travels in.
  gpb::RPC probe;
  *probe.add_publish() = message;
  if (probe.ByteSizeLong() > config_.max_transmit_size) {
    return vl::Err(GossipError{GossipErrorKind::MessageTooLarge, "message too large"});
  }
  std::set<PeerId> targets;
  // Flood publishing reaches every peer that announced the topic, whether in the mesh or not.
  // Otherwise the mesh is used when subscribed, and failing that a fanout of up to mesh_n random
  // topic peers that persists across publishes.
  if (config_.flood_publish) {
    for (const auto& [peer, state] : peers_) {
      if (state.topics.contains(topic)) targets.insert(peer);
    }
  } else if (auto it = mesh_.find(topic); it != mesh_.end() && subscriptions_.contains(topic)) {
    targets = it->second;
  } else {
    auto& fan = fanout_[topic];
    if (fan.empty()) {
      auto pool = candidates(topic, {});
      shuffle(pool);
      for (std::size_t i = 0; i < pool.size() && i < config_.mesh_n; ++i) fan.insert(pool[i]);
    }
    targets = fan;
    // Updated on each publish; heartbeat drops the fanout once fanout_ttl passes without one.
    fanout_last_publish_[topic] = now;
  }
  for (const auto& p : explicit_) {
    if (auto it = peers_.find(p); it != peers_.end() && it->second.topics.contains(topic)) targets.insert(p);
  }
  if (targets.empty())
    return vl::Err(GossipError{GossipErrorKind::InsufficientPeers, "no peer subscribes to " + topic});
  // Only a publish that found targets is marked seen and cached, so a failed one can be retried
  // with the same data.
  seen_.insert(id, now);
  mcache_.put(id, message);
  // Published messages bypass reserve and are queued regardless of the peers' budgets.
  for (const auto& p : targets) outbox_[p].messages.push_back(message);
  return id;
}

// Does periodic upkeep in order. It resets the IHAVE counters and expires backoffs and duplicates.
// For each mesh topic it then fills below mesh_n_low, trims above mesh_n_high, tops up outbound
// peers and sends gossip. Finally it expires or refills fanouts and moves the message-cache
// window.
void Router::heartbeat(Time now) {
  for (auto& [peer, state] : peers_) {
    state.ihaves = 0;
    state.asked = 0;
  }
  std::erase_if(backoff_, [&](const auto& entry) { return entry.second <= now; });
  seen_.expire(now);

  for (auto& entry : mesh_) {
    // Named, not bound: clang 14 cannot capture structured bindings.
    const std::string& topic = entry.first;
    std::set<PeerId>& members = entry.second;
    // Peers that left the topic or went away are gone already (events); keep
    // the degree between its marks.
    if (members.size() < config_.mesh_n_low) {
      std::set<PeerId> exclude = members;
      auto pool = candidates(topic, exclude);
      std::erase_if(pool, [&](const PeerId& p) { return in_backoff(topic, p, now); });
      shuffle(pool);
      for (const auto& p : pool) {
        if (members.size() >= config_.mesh_n) break;
        members.insert(p);
        send_graft(p, topic);
      }
    }
    // Above the high mark the mesh is cut back to mesh_n. Up to mesh_outbound_min outbound peers
    // are kept first, the rest are chosen at random and the others pruned. With a high mark of 12,
    // mesh_n of 6, mesh_outbound_min of 2 and 13 members of which 3 are outbound, 2 outbound and 4
    // others are kept and 7 are pruned.
    if (members.size() > config_.mesh_n_high) {
      std::vector<PeerId> all(members.begin(), members.end());
      shuffle(all);
      // Keep mesh_outbound_min outbound peers among the D kept, when we have them.
      std::stable_partition(all.begin(), all.end(), [&](const PeerId& p) { return peers_[p].outbound; });
      std::size_t outbound_kept = 0;
      std::vector<PeerId> keep;
      std::vector<PeerId> rest;
      for (const auto& p : all) {
        if (peers_[p].outbound && outbound_kept < config_.mesh_outbound_min) {
          keep.push_back(p);
          ++outbound_kept;
        } else {
          rest.push_back(p);
        }
      }
      shuffle(rest);
      for (const auto& p : rest) {
        if (keep.size() < config_.mesh_n) {
          keep.push_back(p);
        } else {
          members.erase(p);
          send_prune(p, topic, config_.prune_backoff, now);
        }
      }
    }
    // A mesh at or above the low mark with too few outbound peers grafts extra outbound topic
    // peers, even past mesh_n, until mesh_outbound_min is reached or candidates run out.
    if (members.size() >= config_.mesh_n_low) {
      std::size_t outbound = 0;
      for (const auto& p : members) outbound += peers_[p].outbound ? 1 : 0;
      if (outbound < config_.mesh_outbound_min) {
        auto pool = candidates(topic, members, true);
        std::erase_if(pool, [&](const PeerId& p) { return in_backoff(topic, p, now); });
        shuffle(pool);
        for (const auto& p : pool) {
          if (outbound >= config_.mesh_outbound_min) break;
          members.insert(p);
          send_graft(p, topic);
          ++outbound;
        }
      }
    }
    // Gossip goes to topic peers outside the mesh.
    emit_gossip(topic, members);
  }

  // A fanout with no recorded publish, or idle for fanout_ttl, is dropped. Otherwise members that
  // went away or stopped announcing the topic are removed, it is refilled to mesh_n, and peers
  // outside it get gossip.
  for (auto it = fanout_.begin(); it != fanout_.end();) {
    const auto last = fanout_last_publish_.find(it->first);
    if (last == fanout_last_publish_.end() || now - last->second >= config_.fanout_ttl) {
      fanout_last_publish_.erase(it->first);
      it = fanout_.erase(it);
      continue;
    }
    std::erase_if(it->second, [&](const PeerId& p) {
      const auto peer = peers_.find(p);
      return peer == peers_.end() || !peer->second.topics.contains(it->first);
    });
    if (it->second.size() < config_.mesh_n) {
      auto pool = candidates(it->first, it->second);
      shuffle(pool);
      for (const auto& p : pool) {
        if (it->second.size() >= config_.mesh_n) break;
        it->second.insert(p);
      }
    }
    emit_gossip(it->first, it->second);
    ++it;
  }
  // The cache window moves only after all of this heartbeat's gossip has been emitted.
  mcache_.shift();
}

// Sends one IHAVE of the topic's gossip ids to each of count random topic peers outside exclude.
// Count is the larger of gossip_lazy and gossip_factor times the pool, capped by the pool; 30
// candidates with a factor of 0.25 and gossip_lazy of 6 gives max(6, 8) = 8. More than
// max_ihave_length ids are cut to a random subset of that size.
void Router::emit_gossip(const std::string& topic, const std::set<PeerId>& exclude) {
  auto ids = mcache_.gossip_ids(topic);
  if (ids.empty()) return;
  auto pool = candidates(topic, exclude);
  const auto factor = static_cast<std::size_t>(std::ceil(config_.gossip_factor * static_cast<double>(pool.size())));
  const std::size_t count = std::min(pool.size(), std::max(config_.gossip_lazy, factor));
  shuffle(pool);
  if (ids.size() > config_.max_ihave_length) {
    shuffle(ids);
    ids.resize(config_.max_ihave_length);
  }
  for (std::size_t i = 0; i < count; ++i) {
    gpb::ControlIHave ihave;
    ihave.set_topic_id(topic);
    for (const auto& id : ids) ihave.add_message_ids(id);
    // An IHAVE that does not fit one peer's budget is skipped for that peer only, and the loop
    // goes on to the rest.
    if (!reserve(pool[i], ihave.ByteSizeLong())) continue;
    *outbox_[pool[i]].control.add_ihave() = std::move(ihave);
  }
}

// Returns the same frames as take_outgoing_frames, without their gossip flag.
std::vector<std::pair<PeerId, gpb::RPC>> Router::take_outgoing() {
  std::vector<std::pair<PeerId, gpb::RPC>> out;
  for (auto& o : take_outgoing_frames()) out.emplace_back(std::move(o.peer), std::move(o.rpc));
  return out;
}

// Empties every outbox into RPCs kept under max_transmit_size minus kFrameSlack, first releasing
// the bytes charged to each peer. Subscriptions, GRAFT, PRUNE, IWANT and IWANT answers fill frames
// marked non-gossip. IHAVE and published or forwarded messages then start a fresh frame marked
// gossip, so the two kinds never share a frame.
std::vector<Router::Outgoing> Router::take_outgoing_frames() {
  std::vector<Outgoing> out;
  // A transmit size of 16 or less gives a limit of 1, so every item gets a frame of its own.
  const std::size_t limit = config_.max_transmit_size > kFrameSlack ? config_.max_transmit_size - kFrameSlack : 1;
  for (auto& entry : outbox_) {
    const PeerId& peer = entry.first;
    Pending& pending = entry.second;
    budget_.release(peer, pending.charged);
    gpb::RPC current;
    bool gossip = false;
    auto flush = [&]() {
      if (current.ByteSizeLong() > 0) out.push_back(Outgoing{peer, std::move(current), gossip});
      current = gpb::RPC();
    };
    auto flush_if_full = [&](std::size_t adding) {
      // A frame is closed only if it already holds something; an item is never split, so one
      // larger than the limit still goes out alone in a frame that exceeds it.
      if (current.ByteSizeLong() > 0 && current.ByteSizeLong() + adding > limit) flush();
    };
    for (auto& sub : pending.subscriptions) {
      flush_if_full(sub.ByteSizeLong() + 4);
      *current.add_subscriptions() = std::move(sub);
    }
    auto control_part = [&](auto& entries, auto add) {
      for (auto& entry : entries) {
        flush_if_full(entry.ByteSizeLong() + 8);
        add(current.mutable_control(), std::move(entry));
      }
    };
    control_part(*pending.control.mutable_graft(),
                 [](gpb::ControlMessage* c, gpb::ControlGraft g) { *c->add_graft() = std::move(g); });
    control_part(*pending.control.mutable_prune(),
                 [](gpb::ControlMessage* c, gpb::ControlPrune p) { *c->add_prune() = std::move(p); });
    control_part(*pending.control.mutable_iwant(),
                 [](gpb::ControlMessage* c, gpb::ControlIWant w) { *c->add_iwant() = std::move(w); });
    for (auto& message : pending.answers) {
      flush_if_full(message.ByteSizeLong() + 4);
      *current.add_publish() = std::move(message);
    }
    // Closes the non-gossip frame before any gossip item is added.
    flush();
    gossip = true;
    control_part(*pending.control.mutable_ihave(),
                 [](gpb::ControlMessage* c, gpb::ControlIHave h) { *c->add_ihave() = std::move(h); });
    for (auto& message : pending.messages) {
      flush_if_full(message.ByteSizeLong() + 4);
      *current.add_publish() = std::move(message);
    }
    flush();
  }
  // Cleared only after every peer's charged bytes have been released, so each charge is released
  // exactly once.
  outbox_.clear();
  return out;
}

// Hands over the collected peers and leaves the list empty, so each report is returned only once.
std::vector<PeerId> Router::take_misbehaving() {
  std::vector<PeerId> out;
  out.swap(misbehaving_);
  return out;
}

// Hands over the messages in arrival order and leaves the queue empty for the next batch.
std::vector<GossipMessage> Router::take_delivered() {
  std::vector<GossipMessage> out;
  out.swap(delivered_);
  return out;
}

std::vector<PeerId> Router::mesh(const std::string& topic) const {
  const auto it = mesh_.find(topic);
  return it == mesh_.end() ? std::vector<PeerId>{} : std::vector<PeerId>(it->second.begin(), it->second.end());
}

bool Router::in_any_mesh(const PeerId& peer) const {
  return std::any_of(mesh_.begin(), mesh_.end(), [&](const auto& entry) { return entry.second.contains(peer); });
}

std::vector<PeerId> Router::topic_peers(const std::string& topic) const {
  std::vector<PeerId> out;
  for (const auto& [peer, state] : peers_) {
    if (state.topics.contains(topic)) out.push_back(peer);
  }
  return out;
}

}  // namespace velmora::p2p::gossipsub
