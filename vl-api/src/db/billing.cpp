#include "db/billing.h"

#include <sqlite3.h>

#include <limits>
#include <span>

#include <fmt/format.h>

#include "db/api_keys.h"

namespace vl_api {
namespace {

enum class Kind { Integer, Int32, Text, NullableText };

struct Column {
  std::string_view name;
  Kind kind;
};

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// One value of the row by the type its column has in the schema.
vl::Result<nlohmann::json, DbError> read_column(const Statement& row, int index, const Column& column) {
  const int type = row.column_type(index);
  switch (column.kind) {
    case Kind::Integer:
    case Kind::Int32: {
      if (type != SQLITE_INTEGER) {
        return vl::Err(DbError::decode(std::string(column.name),
                                       fmt::format("mismatched types; expected INTEGER, found {}", storage_name(type))));
      }
      const std::int64_t value = row.column_int64(index);
      if (column.kind == Kind::Int32 &&
          (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())) {
        return vl::Err(DbError::decode(std::string(column.name), fmt::format("{} out of range for i32", value)));
      }
      return nlohmann::json(value);
    }
    case Kind::Text:
    case Kind::NullableText: {
      if (type == SQLITE_NULL) {
        if (column.kind == Kind::NullableText) return nlohmann::json(nullptr);
        return vl::Err(DbError::decode(std::string(column.name), "unexpected null; try decoding as an `Option`"));
      }
      // Any bytes: what is not UTF-8 is replaced when the answer is written.
      return nlohmann::json(row.column_text(index).value_or(""));
    }
  }
  return nlohmann::json(nullptr);
}

// An object of the listed columns, read by position in the SELECT.
vl::Result<nlohmann::json, DbError> read_object(const Statement& row, std::span<const Column> columns) {
  nlohmann::json object = nlohmann::json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    auto value = read_column(row, static_cast<int>(i), columns[i]);
    if (!value) return vl::Err(std::move(value).error());
    object[std::string(columns[i].name)] = std::move(value).value();
  }
  return object;
}

vl::Result<nlohmann::json, DbError> read_objects(Statement& select, std::span<const Column> columns) {
  nlohmann::json list = nlohmann::json::array();
  for (;;) {
    auto row = select.step();
    if (!row) return vl::Err(std::move(row).error());
    if (!*row) return list;
    auto object = read_object(select, columns);
    if (!object) return vl::Err(std::move(object).error());
    list.push_back(std::move(object).value());
  }
}

constexpr Column kSubscriptionColumns[] = {
    {"id", Kind::Integer},
    {"tier", Kind::Text},
    {"status", Kind::Text},
    {"stripe_customer_id", Kind::NullableText},
    {"stripe_subscription_id", Kind::NullableText},
    {"current_period_start", Kind::NullableText},
    {"current_period_end", Kind::NullableText},
    {"cancel_at_period_end", Kind::Int32},
    {"created_at", Kind::Text},
};

constexpr Column kInvoiceColumns[] = {
    {"id", Kind::Integer},
    {"amount_cents", Kind::Integer},
    {"currency", Kind::Text},
    {"status", Kind::Text},
    {"stripe_invoice_id", Kind::NullableText},
    {"description", Kind::NullableText},
    {"paid_at", Kind::NullableText},
    {"created_at", Kind::Text},
};

constexpr Column kCryptoPaymentColumns[] = {
    {"id", Kind::Integer},
    {"crypto_currency", Kind::Text},
    {"amount", Kind::Text},
    {"wallet_address", Kind::Text},
    {"tx_hash", Kind::NullableText},
    {"status", Kind::Text},
    {"tier", Kind::Text},
    {"confirmed_at", Kind::NullableText},
    {"created_at", Kind::Text},
};

constexpr Column kUsageColumns[] = {
    {"date", Kind::Text},
    {"requests", Kind::Integer},
};

void bind_optional(Statement& statement, int index, const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, std::string_view(*value));
  } else {
    statement.bind_null(index);
  }
}

}  // namespace

vl::Result<std::optional<nlohmann::json>, DbError> get_subscription(Connection& c, std::int64_t key_id) {
  auto select = c.prepare(
      "SELECT id, tier, status, stripe_customer_id, stripe_subscription_id, current_period_start, "
      "current_period_end, cancel_at_period_end, created_at FROM subscriptions WHERE api_key_id = ? AND status = "
      "'active' ORDER BY id DESC LIMIT 1");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  auto row = select->step();
  if (!row) return vl::Err(std::move(row).error());
  if (!*row) return std::optional<nlohmann::json>{};
  auto object = read_object(*select, kSubscriptionColumns);
  if (!object) return vl::Err(std::move(object).error());
  return std::optional<nlohmann::json>(std::move(object).value());
}

vl::Result<std::int64_t, DbError> insert_subscription(Connection& c, std::int64_t key_id, std::string_view tier,
                                                      const std::optional<std::string>& customer_id,
                                                      const std::optional<std::string>& subscription_id) {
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
  return static_cast<std::uint64_t>(c.changes());
}

vl::Result<nlohmann::json, DbError> get_invoices(Connection& c, std::int64_t key_id, std::int64_t limit) {
  auto select = c.prepare(
      "SELECT id, amount_cents, currency, status, stripe_invoice_id, description, paid_at, created_at FROM invoices "
      "WHERE api_key_id = ? ORDER BY created_at DESC LIMIT ?");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id).bind(2, limit);
  return read_objects(*select, kInvoiceColumns);
}

