#include "transaction/pool.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace velmora::transaction {

std::string_view pool_rejection_text(PoolRejection rejection) {
  switch (rejection) {
    case PoolRejection::InvalidSignature: return "Invalid transaction signature";
    case PoolRejection::Full: return "Transaction pool is full";
    case PoolRejection::Duplicate: return "Transaction already in pool";
  }
  return {};
}

namespace {

constexpr std::size_t kReservedEntries = 1 << 16;

// A map entry made on its own, to be linked into the pool's map under the
// lock without allocating there.
template <typename Map, typename Key, typename... Value>
typename Map::node_type detached_entry(Key&& key, Value&&... value) {
  Map one;
  one.try_emplace(std::forward<Key>(key), std::forward<Value>(value)...);
  return one.extract(one.begin());
}

}  // namespace

TransactionPool::TransactionPool(std::size_t max_size, std::size_t max_bytes) : shared_(std::make_shared<Shared>()) {
  shared_->state.max_size = max_size;
  shared_->state.max_bytes = max_bytes;
  // Buckets for a full pool up front (up to a bound): growing them rehashes
  // every entry under the lock while all submitters wait.
  shared_->state.by_hash.reserve(std::min<std::size_t>(max_size, kReservedEntries));
}

vl::Result<void, PoolRejection> TransactionPool::add_transaction(Transaction tx) {
  // Verification is the costly step; it runs before the lock so that
  // submitters on different threads verify in parallel.
  if (!tx.verify_signature()) return vl::Err(PoolRejection::InvalidSignature);
  const std::uint64_t nonce = tx.nonce;
  // Measured outside the lock too, and without making the text.
  const std::size_t size = tx.json_size();
  // So are the new entries allocated: in a growing pool, allocating under the
  // lock (with the page faults of fresh heap) made submitters queue on it.
  // Entries not linked in are freed after the lock, with these handles.
  auto sender_entry = detached_entry<decltype(PoolState::by_sender)>(tx.sender);
  auto nonce_entry = detached_entry<std::map<std::uint64_t, std::string_view>>(nonce);
  auto entry = detached_entry<decltype(PoolState::by_hash)>(std::string_view(), std::move(tx));
  // The entry's memory stays where it is once linked in, so the view does too.
  entry.key() = entry.mapped().hash;

  const std::lock_guard lock(shared_->mutex);
  PoolState& state = shared_->state;
  if (state.by_hash.size() >= state.max_size || size > state.max_bytes - std::min(state.bytes, state.max_bytes)) {
    return vl::Err(PoolRejection::Full);
  }
  auto placed = state.by_hash.insert(std::move(entry));
  if (!placed.inserted) {
    entry = std::move(placed.node);
    return vl::Err(PoolRejection::Duplicate);
  }
  state.bytes += size;
  nonce_entry.mapped() = placed.position->first;
  // A later transaction with the same sender and nonce takes over the index
  // entry; the earlier one stays in by_hash.
  auto sender = state.by_sender.find(sender_entry.key());
  if (sender == state.by_sender.end()) sender = state.by_sender.insert(std::move(sender_entry)).position;
  // A sender's nonces mostly come in rising order, so the last one is looked
  // at first: a walk down the tree is a chain of cache misses through nodes
  // that other threads wrote.
  auto& nonces = sender->second;
  auto at = nonces.end();
  if (!nonces.empty() && std::prev(at)->first >= nonce) at = nonces.lower_bound(nonce);
  if (at != nonces.end() && at->first == nonce) {
    std::swap(at->second, nonce_entry.mapped());
  } else {
    nonces.insert(at, std::move(nonce_entry));
  }
  return {};
}

std::size_t TransactionPool::size() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->state.by_hash.size();
}

std::size_t TransactionPool::bytes() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->state.bytes;
}

std::optional<std::string> TransactionPool::hash_for(const std::string& sender, std::uint64_t nonce) const {
  const std::lock_guard lock(shared_->mutex);
  const auto s = shared_->state.by_sender.find(sender);
  if (s == shared_->state.by_sender.end()) return std::nullopt;
  const auto n = s->second.find(nonce);
  if (n == s->second.end()) return std::nullopt;
  return std::string(n->second);
}

}  // namespace velmora::transaction
