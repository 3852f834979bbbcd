/*
 * Holds the service's database schema as one fixed list of SQL statements and applies it on a
 * connection. apply_schema walks the list in order and hands each statement to Connection::execute
 * by itself, ending at the first failure; schema_statements exposes the same array as a span,
 * without running anything. The tables cover API keys and their daily usage, subscriptions,
 * invoices, crypto payments, per-request usage events, and royalty splits with their recipients.
 */
#include "db/schema.h"

namespace vl_api {
namespace {

// Each table comes before the indexes on it, and each referenced table before the tables whose
// foreign keys point at it. Every created_at defaults to SQLite's datetime('now'), a UTC
// "YYYY-MM-DD HH:MM:SS" text. The "--" lines at the head of two strings are SQL comments, which
// SQLite skips inside the same statement. daily_usage keeps one row per key and date through its
// UNIQUE pair. royalty_splits.status defaults to 'active' and total_percentage to 100.
// royalty_recipients.amount_distributed may be NULL, which is why the record type holds it as an
// optional.
constexpr std::string_view kStatements[] = {
    R"(CREATE TABLE IF NOT EXISTS api_keys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key_hash TEXT NOT NULL UNIQUE,
    key_prefix TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    tier INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_used_at TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash)",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_prefix ON api_keys(key_prefix)",
    R"(CREATE TABLE IF NOT EXISTS daily_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL,
    date TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id),
    UNIQUE(api_key_id, date)
))",
    "CREATE INDEX IF NOT EXISTS idx_daily_usage_key_date ON daily_usage(api_key_id, date)",
    R"(-- Billing & persistence tables
CREATE TABLE IF NOT EXISTS subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL,
    tier TEXT NOT NULL DEFAULT 'free',
    status TEXT NOT NULL DEFAULT 'active',
    stripe_customer_id TEXT,
    stripe_subscription_id TEXT,
    current_period_start TEXT,
    current_period_end TEXT,
    cancel_at_period_end INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_subscriptions_key ON subscriptions(api_key_id)",
    "CREATE INDEX IF NOT EXISTS idx_subscriptions_stripe ON subscriptions(stripe_customer_id)",
    R"(CREATE TABLE IF NOT EXISTS invoices (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL,
    subscription_id INTEGER,
    amount_cents INTEGER NOT NULL,
    currency TEXT NOT NULL DEFAULT 'usd',
    status TEXT NOT NULL DEFAULT 'pending',
    stripe_invoice_id TEXT,
    description TEXT,
    paid_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id),
    FOREIGN KEY (subscription_id) REFERENCES subscriptions(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_invoices_key ON invoices(api_key_id)",
    R"(CREATE TABLE IF NOT EXISTS crypto_payments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL,
    crypto_currency TEXT NOT NULL,
    amount TEXT NOT NULL,
    wallet_address TEXT NOT NULL,
    tx_hash TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    tier TEXT NOT NULL DEFAULT 'free',
    confirmed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_crypto_payments_key ON crypto_payments(api_key_id)",
    R"(CREATE TABLE IF NOT EXISTS usage_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    api_key_id INTEGER NOT NULL,
    endpoint TEXT NOT NULL,
    method TEXT NOT NULL DEFAULT 'GET',
    status_code INTEGER NOT NULL,
    response_time_ms INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_usage_events_key ON usage_events(api_key_id)",
    "CREATE INDEX IF NOT EXISTS idx_usage_events_time ON usage_events(created_at)",
    R"(-- Royalty distribution tables
CREATE TABLE IF NOT EXISTS royalty_splits (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    distribution_id TEXT NOT NULL UNIQUE,
    api_key_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    total_percentage INTEGER NOT NULL DEFAULT 100,
    signature TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    distributed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (api_key_id) REFERENCES api_keys(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_royalty_splits_key ON royalty_splits(api_key_id)",
    "CREATE INDEX IF NOT EXISTS idx_royalty_splits_dist ON royalty_splits(distribution_id)",
    R"(CREATE TABLE IF NOT EXISTS royalty_recipients (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    split_id INTEGER NOT NULL,
    recipient_address TEXT NOT NULL,
    percentage INTEGER NOT NULL,
    amount_distributed INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (split_id) REFERENCES royalty_splits(id)
))",
    "CREATE INDEX IF NOT EXISTS idx_royalty_recipients_split ON royalty_recipients(split_id)",
};

}  // namespace

// The span refers to the static array, so it stays valid for the whole program and needs no copy.
std::span<const std::string_view> schema_statements() { return kStatements; }

vl::Result<void, DbError> apply_schema(Connection& connection) {
  // The statements run one after another on the caller's connection, in array order.
  for (const std::string_view statement : kStatements) {
    // The failing result is returned as it is, so the caller sees that statement's DbError.
    // Nothing is rolled back, and the statements after it never run.
    if (auto done = connection.execute(statement); !done) return done;
  }
  // Reached only when every statement succeeded.
  return {};
}

}  // namespace vl_api
