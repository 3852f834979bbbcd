/*
 * These tests cover the Velmora node: first and repeated start-up on a store directory, how stored
 * metadata sets the height and genesis hash, store naming per node kind, the fixed backup and
 * restore results, and intake of external blocks, account lookups and transaction submission. Each
 * test works in its own temporary directory with a clock fixed at kGenesisTime. The store is
 * wrapped with fault injection, so faults_of can make reads, writes or scans fail. prepare_store
 * writes metadata straight into the master store before a node opens it, imitating an earlier run.
 * Every rejection test checks that the height, the stored blocks and the block_count metadata stay
 * as they were.
 */
#include "velmora.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/log.h"
#include "state/world_state.h"
#include "storage/keys.h"
#include "tests/support/faulty_store.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velmora {
namespace {

using vl::test::fixed_key;
using vl::test::sealed_block;
using vl_test::StoreFault;

constexpr std::uint64_t kGenesisTime = 1'700'000'000;

// The fixed clock makes the genesis timestamp equal kGenesisTime. wrap_store installs the fault
// wrapper that faults_of reaches later. The default fixed_key() gives a stable validator. Passing
// nullopt leaves the node to supply its own key, which differs on each start as
// SecondStartReloadsWithAFreshKey shows.
VelmoraOptions options_in(const vl::test::TempDir& dir, std::optional<vl::ed25519::SigningKey> key = fixed_key()) {
  VelmoraOptions options;
  options.base_dir = dir.path();
  options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kGenesisTime)); };
  options.signing_key = std::move(key);
  options.wrap_store = vl_test::with_faults;
  return options;
}

// The node's handles point at state that must exist once.
static_assert(!std::is_copy_constructible_v<Velmora> && !std::is_copy_assignable_v<Velmora>);

// Reports the start error's text through EXPECT before unwrapping, so a failed start shows its
// cause in the test output.
std::shared_ptr<Velmora> open_node(const vl::test::TempDir& dir,
                                   std::optional<vl::ed25519::SigningKey> key = fixed_key()) {
  auto node = Velmora::new_master(options_in(dir, std::move(key)));
  EXPECT_TRUE(node.ok()) << (node.ok() ? "" : node.error().to_string());
  return std::move(node).value();
}

// block_count is stored as eight bytes with the low byte first. The "height 5" case spells this
// out as 5 followed by seven zeros.
std::vector<std::uint8_t> count_bytes(std::uint64_t height) {
  const auto le = storage::encode_block_count(height);
  return {le.begin(), le.end()};
}

// Prepares a store as an earlier run might have left it.
void prepare_store(const vl::test::TempDir& dir, const std::function<void(storage::StorageManager&)>& prepare) {
  // Opens the directory and id that a master node uses, ".rocksdb_master" and "master". The local
  // store goes out of scope on return, before the test opens a node on the same directory.
  auto store = storage::StorageManager::open((dir.path() / ".rocksdb_master").string(), "master").value();
  prepare(store);
}

// From an empty directory, start-up creates the store and writes a genesis block at index 0. That
// block has prev_hash "0", origin "master", the clock's timestamp, no validator and no seal, and a
// 64-character hash that matches its recalculation. Metadata stores the hash text as bytes and a
// block_count of 0, so the height counts blocks after genesis.
TEST(NodeStart, FirstStartCreatesTheStoreAndTheGenesisBlock) {
  vl::test::TempDir dir;
  const std::shared_ptr<Velmora> node = open_node(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".rocksdb_master"));
  EXPECT_EQ(node->node_id(), "master");
  EXPECT_EQ(node->get_block_count(), 0u);

  const auto genesis = node->storage().get_block(0).value();
  ASSERT_TRUE(genesis);
  EXPECT_EQ(genesis->prev_hash, "0");
  EXPECT_EQ(genesis->origin_id, "master");
  EXPECT_EQ(genesis->timestamp, kGenesisTime);
  EXPECT_EQ(genesis->validator, "");
  EXPECT_FALSE(genesis->signature);
  EXPECT_EQ(genesis->hash, genesis->calculate_hash());
  EXPECT_EQ(node->genesis_hash(), genesis->hash);
  EXPECT_EQ(node->genesis_hash().size(), 64u);

  const auto stored_hash = node->storage().get_metadata("genesis_hash").value();
  EXPECT_EQ(stored_hash, std::vector<std::uint8_t>(genesis->hash.begin(), genesis->hash.end()));
  EXPECT_EQ(node->storage().get_metadata("block_count").value(), count_bytes(0));
  EXPECT_EQ(node->storage().get_block(1).value(), std::nullopt);
}

