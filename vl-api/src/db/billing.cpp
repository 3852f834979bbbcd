/*
 * Reads and writes one key's subscriptions, invoices, daily usage and crypto payments through
 * prepared SQLite statements, and wraps each of them in a pool call. Every row read goes through
 * RowReader, which walks the columns in SELECT order and checks each stored type, so a read_*
 * function and its SELECT list must name the same columns in the same order. The multi-row queries
 * share read_rows, which stops at the first row that fails to decode. get_account_overview chains
 * the reads on one connection in a fixed order and returns the first error it meets.
 */
#include "db/billing.h"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vl_api {
namespace {

// Names a column's storage class for decode messages; SQLITE_NULL and any unknown code both read
// as "NULL".
std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The columns of one row in SELECT order, each by the type its column has in
// the schema; a value that does not fit fails the row as a decode error.
class RowReader {
 public:
  // Keeps a reference, so the statement must stay on this row while the reader is used; index_
  // starts at the first column.
  explicit RowReader(const Statement& row) : row_(row) {}

  vl::Result<std::int64_t, DbError> integer(std::string_view name) {
    // Each call takes the next column even when it fails, so the calls must follow the SELECT
    // order exactly.
    const int index = index_++;
    const int type = row_.column_type(index);
    // No conversion is tried: a TEXT "12" or a REAL 1.0 fails with "found TEXT" or "found REAL"
    // rather than being read as a number.
    if (type != SQLITE_INTEGER) {
      return vl::Err(DbError::decode(std::string(name),
                                     fmt::format("mismatched types; expected INTEGER, found {}", storage_name(type))));
    }
    return row_.column_int64(index);
  }

  vl::Result<std::int32_t, DbError> int32(std::string_view name) {
    VL_ASSIGN_OR_RETURN(const std::int64_t value, integer(name));
    // A value such as 3000000000 passes integer() but fails here as "3000000000 out of range for
    // i32".
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
      return vl::Err(DbError::decode(std::string(name), fmt::format("{} out of range for i32", value)));
    }
    return static_cast<std::int32_t>(value);
  }

  vl::Result<std::string, DbError> text(std::string_view name) {
    VL_ASSIGN_OR_RETURN(std::optional<std::string> value, nullable_text(name));
    // NULL in a required text column is a decode error that carries the column's name.
    if (!value) return vl::Err(DbError::decode(std::string(name), "unexpected null; try decoding as an `Option`"));
    return std::move(*value);
  }

  // Any bytes: what is not UTF-8 is replaced when the answer is written.
  vl::Result<std::optional<std::string>, DbError> nullable_text(std::string_view) {
    // The name is unused because this read cannot fail: any storage class but NULL is returned
    // through column_text.
    const int index = index_++;
    if (row_.column_type(index) == SQLITE_NULL) return std::optional<std::string>{};
    return std::optional<std::string>(row_.column_text(index).value_or(""));
  }

 private:
  const Statement& row_;
  int index_ = 0;
};

vl::Result<SubscriptionRow, DbError> read_subscription(const Statement& row) {
  RowReader r(row);
  SubscriptionRow out;
  // These calls follow the SELECT in get_subscription column by column; the names only label
  // decode errors.
  VL_ASSIGN_OR_RETURN(out.id, r.integer("id"));
  VL_ASSIGN_OR_RETURN(out.tier, r.text("tier"));
  VL_ASSIGN_OR_RETURN(out.status, r.text("status"));
  VL_ASSIGN_OR_RETURN(out.stripe_customer_id, r.nullable_text("stripe_customer_id"));
  VL_ASSIGN_OR_RETURN(out.stripe_subscription_id, r.nullable_text("stripe_subscription_id"));
  VL_ASSIGN_OR_RETURN(out.current_period_start, r.nullable_text("current_period_start"));
  VL_ASSIGN_OR_RETURN(out.current_period_end, r.nullable_text("current_period_end"));
  VL_ASSIGN_OR_RETURN(out.cancel_at_period_end, r.int32("cancel_at_period_end"));
  VL_ASSIGN_OR_RETURN(out.created_at, r.text("created_at"));
  return out;
}

