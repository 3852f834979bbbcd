/*
 * Runs BlockExecutor::execute_block against a real store in a temporary directory, wrapped so that
 * faults can be injected, with a one-validator PoA set. On success the tests check that the
 * block's transaction list, both Merkle roots, state root and hash are rebuilt from what was
 * executed, while the seal fields stay as they came. On failure they check which error variant
 * comes back and that the block and the accounts are left unchanged.
 */
#include "execution/executor.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "core/merkle.h"
#include "state/world_state.h"
#include "storage/keys.h"
#include "tests/support/faulty_store.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velmora::execution {
namespace {

using storage::StorageManager;
using vl::test::fixed_key;
using vl::test::sealed_block;
using vl::test::signed_tx;
using vl::test::TxSpec;

// Sixty-four '0' characters: the root that the empty-list test expects for both transactions and
// receipts.
const std::string kZeroRoot(64, '0');

class ExecutorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, and dir_ is declared before store_, so the temporary
  // directory exists before the store is opened inside it.
  ExecutorTest()
      : validator_(fixed_key(1)),
        sender_(fixed_key(2)),
        sender_hex_(vl::hex_encode(sender_.public_key())),
        store_(std::make_shared<StorageManager>(
            vl_test::with_faults(StorageManager::open((dir_.path() / "db").string(), "t").value()))) {
    consensus::PoAConsensus set;
    // The key that seals the fixture blocks is the only validator, so seal checks pass unless a
    // test spoils the seal.
    set.add_validator(consensus::ValidatorInfo{100, vl::hex_encode(validator_.public_key()), true});
    consensus_ = std::make_shared<RwLocked<consensus::PoAConsensus>>(std::move(set));
    // The sender starts with balance 1,000,000 and nonce 0, which later tests compare against to
    // show nothing was applied.
    EXPECT_TRUE(store_->save_account(Account{sender_hex_, 1'000'000, 0}).ok());
  }

  // A new executor is built on each call but shares store_ and consensus_, so state persists
  // across calls within one test.
  BlockExecutor executor() { return BlockExecutor(store_, consensus_); }
  // value() expects the read itself to succeed; an account that does not exist comes back as
  // nullopt.
  std::optional<Account> account(const std::string& address) { return store_->get_account(address).value(); }

  vl::ed25519::SigningKey validator_;
  vl::ed25519::SigningKey sender_;
  std::string sender_hex_;
  vl::test::TempDir dir_;
  std::shared_ptr<StorageManager> store_;
  std::shared_ptr<RwLocked<consensus::PoAConsensus>> consensus_;
};

TEST_F(ExecutorTest, EmptyListRewritesRootsAndHashButKeepsTheSeal) {
  Block block = sealed_block(validator_, 4);
  block.transactions = {"t1", "t2"};
  block.transactions_root = "x";
  block.receipts_root = "y";
  const Block before = block;
  // execute_block rewrites the block it is given. Here the stale list {"t1","t2"} and the roots
  // "x" and "y" are replaced from the empty list passed in.
  auto receipts = executor().execute_block(block, {});
  ASSERT_TRUE(receipts.ok());
  EXPECT_TRUE(receipts->empty());
  EXPECT_TRUE(block.transactions.empty());
  EXPECT_EQ(block.transactions_root, kZeroRoot);
  EXPECT_EQ(block.receipts_root, kZeroRoot);
  EXPECT_EQ(block.state_root, state::WorldState(store_).compute_state_root().value());
  EXPECT_EQ(block.hash, block.calculate_hash());
  EXPECT_NE(block.hash, before.hash);
  // A pointer-to-member loop compares the three header fields that must come through unchanged.
  for (auto field : {&Block::prev_hash, &Block::validator, &Block::origin_id}) EXPECT_EQ(block.*field, before.*field);
  EXPECT_EQ(block.index, before.index);
  EXPECT_EQ(block.timestamp, before.timestamp);
  EXPECT_EQ(block.nonce, before.nonce);
  // The signature is unchanged although the hash changed, so the seal is not redone after the hash
  // is recomputed.
  EXPECT_EQ(block.signature, before.signature);
}

TEST_F(ExecutorTest, OneTransactionRootsAreTheLeavesThemselves) {
  Block block = sealed_block(validator_, 1);
  const std::string arrived_with = block.hash;
  const Transaction t = signed_tx(sender_, TxSpec().to("r").amount(10).fee(21000));
  auto receipts = executor().execute_block(block, {t});
  ASSERT_TRUE(receipts.ok());
  ASSERT_EQ(receipts->size(), 1u);
  EXPECT_EQ(block.transactions, std::vector<std::string>{t.hash});
  // With one leaf, the Merkle root is that leaf itself, so each root equals its single hash.
  EXPECT_EQ(block.transactions_root, t.hash);
  EXPECT_EQ(block.receipts_root, receipt_leaf(receipts->front()));
  // The receipt carries the hash the block arrived with, not the new one.
  EXPECT_EQ(receipts->front().block_hash, arrived_with);
  EXPECT_NE(block.hash, arrived_with);
  EXPECT_EQ(block.state_root, state::WorldState(store_).compute_state_root().value());
  // The recipient is created holding the amount 10, with nonce 0.
  EXPECT_EQ(account("r"), (Account{"r", 10, 0}));
}