// The inner scope drops the first node so its store is released before the reopen. The later clock
// proves that genesis is loaded rather than rebuilt: a rebuilt block would carry a new timestamp
// and therefore a different hash.
TEST(NodeStart, SecondStartReloadsWithAFreshKey) {
  vl::test::TempDir dir;
  std::string genesis_hash;
  std::string first_validator;
  {
    const std::shared_ptr<Velmora> node = open_node(dir, std::nullopt);
    genesis_hash = node->genesis_hash();
    first_validator = node->validator_id();
  }
  VelmoraOptions later = options_in(dir, std::nullopt);
  later.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kGenesisTime + 1000)); };
  const std::shared_ptr<Velmora> node = Velmora::new_master(later).value();
  EXPECT_EQ(node->genesis_hash(), genesis_hash);
  EXPECT_EQ(node->storage().get_block(0).value()->hash, genesis_hash);
  EXPECT_EQ(node->get_block_count(), 0u);
  EXPECT_NE(node->validator_id(), first_validator);
  EXPECT_EQ(node->validator_id().size(), 64u);
}

// An injected key becomes the validator id as the hex form of its public key.
TEST(NodeStart, InjectedKeyIsTheOnlyValidator) {
  vl::test::TempDir dir;
  const auto key = fixed_key(3);
  const std::shared_ptr<Velmora> node = open_node(dir, key);
  EXPECT_EQ(node->validator_id(), vl::hex_encode(key.public_key()));
}

// A missing block_count means height 0. Exactly eight bytes decode to the height, and the value
// above 2^32 shows that all eight bytes are used. Lengths 4, 0 and 9 make start-up fail with
// SledError "Malformed block_count". A genesis_hash that is not UTF-8 still starts, but reads as
// "0".
TEST(NodeStart, StoredMetadataDecidesHeightAndGenesis) {
  const std::string genesis(64, 'a');
  const std::vector<std::uint8_t> genesis_bytes(genesis.begin(), genesis.end());
  struct Case {
    std::string name;
    std::vector<std::uint8_t> genesis;
    std::optional<std::vector<std::uint8_t>> count;
    std::optional<std::uint64_t> height;  // nullopt: the node refuses to start
    std::string genesis_text;
  };
  const std::vector<Case> cases = {
      {"no block_count", genesis_bytes, std::nullopt, 0, genesis},
      {"height 5", genesis_bytes, std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0}, 5, genesis},
      {"height above 2^32", genesis_bytes, count_bytes(0x100000002ULL), 0x100000002ULL, genesis},
      {"4-byte block_count", genesis_bytes, std::vector<std::uint8_t>{5, 0, 0, 0}, std::nullopt, ""},
      {"empty block_count", genesis_bytes, std::vector<std::uint8_t>{}, std::nullopt, ""},
      {"9-byte block_count", genesis_bytes, std::vector<std::uint8_t>(9, 0), std::nullopt, ""},
      {"genesis not UTF-8", {0xff, 0xfe}, count_bytes(2), 2, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    prepare_store(dir, [&](storage::StorageManager& store) {
      ASSERT_TRUE(store.save_metadata("genesis_hash", c.genesis).ok());
      if (c.count) {
        ASSERT_TRUE(store.save_metadata("block_count", *c.count).ok());
      }
    });
    auto node = Velmora::new_master(options_in(dir));
    if (!c.height) {
      ASSERT_FALSE(node.ok());
      EXPECT_EQ(node.error().kind(), VelmoraError::Kind::SledError);
      EXPECT_THAT(node.error().to_string(), ::testing::StartsWith("Database error: Malformed block_count"));
      continue;
    }
    ASSERT_TRUE(node.ok());
    EXPECT_EQ((*node)->get_block_count(), *c.height);
    // When metadata already exists, the node never writes a genesis block, so block 0 stays
    // absent.
    EXPECT_EQ((*node)->genesis_hash(), c.genesis_text);
    // No genesis block was written over the stored chain.
    EXPECT_EQ((*node)->storage().get_block(0).value(), std::nullopt);
  }
}

