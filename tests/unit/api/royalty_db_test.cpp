// Royalty split queries on a real database file: all-or-nothing creation that
// leaves its connection fit for reuse, reading back in order and by key, and
// marking that happens once.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/api_keys.h"
#include "db/database.h"
#include "db/royalty.h"
#include "tests/support/temp_dir.h"

namespace vl_api {
namespace {

// Each test gets a fresh database file in its own temporary directory and two API keys, whose ids
// serve as split owners.
class RoyaltyDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running against a missing database.
    auto connected = Database::connect((dir_.path() / "royalty.db").string());
    ASSERT_TRUE(connected) << connected.error().to_string();
    db_.emplace(std::move(connected).value());
    // Both keys have identical fields yet get distinct ids, which the ownership checks rely on.
    for (std::int64_t* id : {&key_a_, &key_b_}) {
      auto key = db_->run_blocking([](Connection& c) { return insert_api_key(c, "k", ApiTier::Free, "live"); });
      ASSERT_TRUE(key);
      *id = key->record.id;
    }
  }

  // Stores a split with amount 100 and a fixed 128-character string; a failure is reported but
  // yields an empty id instead of stopping the test.
  std::string create(std::int64_t key_id, std::vector<std::pair<std::string, std::int64_t>> recipients,
                     std::string name = "n") {
    NewRoyaltySplit split{key_id, std::move(name), 100, std::string(128, 'a'), std::move(recipients)};
    auto id = db_->run_blocking([&split](Connection& c) { return insert_royalty_split(c, split); });
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
    return id ? *id : "";
  }
  // Gives nullopt both when the query fails and when no split matches the id and key.
  std::optional<RoyaltySplitRecord> get(const std::string& id, std::int64_t key_id) {
    auto found = db_->run_blocking([&](Connection& c) { return select_royalty_split(c, id, key_id); });
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
  }
  // Runs a one-value query and reads its first column; -1 marks a failure, so it never equals an
  // expected count.
  std::int64_t count(const char* sql) {
    auto n = db_->run_blocking([sql](Connection& c) -> vl::Result<std::int64_t, DbError> {
      auto stmt = c.prepare(sql);
      if (!stmt) return vl::Err(std::move(stmt).error());
      auto row = stmt->step();
      if (!row) return vl::Err(std::move(row).error());
      return stmt->column_int64(0);
    });
    return n ? *n : -1;
  }

  vl::test::TempDir dir_;
  // Held as optional because the Database only exists once connect has succeeded in SetUp.
  std::optional<Database> db_;
  std::int64_t key_a_ = 0;
  std::int64_t key_b_ = 0;
};

