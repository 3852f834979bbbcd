// The two caches of the gossip router: recent messages by heartbeat window
// (served on IWANT, announced in IHAVE) and ids seen lately (duplicates are
// dropped).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

  // Only ids of the node's own form are kept (message_id_number), the only
  // ones it makes.
  void put(const MessageId& id, const ::velmora::gossipsub::pb::Message& message);
  std::optional<::velmora::gossipsub::pb::Message> get(const MessageId& id) const;
  // Counts one more transmission of `id` to `peer` and returns the new count.
  std::size_t count_transmission(const MessageId& id, const PeerId& peer);
  // Ids of `topic` in the most recent history_gossip windows.
  std::vector<MessageId> gossip_ids(const std::string& topic) const;
  // Opens a new window and drops the oldest beyond history_length.
  void shift();
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  // A message as it came, encoded in one block: a decoded one holds each of
  // its fields in blocks of their own, over twice the bytes, and a flood
  // fills the cache to its budget.
  struct Entry {
    std::string encoded;
    std::uint32_t topic = 0;  // in topics_
    // Made on the first IWANT for the message, which most never see.
    std::unique_ptr<std::map<PeerId, std::size_t>> transmissions;
  };
  std::size_t history_gossip_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
  std::deque<std::vector<std::uint64_t>> windows_;  // front is the newest
  std::unordered_map<std::uint64_t, Entry> entries_;
  // The topics of the messages held, each once; a node reads a handful.
  std::vector<std::string> topics_;
};

class DuplicateCache {
 public:
  using Time = std::chrono::steady_clock::time_point;
  explicit DuplicateCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}

  // False when `id` was already there.
  bool insert(const MessageId& id, Time now);
  bool contains(const MessageId& id) const;
  void expire(Time now);
  std::size_t size() const { return numbers_.size() + others_.size(); }

 private:
  std::chrono::milliseconds ttl_;
  // Ids of the node's own form as their numbers, eight bytes each instead of
  // a string's block and its copy in the order; a flood brings hundreds of
  // thousands, kept for the whole ttl.
  std::unordered_set<std::uint64_t> numbers_;
  std::deque<std::pair<Time, std::uint64_t>> number_order_;
  std::unordered_set<MessageId> others_;
  std::deque<std::pair<Time, MessageId>> other_order_;
};

}  // namespace velmora::p2p::gossipsub
