// The billing records of one API key: subscriptions, invoices, the daily
// request counts, crypto payment requests and the account overview. Reads
// give the JSON objects the billing routes answer (keys sorted); texts are
// stored exactly as passed, normalising them is the caller's work.
//
// Invoices are put into the file from outside the service, so a stored value
// may not fit its column: an integer column holding anything but an integer
// fails the read as a decode error; text (also bytes that are not UTF-8) is
// passed on as stored, and the answer replaces what is not UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/db_error.h"

namespace vl_api {

// ---- Statements on one connection ----

// The newest active subscription of the key.
vl::Result<std::optional<nlohmann::json>, DbError> get_subscription(Connection& c, std::int64_t key_id);
// A new active subscription; the id SQLite gave this very insert.
vl::Result<std::int64_t, DbError> insert_subscription(Connection& c, std::int64_t key_id, std::string_view tier,
                                                      const std::optional<std::string>& customer_id,
                                                      const std::optional<std::string>& subscription_id);
// Cancels every active subscription of the key at once; the rows changed.
vl::Result<std::uint64_t, DbError> cancel_active_subscription(Connection& c, std::int64_t key_id);
// Newest first, at most `limit`.
vl::Result<nlohmann::json, DbError> get_invoices(Connection& c, std::int64_t key_id, std::int64_t limit);
// Today's UTC date and the 30 before it, oldest first, with their total.
vl::Result<nlohmann::json, DbError> get_usage_summary(Connection& c, std::int64_t key_id);
// Newest first, all of them.
vl::Result<nlohmann::json, DbError> get_crypto_payments(Connection& c, std::int64_t key_id);
vl::Result<std::int64_t, DbError> insert_crypto_payment(Connection& c, std::int64_t key_id, std::string_view currency,
                                                        std::string_view amount, std::string_view wallet_address,
                                                        std::string_view tier);
// The key, its subscription (or null), usage, 10 newest invoices and its
// crypto payments; a key id without a row is an error.
vl::Result<nlohmann::json, DbError> get_account_overview(Connection& c, std::int64_t key_id);

// ---- Through the pool; `done` runs on a pool thread ----

template <typename T>
using BillingDone = std::function<void(vl::Result<T, DbError>)>;

void get_subscription(const Database& db, std::int64_t key_id, BillingDone<std::optional<nlohmann::json>> done);
void create_subscription(const Database& db, std::int64_t key_id, std::string tier,
                         std::optional<std::string> customer_id, std::optional<std::string> subscription_id,
                         BillingDone<std::int64_t> done);
void cancel_active_subscription(const Database& db, std::int64_t key_id, BillingDone<std::uint64_t> done);
void get_invoices(const Database& db, std::int64_t key_id, std::int64_t limit, BillingDone<nlohmann::json> done);
void get_usage_summary(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done);
void get_crypto_payments(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done);
void create_crypto_payment(const Database& db, std::int64_t key_id, std::string currency, std::string amount,
                           std::string wallet_address, std::string tier, BillingDone<std::int64_t> done);
void get_account_overview(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done);

}  // namespace vl_api
