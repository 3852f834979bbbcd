/*
 * Tests WorldState, which applies transactions to accounts held in a StorageManager and derives a
 * state root from them. Each apply case seeds sender "s" and recipient "r" in a fresh store,
 * applies one transaction, and checks the receipt fields and the accounts left stored. The
 * fixture's store is wrapped with faults, so unreadable records and read, write or scan failures
 * can be shown to be SledError results that write nothing. The root is a SHA-256 over the
 * accounts' JSON in address order, and only account keys count toward it.
 */
#include "state/world_state.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "storage/keys.h"
#include "tests/support/faulty_store.h"
#include "tests/support/ledger_fixtures.h"
#include "tests/support/temp_dir.h"

namespace velmora::state {
namespace {

using storage::StorageManager;
using vl_test::StoreFault;

constexpr vl::u128 kMax = vl::kU128Max;
// The root expected when no account is stored; the first check in
// StateRootHashesAccountsInAddressOrder confirms it.
constexpr std::string_view kEmptyRoot = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class WorldStateTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before the store opens under it, and
  // world_ shares that store.
  WorldStateTest()
      : store_(std::make_shared<StorageManager>(
            vl_test::with_faults(StorageManager::open((dir_.path() / "db").string(), "t").value()))),
        world_(store_) {}

  void put(const Account& account) { ASSERT_TRUE(store_->save_account(account).ok()); }
  // Reads an account back from the store itself, bypassing WorldState.
  std::optional<Account> stored(const std::string& address) { return store_->get_account(address).value(); }

