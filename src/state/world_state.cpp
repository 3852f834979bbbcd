/*
 * Executes transactions against the accounts held in the store and hashes the account set into a
 * state root. apply_transaction loads the sender, where a missing account reads as one with zero
 * balance and zero nonce. It checks the nonce and balance, debits amount plus fee limit, credits
 * any recipient, refunds the unused fee and writes the sender last. A failed nonce or balance
 * check returns a failure receipt with zero gas and writes nothing. compute_state_root reads every
 * stored account and passes them to state_root_of.
 */
#include "state/world_state.h"

#include <algorithm>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "common/u128.h"
#include "state/gas.h"

namespace velmora::state {
namespace {

TransactionReceipt make_receipt(const Transaction& tx, TransactionStatus status, std::uint64_t gas_used,
                                std::string block_hash, std::uint64_t block_number, std::uint64_t tx_index) {
  TransactionReceipt receipt;
  receipt.tx_hash = tx.hash;
  receipt.status = std::move(status);
  receipt.gas_used = gas_used;
  receipt.block_hash = std::move(block_hash);
  receipt.block_number = block_number;
  receipt.tx_index = tx_index;
  return receipt;
}

}  // namespace

std::optional<Account> WorldState::get_account(std::string_view address) const {
  auto stored = storage_->get_account(address);
  if (!stored.ok()) return std::nullopt;
  return std::move(stored).value();
}

vl::Result<Account, VelmoraError> WorldState::load_or_fresh(const std::string& address) const {
  VL_ASSIGN_OR_RETURN(std::optional<Account> stored, storage_->get_account(address));
  if (stored) return std::move(*stored);
  return Account{address, 0, 0};
}

vl::Result<TransactionReceipt, VelmoraError> WorldState::apply_transaction(const Transaction& tx,
                                                                           std::string block_hash,
                                                                           std::uint64_t block_number,
                                                                           std::uint64_t tx_index) {
  VL_ASSIGN_OR_RETURN(Account sender, load_or_fresh(tx.sender));

  // A nonce that differs in either direction fails: a sender at nonce 3 accepts only a transaction
  // with nonce 3.
  if (tx.nonce != sender.nonce) {
    return make_receipt(tx, TransactionStatus::failure("Invalid nonce"), 0, std::move(block_hash), block_number,
                        tx_index);
  }
  const vl::u128 total = vl::saturating_add(tx.amount, tx.fee_limit);
  if (sender.balance < total) {
    return make_receipt(tx, TransactionStatus::failure("Insufficient balance"), 0, std::move(block_hash), block_number,
                        tx_index);
  }
  // The nonce and debit are applied before the type-specific step, so a Transfer that fails for a
  // missing recipient still consumes the nonce and is charged.
  sender.nonce += 1;
  sender.balance -= total;

  const std::uint64_t gas = gas_for(tx.tx_type);
  TransactionStatus status = TransactionStatus::success();
  // Other transaction types only pay gas here; no account besides the sender changes.
  if (tx.tx_type == TransactionType::Transfer) {
    if (!tx.recipient) {
      // The debit stands: the amount of a Transfer without recipient is burned.
      status = TransactionStatus::failure("Missing recipient for Transfer");
    } else if (*tx.recipient == sender.address) {
      // One account on both sides: credit the record being debited, so the
      // sender's write cannot replace the credit.
      sender.balance = vl::saturating_add(sender.balance, tx.amount);
    } else {
      VL_ASSIGN_OR_RETURN(Account recipient, load_or_fresh(*tx.recipient));
      recipient.balance = vl::saturating_add(recipient.balance, tx.amount);
      VL_TRY(storage_->save_account(recipient));
    }
  }
  // With fee_limit 30000 on a Transfer (gas 21000), the refund is 9000 and the sender pays 21000
  // beyond the amount. With fee_limit 15000 the refund is 0, yet the receipt still records 21000
  // gas.
  const std::uint64_t refund = tx.fee_limit > gas ? tx.fee_limit - gas : 0;
  sender.balance = vl::saturating_add(sender.balance, refund);
  VL_TRY(storage_->save_account(sender));
  return make_receipt(tx, std::move(status), gas, std::move(block_hash), block_number, tx_index);
}

vl::Result<std::string, VelmoraError> WorldState::compute_state_root() const {
  VL_ASSIGN_OR_RETURN(std::vector<Account> accounts, storage_->get_all_accounts());
  return state_root_of(accounts);
}

std::string state_root_of(std::vector<Account>& accounts) {
  // Sorting by address makes the root independent of the order the store returns accounts in: {b,
  // a} and {a, b} hash the same.
  std::sort(accounts.begin(), accounts.end(), [](const Account& a, const Account& b) { return a.address < b.address; });
  vl::Sha256 hasher;
  std::string text;
  for (const Account& account : accounts) {
    text.clear();
    vl::json::Writer writer(text);
    account.serialize(writer);
    hasher.update(text);
  }
  return vl::hex_encode(hasher.finish());
}

}  // namespace velmora::state
