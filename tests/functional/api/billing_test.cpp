// The billing and account routes through a running vl-api, checked against
// the SQLite file: subscriptions, crypto payment requests, invoices (also
// rows put in from outside that do not fit their columns), the 31-day usage
// window and the account overview.
#include <string>
#include <vector>

#include "tests/functional/api/billing_fixture.h"

namespace vl::test {
namespace {

// The wallet addresses are fixed strings of zeros, so the tests can compare the whole answer as
// text: btc gets this one, eth and usdc share kEthAddress, and lightning_btc gets "lnbc" followed
// by 39 zeros.
const std::string kBtcAddress = "bc1q" + std::string(38, '0');
const std::string kEthAddress = "0x" + std::string(40, '0');
// Every refused tier, whatever its spelling, gets exactly this body.
const std::string kInvalidTier = R"({"error":"invalid_tier","message":"Tier must be free, builder, or enterprise"})";
const std::string kInvalidCurrency =
    R"({"error":"invalid_currency","message":"Supported: btc, eth, usdc, lightning_btc"})";

// The tier is lower-cased and must then be exactly free, builder or enterprise, with no trimming
// of spaces. payment_method may be absent, a string or null. A refusal writes no row.
TEST_F(BillingApi, SubscriptionTiersAreLowerCasedAndChecked) {
  const std::string key = new_key();
  struct Case {
    std::string body;
    int status;
    std::string tier;  // stored and answered; empty for a refusal
  } const cases[] = {
      {R"({"tier":"Builder"})", 200, "builder"},
      {R"({"tier":"ENTERPRISE","payment_method":"card"})", 200, "enterprise"},
      {R"({"tier":"free","payment_method":null})", 200, "free"},
      {R"({"tier":"pro"})", 400, ""},
      {R"({"tier":""})", 400, ""},
      {R"({"tier":" free"})", 400, ""},
      {R"({"tier":"free "})", 400, ""},
      // U+0130 lower-cases to "i" and a combining dot, so this is no tier word.
      {"{\"tier\":\"BU\xC4\xB0LDER\"}", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The row count before the request shows that a refusal inserts nothing. key_id looks the key
    // up again each time by the hex SHA-256 of its text.
    const std::string before = sql("SELECT count(*) FROM subscriptions WHERE api_key_id = " + key_id(key));
    const HttpAnswer answer = keyed("POST", "/billing/subscription", key, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, kInvalidTier);
      EXPECT_EQ(sql("SELECT count(*) FROM subscriptions WHERE api_key_id = " + key_id(key)), before);
      continue;
    }
    const nlohmann::json body = parse(answer);
    // If subscription_id is missing, the default -1 makes the text comparison and the row lookup
    // below fail with a readable message instead of throwing.
    const std::string id = std::to_string(body.value("subscription_id", -1));
    // The body is compared as text, so the key order, which is alphabetical, and the literal null
    // for stripe_checkout_url are both checked.
    EXPECT_EQ(answer.body, R"({"message":"Subscription created. Stripe integration pending.","status":"active",)"
                           R"("stripe_checkout_url":null,"subscription_id":)" +
                               id + R"(,"tier":")" + c.tier + R"("})");
    // sqlite3 prints NULL as an empty field, so ifnull makes the missing Stripe customer visible
    // as NULL. The new row belongs to this key, is active and is not yet set to cancel.
    EXPECT_EQ(sql("SELECT api_key_id || '|' || tier || '|' || status || '|' || cancel_at_period_end || '|' || "
                  "ifnull(stripe_customer_id, 'NULL') FROM subscriptions WHERE id = " +
                  id),
              key_id(key) + "|" + c.tier + "|active|0|NULL");
  }
}

TEST_F(BillingApi, SubscriptionGetCancelAndCancelAgain) {
  const std::string key = new_key();
  EXPECT_EQ(keyed("GET", "/billing/subscription", key).body, R"({"subscription":"none"})");
  // Before any subscription exists, the overview holds null in this field.
  EXPECT_EQ(parse(keyed("GET", "/account/overview", key))["subscription"], nullptr);

  const nlohmann::json first = parse(keyed("POST", "/billing/subscription", key, R"({"tier":"free"})"));
  const nlohmann::json second = parse(keyed("POST", "/billing/subscription", key, R"({"tier":"builder"})"));
  const HttpAnswer shown = keyed("GET", "/billing/subscription", key);
  EXPECT_EQ(shown.status, 200);
  const nlohmann::json newest = parse(shown);
  // The second POST made the newer row, so "builder" shows even though the "free" one is still
  // active.
  EXPECT_EQ(newest["id"], second["subscription_id"]);  // the newest active one
  EXPECT_EQ(newest["tier"], "builder");
  // created_at is read back from the database because the service echoes the stored text, which
  // the test cannot predict.
  const std::string created_at = sql("SELECT created_at FROM subscriptions WHERE id = " + newest["id"].dump());
  EXPECT_EQ(shown.body, R"({"cancel_at_period_end":0,"created_at":")" + created_at +
                            R"(","current_period_end":null,"current_period_start":null,"id":)" + newest["id"].dump() +
                            R"(,"status":"active","stripe_customer_id":null,"stripe_subscription_id":null,)"
                            R"("tier":"builder"})");

