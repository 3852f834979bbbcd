/*
 * Creates, finds and counts API keys in SQLite through prepared statements on one Connection, and
 * converts tiers and times to the texts that are stored and shown. insert_api_key stores a key's
 * SHA-256 hex digest from key_digest, and validate_api_key finds it again with that same digest,
 * so both must keep using that one function. Every read of an api_keys row goes through
 * kKeyColumns and record_from_row, which share one column order. The two functions at the end hand
 * a statement to the Database pool, which calls `done` later with its result.
 */
#include "db/api_keys.h"

#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/random.h"
#include "common/sha256.h"

namespace vl_api {
namespace {

// record_from_row reads by position, so reordering or adding a column here needs the same change
// to its indexes.
constexpr std::string_view kKeyColumns = "id, key_hash, key_prefix, name, tier, active, created_at, last_used_at";

// Reads the columns in the order of kKeyColumns.
vl::Result<ApiKeyRecord, DbError> record_from_row(const Statement& row) {
  ApiKeyRecord record;
  // The tier is decoded before any other field, so a row with an unknown tier number fails as a
  // whole. A NULL text column becomes an empty string, except last_used_at, which keeps the
  // optional just as column_text gives it.
  auto tier = decode_tier(row.column_int64(4));
  if (!tier) return vl::Err(std::move(tier).error());
  record.id = row.column_int64(0);
  record.key_hash = row.column_text(1).value_or("");
  record.key_prefix = row.column_text(2).value_or("");
  record.name = row.column_text(3).value_or("");
  record.tier = *tier;
  record.active = row.column_int64(5) != 0;
  record.created_at = row.column_text(6).value_or("");
  record.last_used_at = row.column_text(7);
  return record;
}

// gmtime_r fills the caller's struct instead of a static buffer shared between threads. Its fields
// count years from 1900 and months from 0, and callers add those offsets back.
std::tm utc_fields(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

}  // namespace

std::string_view tier_text(ApiTier tier) {
  switch (tier) {
    case ApiTier::Free: return "free";
    case ApiTier::Pro: return "pro";
    case ApiTier::Enterprise: return "enterprise";
  }
  // Reached only when an ApiTier holds a number outside its three enumerators, as a cast can make
  // it.
  return "free";
}

std::string_view tier_json_name(ApiTier tier) {
  switch (tier) {
    case ApiTier::Free: return "Free";
    case ApiTier::Pro: return "Pro";
    case ApiTier::Enterprise: return "Enterprise";
  }
  // Same fallback as tier_text, in the JSON spelling.
  return "Free";
}

vl::Result<ApiTier, std::string> parse_tier(std::string_view text) {
  // ASCII lower-casing is enough: no non-ASCII character lower-cases to a
  // letter of these three words, so full Unicode lower-casing accepts the same.
  std::string lower(text);
  // For example "PrO" becomes "pro" and matches, while the error message keeps the text unchanged.
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower == "free") return ApiTier::Free;
  if (lower == "pro") return ApiTier::Pro;
  if (lower == "enterprise") return ApiTier::Enterprise;
  return vl::Err("Unknown tier: " + std::string(text));
}

vl::Result<ApiTier, DbError> decode_tier(std::int64_t stored) {
  // Only 0, 1 and 2 name a tier; anything else, negatives included, becomes a decode error on the
  // tier column.
  if (stored >= 0 && stored <= 2) return static_cast<ApiTier>(stored);
  // Read as a signed 32-bit number, as the column's type says.
  return vl::Err(
      DbError::decode("tier", fmt::format("invalid value {} for enum ApiTier", static_cast<std::int32_t>(stored))));
}

nlohmann::json ApiKeyRecord::to_json() const {
  // A key that was never used gives null for last_used_at rather than an empty string.
  return {
      {"active", active},
      {"created_at", created_at},
      {"id", id},
      {"key_hash", key_hash},
      {"key_prefix", key_prefix},
      {"last_used_at", last_used_at ? nlohmann::json(*last_used_at) : nlohmann::json(nullptr)},
      {"name", name},
      {"tier", tier_json_name(tier)},
  };
}

std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // random_bytes fills all n bytes in place before they are encoded.
  vl::random_bytes(bytes);
  return vl::hex_encode(bytes);
}

std::string key_digest(std::string_view key) { return vl::hex_encode(vl::sha256(key)); }

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // The remainder is negative for times before the epoch, so it is moved into 0..999999999 and the
  // whole seconds are taken after subtracting it. For 0.25 s before the epoch, nanos becomes
  // 750000000 and seconds is one second before the epoch.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time - std::chrono::nanoseconds(nanos));
  const std::tm f = utc_fields(seconds);
  std::string fraction;
  // The fraction uses the shortest of 3, 6 or 9 digits that holds it exactly: 500000000 ns gives
  // ".500", 2000 ns gives ".000002", 1500 ns gives ".000001500", and zero gives no fraction.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    fraction = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                     f.tm_hour, f.tm_min, f.tm_sec, fraction);
}