vl::Result<nlohmann::json, DbError> get_usage_summary(Connection& c, std::int64_t key_id) {
  // SQLite's own UTC clock sets the bound: today and the 30 dates before it.
  auto select = c.prepare(
      "SELECT date, request_count FROM daily_usage WHERE api_key_id = ? AND date >= date('now', '-30 days') "
      "ORDER BY date");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  auto days = read_objects(*select, kUsageColumns);
  if (!days) return vl::Err(std::move(days).error());
  std::int64_t total = 0;
  for (const nlohmann::json& day : *days) total += day["requests"].get<std::int64_t>();
  return nlohmann::json{{"daily_breakdown", std::move(days).value()}, {"total_requests_30d", total}};
}

vl::Result<nlohmann::json, DbError> get_crypto_payments(Connection& c, std::int64_t key_id) {
  auto select = c.prepare(
      "SELECT id, crypto_currency, amount, wallet_address, tx_hash, status, tier, confirmed_at, created_at FROM "
      "crypto_payments WHERE api_key_id = ? ORDER BY created_at DESC");
  if (!select) return vl::Err(std::move(select).error());
  select->bind(1, key_id);
  return read_objects(*select, kCryptoPaymentColumns);
}

vl::Result<std::int64_t, DbError> insert_crypto_payment(Connection& c, std::int64_t key_id, std::string_view currency,
                                                        std::string_view amount, std::string_view wallet_address,
                                                        std::string_view tier) {
  auto insert = c.prepare(
      "INSERT INTO crypto_payments (api_key_id, crypto_currency, amount, wallet_address, tier) VALUES (?, ?, ?, ?, ?)");
  if (!insert) return vl::Err(std::move(insert).error());
  insert->bind(1, key_id).bind(2, currency).bind(3, amount).bind(4, wallet_address).bind(5, tier);
  if (auto done = insert->run(); !done) return vl::Err(std::move(done).error());
  return c.last_insert_rowid();
}

vl::Result<nlohmann::json, DbError> get_account_overview(Connection& c, std::int64_t key_id) {
  auto record = find_api_key_by_id(c, key_id);
  if (!record) return vl::Err(std::move(record).error());
  auto subscription = get_subscription(c, key_id);
  if (!subscription) return vl::Err(std::move(subscription).error());
  auto usage = get_usage_summary(c, key_id);
  if (!usage) return vl::Err(std::move(usage).error());
  auto invoices = get_invoices(c, key_id, 10);
  if (!invoices) return vl::Err(std::move(invoices).error());
  auto payments = get_crypto_payments(c, key_id);
  if (!payments) return vl::Err(std::move(payments).error());
  const ApiKeyRecord& key = *record;
  return nlohmann::json{
      {"api_key",
       {
           {"active", key.active},
           {"created_at", key.created_at},
           {"id", key.id},
           {"last_used_at", key.last_used_at ? nlohmann::json(*key.last_used_at) : nlohmann::json(nullptr)},
           {"name", key.name},
           {"prefix", key.key_prefix},
           {"tier", tier_text(key.tier)},
       }},
      {"crypto_payments", std::move(payments).value()},
      {"invoices", std::move(invoices).value()},
      {"subscription", *subscription ? std::move(**subscription) : nlohmann::json(nullptr)},
      {"usage", std::move(usage).value()},
  };
}

void get_subscription(const Database& db, std::int64_t key_id, BillingDone<std::optional<nlohmann::json>> done) {
  db.run([key_id](Connection& c) { return get_subscription(c, key_id); }, std::move(done));
}

void create_subscription(const Database& db, std::int64_t key_id, std::string tier,
                         std::optional<std::string> customer_id, std::optional<std::string> subscription_id,
                         BillingDone<std::int64_t> done) {
  db.run_write(
      [key_id, tier = std::move(tier), customer_id = std::move(customer_id),
       subscription_id = std::move(subscription_id)](Connection& c) {
        return insert_subscription(c, key_id, tier, customer_id, subscription_id);
      },
      std::move(done));
}

void cancel_active_subscription(const Database& db, std::int64_t key_id, BillingDone<std::uint64_t> done) {
  db.run_write([key_id](Connection& c) { return cancel_active_subscription(c, key_id); }, std::move(done));
}

void get_invoices(const Database& db, std::int64_t key_id, std::int64_t limit, BillingDone<nlohmann::json> done) {
  db.run([key_id, limit](Connection& c) { return get_invoices(c, key_id, limit); }, std::move(done));
}

void get_usage_summary(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done) {
  db.run([key_id](Connection& c) { return get_usage_summary(c, key_id); }, std::move(done));
}

void get_crypto_payments(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done) {
  db.run([key_id](Connection& c) { return get_crypto_payments(c, key_id); }, std::move(done));
}

void create_crypto_payment(const Database& db, std::int64_t key_id, std::string currency, std::string amount,
                           std::string wallet_address, std::string tier, BillingDone<std::int64_t> done) {
  db.run_write(
      [key_id, currency = std::move(currency), amount = std::move(amount), wallet_address = std::move(wallet_address),
       tier = std::move(tier)](Connection& c) {
        return insert_crypto_payment(c, key_id, currency, amount, wallet_address, tier);
      },
      std::move(done));
}

void get_account_overview(const Database& db, std::int64_t key_id, BillingDone<nlohmann::json> done) {
  db.run([key_id](Connection& c) { return get_account_overview(c, key_id); }, std::move(done));
}

}  // namespace vl_api