  // One cancel takes every active subscription of the key.
  EXPECT_EQ(keyed("DELETE", "/billing/subscription", key).body,
            R"({"cancelled":true,"message":"Subscription cancelled at period end"})");
  // Both rows are expected to hold the same value, so the order group_concat picks does not
  // matter. Each row becomes status "cancelled" with cancel_at_period_end 1.
  EXPECT_EQ(sql("SELECT group_concat(status || cancel_at_period_end) FROM subscriptions WHERE id IN (" +
                first["subscription_id"].dump() + "," + second["subscription_id"].dump() + ")"),
            "cancelled1,cancelled1");
  // A second cancel still answers 200, but reports cancelled false because no active row is left.
  const HttpAnswer again = keyed("DELETE", "/billing/subscription", key);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"cancelled":false,"message":"No active subscription found"})");
  EXPECT_EQ(keyed("GET", "/billing/subscription", key).body, R"({"subscription":"none"})");
}

// The currency is lower-cased and must be one of four names; a leading space is refused. The tier
// is lower-cased but not checked, so "gold" passes. The amount is stored as the text sent, so
// "twenty" passes too.
TEST_F(BillingApi, CryptoPaymentRequests) {
  const std::string key = new_key();
  struct Case {
    std::string currency;
    std::string tier;
    std::string amount;
    int status;
    std::string stored_currency;
    std::string address;
    std::string stored_tier;
  } const cases[] = {
      {"BTC", "Pro", "0.001", 200, "btc", kBtcAddress, "pro"},
      {"eth", "gold", "1.5", 200, "eth", kEthAddress, "gold"},
      {"Usdc", "ENTERPRISE", "twenty", 200, "usdc", kEthAddress, "enterprise"},
      {"lightning_btc", "\xC3\x84RGER \xCE\x9F\xCE\xA3", "1", 200, "lightning_btc", "lnbc" + std::string(39, '0'),
       "\xC3\xA4rger \xCE\xBF\xCF\x82"},  // full lower-casing, final sigma included
      {"doge", "pro", "1", 400, "", "", ""},
      {" btc", "pro", "1", 400, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currency);
    const nlohmann::json request = {{"crypto_currency", c.currency}, {"amount", c.amount}, {"tier", c.tier}};
    const HttpAnswer answer = keyed("POST", "/billing/crypto-pay", key, request.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, kInvalidCurrency);
      continue;
    }
    const nlohmann::json body = parse(answer);
    // dump() gives the id as a bare number, which drops straight into the SQL below.
    const std::string id = body["payment_id"].dump();
    // nlohmann::json keeps object keys sorted, so this dump is alphabetical, the same order the
    // service's answer is expected to have.
    const nlohmann::json expected = {{"amount", c.amount},
                                     {"crypto_currency", c.stored_currency},
                                     {"message", "Send payment to the wallet address. Confirmation is automatic."},
                                     {"payment_id", body["payment_id"]},
                                     {"status", "pending"},
                                     {"tier", c.stored_tier},
                                     {"wallet_address", c.address}};
    EXPECT_EQ(answer.body, expected.dump());
    EXPECT_EQ(sql("SELECT crypto_currency || '|' || amount || '|' || wallet_address || '|' || tier || '|' || status "
                  "|| '|' || ifnull(tx_hash, 'NULL') FROM crypto_payments WHERE id = " +
                  id),
              c.stored_currency + "|" + c.amount + "|" + c.address + "|" + c.stored_tier + "|pending|NULL");
  }
  // Only the four accepted requests made rows; the two refused ones stored nothing.
  const nlohmann::json listed = parse(keyed("GET", "/billing/crypto-payments", key))["crypto_payments"];
  ASSERT_EQ(listed.size(), 4u);
  for (const nlohmann::json& payment : listed) {
    EXPECT_EQ(payment["status"], "pending");
    EXPECT_EQ(payment["tx_hash"], nullptr);
    EXPECT_EQ(payment["confirmed_at"], nullptr);
    // Each listed payment has nine fields.
    EXPECT_EQ(payment.size(), 9u);
  }
  // Another key sees none of them.
  EXPECT_EQ(keyed("GET", "/billing/crypto-payments", new_key()).body, R"({"crypto_payments":[]})");
}

