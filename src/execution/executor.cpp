/*
 * Runs one block against the account state under the validator set's read lock. The seal is
 * checked first, then every transaction signature, before a world-state view over the store
 * applies the transactions in order. Receipts and hashes are gathered and the state root is
 * computed. The block's transaction list, both Merkle roots, state root and hash are written back
 * only once every step has succeeded.
 */
#include "execution/executor.h"

#include "common/hex.h"
#include "common/overloaded.h"
#include "common/sha256.h"
#include "core/merkle.h"
#include "state/world_state.h"

namespace velmora::execution {

std::string execution_failure_text(const ExecutionFailure& failure) {
  return std::visit(
      vl::Overloaded{
          [](const SealRejected& rejected) {
            return "Consensus seal verification failed: " + std::string(consensus::seal_error_text(rejected.error));
          },
          [](const SignatureRejected& rejected) { return "Invalid transaction signature for tx " + rejected.tx_hash; },
          [](const VelmoraError& error) { return error.to_string(); },
      },
      failure);
}

std::string receipt_leaf(const TransactionReceipt& receipt) { return vl::hex_encode(vl::sha256(receipt.to_json())); }

vl::Result<std::vector<TransactionReceipt>, ExecutionFailure> BlockExecutor::execute_block(
    Block& block, const std::vector<Transaction>& transactions) {
  return consensus_->read(
      [&](const consensus::PoAConsensus& consensus) -> vl::Result<std::vector<TransactionReceipt>, ExecutionFailure> {
        if (auto sealed = consensus.verify_seal(block); !sealed.ok()) {
          return vl::Err(ExecutionFailure(SealRejected{sealed.error()}));
        }
        // A single bad signature rejects the whole block, reported by the hash the transaction
        // itself carries.
        for (const Transaction& tx : transactions) {
          if (!tx.verify_signature()) return vl::Err(ExecutionFailure(SignatureRejected{tx.hash}));
        }

        state::WorldState world(storage_);
        std::vector<TransactionReceipt> receipts;
        std::vector<std::string> hashes;
        receipts.reserve(transactions.size());
        hashes.reserve(transactions.size());
        for (std::size_t i = 0; i < transactions.size(); ++i) {
          // Receipts carry the hash the block arrived with.
          VL_ASSIGN_OR_RETURN(TransactionReceipt receipt,
                              world.apply_transaction(transactions[i], block.hash, block.index, i));
          hashes.push_back(transactions[i].hash);
          receipts.push_back(std::move(receipt));
        }
        // A store failure here or in apply_transaction returns early through the macro, before any
        // field of the block is touched.
        VL_ASSIGN_OR_RETURN(std::string state_root, world.compute_state_root());

        std::vector<std::string> leaves;
        leaves.reserve(receipts.size());
        for (const TransactionReceipt& receipt : receipts) leaves.push_back(receipt_leaf(receipt));
        // Both roots are computed before hashes is moved into the block; in the other order the
        // transactions root would cover an emptied list.
        block.transactions_root = compute_merkle_root(hashes);
        block.receipts_root = compute_merkle_root(leaves);
        block.transactions = std::move(hashes);
        block.state_root = std::move(state_root);
        // Rehashed last, once the list and every root are in place.
        block.hash = block.calculate_hash();
        return receipts;
      });
}

}  // namespace velmora::execution
