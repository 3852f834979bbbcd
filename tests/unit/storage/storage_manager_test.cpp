/*
 * Exercises StorageManager against a real database in a temporary directory, covering opening, raw
 * string get and put, prefix scans, all-or-nothing batches, and typed records stored as compact
 * JSON under prefixed keys. Each test opens its own store through open_in, and scan collects the
 * values that a prefix scan visits. Copies of a manager reach the same database, which stays
 * usable after the first holder is gone. Write failures come from wrapping the store with
 * with_faults and switching its write fault on and off around the calls.
 */
#include "storage/storage_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/keys.h"
#include "tests/support/faulty_store.h"
#include "tests/support/temp_dir.h"

namespace velmora::storage {
namespace {

// Opens a store named `name` under the temporary directory with node id "test", and reports a
// failed open with the error's full text before value() is taken.
StorageManager open_in(const vl::test::TempDir& dir, const std::string& name = "db") {
  auto opened = StorageManager::open((dir.path() / name).string(), "test");
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
  return std::move(opened).value();
}

// Gathers the values, not the keys, in the order the visitor sees them; returning an empty result
// lets the scan go on.
std::vector<std::string> scan(StorageManager& store, std::string_view prefix) {
  std::vector<std::string> seen;
  auto scanned = store.scan_prefix(prefix, [&](std::string_view v) -> StoreResult<void> {
    seen.emplace_back(v);
    return {};
  });
  EXPECT_TRUE(scanned.ok());
  return seen;
}

TEST(StorageOpen, CreatesMissingParentDirectories) {
  vl::test::TempDir dir;
  auto store = open_in(dir, "a/b/c/db");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a/b/c/db"));
  EXPECT_EQ(store.node_id(), "test");
}

TEST(StorageOpen, FailureCarriesTheOpenPrefixAndTheStoreMessage) {
  vl::test::TempDir dir;
  // A regular file where the database directory should be.
  std::ofstream(dir.path() / "db") << "not a database";
  // to_string puts "Database error: " before the text, and the text must be longer than the fixed
  // open prefix, so the store's own reason follows it.
  auto opened = StorageManager::open((dir.path() / "db").string(), "test");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), VelmoraError::Kind::SledError);
  EXPECT_TRUE(opened.error().to_string().starts_with("Database error: Failed to open dynamic RocksDB: "))
      << opened.error().to_string();
  EXPECT_GT(opened.error().text().size(), std::string("Failed to open dynamic RocksDB: ").size());
}

TEST(StorageOpen, SecondOpenOfAnOpenDatabaseFails) {
  vl::test::TempDir dir;
  // The first store is still held when the second opens the same path, and the second gets the
  // same open-failure prefix.
  auto first = open_in(dir);
  auto second = StorageManager::open((dir.path() / "db").string(), "test");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().text().starts_with("Failed to open dynamic RocksDB: "));
}

TEST(StorageRaw, MissingKeyIsNoValueAndPutReplaces) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  // A missing key is a successful lookup with no value, not an error; a second put to the same key
  // overwrites the first.
  auto missing = store.get_raw("accounts:nobody");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store.put_raw("k:1", "first").ok());
  ASSERT_TRUE(store.put_raw("k:1", "second").ok());
  EXPECT_EQ(store.get_raw("k:1").value(), std::optional<std::string>("second"));
}

TEST(StorageRaw, CopiesShareOneDatabaseThatOutlivesTheFirstHolder) {
  vl::test::TempDir dir;
  std::optional<StorageManager> first(open_in(dir));
  // Dropping the original does not end access, since the copy still reads what was written through
  // it.
  StorageManager copy = *first;
  ASSERT_TRUE(first->put_raw("k:1", "v").ok());
  first.reset();
  EXPECT_EQ(copy.get_raw("k:1").value(), std::optional<std::string>("v"));
}

