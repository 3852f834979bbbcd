// API keys on a real database file: how keys are made, found and counted, and
// the tier and time texts they are shown with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "db/api_keys.h"
#include "db/database.h"
#include "tests/support/temp_dir.h"

namespace vl_api {
namespace {

using namespace std::chrono_literals;

// Each test gets its own database file in a fresh TempDir; dir_ is declared before db_, so the
// database is closed before the directory is removed.
class KeyDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed connect stops the test in SetUp, and the test body does not run, so db_ is always
    // set when a body runs.
    auto connected = Database::connect((dir_.path() / "keys.db").string());
    ASSERT_TRUE(connected) << connected.error().to_string();
    db_.emplace(std::move(connected).value());
  }
  template <typename Work>
  auto on_connection(Work work) {
    // Runs work against the database's connection and returns its result to the test thread.
    return db_->run_blocking(std::move(work));
  }

  vl::test::TempDir dir_;
  std::optional<Database> db_;
};

// Parsing ignores letter case but refuses any surrounding space, and the error repeats the input
// exactly, so the empty case expects just the prefix.
TEST(ApiTier, ParsesAnyLetterCaseAndNamesWhatItRefuses) {
  struct Case {
    const char* text;
    std::optional<ApiTier> tier;
  } const cases[] = {
      {"free", ApiTier::Free}, {"PRO", ApiTier::Pro}, {"Free", ApiTier::Free}, {"eNtErPrIsE", ApiTier::Enterprise},
      {" pro", std::nullopt},  {"", std::nullopt},    {"Gold", std::nullopt},  {"pro ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_tier(c.text);
    if (c.tier) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.tier);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), std::string("Unknown tier: ") + c.text);
    }
  }
  // The two spellings differ: tier_text gives lower case, tier_json_name a capitalised name.
  EXPECT_EQ(tier_text(ApiTier::Enterprise), "enterprise");
  EXPECT_EQ(tier_json_name(ApiTier::Pro), "Pro");
}

// The fraction is written in groups of three digits with trailing zero groups dropped: 123ms gives
// three digits, 123400us keeps six with its trailing zeros, and 1ns needs all nine.
TEST(Rfc3339, WritesTheOffsetAndOnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  const system_clock::time_point base = sys_days{2025y / March / 7} + 9h + 15min + 2s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  } const cases[] = {
      {0ns, "2025-03-07T09:15:02+00:00"},
      {123ms, "2025-03-07T09:15:02.123+00:00"},
      {123400us, "2025-03-07T09:15:02.123400+00:00"},
      {123456789ns, "2025-03-07T09:15:02.123456789+00:00"},
      {1ns, "2025-03-07T09:15:02.000000001+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.fraction)), c.text);
  }
  EXPECT_EQ(utc_day(base), "2025-03-07");
}

