// The two caches of the gossip router: recent messages by heartbeat window
// (served on IWANT, announced in IHAVE) and ids seen lately (duplicates are
// dropped).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/gossipsub/message_id.h"
#include "network/gossipsub/rpc.pb.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p::gossipsub {

class MessageCache {
 public:
  // Past `byte_budget` of message bytes, new messages are not kept (they are
  // still delivered and forwarded, only not served on IWANT).
  MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t byte_budget);

  void put(const MessageId& id, ::velmora::gossipsub::pb::Message message);
  const ::velmora::gossipsub::pb::Message* get(const MessageId& id) const;
  // Counts one more transmission of `id` to `peer` and returns the new count.
  std::size_t count_transmission(const MessageId& id, const PeerId& peer);
  // Ids of `topic` in the most recent history_gossip windows.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Opens a new window and drops the oldest beyond history_length.
  void shift();
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    ::velmora::gossipsub::pb::Message message;
    std::map<PeerId, std::size_t> transmissions;
  };
  std::size_t history_gossip_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::deque<std::vector<MessageId>> windows_;  // front is the newest
  std::unordered_map<MessageId, Entry> entries_;
};

class DuplicateCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit DuplicateCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}

  // False when `id` was already there.
  bool insert(const MessageId& id, Time now);
  bool contains(const MessageId& id) const { return seen_.contains(id); }
  void expire(Time now);
  std::size_t size() const { return seen_.size(); }

 private:
  std::chrono::milliseconds ttl_;
  std::unordered_map<MessageId, Time> seen_;
  std::deque<std::pair<Time, MessageId>> order_;
};

}  // namespace velmora::p2p::gossipsub