vl::Result<InvoiceRow, DbError> read_invoice(const Statement& row) {
  RowReader r(row);
  InvoiceRow out;
  // Matches the SELECT in get_invoices; amount_cents must be stored as an integer to pass.
  VL_ASSIGN_OR_RETURN(out.id, r.integer("id"));
  VL_ASSIGN_OR_RETURN(out.amount_cents, r.integer("amount_cents"));
  VL_ASSIGN_OR_RETURN(out.currency, r.text("currency"));
  VL_ASSIGN_OR_RETURN(out.status, r.text("status"));
  VL_ASSIGN_OR_RETURN(out.stripe_invoice_id, r.nullable_text("stripe_invoice_id"));
  VL_ASSIGN_OR_RETURN(out.description, r.nullable_text("description"));
  VL_ASSIGN_OR_RETURN(out.paid_at, r.nullable_text("paid_at"));
  VL_ASSIGN_OR_RETURN(out.created_at, r.text("created_at"));
  return out;
}

vl::Result<CryptoPaymentRow, DbError> read_crypto_payment(const Statement& row) {
  RowReader r(row);
  CryptoPaymentRow out;
  // Matches the SELECT in get_crypto_payments; amount stays text and is never parsed as a number.
  VL_ASSIGN_OR_RETURN(out.id, r.integer("id"));
  VL_ASSIGN_OR_RETURN(out.crypto_currency, r.text("crypto_currency"));
  VL_ASSIGN_OR_RETURN(out.amount, r.text("amount"));
  VL_ASSIGN_OR_RETURN(out.wallet_address, r.text("wallet_address"));
  VL_ASSIGN_OR_RETURN(out.tx_hash, r.nullable_text("tx_hash"));
  VL_ASSIGN_OR_RETURN(out.status, r.text("status"));
  VL_ASSIGN_OR_RETURN(out.tier, r.text("tier"));
  VL_ASSIGN_OR_RETURN(out.confirmed_at, r.nullable_text("confirmed_at"));
  VL_ASSIGN_OR_RETURN(out.created_at, r.text("created_at"));
  return out;
}

vl::Result<DailyUsageRow, DbError> read_daily_usage(const Statement& row) {
  RowReader r(row);
  DailyUsageRow out;
  // The query's second column is request_count; "requests" is only the label an error would carry.
  VL_ASSIGN_OR_RETURN(out.date, r.text("date"));
  VL_ASSIGN_OR_RETURN(out.requests, r.integer("requests"));
  return out;
}

// read is called once for each row while select sits on it. The first failing step or row discards
// everything collected so far.
template <typename Row>
vl::Result<std::vector<Row>, DbError> read_rows(Statement& select,
                                                vl::Result<Row, DbError> (*read)(const Statement& row)) {
  std::vector<Row> rows;
  for (;;) {
    auto stepped = select.step();
    if (!stepped) return vl::Err(std::move(stepped).error());
    if (!*stepped) return rows;
    auto row = read(select);
    if (!row) return vl::Err(std::move(row).error());
    rows.push_back(std::move(row).value());
  }
}

void bind_optional(Statement& statement, int index, const std::optional<std::string>& value) {
  // An empty optional binds SQL NULL rather than an empty string.
  if (value) {
    statement.bind(index, std::string_view(*value));
  } else {
    statement.bind_null(index);
  }
}

}  // namespace

vl::Result<std::optional<SubscriptionRow>, DbError> get_subscription(Connection& c, std::int64_t key_id) {
  // Among several active rows the highest id wins; cancelled ones are never returned.
  auto select = c.prepare(
      "SELECT id, tier, status, stripe_customer_id, stripe_subscription_id, current_period_start, "
      "current_period_end, cancel_at_period_end, created_at FROM subscriptions WHERE api_key_id = ? AND status = "
      "'active' ORDER BY id DESC LIMIT 1");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  auto row = select->step();
  if (!row) return vl::Err(std::move(row).error());
  // No active subscription gives an empty optional, not an error.
  if (!*row) return std::optional<SubscriptionRow>{};
  auto subscription = read_subscription(*select);
  if (!subscription) return vl::Err(std::move(subscription).error());
  return std::optional<SubscriptionRow>(std::move(subscription).value());
}