// The trigger makes any recipient with address 'no' abort its insert, forcing a failure at the
// first or last recipient, while key id 999 fails the split row itself on its foreign key.
TEST_F(RoyaltyDatabase, AFailedCreationWritesNothingAndEndsItsTransaction) {
  ASSERT_TRUE(db_->run_blocking([](Connection& c) {
    return c.execute(
        "CREATE TRIGGER refuse_for_test BEFORE INSERT ON royalty_recipients WHEN NEW.recipient_address = 'no' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  struct Case {
    const char* name;
    std::int64_t key_id;
    std::vector<std::pair<std::string, std::int64_t>> recipients;
    int code;
  } const cases[] = {
      {"the split row is refused", 999, {{"a", 100}}, SQLITE_CONSTRAINT_FOREIGNKEY},
      {"the first recipient is refused", key_a_, {{"no", 50}, {"a", 50}}, SQLITE_CONSTRAINT_TRIGGER},
      {"the last recipient is refused", key_a_, {{"a", 20}, {"b", 30}, {"no", 50}}, SQLITE_CONSTRAINT_TRIGGER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRoyaltySplit split{c.key_id, "n", 100, "s", c.recipients};
    // The lambda keeps the outcomes apart: a stored id becomes an error naming it, an open
    // transaction becomes success with false, and only a failure that closed its transaction
    // passes the insert's own error on to the code check.
    auto outcome = db_->run_blocking([&split](Connection& conn) -> vl::Result<bool, DbError> {
      auto id = insert_royalty_split(conn, split);
      if (id) return vl::Err(DbError::configuration("stored " + *id));
      // The connection goes back to the pool: it must not stay inside the transaction.
      if (sqlite3_get_autocommit(conn.handle()) == 0) return false;
      return vl::Err(std::move(id).error());
    });
    ASSERT_FALSE(outcome) << "the transaction stayed open";
    EXPECT_EQ(outcome.error().code, c.code) << outcome.error().to_string();
    // No rows in either table after each case, including the one that fails after two recipients
    // went in, shows a split is written all or nothing.
    EXPECT_EQ(count("SELECT count(*) FROM royalty_splits"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM royalty_recipients"), 0);
  }
  // A clean creation after the failures shows the connection is fit for use again.
  EXPECT_FALSE(create(key_a_, {{"a", 100}}).empty());
}

TEST_F(RoyaltyDatabase, ReadsBackInOrderAndOnlyForTheOwner) {
  const std::string first = create(key_a_, {{"z", 10}, {"a", 60}, {"m", 30}}, "first");
  const std::string empty = create(key_a_, {}, "empty");
  const std::string last = create(key_a_, {{"x", 100}}, "last");
  // One created_at for all splits takes timestamps out of the list order, and a NULL
  // amount_distributed checks how a missing amount is read back.
  ASSERT_TRUE(db_->run_blocking([](Connection& c) {
    return c.execute(
        "UPDATE royalty_recipients SET amount_distributed = NULL WHERE recipient_address = 'x'; "
        "UPDATE royalty_splits SET created_at = '2026-01-02 03:04:05'");
  }));

  const auto split = get(first, key_a_);
  ASSERT_TRUE(split);
  // Recipients come back in insertion order (z, a, m), not sorted by address or percentage, each
  // with amount_distributed 0.
  EXPECT_EQ(split->to_json().at("recipients"),
            nlohmann::json::parse(R"([{"address":"z","amount_distributed":0,"percentage":10},)"
                                  R"({"address":"a","amount_distributed":0,"percentage":60},)"
                                  R"({"address":"m","amount_distributed":0,"percentage":30}])"));
  EXPECT_EQ(get(empty, key_a_)->to_json().at("recipients"), nlohmann::json::array());
  // A NULL amount reads back as JSON null, not as 0.
  EXPECT_TRUE(get(last, key_a_)->to_json().at("recipients").at(0).at("amount_distributed").is_null());
  // The split's id alone is not enough: under another key it is not found.
  EXPECT_FALSE(get(first, key_b_));

  // All three made within one second: the newest still comes first.
  auto listed = db_->run_blocking([this](Connection& c) { return select_royalty_splits(c, key_a_); });
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const RoyaltySplitRecord& s : *listed) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"last", "empty", "first"}));
  auto other = db_->run_blocking([this](Connection& c) { return select_royalty_splits(c, key_b_); });
  ASSERT_TRUE(other);
  // A key that owns no splits gets an empty list, not an error.
  EXPECT_TRUE(other->empty());
}

TEST_F(RoyaltyDatabase, MarkingHappensOnceAndTouchesOnlyTheSplitRow) {
  const std::string marked = create(key_a_, {{"a", 100}});
  const std::string untouched = create(key_a_, {{"b", 100}});
  struct Case {
    const char* name;
    std::string id;
    std::int64_t changed;
  } const cases[] = {
      {"active split", marked, 1},
      {"already distributed", marked, 0},
      {"unknown id", "dist_missing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is the count of changed rows: 1 for an active split, then 0 once it is
    // distributed, and 0 for an unknown id rather than an error.
    auto changed = db_->run_blocking([&c](Connection& conn) { return update_split_distributed(conn, c.id); });
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, c.changed);
  }
  const auto split = get(marked, key_a_);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->status, "distributed");
  EXPECT_TRUE(split->distributed_at);
  // Marking leaves the recipients' amounts as they were, and the other split stays active with no
  // distributed_at.
  EXPECT_EQ(split->recipients.at(0).amount_distributed, 0);
  EXPECT_EQ(get(untouched, key_a_)->status, "active");
  EXPECT_FALSE(get(untouched, key_a_)->distributed_at);
}

}  // namespace
}  // namespace vl_api