std::string utc_day(std::chrono::system_clock::time_point time) {
  const std::tm f = utc_fields(time);
  return fmt::format("{:04}-{:02}-{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

vl::Result<CreatedKey, DbError> insert_api_key(Connection& c, std::string_view name, ApiTier tier,
                                               std::string_view environment) {
  CreatedKey created;
  // random_hex(24) gives 48 hex digits. With environment "test" the key starts "vl_test_", so the
  // 12-character prefix holds that and the first 4 hex digits.
  created.key = fmt::format("vl_{}_{}", environment, random_hex(24));
  ApiKeyRecord& record = created.record;
  // Only the digest and the prefix go into the row; the full key exists only in the returned
  // CreatedKey.
  record.key_hash = key_digest(created.key);
  record.key_prefix = created.key.substr(0, 12);
  record.name = std::string(name);
  record.tier = tier;
  record.active = true;

  // The insert gives four columns only; the record's active flag and created_at are filled in here
  // rather than read back from the row.
  auto insert = c.prepare("INSERT INTO api_keys (key_hash, key_prefix, name, tier) VALUES (?, ?, ?, ?)");
  if (!insert) return vl::Err(std::move(insert).error());
  insert->bind(1, std::string_view(record.key_hash))
      .bind(2, std::string_view(record.key_prefix))
      .bind(3, name)
      .bind(4, static_cast<std::int64_t>(tier));
  if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  // Same connection, straight after the insert: no other statement ran in between.
  record.id = c.last_insert_rowid();
  record.created_at = rfc3339_utc(std::chrono::system_clock::now());
  return created;
}

vl::Result<std::optional<ApiKeyRecord>, DbError> find_active_key(Connection& c, std::string_view digest) {
  // The query filters out inactive keys, so a deactivated key reads as nothing rather than as an
  // error.
  auto select = c.prepare(fmt::format("SELECT {} FROM api_keys WHERE key_hash = ? AND active = 1", kKeyColumns));
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, digest);
  auto row = select->step();
  if (!row) return vl::Err(std::move(row).error());
  // No row means no active key with this digest: an empty optional, not an error.
  if (!*row) return std::optional<ApiKeyRecord>{};
  auto record = record_from_row(*select);
  if (!record) return vl::Err(std::move(record).error());
  return std::optional<ApiKeyRecord>(std::move(record).value());
}

vl::Result<void, DbError> touch_api_key(Connection& c, std::string_view digest) {
  // The time comes from SQLite's datetime('now') in its "YYYY-MM-DD HH:MM:SS" UTC form, not from
  // rfc3339_utc, and the update does not check the active flag.
  auto update = c.prepare("UPDATE api_keys SET last_used_at = datetime('now') WHERE key_hash = ?");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, digest);
  return update->run();
}

vl::Result<std::optional<ApiKeyRecord>, DbError> validate_api_key(Connection& c, std::string_view key) {
  const std::string digest = key_digest(key);
  auto found = find_active_key(c, digest);
  // A database error or a missing key is passed back as it came. Only a found key is touched, and
  // a failed touch fails the whole validation.
  if (!found || !*found) return found;
  if (auto done = touch_api_key(c, digest); !done) return vl::Err(std::move(done).error());
  return found;
}

vl::Result<std::int64_t, DbError> check_and_increment_usage(Connection& c, std::int64_t key_id, std::string_view day) {
  // The first request of a key on a day inserts count 1. Each later one adds 1 to the same
  // (api_key_id, date) row, and RETURNING gives the new value, for example 3 for the third
  // request.
  auto upsert = c.prepare(
      "INSERT INTO daily_usage (api_key_id, date, request_count)\n"
      "             VALUES (?, ?, 1)\n"
      "             ON CONFLICT(api_key_id, date) DO UPDATE SET\n"
      "             request_count = request_count + 1\n"
      "             RETURNING request_count");
  if (!upsert) return vl::Err(std::move(upsert).error());
  upsert->bind(1, key_id).bind(2, day);
  auto row = upsert->step();
  if (!row) return vl::Err(std::move(row).error());
  // A successful upsert with RETURNING yields the written row, so an empty step is reported as a
  // configuration error.
  if (!*row) return vl::Err(DbError::configuration("the usage count came back without a row"));
  // Read before run, while the statement still sits on the returned row.
  const std::int64_t count = upsert->column_int64(0);
  // Stepping to the end commits the statement.
  if (auto done = upsert->run(); !done) return vl::Err(std::move(done).error());
  return count;
}

vl::Result<ApiKeyRecord, DbError> find_api_key_by_id(Connection& c, std::int64_t key_id) {
  auto select = c.prepare(fmt::format("SELECT {} FROM api_keys WHERE id = ?", kKeyColumns));
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  auto row = select->step();
  if (!row) return vl::Err(std::move(row).error());
  // Unlike find_active_key, a missing id is an error here.
  if (!*row) return vl::Err(DbError::row_not_found());
  return record_from_row(*select);
}

vl::Result<std::vector<ApiKeyRecord>, DbError> list_api_keys(Connection& c) {
  auto select = c.prepare(fmt::format("SELECT {} FROM api_keys ORDER BY id DESC", kKeyColumns));
  if (!select) return vl::Err(std::move(select).error());
  std::vector<ApiKeyRecord> records;
  // Each step yields a row, ends the result and returns the records collected, or fails and
  // discards them.
  for (;;) {
    auto row = select->step();
    if (!row) return vl::Err(std::move(row).error());
    if (!*row) return records;
    auto record = record_from_row(*select);
    if (!record) return vl::Err(std::move(record).error());
    records.push_back(std::move(record).value());
  }
}

void create_api_key(const Database& db, std::string name, ApiTier tier, std::string environment,
                    std::function<void(vl::Result<CreatedKey, DbError>)> done) {
  // The lambda owns moved copies of the strings because it runs later on a pool thread;
  // insert_api_key's string_views point into those copies. The write goes through run_write, while
  // the listing below uses run.
  db.run_write([name = std::move(name), tier, environment = std::move(environment)](
                   Connection& c) { return insert_api_key(c, name, tier, environment); },
               std::move(done));
}

void list_api_keys(const Database& db, std::function<void(vl::Result<std::vector<ApiKeyRecord>, DbError>)> done) {
  db.run([](Connection& c) { return list_api_keys(c); }, std::move(done));
}

}  // namespace vl_api