vl::Result<std::int64_t, DbError> insert_subscription(Connection& c, std::int64_t key_id, std::string_view tier,
                                                      const std::optional<std::string>& customer_id,
                                                      const std::optional<std::string>& subscription_id) {
  // Only the key, the tier and the two optional ids are set by this insert; status and the other
  // columns are not given here.
  auto insert = c.prepare(
      "INSERT INTO subscriptions (api_key_id, tier, stripe_customer_id, stripe_subscription_id) VALUES (?, ?, ?, ?)");
  if (!insert) return vl::Err(std::move(insert).error());
  insert->bind(1, key_id).bind(2, tier);
  bind_optional(*insert, 3, customer_id);
  bind_optional(*insert, 4, subscription_id);
  if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  // Same connection, straight after the insert.
  return c.last_insert_rowid();
}

vl::Result<std::uint64_t, DbError> cancel_active_subscription(Connection& c, std::int64_t key_id) {
  auto update = c.prepare(
      "UPDATE subscriptions SET status = 'cancelled', cancel_at_period_end = 1, updated_at = datetime('now') "
      "WHERE api_key_id = ? AND status = 'active'");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, key_id);
  if (auto done = update->run(); !done) return vl::Err(std::move(done).error());
  // changes() counts the rows of the UPDATE just run on this connection: 0 when the key had no
  // active subscription, more than 1 if it had several.
  return static_cast<std::uint64_t>(c.changes());
}

vl::Result<std::vector<InvoiceRow>, DbError> get_invoices(Connection& c, std::int64_t key_id, std::int64_t limit) {
  auto select = c.prepare(
      "SELECT id, amount_cents, currency, status, stripe_invoice_id, description, paid_at, created_at FROM invoices "
      "WHERE api_key_id = ? ORDER BY created_at DESC LIMIT ?");
  if (!select) return vl::Err(std::move(select).error());
  // The limit is bound as an integer; SQLite treats a negative LIMIT as no limit.
  select->bind(1, key_id).bind(2, limit);
  return read_rows(*select, read_invoice);
}

vl::Result<UsageSummary, DbError> get_usage_summary(Connection& c, std::int64_t key_id) {
  // SQLite's own UTC clock sets the bound: today and the 30 dates before it.
  auto select = c.prepare(
      "SELECT date, request_count FROM daily_usage WHERE api_key_id = ? AND date >= date('now', '-30 days') "
      "ORDER BY date");
  if (!select) return vl::Err(std::move(select).error());
  // Dates compare as text, which matches their order because each one is YYYY-MM-DD.
  select->bind(1, key_id);
  auto days = read_rows(*select, read_daily_usage);
  if (!days) return vl::Err(std::move(days).error());
  UsageSummary summary{std::move(days).value(), 0};
  // The total is summed from the rows read, so it always equals the breakdown's sum; days of 4, 0
  // and 7 requests give 11.
  for (const DailyUsageRow& day : summary.daily_breakdown) summary.total_requests_30d += day.requests;
  return summary;
}

vl::Result<std::vector<CryptoPaymentRow>, DbError> get_crypto_payments(Connection& c, std::int64_t key_id) {
  auto select = c.prepare(
      "SELECT id, crypto_currency, amount, wallet_address, tx_hash, status, tier, confirmed_at, created_at FROM "
      "crypto_payments WHERE api_key_id = ? ORDER BY created_at DESC");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  // Unlike get_invoices, there is no limit: every payment of the key is returned.
  return read_rows(*select, read_crypto_payment);
}

vl::Result<std::int64_t, DbError> insert_crypto_payment(Connection& c, std::int64_t key_id, std::string_view currency,
                                                        std::string_view amount, std::string_view wallet_address,
                                                        std::string_view tier) {
  auto insert = c.prepare(
      "INSERT INTO crypto_payments (api_key_id, crypto_currency, amount, wallet_address, tier) VALUES (?, ?, ?, ?, ?)");
  if (!insert) return vl::Err(std::move(insert).error());
  // Everything but the key id is bound as text; tx_hash, status and the timestamps are not set by
  // this insert.
  insert->bind(1, key_id).bind(2, currency).bind(3, amount).bind(4, wallet_address).bind(5, tier);
  if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  // Read on the same connection straight after the insert, so it is this row's id.
  return c.last_insert_rowid();
}

