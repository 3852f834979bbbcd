// The account view over the store: lookups, the execution of one transaction,
// and the state root. Nothing is kept in memory between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/receipt.h"
#include "core/transaction.h"
#include "error.h"
#include "storage/storage_manager.h"

namespace velmora::state {

class WorldState {
 public:
  explicit WorldState(std::shared_ptr<storage::StorageManager> storage) : storage_(std::move(storage)) {}

  // Nothing when no account is stored or the store fails; for callers that
  // only display an account.
  std::optional<Account> get_account(std::string_view address) const;

  // Every outcome of the transaction itself is a receipt. A store failure is
  // an error instead: an account that cannot be read is never replaced by a
  // fresh one, and a write that failed is never reported as applied.
  vl::Result<TransactionReceipt, VelmoraError> apply_transaction(const Transaction& tx, std::string block_hash,
                                                                 std::uint64_t block_number, std::uint64_t tx_index);

  // A store failure is an error, never the root of an empty account set.
  vl::Result<std::string, VelmoraError> compute_state_root() const;

 private:
  // A missing account reads as a fresh one at that address.
  vl::Result<Account, VelmoraError> load_or_fresh(const std::string& address) const;

  std::shared_ptr<storage::StorageManager> storage_;
};

// SHA-256 over the compact JSON of each account in byte order of the
// addresses, with nothing between them; sorts `accounts` in place.
std::string state_root_of(std::vector<Account>& accounts);

}  // namespace velmora::state
