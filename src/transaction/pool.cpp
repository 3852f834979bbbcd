#include "transaction/pool.h"

#include <algorithm>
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

TransactionPool::TransactionPool(std::size_t max_size, std::size_t max_bytes) : shared_(std::make_shared<Shared>()) {
  shared_->state.max_size = max_size;
  shared_->state.max_bytes = max_bytes;
}

vl::Result<void, PoolRejection> TransactionPool::add_transaction(Transaction tx) {
  // Verification is the costly step; it runs before the lock so that
  // submitters on different threads verify in parallel.
  if (!tx.verify_signature()) return vl::Err(PoolRejection::InvalidSignature);
  std::string hash = tx.hash;
  std::string sender = tx.sender;
  const std::uint64_t nonce = tx.nonce;
  // Measured outside the lock too: serializing a large payload is not free.
  const std::size_t size = tx.to_json().size();

  const std::unique_lock lock(shared_->mutex);
  PoolState& state = shared_->state;
  if (state.by_hash.size() >= state.max_size || size > state.max_bytes - std::min(state.bytes, state.max_bytes)) {
    return vl::Err(PoolRejection::Full);
  }
  const auto [it, inserted] = state.by_hash.try_emplace(hash, std::move(tx));
  if (!inserted) return vl::Err(PoolRejection::Duplicate);
  state.bytes += size;
  // A later transaction with the same sender and nonce takes over the index
  // entry; the earlier one stays in by_hash.
  state.by_sender[std::move(sender)].insert_or_assign(nonce, std::move(hash));
  return {};
}

std::size_t TransactionPool::size() const {
  const std::shared_lock lock(shared_->mutex);
  return shared_->state.by_hash.size();
}

std::size_t TransactionPool::bytes() const {
  const std::shared_lock lock(shared_->mutex);
  return shared_->state.bytes;
}

std::optional<std::string> TransactionPool::hash_for(const std::string& sender, std::uint64_t nonce) const {
  const std::shared_lock lock(shared_->mutex);
  const auto s = shared_->state.by_sender.find(sender);
  if (s == shared_->state.by_sender.end()) return std::nullopt;
  const auto n = s->second.find(nonce);
  if (n == s->second.end()) return std::nullopt;
  return n->second;
}

}  // namespace velmora::transaction