vl::Result<AccountOverview, DbError> get_account_overview(Connection& c, std::int64_t key_id) {
  // The key is read first, so an unknown id fails with row_not_found before any other table is
  // queried. Each later read stops the overview at its first error.
  auto record = find_api_key_by_id(c, key_id);
  if (!record) return vl::Err(std::move(record).error());
  auto subscription = get_subscription(c, key_id);
  if (!subscription) return vl::Err(std::move(subscription).error());
  auto usage = get_usage_summary(c, key_id);
  if (!usage) return vl::Err(std::move(usage).error());
  // The overview carries only the 10 newest invoices.
  auto invoices = get_invoices(c, key_id, 10);
  if (!invoices) return vl::Err(std::move(invoices).error());
  auto payments = get_crypto_payments(c, key_id);
  if (!payments) return vl::Err(std::move(payments).error());
  return AccountOverview{std::move(record).value(), std::move(subscription).value(), std::move(usage).value(),
                         std::move(invoices).value(), std::move(payments).value()};
}

void get_subscription(const Database& db, std::int64_t key_id, BillingDone<std::optional<SubscriptionRow>> done) {
  // Each pool wrapper copies or moves its arguments into a lambda that runs later on a pool thread
  // with a pool connection; reads go through run and writes through run_write.
  db.run([key_id](Connection& c) { return get_subscription(c, key_id); }, std::move(done));
}

void create_subscription(const Database& db, std::int64_t key_id, std::string tier,
                         std::optional<std::string> customer_id, std::optional<std::string> subscription_id,
                         BillingDone<std::int64_t> done) {
  // The strings are moved into the lambda, and insert_subscription reads them through views and
  // references into these captures.
  db.run_write([key_id, tier = std::move(tier), customer_id = std::move(customer_id),
                subscription_id = std::move(subscription_id)](
                   Connection& c) { return insert_subscription(c, key_id, tier, customer_id, subscription_id); },
               std::move(done));
}

void cancel_active_subscription(const Database& db, std::int64_t key_id, BillingDone<std::uint64_t> done) {
  db.run_write([key_id](Connection& c) { return cancel_active_subscription(c, key_id); }, std::move(done));
}

void get_invoices(const Database& db, std::int64_t key_id, std::int64_t limit,
                  BillingDone<std::vector<InvoiceRow>> done) {
  db.run([key_id, limit](Connection& c) { return get_invoices(c, key_id, limit); }, std::move(done));
}

void get_usage_summary(const Database& db, std::int64_t key_id, BillingDone<UsageSummary> done) {
  db.run([key_id](Connection& c) { return get_usage_summary(c, key_id); }, std::move(done));
}

void get_crypto_payments(const Database& db, std::int64_t key_id, BillingDone<std::vector<CryptoPaymentRow>> done) {
  db.run([key_id](Connection& c) { return get_crypto_payments(c, key_id); }, std::move(done));
}

void create_crypto_payment(const Database& db, std::int64_t key_id, std::string currency, std::string amount,
                           std::string wallet_address, std::string tier, BillingDone<std::int64_t> done) {
  // The four strings live in the lambda until insert_crypto_payment has bound them.
  db.run_write([key_id, currency = std::move(currency), amount = std::move(amount),
                wallet_address = std::move(wallet_address), tier = std::move(tier)](
                   Connection& c) { return insert_crypto_payment(c, key_id, currency, amount, wallet_address, tier); },
               std::move(done));
}

void get_account_overview(const Database& db, std::int64_t key_id, BillingDone<AccountOverview> done) {
  // All five reads run in this one call, on a single connection from the pool.
  db.run([key_id](Connection& c) { return get_account_overview(c, key_id); }, std::move(done));
}

}  // namespace vl_api