  vl::test::TempDir dir_;
  std::shared_ptr<StorageManager> store_;
  WorldState world_;
};

// The hash is fixed as "h" so every receipt's tx_hash can be checked against it.
Transaction tx(std::string sender, TransactionType type, std::optional<std::string> recipient, vl::u128 amount,
               std::uint64_t nonce, std::uint64_t fee_limit) {
  Transaction t;
  t.tx_type = type;
  t.sender = std::move(sender);
  t.recipient = std::move(recipient);
  t.amount = amount;
  t.nonce = nonce;
  t.fee_limit = fee_limit;
  t.hash = "h";
  return t;
}

// Reduces a status to one comparable text, with the reason appended on failure.
std::string status_text(const TransactionStatus& status) {
  return status.is_success() ? std::string("Success") : "Failure: " + status.reason;
}

TEST_F(WorldStateTest, ApplyTransactionOutcomes) {
  using T = TransactionType;
  struct Case {
    std::string name;
    std::optional<Account> sender;     // stored before, at address "s"
    std::optional<Account> recipient;  // stored before, at address "r"
    Transaction t;
    std::string status;
    std::uint64_t gas;
    std::optional<Account> sender_after;     // nullopt: nothing stored
    std::optional<Account> recipient_after;  // nullopt: nothing stored
  };
  // The expected balances fit this rule: amount plus fee limit (saturating at kMax) is taken, the
  // unused part of the limit above gas comes back, and the amount is credited. For example, 30100
  // - (100 + 30000) + (30000 - 21000) = 9000, and with a limit of 5000 below the 21000 gas, 10000
  // - 5100 = 4900. A missing recipient still charges gas, raises the nonce and removes the amount.
  // A bad nonce charges 0 gas and writes nothing, and an absent sender counts as nonce 0.
  const std::vector<Case> cases = {
      {"new sender, zero transfer to a new recipient", std::nullopt, std::nullopt, tx("s", T::Transfer, "r", 0, 0, 0),
       "Success", 21000, Account{"s", 0, 1}, Account{"r", 0, 0}},
      {"nonce one ahead", Account{"s", 1000, 2}, std::nullopt, tx("s", T::Transfer, "r", 1, 3, 0),
       "Failure: Invalid nonce", 0, Account{"s", 1000, 2}, std::nullopt},
      {"nonce behind, account absent", std::nullopt, std::nullopt, tx("s", T::Transfer, "r", 0, 1, 0),
       "Failure: Invalid nonce", 0, std::nullopt, std::nullopt},
      {"balance exactly amount plus fee limit", Account{"s", 30100, 0}, std::nullopt,
       tx("s", T::Transfer, "r", 100, 0, 30000), "Success", 21000, Account{"s", 9000, 1}, Account{"r", 100, 0}},
      {"one unit short", Account{"s", 30099, 0}, std::nullopt, tx("s", T::Transfer, "r", 100, 0, 30000),
       "Failure: Insufficient balance", 0, Account{"s", 30099, 0}, std::nullopt},
      {"fee limit below gas pays the whole limit", Account{"s", 10000, 0}, Account{"r", 5, 4},
       tx("s", T::Transfer, "r", 100, 0, 5000), "Success", 21000, Account{"s", 4900, 1}, Account{"r", 105, 4}},
      {"total saturates: passes only with the largest balance", Account{"s", kMax, 0}, std::nullopt,
       tx("s", T::Transfer, "r", kMax - 10, 0, 30000), "Success", 21000, Account{"s", 9000, 1},
       Account{"r", kMax - 10, 0}},
      {"total saturates: one below the largest balance fails", Account{"s", kMax - 1, 0}, std::nullopt,
       tx("s", T::Transfer, "r", kMax - 10, 0, 30000), "Failure: Insufficient balance", 0, Account{"s", kMax - 1, 0},
       std::nullopt},
      {"recipient credit saturates", Account{"s", 1000, 0}, Account{"r", kMax - 5, 0},
       tx("s", T::Transfer, "r", 10, 0, 0), "Success", 21000, Account{"s", 990, 1}, Account{"r", kMax, 0}},
      {"transfer without recipient burns the amount", Account{"s", 100000, 0}, Account{"r", 1, 0},
       tx("s", T::Transfer, std::nullopt, 500, 0, 30000), "Failure: Missing recipient for Transfer", 21000,
       Account{"s", 100000 - 500 - 21000, 1}, Account{"r", 1, 0}},
      {"data record ignores its recipient", Account{"s", 100000, 0}, std::nullopt,
       tx("s", T::DataRecord, "r", 7, 0, 60000), "Success", 50000, Account{"s", 100000 - 7 - 50000, 1}, std::nullopt},
      {"governance action", Account{"s", 100000, 0}, std::nullopt,
       tx("s", T::GovernanceAction, std::nullopt, 0, 0, 40000), "Success", 30000, Account{"s", 70000, 1}, std::nullopt},
      {"stake deposit with a small fee limit", Account{"s", 100000, 0}, std::nullopt,
       tx("s", T::StakeDeposit, std::nullopt, 5, 0, 1000), "Success", 30000, Account{"s", 100000 - 5 - 1000, 1},
       std::nullopt},
      {"stake withdraw", Account{"s", 100000, 0}, std::nullopt, tx("s", T::StakeWithdraw, std::nullopt, 0, 0, 30000),
       "Success", 30000, Account{"s", 70000, 1}, std::nullopt},
      {"self-transfer keeps the credit", Account{"s", 100000, 3}, std::nullopt,
       tx("s", T::Transfer, "s", 500, 3, 30000), "Success", 21000, Account{"s", 100000 - 21000, 4}, std::nullopt},
      {"self-transfer with a small fee limit", Account{"s", 100000, 0}, std::nullopt,
       tx("s", T::Transfer, "s", 500, 0, 2000), "Success", 21000, Account{"s", 98000, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vl::test::TempDir dir;
    // Each case opens its own plain store without the fault wrapper, so accounts from earlier
    // cases cannot leak in.
    auto store = std::make_shared<StorageManager>(StorageManager::open((dir.path() / "db").string(), "t").value());
    if (c.sender) {
      ASSERT_TRUE(store->save_account(*c.sender).ok());
    }
    if (c.recipient) {
      ASSERT_TRUE(store->save_account(*c.recipient).ok());
    }
    WorldState world(store);
    auto receipt = world.apply_transaction(c.t, "bh", 7, 2);
    ASSERT_TRUE(receipt.ok());
    EXPECT_EQ(status_text(receipt->status), c.status);
    EXPECT_EQ(receipt->gas_used, c.gas);
    EXPECT_EQ(receipt->tx_hash, "h");
    EXPECT_EQ(receipt->block_hash, "bh");
    EXPECT_EQ(receipt->block_number, 7u);
    EXPECT_EQ(receipt->tx_index, 2u);
    EXPECT_TRUE(receipt->logs.empty());
    EXPECT_EQ(store->get_account("s").value(), c.sender_after);
    // Self-transfers leave "r" untouched and unchecked; a missing recipient still compares unequal
    // to "s", so "r" is checked then.
    if (c.t.recipient != "s") {
      EXPECT_EQ(store->get_account("r").value(), c.recipient_after);
    }
  }
}

// Both accounts are written again on each pass, then one of them is replaced by text that is not
// an account. Applying then fails with SledError, and neither the bad record nor the other account
// is written, so nothing is half applied.
TEST_F(WorldStateTest, UnreadableAccountFailsAndStaysAsItIs) {
  const std::string bad = "not an account";
  for (const std::string address : {"s", "r"}) {
    SCOPED_TRACE(address);
    put(Account{"s", 100000, 0});
    put(Account{"r", 1, 0});
    ASSERT_TRUE(store_->put_raw(storage::make_key(storage::kAccountsPrefix, address), bad).ok());
    auto applied = world_.apply_transaction(tx("s", TransactionType::Transfer, "r", 5, 0, 30000), "bh", 1, 0);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().kind(), VelmoraError::Kind::SledError);
    EXPECT_EQ(store_->get_raw(storage::make_key(storage::kAccountsPrefix, address)).value(), bad);
    // The other account is not written either.
    const std::string other = address == "s" ? "r" : "s";
    EXPECT_EQ(stored(other), (other == "s" ? Account{"s", 100000, 0} : Account{"r", 1, 0}));
    // The display lookup still treats the record as absent.
    EXPECT_EQ(world_.get_account(address), std::nullopt);
  }
}

TEST_F(WorldStateTest, StoreFaultsAreErrorsNotOutcomes) {
  put(Account{"s", 100000, 0});
  const Transaction t = tx("s", TransactionType::Transfer, "r", 5, 0, 30000);
  // Each fault is on only during the single apply call, so the checks after the loop read the
  // store without a fault.
  for (StoreFault fault : {StoreFault::Reads, StoreFault::Writes}) {
    vl_test::faults_of(*store_).set(fault, true);
    auto applied = world_.apply_transaction(t, "bh", 1, 0);
    vl_test::faults_of(*store_).set(fault, false);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().kind(), VelmoraError::Kind::SledError);
  }
  // After both failures the sender is unchanged and no recipient record exists.
  EXPECT_EQ(stored("s"), (Account{"s", 100000, 0}));
  EXPECT_EQ(stored("r"), std::nullopt);
}

TEST_F(WorldStateTest, StateRootHashesAccountsInAddressOrder) {
  // Block keys and metadata are stored next, and the root stays empty, so only account keys feed
  // it.
  EXPECT_EQ(world_.compute_state_root().value(), kEmptyRoot);
  // Blocks and metadata are not accounts.
  ASSERT_TRUE(store_->put_raw(storage::block_key(1), "{}").ok());
  ASSERT_TRUE(store_->save_metadata("block_count", storage::encode_block_count(1)).ok());
  EXPECT_EQ(world_.compute_state_root().value(), kEmptyRoot);

  put(Account{"b", 2, 0});
  put(Account{"ab", 1, 1});
  put(Account{"a", 5, 1});
  // Bytewise order puts "a" before "ab" before "b". Each account's JSON is concatenated with no
  // separator, then hashed and hex-encoded.
  const std::string expected = vl::hex_encode(vl::sha256(std::string(R"({"address":"a","balance":5,"nonce":1})") +
                                                         R"({"address":"ab","balance":1,"nonce":1})" +
                                                         R"({"address":"b","balance":2,"nonce":0})"));
  EXPECT_EQ(world_.compute_state_root().value(), expected);

  std::vector<Account> shuffled{{"b", 2, 0}, {"a", 5, 1}, {"ab", 1, 1}};
  // state_root_of orders the accounts itself, so an unsorted vector gives the same root.
  EXPECT_EQ(state_root_of(shuffled), expected);
}

TEST_F(WorldStateTest, StateRootFailsWhenTheStoreDoes) {
  put(Account{"a", 5, 1});
  vl_test::faults_of(*store_).set(StoreFault::Scan, true);
  auto scan_failed = world_.compute_state_root();
  vl_test::faults_of(*store_).set(StoreFault::Scan, false);
  ASSERT_FALSE(scan_failed.ok());
  EXPECT_EQ(scan_failed.error().kind(), VelmoraError::Kind::SledError);

  // Unlike get_account, which treats an unreadable record as absent, the root fails when an
  // account key holds non-account text such as [1,2].
  ASSERT_TRUE(store_->put_raw(storage::make_key(storage::kAccountsPrefix, "b"), "[1,2]").ok());
  auto bad_account = world_.compute_state_root();
  ASSERT_FALSE(bad_account.ok());
  EXPECT_EQ(bad_account.error().kind(), VelmoraError::Kind::SledError);
}

}  // namespace
}  // namespace velmora::state
