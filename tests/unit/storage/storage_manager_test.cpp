#include "storage/storage_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/keys.h"
#include "tests/support/temp_dir.h"

namespace velmora::storage {
namespace {

StorageManager open_in(const vl::test::TempDir& dir, const std::string& name = "db") {
  auto opened = StorageManager::open((dir.path() / name).string(), "test");
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
  return std::move(opened).value();
}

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
  auto opened = StorageManager::open((dir.path() / "db").string(), "test");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), VelmoraError::Kind::SledError);
  EXPECT_TRUE(opened.error().to_string().starts_with("Database error: Failed to open dynamic RocksDB: "))
      << opened.error().to_string();
  EXPECT_GT(opened.error().text().size(), std::string("Failed to open dynamic RocksDB: ").size());
}

TEST(StorageOpen, SecondOpenOfAnOpenDatabaseFails) {
  vl::test::TempDir dir;
  auto first = open_in(dir);
  auto second = StorageManager::open((dir.path() / "db").string(), "test");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().text().starts_with("Failed to open dynamic RocksDB: "));
}

TEST(StorageRaw, MissingKeyIsNoValueAndPutReplaces) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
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
  StorageManager copy = *first;
  ASSERT_TRUE(first->put_raw("k:1", "v").ok());
  first.reset();
  EXPECT_EQ(copy.get_raw("k:1").value(), std::optional<std::string>("v"));
}

TEST(StorageScan, VisitsExactlyTheKeysOfThePrefixInByteOrder) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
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
    if (++visits == 2) return vl::Err(VelmoraError::sled_error("bad value"));
    return {};
  });
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error().text(), "bad value");
  EXPECT_EQ(visits, 2);
}

TEST(StorageBatch, AllPutsLandTogetherAndAFailedWriteLandsNone) {
  vl::test::TempDir dir;
  auto store = open_in(dir);
  StorageManager::Batch batch;
  batch.put("k:1", "one");
  batch.put("k:2", "two");

  store.set_fault_for_test(StoreFault::Writes, true);
  auto failed = store.write(batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), VelmoraError::Kind::SledError);
  store.set_fault_for_test(StoreFault::Writes, false);
  EXPECT_FALSE(store.get_raw("k:1").value().has_value());
  EXPECT_FALSE(store.get_raw("k:2").value().has_value());

  ASSERT_TRUE(store.write(batch).ok());
  EXPECT_EQ(store.get_raw("k:1").value(), std::optional<std::string>("one"));
  EXPECT_EQ(store.get_raw("k:2").value(), std::optional<std::string>("two"));
}

}  // namespace
}  // namespace velmora::storage