TEST_F(BillingApi, InvoicesNewestFirstAtMostTwentyAndTenInTheOverview) {
  const std::string key = new_key();
  const std::string id = key_id(key);
  EXPECT_EQ(keyed("GET", "/billing/invoices", key).body, R"({"invoices":[]})");
  // 25 invoices a day apart; the oldest has no optional fields.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25) "
      "INSERT INTO invoices (api_key_id, amount_cents, currency, status, stripe_invoice_id, description, created_at) "
      "SELECT " +
      id +
      ", i * 100, 'usd', 'pending', CASE WHEN i > 1 THEN 'in_' || i END, "
      "CASE WHEN i > 1 THEN 'invoice ' || i END, datetime('now', '-' || (30 - i) || ' days') FROM n");
  // Row i was created 30 - i days ago, so the newest is i = 25 (5 days ago, 2500 cents). At most
  // 20 come back: i = 25 down to i = 6, so the last one is 600 cents.
  const nlohmann::json invoices = parse(keyed("GET", "/billing/invoices", key))["invoices"];
  ASSERT_EQ(invoices.size(), 20u);
  EXPECT_EQ(invoices.front()["amount_cents"], 2500);
  EXPECT_EQ(invoices.back()["amount_cents"], 600);
  // id and created_at are taken from the answer itself, so this checks every other field and that
  // no field is extra or missing.
  EXPECT_EQ(invoices.front().dump(), nlohmann::json({{"amount_cents", 2500},
                                                     {"created_at", invoices.front()["created_at"]},
                                                     {"currency", "usd"},
                                                     {"description", "invoice 25"},
                                                     {"id", invoices.front()["id"]},
                                                     {"paid_at", nullptr},
                                                     {"status", "pending"},
                                                     {"stripe_invoice_id", "in_25"}})
                                         .dump());
  const nlohmann::json overview = parse(keyed("GET", "/account/overview", key));
  // The overview keeps 10 of them: i = 25 down to i = 16, so the last is 1600 cents.
  ASSERT_EQ(overview["invoices"].size(), 10u);
  EXPECT_EQ(overview["invoices"].back()["amount_cents"], 1600);

  // The oldest, with nothing optional, shows null for each.
  sql("DELETE FROM invoices WHERE api_key_id = " + id + " AND amount_cents > 100");
  // Only the i = 1 row is left. Its CASE expressions had no ELSE, so both optional columns are
  // NULL in the database.
  EXPECT_EQ(parse(keyed("GET", "/billing/invoices", key))["invoices"][0]["stripe_invoice_id"], nullptr);
  EXPECT_EQ(parse(keyed("GET", "/billing/invoices", key))["invoices"][0]["description"], nullptr);
}

// Invoices come from outside the service: their texts may not be UTF-8 and
// their numbers may not be numbers. Neither takes the service down.
TEST_F(BillingApi, InvoiceRowsThatDoNotFitTheirColumns) {
  const std::string key = new_key();
  const std::string id = key_id(key);
  // The bytes are stored as TEXT without any UTF-8 check; the other columns take their defaults.
  sql("INSERT INTO invoices (api_key_id, amount_cents, description) VALUES (" + id +
      ", 100, CAST(X'6361FF66E9' AS TEXT))");
  const HttpAnswer shown = keyed("GET", "/billing/invoices", key);
  EXPECT_EQ(shown.status, 200);
  // Each byte that is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(parse(shown)["invoices"][0]["description"],
            "ca\xEF\xBF\xBD"
            "f\xEF\xBF\xBD");

  // SQLite keeps 'lots' as TEXT in the INTEGER column because it does not look like a number, so
  // reading this row fails when the column is decoded.
  sql("INSERT INTO invoices (api_key_id, amount_cents) VALUES (" + id + ", 'lots')");
  // Both routes that read invoices fail the same way, with a 500 and the decoder's message.
  for (const char* path : {"/billing/invoices", "/account/overview"}) {
    SCOPED_TRACE(path);
    const HttpAnswer failed = keyed("GET", path, key);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"db_error","message":"error occurred while decoding column \"amount_cents\": )"
                           R"(mismatched types; expected INTEGER, found TEXT"})");
  }
  // /account/usage reads no invoices, and it still answers after the two failures.
  EXPECT_EQ(keyed("GET", "/account/usage", key).status, 200);  // the service goes on
}

