// The execution step of a block: the seal check against the validator set,
// the block's transactions applied to the accounts, then the block's
// transaction list, roots and hash rewritten from the result.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"
#include "consensus/authority.h"
#include "core/block.h"
#include "core/receipt.h"
#include "core/transaction.h"
#include "error.h"
#include "rw_locked.h"
#include "storage/storage_manager.h"

namespace velmora::execution {

// Why a block was not executed: a rejection text (bad seal, bad signature),
// or a store failure, which says nothing about the block itself.
using ExecutionFailure = std::variant<std::string, VelmoraError>;

class BlockExecutor {
 public:
  BlockExecutor(std::shared_ptr<storage::StorageManager> storage,
                std::shared_ptr<RwLocked<consensus::PoAConsensus>> consensus)
      : storage_(std::move(storage)), consensus_(std::move(consensus)) {}

  // Holds the validator set's read lock throughout. On failure the block is
  // unchanged. Every signature is checked before any transaction is applied,
  // so a block rejected for a signature leaves the accounts untouched.
  vl::Result<std::vector<TransactionReceipt>, ExecutionFailure> execute_block(
      Block& block, const std::vector<Transaction>& transactions);

 private:
  std::shared_ptr<storage::StorageManager> storage_;
  std::shared_ptr<RwLocked<consensus::PoAConsensus>> consensus_;
};

// The leaf of a receipt in the receipts root: the hex SHA-256 of its compact JSON.
std::string receipt_leaf(const TransactionReceipt& receipt);

}  // namespace velmora::execution