// The key is vl_live_ followed by 48 lower-case hex digits, 56 in all; only its first 12
// characters and its digest are stored.
TEST_F(KeyDatabase, NewKeyIsStoredOnlyAsDigestAndPrefix) {
  auto created = on_connection([](Connection& c) { return insert_api_key(c, "", ApiTier::Pro, "live"); });
  ASSERT_TRUE(created) << created.error().to_string();
  const std::string& key = created->key;
  EXPECT_EQ(key.size(), 56u);
  EXPECT_TRUE(key.starts_with("vl_live_"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(created->record.key_prefix, key.substr(0, 12));
  EXPECT_EQ(created->record.key_hash, key_digest(key));
  EXPECT_EQ(created->record.key_hash.size(), 64u);
  // The record returned on creation carries an RFC 3339 time, while the row read back carries
  // SQLite's 19-character form.
  EXPECT_TRUE(created->record.created_at.ends_with("+00:00"));

  auto listed = on_connection([](Connection& c) { return list_api_keys(c); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const ApiKeyRecord& stored = listed->front();
  EXPECT_EQ(stored.id, created->record.id);
  EXPECT_EQ(stored.key_hash, key_digest(key));
  EXPECT_EQ(stored.created_at.size(), 19u);  // SQLite's own YYYY-MM-DD HH:MM:SS
  // The full key never appears in the JSON; keys come out sorted by name, and last_used_at is null
  // before any use.
  EXPECT_EQ(stored.to_json().dump().find(key), std::string::npos);
  EXPECT_EQ(stored.to_json().dump(), R"({"active":true,"created_at":")" + stored.created_at + R"(","id":)" +
                                         std::to_string(stored.id) + R"(,"key_hash":")" + stored.key_hash +
                                         R"(","key_prefix":")" + stored.key_prefix +
                                         R"(","last_used_at":null,"name":"","tier":"Pro"})");
}

TEST_F(KeyDatabase, ValidationFindsOnlyActiveKeysAndGivesThePreviousUse) {
  auto a = on_connection([](Connection& c) { return insert_api_key(c, "a", ApiTier::Free, "live"); });
  auto b = on_connection([](Connection& c) { return insert_api_key(c, "b", ApiTier::Free, "live"); });
  ASSERT_TRUE(a && b);
  const std::string key = a->key;
  // Validated twice: the first answer has no previous use, and the second reports the use made by
  // the first.
  auto first = on_connection([key](Connection& c) { return validate_api_key(c, key); });
  auto second = on_connection([key](Connection& c) { return validate_api_key(c, key); });
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_FALSE((*first)->last_used_at);
  ASSERT_TRUE((*second)->last_used_at);
  EXPECT_EQ((*second)->last_used_at->size(), 19u);

  std::string upper = key;
  // Makes the last character differ only in case, or turns a digit or capital into A, so the
  // lookup must match exactly.
  upper.back() = static_cast<char>(std::toupper(upper.back()) == upper.back() ? 'A' : std::toupper(upper.back()));
  const std::string other_key = b->key;
  // An upper-cased, a lengthened, a truncated and a bare-prefix key all give an empty answer
  // rather than an error.
  for (const std::string& missing : {upper, key + "0", key.substr(0, 55), std::string("vl_")}) {
    auto found = on_connection([missing](Connection& c) { return validate_api_key(c, missing); });
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found) << missing;
  }
  ASSERT_TRUE(
      on_connection([](Connection& c) { return c.execute("UPDATE api_keys SET active = 0 WHERE name = 'b'"); }));
  auto inactive = on_connection([other_key](Connection& c) { return validate_api_key(c, other_key); });
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(*inactive);

  auto listed = on_connection([](Connection& c) { return list_api_keys(c); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // b was inserted after a, so newest first puts it at index 0.
  EXPECT_EQ((*listed)[0].name, "b");  // newest first, inactive included
  EXPECT_FALSE((*listed)[0].active);
}

// A stored tier outside the enum turns the read into an error for both validate and list, rather
// than skipping the row.
TEST_F(KeyDatabase, UnknownStoredTierMakesTheRowUnreadable) {
  auto a = on_connection([](Connection& c) { return insert_api_key(c, "a", ApiTier::Free, "live"); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(on_connection([](Connection& c) { return c.execute("UPDATE api_keys SET tier = 7"); }));
  const std::string key = a->key;
  auto found = on_connection([key](Connection& c) { return validate_api_key(c, key); });
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().to_string().find("invalid value 7 for enum ApiTier"), std::string::npos);
  EXPECT_FALSE(on_connection([](Connection& c) { return list_api_keys(c); }));
}

TEST_F(KeyDatabase, UsageCountsPerKeyAndDay) {
  auto a = on_connection([](Connection& c) { return insert_api_key(c, "a", ApiTier::Free, "live"); });
  ASSERT_TRUE(a);
  const std::int64_t id = a->record.id;
  struct Step {
    const char* day;
    std::int64_t count;
  } const steps[] = {{"2025-03-07", 1}, {"2025-03-07", 2}, {"2025-03-08", 1}, {"2025-03-07", 3}};
  for (const Step& s : steps) {
    const std::string day = s.day;
    auto count = on_connection([id, day](Connection& c) { return check_and_increment_usage(c, id, day); });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, s.count) << s.day;
  }
  // A key that does not exist is refused by the foreign key, not counted.
  EXPECT_FALSE(on_connection([id](Connection& c) { return check_and_increment_usage(c, id + 100, "2025-03-07"); }));
}

}  // namespace
}  // namespace vl_api