// Only today and the thirty dates before it count. The row 31 days back (50 requests) is left out,
// which gives 7 + 1 + 5 = 13.
TEST_F(BillingApi, UsageWindowHoldsTodayAndTheThirtyDaysBefore) {
  const std::string key = new_key();
  const std::string id = key_id(key);
  sql("INSERT INTO daily_usage (api_key_id, date, request_count) VALUES "
      "(" +
      id + ", date('now', '-31 days'), 50), (" + id +
      ", date('now', '-30 days'), 7), "
      "(" +
      id + ", date('now', '-3 days'), 1), (" + id + ", date('now'), 4)");
  const HttpAnswer usage = keyed("GET", "/account/usage", key);
  ASSERT_EQ(usage.status, 200);
  // sqlite3 computes the expected dates with the same date('now') expressions that made the rows,
  // so the texts match what is stored.
  const std::string today = sql("SELECT date('now')");
  const std::string minus3 = sql("SELECT date('now', '-3 days')");
  const std::string minus30 = sql("SELECT date('now', '-30 days')");
  // Today's count includes this very request.
  EXPECT_EQ(usage.body, R"({"daily_breakdown":[{"date":")" + minus30 + R"(","requests":7},{"date":")" + minus3 +
                            R"(","requests":1},{"date":")" + today + R"(","requests":5}],"total_requests_30d":13})");

  // A key with no earlier use shows only today, counting the request that asks.
  const std::string fresh = new_key();
  EXPECT_EQ(keyed("GET", "/account/usage", fresh).body,
            R"({"daily_breakdown":[{"date":")" + today + R"(","requests":1}],"total_requests_30d":1})");
}

TEST_F(BillingApi, AccountOverviewShape) {
  // The key's own tier, "pro", is separate from the "enterprise" subscription made below; the
  // overview shows each in its own place.
  const std::string key = new_key("pro");
  keyed("POST", "/billing/subscription", key, R"({"tier":"enterprise"})");
  keyed("POST", "/billing/crypto-pay", key, R"({"crypto_currency":"btc","amount":"1","tier":"pro"})");
  const HttpAnswer answer = keyed("GET", "/account/overview", key);
  ASSERT_EQ(answer.status, 200);
  const nlohmann::json overview = parse(answer);
  std::vector<std::string> keys;
  // items() walks a nlohmann::json object in sorted key order, so this checks the exact set of
  // five top-level fields.
  for (const auto& [name, value] : overview.items()) keys.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "crypto_payments", "invoices", "subscription", "usage"}));
  const nlohmann::json& api_key = overview["api_key"];
  // prefix is the first 12 characters of the key. id is built from a number so that its JSON type
  // matches the answer's.
  EXPECT_EQ(api_key.dump(),
            nlohmann::json({{"active", true},
                            {"created_at", sql("SELECT created_at FROM api_keys WHERE id = " + key_id(key))},
                            {"id", std::stoll(key_id(key))},
                            {"last_used_at", api_key["last_used_at"]},
                            {"name", "billing"},
                            {"prefix", key.substr(0, 12)},
                            {"tier", "pro"}})
                .dump());
  // Earlier keyed requests have set last_used_at, so it is a string and not null.
  EXPECT_TRUE(api_key["last_used_at"].is_string());
  EXPECT_EQ(overview["subscription"]["tier"], "enterprise");
  EXPECT_EQ(overview["crypto_payments"].size(), 1u);
  EXPECT_EQ(overview["invoices"], nlohmann::json::array());
  EXPECT_EQ(overview["usage"]["total_requests_30d"], 3);  // the two POSTs and this GET
  // The stored hash of the key must never appear anywhere in the answer.
  EXPECT_EQ(answer.body.find("key_hash"), std::string::npos);
}

}  // namespace
}  // namespace vl::test