TEST_F(ExecutorTest, ReceiptLeafIsTheHashOfTheReceiptText) {
  TransactionReceipt receipt;
  receipt.tx_hash = "t1";
  receipt.status = TransactionStatus::success();
  receipt.gas_used = 21000;
  receipt.block_hash = "b1";
  receipt.block_number = 7;
  receipt.tx_index = 0;
  // The leaf is the hex SHA-256 of the receipt's JSON with exactly this field order and no spaces,
  // so any change to serialization changes every receipts root.
  EXPECT_EQ(
      receipt_leaf(receipt),
      vl::hex_encode(vl::sha256(std::string_view(
          R"({"tx_hash":"t1","status":"Success","gas_used":21000,"block_hash":"b1","block_number":7,"tx_index":0,"logs":[]})"))));
}

TEST_F(ExecutorTest, RejectedTransactionsStillCount) {
  Block block = sealed_block(validator_, 1);
  const Transaction ok = signed_tx(sender_, TxSpec().to("r").amount(1).nonce(0).fee(21000));
  // Nonce 5 skips ahead of the sender's next nonce, 1, so this transaction fails but still gets a
  // receipt at index 1 and stays in the block's list and roots.
  const Transaction bad_nonce = signed_tx(sender_, TxSpec().to("r").amount(1).nonce(5));
  const Transaction ok2 = signed_tx(sender_, TxSpec().to("r").amount(1).nonce(1).fee(21000));
  auto receipts = executor().execute_block(block, {ok, bad_nonce, ok2});
  ASSERT_TRUE(receipts.ok());
  ASSERT_EQ(receipts->size(), 3u);
  EXPECT_FALSE((*receipts)[1].status.is_success());
  EXPECT_EQ((*receipts)[1].tx_index, 1u);
  EXPECT_EQ(block.transactions, (std::vector<std::string>{ok.hash, bad_nonce.hash, ok2.hash}));
  EXPECT_EQ(block.transactions_root, compute_merkle_root(block.transactions));
  std::vector<std::string> leaves;
  for (const auto& r : *receipts) leaves.push_back(receipt_leaf(r));
  EXPECT_EQ(block.receipts_root, compute_merkle_root(leaves));
  // Both valid transfers apply, ok2 included after the failed one, so r ends with 1 + 1 = 2.
  EXPECT_EQ(account("r"), (Account{"r", 2, 0}));
}

TEST_F(ExecutorTest, BadSignatureRejectsTheBlockBeforeAnyTransactionIsApplied) {
  Block block = sealed_block(validator_, 1);
  const Block before = block;
  const Transaction first = signed_tx(sender_, TxSpec().to("r").amount(1).fee(21000));
  Transaction second = signed_tx(sender_, TxSpec().to("r").amount(2).nonce(1).fee(21000));
  (*second.signature)[0] ^= 1;
  const Transaction third = signed_tx(sender_, TxSpec().to("r").amount(3).nonce(2).fee(21000));
  auto receipts = executor().execute_block(block, {first, second, third});
  ASSERT_FALSE(receipts.ok());
  ASSERT_TRUE(std::holds_alternative<SignatureRejected>(receipts.error()));
  EXPECT_EQ(execution_failure_text(receipts.error()), "Invalid transaction signature for tx " + second.hash);
  EXPECT_EQ(block.hash, before.hash);
  EXPECT_EQ(block.state_root, before.state_root);
  // The first transaction is valid, yet r does not exist and the sender is untouched, so every
  // signature is checked before anything is applied.
  EXPECT_EQ(account("r"), std::nullopt);
  EXPECT_EQ(account(sender_hex_), (Account{sender_hex_, 1'000'000, 0}));
}

TEST_F(ExecutorTest, SealFailureIsWrappedAndLeavesTheBlock) {
  Block block = sealed_block(validator_, 1);
  // Removing the seal makes verification fail with NoSignature, and the block is left as it was.
  block.signature.reset();
  const Block before = block;
  auto receipts = executor().execute_block(block, {});
  ASSERT_FALSE(receipts.ok());
  ASSERT_TRUE(std::holds_alternative<SealRejected>(receipts.error()));
  EXPECT_EQ(std::get<SealRejected>(receipts.error()).error, consensus::SealError::NoSignature);
  EXPECT_EQ(execution_failure_text(receipts.error()),
            "Consensus seal verification failed: Block has no signature seal");
  EXPECT_EQ(block.hash, before.hash);
}

TEST_F(ExecutorTest, StoreFailureInTheStateRootIsAStoreError) {
  // Two store faults are tried: a failing scan, and a record under the accounts prefix whose value
  // "garbage" cannot be read. Both surface from the state-root computation as a VelmoraError of
  // kind SledError. The "zz" record is written only in the second pass.
  for (bool scan_fault : {true, false}) {
    SCOPED_TRACE(scan_fault ? "scan fails" : "one account unreadable");
    if (scan_fault) {
      vl_test::faults_of(*store_).set(vl_test::StoreFault::Scan, true);
    } else {
      ASSERT_TRUE(store_->put_raw(storage::make_key(storage::kAccountsPrefix, "zz"), "garbage").ok());
    }
    Block block = sealed_block(validator_, 1);
    const Block before = block;
    auto receipts = executor().execute_block(block, {});
    // The scan fault is cleared right after the call, before any ASSERT can leave the test with it
    // still set.
    vl_test::faults_of(*store_).set(vl_test::StoreFault::Scan, false);
    ASSERT_FALSE(receipts.ok());
    ASSERT_TRUE(std::holds_alternative<VelmoraError>(receipts.error()));
    EXPECT_EQ(std::get<VelmoraError>(receipts.error()).kind(), VelmoraError::Kind::SledError);
    EXPECT_EQ(block.state_root, before.state_root);
    EXPECT_EQ(block.hash, before.hash);
  }
}

}  // namespace
}  // namespace velmora::execution
