/*
 * Holds recent gossip messages and the ids seen lately, bounded by windows, bytes and age.
 * MessageCache stores each message encoded under its id's number and lists that number in the
 * newest window. shift evicts the oldest window's entries, so a message lasts history_length
 * shifts, and gossip_ids reads only the newest history_gossip windows. DuplicateCache keeps
 * numeric and other ids apart, each with an arrival-ordered deque that expire trims from its
 * front.
 */
#include "network/gossipsub/caches.h"

#include <algorithm>

namespace velmora::p2p::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t byte_budget)
    : history_gossip_(history_gossip), byte_budget_(byte_budget), windows_(std::max<std::size_t>(history_length, 1)) {}

void MessageCache::put(const MessageId& id, const ::velmora::gossipsub::pb::Message& message) {
  const auto number = message_id_number(id);
  if (!number || entries_.contains(*number)) return;
  const std::size_t size = message.ByteSizeLong();
  // A message that would pass the budget is skipped, not made room for; room comes back only as
  // shift evicts windows.
  if (bytes_ + size > byte_budget_) return;
  auto topic = std::find(topics_.begin(), topics_.end(), message.topic());
  // The entry keeps an index into topics_, which only grows, instead of its own copy of the topic.
  if (topic == topics_.end()) topic = topics_.insert(topics_.end(), message.topic());
  Entry entry{message.SerializeAsString(), static_cast<std::uint32_t>(topic - topics_.begin()), nullptr};
  bytes_ += size;
  entries_.emplace(*number, std::move(entry));
  windows_.front().push_back(*number);
}

std::optional<::velmora::gossipsub::pb::Message> MessageCache::get(const MessageId& id) const {
  const auto number = message_id_number(id);
  if (!number) return std::nullopt;
  const auto it = entries_.find(*number);
  if (it == entries_.end()) return std::nullopt;
  ::velmora::gossipsub::pb::Message message;
  // Each get decodes the stored block anew; a block that fails to parse reads as absent.
  if (!message.ParseFromString(it->second.encoded)) return std::nullopt;
  return message;
}

std::size_t MessageCache::count_transmission(const MessageId& id, const PeerId& peer) {
  const auto number = message_id_number(id);
  if (!number) return 0;
  const auto it = entries_.find(*number);
  if (it == entries_.end()) return 0;
  auto& counts = it->second.transmissions;
  // The map is made on the first count for a message, so that first call returns 1.
  if (!counts) counts = std::make_unique<std::map<PeerId, std::size_t>>();
  return ++(*counts)[peer];
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> out;
  const auto wanted = std::find(topics_.begin(), topics_.end(), topic);
  if (wanted == topics_.end()) return out;
  const auto index = static_cast<std::uint32_t>(wanted - topics_.begin());
  for (std::size_t w = 0; w < std::min(history_gossip_, windows_.size()); ++w) {
    for (const auto number : windows_[w]) {
      const auto it = entries_.find(number);
      // Ids are given back as the decimal text of their number.
      if (it != entries_.end() && it->second.topic == index) out.push_back(std::to_string(number));
    }
  }
  return out;
}

void MessageCache::shift() {
  for (const auto number : windows_.back()) {
    const auto it = entries_.find(number);
    if (it == entries_.end()) continue;
    bytes_ -= it->second.encoded.size();
    entries_.erase(it);
  }
  // Popping the oldest window and pushing an empty newest one keeps the window count fixed.
  windows_.pop_back();
  windows_.emplace_front();
  // A flood's windows hand their blocks back as they go.
  if (entries_.empty()) entries_ = decltype(entries_)();
}

bool DuplicateCache::insert(const MessageId& id, Time now) {
  if (const auto number = message_id_number(id)) {
    if (!numbers_.insert(*number).second) return false;
    number_order_.emplace_back(now, *number);
    return true;
  }
  if (!others_.insert(id).second) return false;
  other_order_.emplace_back(now, id);
  return true;
}

bool DuplicateCache::contains(const MessageId& id) const {
  if (const auto number = message_id_number(id)) return numbers_.contains(*number);
  return others_.contains(id);
}

void DuplicateCache::expire(Time now) {
  // Each deque is in insertion order, so with times that never go back, stopping at the first
  // young entry leaves no expired one; with a 60 s ttl, an id inserted at t=0 goes at the first
  // expire at or after t=60 s.
  while (!number_order_.empty() && now - number_order_.front().first >= ttl_) {
    numbers_.erase(number_order_.front().second);
    number_order_.pop_front();
  }
  while (!other_order_.empty() && now - other_order_.front().first >= ttl_) {
    others_.erase(other_order_.front().second);
    other_order_.pop_front();
  }
  // The table of a flood's ids stays at its largest size unless made anew.
  if (numbers_.empty()) numbers_ = decltype(numbers_)();
}

}  // namespace velmora::p2p::gossipsub