// Node ids are "master", "domain_<name>" and "local_<name>", and each store lives in
// ".rocksdb_<id>". That is why all three kinds can open in one shared directory.
TEST(NodeStart, NodeKindsNameTheirStores) {
  vl::test::TempDir dir;
  const struct {
    VelmoraType type;
    std::string id;
  } cases[] = {{VelmoraType::master(), "master"},
               {VelmoraType::domain("eu"), "domain_eu"},
               {VelmoraType::local("lab"), "local_lab"}};
  for (const auto& c : cases) {
    auto node = Velmora::create(c.type, options_in(dir));
    ASSERT_TRUE(node.ok());
    EXPECT_EQ((*node)->node_id(), c.id);
    EXPECT_EQ((*node)->storage().get_block(0).value()->origin_id, c.id);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / (".rocksdb_" + c.id)));
  }
}

// A regular file at the store path makes the open fail with SledError. The file is left untouched
// and no genesis is written.
TEST(NodeStart, UnopenableStoreFailsWithoutAGenesis) {
  vl::test::TempDir dir;
  std::ofstream(dir.path() / ".rocksdb_master") << "in the way";
  auto node = Velmora::new_master(options_in(dir));
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().kind(), VelmoraError::Kind::SledError);
  EXPECT_THAT(node.error().to_string(), ::testing::StartsWith("Database error: Failed to open dynamic RocksDB: "));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / ".rocksdb_master"));
}

// Every path, including an empty or unreachable one, gets the same "stub" result with zeros. No
// backup file appears in the test directory or the working directory. storage_stats reports zero
// entries even though a genesis block is stored.
TEST(NodeStart, BackupAndRestoreReturnTheFixedResultAndTouchNothing) {
  vl::test::TempDir dir;
  const std::shared_ptr<Velmora> node = open_node(dir);
  for (const std::string path : {"backup.db", "/nonexistent/dir/x", ""}) {
    for (const BackupInfo& info : {node->backup_to_file(path), node->restore_from_file(path)}) {
      EXPECT_EQ(info.backup_id, "stub");
      EXPECT_EQ(info.timestamp, 0u);
      EXPECT_EQ(info.block_height, 0u);
      EXPECT_EQ(info.size_bytes, 0u);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "backup.db"));
  EXPECT_FALSE(std::filesystem::exists("backup.db"));
  const StorageStats stats = node->storage_stats();
  EXPECT_EQ(stats.total_entries, 0u);
  EXPECT_EQ(stats.tree_count, 0u);
}

// The fixture opens the node with fixed_key(5), and next_block seals blocks with that same key on
// top of the node's genesis, so those blocks pass validation. dir_ and key_ are declared before
// node_, so both exist when the constructor body opens the node.
class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() : key_(fixed_key(5)) { node_ = open_node(dir_, key_); }

  Block next_block(std::uint64_t index) { return sealed_block(key_, index, node_->genesis_hash()); }

  vl::test::TempDir dir_;
  vl::ed25519::SigningKey key_;
  std::shared_ptr<Velmora> node_;
};

// On acceptance the node drops the transactions and sets transactions_root and receipts_root to 64
// zeros. It sets state_root from the world state over the stored accounts, which include alice,
// and recomputes the hash, so the stored hash differs from the one sent. Seal, validator, nonce,
// timestamp and prev_hash are kept. After a reopen, height 2, genesis and block 1 are unchanged,
// and intake continues at index 3.
TEST_F(IntakeTest, AcceptedBlockIsStoredRewrittenAndSurvivesReopening) {
  ASSERT_TRUE(node_->storage().save_account(Account{"alice", 50, 2}).ok());
  Block incoming = next_block(1);
  incoming.transactions = {"t1", "t2"};
  incoming.transactions_root = std::string(64, 'f');
  incoming.nonce = 77;
  const Block sent = incoming;
  ASSERT_TRUE(node_->receive_external_block(incoming).ok());
  EXPECT_EQ(node_->get_block_count(), 1u);
  EXPECT_EQ(node_->storage().get_metadata("block_count").value(), count_bytes(1));

  const Block stored = *node_->storage().get_block(1).value();
  EXPECT_TRUE(stored.transactions.empty());
  EXPECT_EQ(stored.transactions_root, std::string(64, '0'));
  EXPECT_EQ(stored.receipts_root, std::string(64, '0'));
  EXPECT_EQ(
      stored.state_root,
      state::WorldState(std::make_shared<storage::StorageManager>(node_->storage())).compute_state_root().value());
  EXPECT_EQ(stored.hash, stored.calculate_hash());
  EXPECT_NE(stored.hash, sent.hash);
  // The seal stays as received: it covers the hash the block arrived with.
  EXPECT_EQ(stored.signature, sent.signature);
  EXPECT_EQ(stored.validator, sent.validator);
  EXPECT_EQ(stored.nonce, 77u);
  EXPECT_EQ(stored.timestamp, sent.timestamp);
  EXPECT_EQ(stored.prev_hash, sent.prev_hash);

  ASSERT_TRUE(node_->receive_external_block(next_block(2)).ok());
  const std::string genesis = node_->genesis_hash();
  // Releasing the node closes its store so open_node can reopen the same directory.
  node_.reset();  // closes the store
  node_ = open_node(dir_, key_);
  EXPECT_EQ(node_->get_block_count(), 2u);
  EXPECT_EQ(node_->genesis_hash(), genesis);
  EXPECT_EQ(node_->storage().get_block(1).value(), stored);
  EXPECT_TRUE(node_->storage().get_block(2).value());
  ASSERT_TRUE(node_->receive_external_block(next_block(3)).ok());
  EXPECT_EQ(node_->get_block_count(), 3u);
}

