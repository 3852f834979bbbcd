// The memory pool: a bounded set of transactions whose signatures verified,
// indexed by hash and by sender and nonce. It only grows; nothing takes
// transactions out of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/adaptive_mutex.h"
#include "common/result.h"
#include "core/transaction.h"

namespace velmora::transaction {

// Entries are never taken out, so by_hash's keys and by_sender's hashes are
// views of the hash inside each entry's transaction: copies made the pool a
// quarter larger, and every fresh page it grows by costs a page fault.
struct PoolState {
  std::unordered_map<std::string_view, Transaction> by_hash;  // keys view their transaction's hash
  std::unordered_map<std::string, std::map<std::uint64_t, std::string_view>> by_sender;
  std::size_t max_size = 0;
  // The serialized length of every transaction in by_hash, and its bound: the
  // count alone would let large transactions take gigabytes.
  std::size_t bytes = 0;
  std::size_t max_bytes = 0;
};

inline constexpr std::size_t kDefaultPoolBytes = 256 * 1024 * 1024;

// Why the pool refused a transaction.
enum class PoolRejection : std::uint8_t { InvalidSignature, Full, Duplicate };

// "Invalid transaction signature", "Transaction pool is full" or
// "Transaction already in pool".
std::string_view pool_rejection_text(PoolRejection rejection);

// Copies share one pool.
class TransactionPool {
 public:
  explicit TransactionPool(std::size_t max_size, std::size_t max_bytes = kDefaultPoolBytes);

  // Checks the signature, then room (the count, and the byte bound against
  // the transaction's serialized length), then duplicates, in that order.
  vl::Result<void, PoolRejection> add_transaction(Transaction tx);
  std::size_t size() const;
  // The serialized length of all transactions held.
  std::size_t bytes() const;

  // The hash recorded for a sender and nonce, if any.
  std::optional<std::string> hash_for(const std::string& sender, std::uint64_t nonce) const;

 private:
  struct Shared {
    // Every submission holds it for an insert of a microsecond or so; a
    // sleeping lock made colliding submitters wait far longer than that.
    mutable vl::AdaptiveMutex mutex;
    PoolState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::transaction
