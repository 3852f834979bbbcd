// Royalty splits: a named division of 100 percent among recipient addresses,
// owned by one API key and known outside by its distribution id. A split is
// written once, as "active", and can be marked "distributed" once; nothing
// ever changes its recipients or deletes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/db_error.h"

namespace vl_api {

struct RoyaltyRecipientRecord {
  std::string address;
  std::int64_t percentage = 0;
  std::optional<std::int64_t> amount_distributed;

  // {"address", "amount_distributed", "percentage"}
  nlohmann::json to_json() const;
};

struct RoyaltySplitRecord {
  std::string distribution_id;
  std::string name;
  std::int64_t total_percentage = 0;
  std::string signature;
  std::string status;
  std::optional<std::string> distributed_at;
  std::string created_at;
  std::vector<RoyaltyRecipientRecord> recipients;  // in the order they were given

  // Keys in alphabetical order; the internal row id is never part of it.
  nlohmann::json to_json() const;
};

struct NewRoyaltySplit {
  std::int64_t key_id = 0;
  std::string name;
  std::int64_t total_percentage = 0;
  std::string signature;
  std::vector<std::pair<std::string, std::int64_t>> recipients;  // (address, percentage) in request order
};

// ---- Statements on one connection ----

// "dist_" and 32 lowercase hex digits. The split and its recipients are
// written in one transaction: a failure leaves no split behind that claims
// its percentages with recipients missing.
vl::Result<std::string, DbError> insert_royalty_split(Connection& c, const NewRoyaltySplit& split);
// The key's splits, newest first.
vl::Result<std::vector<RoyaltySplitRecord>, DbError> select_royalty_splits(Connection& c, std::int64_t key_id);
// Nothing for an unknown id and for another key's split alike.
vl::Result<std::optional<RoyaltySplitRecord>, DbError> select_royalty_split(Connection& c,
                                                                            std::string_view distribution_id,
                                                                            std::int64_t key_id);
// 1 when an active split became distributed; 0 for a split that is not
// active any more and for an unknown id.
vl::Result<std::int64_t, DbError> update_split_distributed(Connection& c, std::string_view distribution_id);

// ---- The same through the pool; `done` runs on a pool thread ----

void create_royalty_split(const Database& db, NewRoyaltySplit split,
                          std::function<void(vl::Result<std::string, DbError>)> done);
void get_royalty_splits(const Database& db, std::int64_t key_id,
                        std::function<void(vl::Result<std::vector<RoyaltySplitRecord>, DbError>)> done);
void get_royalty_split_by_id(const Database& db, std::string distribution_id, std::int64_t key_id,
                             std::function<void(vl::Result<std::optional<RoyaltySplitRecord>, DbError>)> done);
void mark_split_distributed(const Database& db, std::string distribution_id,
                            std::function<void(vl::Result<std::int64_t, DbError>)> done);

}  // namespace vl_api