// Block 1 is accepted first, so every case expects index 2. Index is checked before the seal:
// wrong indices report a mismatch whatever their seal. Validator ids compare case-sensitively, so
// an upper-cased copy of the right id is rejected as the wrong validator. One byte removed from
// the seal gives "Invalid signature format". One flipped bit gives "verification failed".
TEST_F(IntakeTest, RejectionsLeaveHeightAndStoreAsTheyWere) {
  ASSERT_TRUE(node_->receive_external_block(next_block(1)).ok());
  const auto other = fixed_key(6);
  const std::string prefix = "Validation failed: External block execution failed: Consensus seal verification failed: ";
  struct Case {
    std::string name;
    Block block;
    std::string display;
  };
  Block unsigned_block = next_block(2);
  unsigned_block.signature.reset();
  Block short_sig = next_block(2);
  short_sig.signature->pop_back();
  Block bad_hash_hex = next_block(2);
  bad_hash_hex.hash = "not hex";
  Block forged = next_block(2);
  (*forged.signature)[0] ^= 1;
  Block upper_validator = next_block(2);
  for (char& c : upper_validator.validator) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"same index", next_block(1), "Validation failed: Block index mismatch: expected 2, got 1"},
      {"skips ahead", next_block(3), "Validation failed: Block index mismatch: expected 2, got 3"},
      {"genesis index", next_block(0), "Validation failed: Block index mismatch: expected 2, got 0"},
      {"other validator", sealed_block(other, 2),
       prefix + "Block was not proposed by the expected validator for this slot"},
      {"upper-case validator", upper_validator,
       prefix + "Block was not proposed by the expected validator for this slot"},
      {"no seal", unsigned_block, prefix + "Block has no signature seal"},
      {"short seal", short_sig, prefix + "Invalid signature format"},
      {"hash not hex", bad_hash_hex, prefix + "Invalid block hash hex"},
      {"forged seal", forged, prefix + "Block seal signature verification failed"},
  };
  for (const Case& c : cases) {
    auto received = node_->receive_external_block(c.block);
    ASSERT_FALSE(received.ok()) << c.name;
    EXPECT_EQ(received.error().kind(), VelmoraError::Kind::ValidationFailed) << c.name;
    EXPECT_EQ(received.error().to_string(), c.display) << c.name;
  }
  EXPECT_EQ(node_->get_block_count(), 1u);
  EXPECT_EQ(node_->storage().get_block(2).value(), std::nullopt);
  EXPECT_EQ(node_->storage().get_metadata("block_count").value(), count_bytes(1));

  // debug() shows the error kind and the inner message without the "Validation failed:" prefix
  // that to_string adds.
  auto debug = node_->receive_external_block(next_block(5));
  EXPECT_EQ(debug.error().debug(), R"(ValidationFailed("Block index mismatch: expected 2, got 5"))");
}

// At height UINT64_MAX the expected index is printed as 18446744073709551616 (2^64) rather than
// wrapping to 0. A block at index 0 is therefore refused instead of overwriting genesis.
TEST(Intake, HeightAtTheTopOfTheRangeNeverExpectsGenesisAgain) {
  vl::test::TempDir dir;
  const auto key = fixed_key(5);
  prepare_store(dir, [](storage::StorageManager& store) {
    ASSERT_TRUE(store.save_metadata("genesis_hash", std::vector<std::uint8_t>(64, 'a')).ok());
    ASSERT_TRUE(store.save_metadata("block_count", count_bytes(UINT64_MAX)).ok());
  });
  const std::shared_ptr<Velmora> node = open_node(dir, key);
  auto received = node->receive_external_block(sealed_block(key, 0));
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().to_string(),
            "Validation failed: Block index mismatch: expected 18446744073709551616, got 0");
  EXPECT_EQ(node->storage().get_block(0).value(), std::nullopt);
}

