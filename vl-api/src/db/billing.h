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
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/api_keys.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/db_error.h"

namespace vl_api {

struct SubscriptionRow {
  std::int64_t id = 0;
  std::string tier;
  std::string status;
  std::optional<std::string> stripe_customer_id;
  std::optional<std::string> stripe_subscription_id;
  std::optional<std::string> current_period_start;
  std::optional<std::string> current_period_end;
  std::int32_t cancel_at_period_end = 0;
  std::string created_at;
};

struct InvoiceRow {
  std::int64_t id = 0;
  std::int64_t amount_cents = 0;
  std::string currency;
  std::string status;
  std::optional<std::string> stripe_invoice_id;
  std::optional<std::string> description;
  std::optional<std::string> paid_at;
  std::string created_at;
};

struct CryptoPaymentRow {
  std::int64_t id = 0;
  std::string crypto_currency;
  std::string amount;
  std::string wallet_address;
  std::optional<std::string> tx_hash;
  std::string status;
  std::string tier;
  std::optional<std::string> confirmed_at;
  std::string created_at;
};

struct DailyUsageRow {
  std::string date;  // YYYY-MM-DD, UTC
  std::int64_t requests = 0;
};

struct UsageSummary {
  std::vector<DailyUsageRow> daily_breakdown;  // oldest first
  std::int64_t total_requests_30d = 0;
};

struct AccountOverview {
  ApiKeyRecord api_key;
  std::optional<SubscriptionRow> subscription;
  UsageSummary usage;
  std::vector<InvoiceRow> invoices;
  std::vector<CryptoPaymentRow> crypto_payments;
};

// ---- Statements on one connection ----

// The newest active subscription of the key.
vl::Result<std::optional<SubscriptionRow>, DbError> get_subscription(Connection& c, std::int64_t key_id);
// A new active subscription; the id SQLite gave this very insert.
vl::Result<std::int64_t, DbError> insert_subscription(Connection& c, std::int64_t key_id, std::string_view tier,
                                                      const std::optional<std::string>& customer_id,
                                                      const std::optional<std::string>& subscription_id);
// Cancels every active subscription of the key at once; the rows changed.
vl::Result<std::uint64_t, DbError> cancel_active_subscription(Connection& c, std::int64_t key_id);
// Newest first, at most `limit`.
vl::Result<std::vector<InvoiceRow>, DbError> get_invoices(Connection& c, std::int64_t key_id, std::int64_t limit);
// Today's UTC date and the 30 before it, oldest first, with their total.
vl::Result<UsageSummary, DbError> get_usage_summary(Connection& c, std::int64_t key_id);
// Newest first, all of them.
vl::Result<std::vector<CryptoPaymentRow>, DbError> get_crypto_payments(Connection& c, std::int64_t key_id);
vl::Result<std::int64_t, DbError> insert_crypto_payment(Connection& c, std::int64_t key_id, std::string_view currency,
                                                        std::string_view amount, std::string_view wallet_address,
                                                        std::string_view tier);
// The key, its subscription (or null), usage, 10 newest invoices and its
// crypto payments; a key id without a row is an error.
vl::Result<AccountOverview, DbError> get_account_overview(Connection& c, std::int64_t key_id);

// ---- Through the pool; `done` runs on a pool thread ----

template <typename T>
using BillingDone = std::function<void(vl::Result<T, DbError>)>;

void get_subscription(const Database& db, std::int64_t key_id, BillingDone<std::optional<SubscriptionRow>> done);
void create_subscription(const Database& db, std::int64_t key_id, std::string tier,
                         std::optional<std::string> customer_id, std::optional<std::string> subscription_id,
                         BillingDone<std::int64_t> done);
void cancel_active_subscription(const Database& db, std::int64_t key_id, BillingDone<std::uint64_t> done);
void get_invoices(const Database& db, std::int64_t key_id, std::int64_t limit,
                  BillingDone<std::vector<InvoiceRow>> done);
void get_usage_summary(const Database& db, std::int64_t key_id, BillingDone<UsageSummary> done);
void get_crypto_payments(const Database& db, std::int64_t key_id, BillingDone<std::vector<CryptoPaymentRow>> done);
void create_crypto_payment(const Database& db, std::int64_t key_id, std::string currency, std::string amount,
                           std::string wallet_address, std::string tier, BillingDone<std::int64_t> done);
void get_account_overview(const Database& db, std::int64_t key_id, BillingDone<AccountOverview> done);

}  // namespace vl_api