TEST(StorageScan, VisitsExactlyTheKeysOfThePrefixInByteOrder) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  // Neighbours that share characters with "accounts:" (the bare word, a shorter prefix, a longer
  // word) must not be visited. Visited values come in byte order of their keys, so "a", then "ab",
  // then "b", and the key with a 0xff byte after the colon comes last; that key is built with an
  // explicit length of ten, nine prefix characters plus the one byte.
  const std::pair<std::string, std::string> entries[] = {
      {"accounts", "bare prefix without colon"},
      {"accounts:b", "b"},
      {"accounts:ab", "ab"},
      {"accounts:a", "a"},
      {"account:x", "shorter prefix"},
      {"accountsx:y", "other record"},
      {"blocks:1", "block"},
      {"metadata:block_count", "meta"},
      {std::string("accounts:\xff", 10), "high byte"},
  };
  for (const auto& [k, v] : entries) ASSERT_TRUE(store.put_raw(k, v).ok());
  EXPECT_EQ(scan(store, "accounts:"), (std::vector<std::string>{"a", "ab", "b", "high byte"}));
  EXPECT_EQ(scan(store, "receipts:"), std::vector<std::string>{});
}

TEST(StorageScan, VisitorErrorStopsTheWalk) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  for (const char* k : {"p:1", "p:2", "p:3"}) ASSERT_TRUE(store.put_raw(k, k).ok());
  int visits = 0;
  auto scanned = store.scan_prefix("p:", [&](std::string_view) -> StoreResult<void> {
    // The visitor's error comes back unchanged, and the third key is never visited.
    if (++visits == 2) return vl::Err(VelmoraError::database_error("bad value"));
    return {};
  });
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().text(), "bad value");
  EXPECT_EQ(visits, 2);
}

TEST(StorageBatch, AllPutsLandTogetherAndAFailedWriteLandsNone) {
  vl::test::TempDir dir;
  auto store = vl_test::with_faults(open_in(dir));
  StorageManager::Batch batch;
  batch.put("k:1", "one");
  batch.put("k:2", "two");

  // While writes fail, neither put of the batch is stored, and the same batch object can be
  // written again once the fault is off.
  vl_test::faults_of(store).set(vl_test::StoreFault::Writes, true);
  auto failed = store.write(batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), VelmoraError::Kind::SledError);
  vl_test::faults_of(store).set(vl_test::StoreFault::Writes, false);
  EXPECT_FALSE(store.get_raw("k:1").value().has_value());
  EXPECT_FALSE(store.get_raw("k:2").value().has_value());

  ASSERT_TRUE(store.write(batch).ok());
  EXPECT_EQ(store.get_raw("k:1").value(), std::optional<std::string>("one"));
  EXPECT_EQ(store.get_raw("k:2").value(), std::optional<std::string>("two"));
}

TEST(StorageRecords, MissingKeysAreNoValue) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  EXPECT_EQ(store.get_block(0).value(), std::nullopt);
  EXPECT_EQ(store.get_account("abc").value(), std::nullopt);
  EXPECT_EQ(store.get_metadata("genesis_hash").value(), std::nullopt);
  EXPECT_EQ(store.get_receipt(std::string(64, 'a')).value(), std::nullopt);
  EXPECT_EQ(store.get_transaction(std::string(64, 'a')).value(), std::nullopt);
  EXPECT_TRUE(store.get_all_accounts().value().empty());
}

TEST(StorageRecords, ValuesAreCompactJsonUnderTheirKeys) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  // Byte vectors are saved as a JSON array of numbers, so the count 5 appears as its eight
  // little-endian bytes, and an empty span becomes "[]" and reads back as an empty vector.
  ASSERT_TRUE(store.save_metadata("block_count", encode_block_count(5)).ok());
  EXPECT_EQ(store.get_raw("metadata:block_count").value(), "[5,0,0,0,0,0,0,0]");
  const std::vector<std::uint8_t> one_zero{1, 0};
  ASSERT_TRUE(store.save_metadata("x", one_zero).ok());
  EXPECT_EQ(store.get_raw("metadata:x").value(), "[1,0]");
  ASSERT_TRUE(store.save_metadata("empty", std::span<const std::uint8_t>()).ok());
  EXPECT_EQ(store.get_raw("metadata:empty").value(), "[]");
  EXPECT_EQ(store.get_metadata("x").value(), one_zero);
  EXPECT_EQ(store.get_metadata("empty").value(), std::vector<std::uint8_t>{});

  // Account fields are written compactly in the order address, balance, nonce.
  ASSERT_TRUE(store.save_account(Account{"abc", 5, 1}).ok());
  EXPECT_EQ(store.get_raw("accounts:abc").value(), R"({"address":"abc","balance":5,"nonce":1})");

  Block block = Block::create(258, "p", "o");
  block.signature = std::vector<std::uint8_t>{1, 2};
  // Blocks live under the binary block_key of their index and hold exactly the block's own JSON,
  // so get_block(258) returns an equal block, signature included.
  ASSERT_TRUE(store.save_block(block).ok());
  EXPECT_EQ(store.get_raw(block_key(258)).value(), block.to_json());
  EXPECT_EQ(store.get_block(258).value(), block);
}