// The write fault is cleared right after the call so the checks and the retry run against a
// working store. The failure leaves height 0, no block 1 and block_count 0. Because of that, the
// same index-1 block is accepted on retry.
TEST_F(IntakeTest, FailedWriteLeavesHeightAndStoreAsTheyWere) {
  vl_test::faults_of(node_->storage()).set(StoreFault::Writes, true);
  auto received = node_->receive_external_block(next_block(1));
  vl_test::faults_of(node_->storage()).set(StoreFault::Writes, false);
  ASSERT_FALSE(received.ok());
  EXPECT_EQ(received.error().kind(), VelmoraError::Kind::SledError);
  EXPECT_EQ(node_->get_block_count(), 0u);
  EXPECT_EQ(node_->storage().get_block(1).value(), std::nullopt);
  EXPECT_EQ(node_->storage().get_metadata("block_count").value(), count_bytes(0));
  // The same block goes through once the store works again.
  ASSERT_TRUE(node_->receive_external_block(next_block(1)).ok());
  EXPECT_EQ(node_->get_block_count(), 1u);
}

TEST_F(IntakeTest, StateRootStoreFailureRejectsTheBlockWithAStorageError) {
  // State-root computation fails in two ways: a whole scan fault, or a raw account entry for bob
  // under the accounts prefix that holds "{bad" and cannot be parsed. Either one rejects the block
  // with SledError and stores nothing. The scan fault is cleared after each attempt.
  for (bool scan_fault : {true, false}) {
    SCOPED_TRACE(scan_fault ? "scan fails" : "one account unreadable");
    if (scan_fault) {
      vl_test::faults_of(node_->storage()).set(StoreFault::Scan, true);
    } else {
      ASSERT_TRUE(node_->storage().put_raw(storage::make_key(storage::kAccountsPrefix, "bob"), "{bad").ok());
    }
    auto received = node_->receive_external_block(next_block(1));
    vl_test::faults_of(node_->storage()).set(StoreFault::Scan, false);
    ASSERT_FALSE(received.ok());
    EXPECT_EQ(received.error().kind(), VelmoraError::Kind::SledError);
    EXPECT_EQ(node_->get_block_count(), 0u);
    EXPECT_EQ(node_->storage().get_block(1).value(), std::nullopt);
  }
}

// get_account returns nullopt both for an unknown name and when reads fail, so the result alone
// cannot tell these two cases apart.
TEST_F(IntakeTest, AccountLookupSeesStoredAccountsOnly) {
  ASSERT_TRUE(node_->storage().save_account(Account{"alice", 5, 1}).ok());
  EXPECT_EQ(node_->get_account("alice"), (Account{"alice", 5, 1}));
  EXPECT_EQ(node_->get_account("bob"), std::nullopt);
  vl_test::faults_of(node_->storage()).set(StoreFault::Reads, true);
  EXPECT_EQ(node_->get_account("alice"), std::nullopt);
  vl_test::faults_of(node_->storage()).set(StoreFault::Reads, false);
}

TEST_F(IntakeTest, SubmittedTransactionsAreLoggedOnceAndCounted) {
  const Transaction tx = vl::test::signed_tx(fixed_key(8), vl::test::TxSpec().amount(3));
  // NO_COLOR and an unset VL_LOG before log::init make the logger print plain text at its default
  // level, so the captured stdout can be matched by substring.
  setenv("NO_COLOR", "1", 1);
  unsetenv("VL_LOG");
  vl::log::init();
  ::testing::internal::CaptureStdout();
  auto first = node_->submit_transaction(tx);
  auto second = node_->submit_transaction(tx);
  Transaction forged = tx;
  (*forged.signature)[1] ^= 1;
  auto third = node_->submit_transaction(forged);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, tx.hash);
  EXPECT_EQ(second.error().to_string(), "Validation failed: Transaction rejected: Transaction already in pool");
  EXPECT_EQ(third.error().to_string(), "Validation failed: Transaction rejected: Invalid transaction signature");
  EXPECT_EQ(node_->mempool_size(), 1u);
  EXPECT_THAT(out,
              ::testing::HasSubstr("velmora::velmora: Transaction accepted into mempool tx_hash=" + tx.hash + "\n"));
  // Searching again from just past the first match must find nothing. This proves that the
  // duplicate and forged submissions logged no second acceptance line.
  EXPECT_EQ(out.find("Transaction accepted", out.find("Transaction accepted") + 1), std::string::npos);
}

}  // namespace
}  // namespace velmora
