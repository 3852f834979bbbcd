// API keys: their tiers, their stored records, how a key is made and found
// again, and the daily request count. The service never stores a key: only
// its SHA-256 digest (to find it) and its first 12 characters (to show it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/db_error.h"

namespace vl_api {

// Stored as 0, 1, 2 in api_keys.tier.
enum class ApiTier : std::uint8_t { Free = 0, Pro = 1, Enterprise = 2 };

// "free", "pro", "enterprise": the form answers show.
std::string_view tier_text(ApiTier tier);
// "Free", "Pro", "Enterprise": the form inside a key record's JSON.
std::string_view tier_json_name(ApiTier tier);
// Any letter case; anything else is "Unknown tier: " and the text as sent.
vl::Result<ApiTier, std::string> parse_tier(std::string_view text);
// A stored tier; another number makes the row unreadable.
vl::Result<ApiTier, DbError> decode_tier(std::int64_t stored);

struct ApiKeyRecord {
  std::int64_t id = 0;
  std::string key_hash;
  std::string key_prefix;
  std::string name;
  ApiTier tier = ApiTier::Free;
  bool active = true;
  std::string created_at;
  std::optional<std::string> last_used_at;

  // Keys in alphabetical order; the digest is shown, the key never is.
  nlohmann::json to_json() const;
};

struct CreatedKey {
  std::string key;  // shown once, to the caller who made it
  ApiKeyRecord record;
};

// `n` bytes of the operating system's random source as 2n lowercase hex digits.
std::string random_hex(std::size_t n);
// Lowercase hex SHA-256 of the key text: how a key is stored and found.
std::string key_digest(std::string_view key);
// RFC 3339 with the offset written +00:00 and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// The UTC day of `time` as YYYY-MM-DD: the day a request is counted on.
std::string utc_day(std::chrono::system_clock::time_point time);

// ---- Statements on one connection ----

// "vl_" + environment word + "_" + 48 hex digits. The id is the one SQLite
// gave this very insert.
vl::Result<CreatedKey, DbError> insert_api_key(Connection& c, std::string_view name, ApiTier tier,
                                               std::string_view environment);
// The active key whose digest (key_digest) this is, or nothing.
vl::Result<std::optional<ApiKeyRecord>, DbError> find_active_key(Connection& c, std::string_view digest);
// Sets last_used_at of the key with this digest to now.
vl::Result<void, DbError> touch_api_key(Connection& c, std::string_view digest);
// Both of the above: the active key with this text, or nothing. A found key's last_used_at is set
// to now; the record keeps the value from before.
vl::Result<std::optional<ApiKeyRecord>, DbError> validate_api_key(Connection& c, std::string_view key);
// Counts one request of the key on `day` and gives the day's count including
// it. One statement adds and reads back, so no other request's count can slip
// in between: under any concurrency exactly the limit passes.
vl::Result<std::int64_t, DbError> check_and_increment_usage(Connection& c, std::int64_t key_id, std::string_view day);
// The key with this id, active or not; no such row is an error.
vl::Result<ApiKeyRecord, DbError> find_api_key_by_id(Connection& c, std::int64_t key_id);
// Every key, newest first, inactive ones included.
vl::Result<std::vector<ApiKeyRecord>, DbError> list_api_keys(Connection& c);

// ---- The same through the pool; `done` runs on a pool thread ----

void create_api_key(const Database& db, std::string name, ApiTier tier, std::string environment,
                    std::function<void(vl::Result<CreatedKey, DbError>)> done);
void list_api_keys(const Database& db, std::function<void(vl::Result<std::vector<ApiKeyRecord>, DbError>)> done);

}  // namespace vl_api
