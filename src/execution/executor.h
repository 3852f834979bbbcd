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

// A block whose seal the validator set refused.
struct SealRejected {
  consensus::SealError error;
};

// A block listing a transaction whose signature does not verify.
struct SignatureRejected {
  std::string tx_hash;
};

// Why a block was not executed: a rejection of the block, or a store failure,
// which says nothing about the block itself.
using ExecutionFailure = std::variant<SealRejected, SignatureRejected, VelmoraError>;

// "Consensus seal verification failed: " and the seal's refusal, or "Invalid
// transaction signature for tx " and the hash; a store failure's text form.
std::string execution_failure_text(const ExecutionFailure& failure);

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