TEST(StorageRecords, LaterSavesReplaceEarlierOnes) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  ASSERT_TRUE(store.save_account(Account{"a", 1, 0}).ok());
  ASSERT_TRUE(store.save_account(Account{"a", 2, 3}).ok());
  EXPECT_EQ(store.get_account("a").value(), (Account{"a", 2, 3}));
  EXPECT_EQ(store.get_all_accounts().value().size(), 1u);

  Block first = Block::create(4, "p", "first");
  Block second = Block::create(4, "p", "second");
  ASSERT_TRUE(store.save_block(first).ok());
  ASSERT_TRUE(store.save_block(second).ok());
  EXPECT_EQ(store.get_block(4).value()->origin_id, "second");
}

TEST(StorageRecords, AllAccountsInAddressOrderSkippingOtherRecords) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  // They are saved in the order b, ab, a, yet read back as a, ab, b, which is the byte order of
  // their keys.
  for (const char* address : {"b", "ab", "a"}) ASSERT_TRUE(store.save_account(Account{address, 1, 0}).ok());
  ASSERT_TRUE(store.save_block(Block::create(1, "p", "o")).ok());
  ASSERT_TRUE(store.save_metadata("genesis_hash", std::vector<std::uint8_t>{48}).ok());
  // Account JSON under keys that are not account keys.
  ASSERT_TRUE(store.put_raw("accounts", R"({"address":"bare","balance":1,"nonce":0})").ok());
  ASSERT_TRUE(store.put_raw("account:c", R"({"address":"c","balance":1,"nonce":0})").ok());
  std::vector<std::string> addresses;
  // Only keys starting with "accounts:" are read. The bare "accounts" key and "account:c" hold
  // valid account JSON and are still left out, as are the block and metadata records.
  const std::vector<Account> all = store.get_all_accounts().value();
  for (const Account& a : all) addresses.push_back(a.address);
  EXPECT_EQ(addresses, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(StorageRecords, UndecodableValuesAreStoreErrors) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  ASSERT_TRUE(store.save_account(Account{"a", 1, 0}).ok());
  // Each bad value fails to decode for a different reason: an account without its nonce, an empty
  // array where a block object belongs, 256 which does not fit in one byte, and text after a
  // complete array.
  ASSERT_TRUE(store.put_raw("accounts:b", R"({"address":"b","balance":1})").ok());
  ASSERT_TRUE(store.put_raw(block_key(3), "[]").ok());
  ASSERT_TRUE(store.put_raw("metadata:block_count", "[256]").ok());
  ASSERT_TRUE(store.put_raw("metadata:trailing", "[1] x").ok());

  // One bad account makes the whole listing fail, and the decoder's message, with its line and
  // column, becomes the error text.
  const auto all = store.get_all_accounts();
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().to_string(), "Database error: missing field `nonce` at line 1 column 27");
  const auto one = store.get_account("b");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().kind(), VelmoraError::Kind::SledError);
  // Errors are per key: the well-formed account next to the broken one still loads.
  EXPECT_EQ(store.get_account("a").value(), (Account{"a", 1, 0}));
  const auto block = store.get_block(3);
  ASSERT_FALSE(block.ok());
  EXPECT_EQ(block.error().kind(), VelmoraError::Kind::SledError);
  for (const char* name : {"block_count", "trailing"}) {
    const auto meta = store.get_metadata(name);
    ASSERT_FALSE(meta.ok()) << name;
    EXPECT_EQ(meta.error().kind(), VelmoraError::Kind::SledError);
  }
}

}  // namespace
}  // namespace velmora::storage
