#include "network/gossipsub/caches.h"

#include <algorithm>

namespace velmora::p2p::gossipsub {

MessageCache::MessageCache(std::size_t history_length, std::size_t history_gossip, std::size_t byte_budget)
    : history_gossip_(history_gossip), byte_budget_(byte_budget), windows_(std::max<std::size_t>(history_length, 1)) {}

void MessageCache::put(const MessageId& id, ::velmora::gossipsub::pb::Message message) {
  if (entries_.contains(id)) return;
  const std::size_t size = message.ByteSizeLong();
  if (bytes_ + size > byte_budget_) return;
  bytes_ += size;
  entries_.emplace(id, Entry{std::move(message), {}});
  windows_.front().push_back(id);
}

const ::velmora::gossipsub::pb::Message* MessageCache::get(const MessageId& id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second.message;
}

std::size_t MessageCache::count_transmission(const MessageId& id, const PeerId& peer) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return 0;
  return ++it->second.transmissions[peer];
}

std::vector<MessageId> MessageCache::gossip_ids(const std::string& topic) const {
  std::vector<MessageId> out;
  for (std::size_t w = 0; w < std::min(history_gossip_, windows_.size()); ++w) {
    for (const auto& id : windows_[w]) {
      const auto it = entries_.find(id);
      if (it != entries_.end() && it->second.message.topic() == topic) out.push_back(id);
    }
  }
  return out;
}

void MessageCache::shift() {
  for (const auto& id : windows_.back()) {
    const auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    bytes_ -= it->second.message.ByteSizeLong();
    entries_.erase(it);
  }
  windows_.pop_back();
  windows_.emplace_front();
}

bool DuplicateCache::insert(const MessageId& id, Time now) {
  if (!seen_.emplace(id, now).second) return false;
  order_.emplace_back(now, id);
  return true;
}

void DuplicateCache::expire(Time now) {
  while (!order_.empty() && now - order_.front().first >= ttl_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace velmora::p2p::gossipsub
