// The three webhooks through a running vl-api: Stripe's signature check and
// event branches, Gumroad's sales issuing keys, crypto confirmations, the
// shared secrets, and database failures answered 500 without a change.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/hmac_sha256.h"
#include "tests/functional/api/billing_fixture.h"

namespace vl::test {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string sign(const std::string& secret, std::int64_t t, const std::string& body) {
  return hex_encode(hmac_sha256(bytes(secret), bytes(std::to_string(t) + "." + body)));
}

std::string event(const std::string& type, const nlohmann::json& object) {
  return nlohmann::json{{"type", type}, {"data", {{"object", object}}}}.dump();
}

class WebhookApi : public BillingApi {
 protected:
  static HttpAnswer stripe(const std::string& body) {
    const std::int64_t t = now_secs();
    return post_json("/webhooks/stripe", body,
                     {"Stripe-Signature: t=" + std::to_string(t) + ",v1=" + sign(kStripeSecret, t, body)});
  }
  // A key with one subscription row of the given Stripe ids and status.
  static std::string subscription_row(const std::string& customer, const std::string& status,
                                      const std::string& subscription = "NULL") {
    const std::string key = key_id(new_key());
    return sql(
        "INSERT INTO subscriptions (api_key_id, tier, status, stripe_customer_id, stripe_subscription_id, "
        "current_period_end) VALUES (" +
        key + ", 'free', '" + status + "', '" + customer + "', " + subscription +
        ", '2000-01-01 00:00:00') RETURNING id");
  }
  static std::string row(const std::string& id) {
    return sql(
        "SELECT tier || '|' || status || '|' || ifnull(stripe_subscription_id, 'NULL') || '|' || "
        "ifnull(current_period_end, 'NULL') || '|' || cancel_at_period_end FROM subscriptions WHERE id = " +
        id);
  }
};

TEST_F(WebhookApi, StripeSignatureTable) {
  const std::int64_t now = now_secs();
  int n = 0;
  const auto run = [&](const std::string& name, auto headers_for, int status) {
    SCOPED_TRACE(name);
    const std::string invoice = "in_sig_" + std::to_string(++n);
    sql("INSERT INTO invoices (api_key_id, amount_cents, stripe_invoice_id) VALUES (" + key_id(new_key()) + ", 1, '" +
        invoice + "')");
    const std::string body = event("invoice.paid", {{"id", invoice}, {"customer", "cus_sig"}});
    const HttpAnswer answer = post_json("/webhooks/stripe", body, headers_for(body));
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.body, status == 200 ? R"({"event":"invoice.paid","received":true})" : kBadSignature);
    EXPECT_EQ(sql("SELECT status FROM invoices WHERE stripe_invoice_id = '" + invoice + "'"),
              status == 200 ? "paid" : "pending");
  };
  const auto signed_at = [](std::int64_t t, const std::string& secret = kStripeSecret) {
    return [t, secret](const std::string& body) {
      return std::vector<std::string>{"Stripe-Signature: t=" + std::to_string(t) + ",v1=" + sign(secret, t, body)};
    };
  };
  const auto fixed = [](std::string header) {
    return [header](const std::string&) { return std::vector<std::string>{header}; };
  };
  run("valid", signed_at(now), 200);
  run(
      "a second v1 matches",
      [&](const std::string& body) {
        return std::vector<std::string>{"Stripe-Signature: t=" + std::to_string(now) + ",v1=" + std::string(64, 'a') +
                                        ", v0=" + std::string(64, 'b') + ",v1=" + sign(kStripeSecret, now, body)};
      },
      200);
  run("wrong secret", signed_at(now, "whsec_other"), 401);
  run("stale", signed_at(now - 400), 401);
  run("past within tolerance", signed_at(now - 200), 200);
  run("future within tolerance", signed_at(now + 200), 200);
  run("future beyond tolerance", signed_at(now + 400), 401);
  run(
      "missing header", [](const std::string&) { return std::vector<std::string>{}; }, 401);
  run("malformed header", fixed("Stripe-Signature: garbage"), 401);
  run(
      "timestamp not a number",
      [&](const std::string& body) {
        return std::vector<std::string>{"Stripe-Signature: t=now,v1=" + sign(kStripeSecret, now, body)};
      },
      401);
  run(
      "no v1",
      [&](const std::string& body) {
        return std::vector<std::string>{"Stripe-Signature: t=" + std::to_string(now) +
                                        ",v0=" + sign(kStripeSecret, now, body)};
      },
      401);
  run(
      "signed over another body",
      [&](const std::string&) {
        return std::vector<std::string>{"Stripe-Signature: t=" + std::to_string(now) +
                                        ",v1=" + sign(kStripeSecret, now, "{}")};
      },
      401);

  // A signed body is read by the usual body rules afterwards.
  const std::string body = event("invoice.paid", {{"id", "x"}});
  const HttpAnswer untyped =
      send("POST", "/webhooks/stripe",
           {"-H", "Stripe-Signature: t=" + std::to_string(now) + ",v1=" + sign(kStripeSecret, now, body),
            "--data-binary", body, "-H", "Content-Type: text/plain"});
  EXPECT_EQ(untyped.status, 415);
  const HttpAnswer missing = stripe(R"({"type":"invoice.paid"})");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body,
            "Failed to deserialize the JSON body into the target type: missing field `data` at line 1 column 23");
}

TEST(WebhooksWithoutSecrets, RefuseEverySender) {
  TempDir dir;
  ApiProcess api(dir);
  ASSERT_TRUE(api.ready()) << api.out() << api.err();
  const std::string body = event("invoice.paid", {{"id", "in_1"}});
  const std::int64_t t = now_secs();
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    std::string answer;
  } const cases[] = {
      {"/webhooks/stripe", {"Stripe-Signature: t=" + std::to_string(t) + ",v1=" + sign("", t, body)}, kBadSignature},
      {"/webhooks/stripe",
       {"Stripe-Signature: t=" + std::to_string(t) + ",v1=" + sign(kStripeSecret, t, body)},
       kBadSignature},
      {"/webhooks/gumroad", {"x-webhook-secret: "}, kBadSecret},
      {"/webhooks/crypto?secret=", {}, kBadSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> extra = {"-H", "Content-Type: application/json", "--data-binary", body};
    for (const std::string& h : c.headers) extra.insert(extra.end(), {"-H", h});
    const HttpAnswer answer = http_request(api.base_url() + c.path, "POST", extra);
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(WebhookApi, StripeBranchesChangeTheRightRows) {
  const std::string active = subscription_row("cus_A", "active");
  const std::string cancelled_same_customer = subscription_row("cus_A", "cancelled");
  const std::string only_cancelled = subscription_row("cus_B", "cancelled");
  const std::string to_delete = subscription_row("cus_C", "active", "'sub_C'");
  const std::string key = key_id(new_key());
  sql("INSERT INTO invoices (api_key_id, amount_cents, stripe_invoice_id) VALUES (" + key + ", 1, 'in_X')");

  struct Case {
    std::string name;
    std::string body;
    std::string answer;
    std::string row_id;    // the row to look at afterwards
    std::string expected;  // tier|status|subscription id|period end|cancel flag
  } const cases[] = {
      {"checkout, mode payment: nothing changes",
       event("checkout.session.completed", {{"customer", "cus_A"}, {"subscription", "sub_0"}, {"mode", "payment"}}),
       R"({"event":"checkout.session.completed","received":true})", active, "free|active|NULL|2000-01-01 00:00:00|0"},
      {"checkout keeps the metadata tier as given, only the active row",
       event("checkout.session.completed", {{"customer", "cus_A"},
                                            {"subscription", "sub_A1"},
                                            {"mode", "subscription"},
                                            {"metadata", {{"tier", "Enterprise"}}}}),
       R"({"event":"checkout.session.completed","received":true})", active,
       "Enterprise|active|sub_A1|2000-01-01 00:00:00|0"},
      {"... and leaves the customer's cancelled row", event("invoice.payment_failed", {{"id", "in_Y"}}),
       R"({"action":"alerted","event":"invoice.payment_failed","received":true})", cancelled_same_customer,
       "free|cancelled|NULL|2000-01-01 00:00:00|0"},
      {"checkout without tier reaches a cancelled-only customer",
       event("checkout.session.completed",
             {{"customer", "cus_B"}, {"subscription", "sub_B1"}, {"mode", "subscription"}}),
       R"({"event":"checkout.session.completed","received":true})", only_cancelled, "builder|active|sub_B1|NULL|0"},
      {"update active: metadata tier lower-cased, period end written",
       event("customer.subscription.updated", {{"customer", "cus_A"},
                                               {"id", "sub_A2"},
                                               {"status", "active"},
                                               {"current_period_end", 1700000000},
                                               {"metadata", {{"tier", "ENTERPRISE"}}}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"active"})", active,
       "enterprise|active|sub_A2|2023-11-14 22:13:20|0"},
      {"update trialing: plan nickname, a period end as text is none",
       event("customer.subscription.updated", {{"customer", "cus_A"},
                                               {"id", "sub_A2"},
                                               {"status", "trialing"},
                                               {"current_period_end", "1700000000"},
                                               {"metadata", {{"tier", "gold"}}},
                                               {"plan", {{"nickname", "Pro Monthly"}}}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"trialing"})", active,
       "builder|active|sub_A2|2023-11-14 22:13:20|0"},
      {"update active: an item's product name",
       event("customer.subscription.updated",
             {{"customer", "cus_A"},
              {"id", "sub_A2"},
              {"status", "active"},
              {"current_period_end", 1.5},
              {"items", {{"data", {{{"price", 7}}, {{"price", {{"product", {{"name", "Free trial"}}}}}}}}}}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"active"})", active,
       "free|active|sub_A2|2023-11-14 22:13:20|0"},
      {"update past_due: nothing changes",
       event("customer.subscription.updated", {{"customer", "cus_A"}, {"id", "sub_A2"}, {"status", "past_due"}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"past_due"})", active,
       "free|active|sub_A2|2023-11-14 22:13:20|0"},
      {"update incomplete: unhandled",
       event("customer.subscription.updated", {{"customer", "cus_A"}, {"id", "sub_A2"}, {"status", "incomplete"}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"incomplete"})", active,
       "free|active|sub_A2|2023-11-14 22:13:20|0"},
      {"update canceled cancels by subscription id",
       event("customer.subscription.updated", {{"customer", "cus_A"}, {"id", "sub_A2"}, {"status", "canceled"}}),
       R"({"event":"customer.subscription.updated","received":true,"status":"canceled"})", active,
       "free|cancelled|sub_A2|2023-11-14 22:13:20|1"},
      {"deleted", event("customer.subscription.deleted", {{"id", "sub_C"}}),
       R"({"event":"customer.subscription.deleted","received":true})", to_delete,
       "free|cancelled|sub_C|2000-01-01 00:00:00|1"},
      {"an event type in other letter case is unhandled", event("Customer.Subscription.Deleted", {{"id", "sub_B1"}}),
       R"({"event":"Customer.Subscription.Deleted","processed":false,"received":true})", only_cancelled,
       "builder|active|sub_B1|NULL|0"},
      {"data.object null: every text reads empty", event("customer.subscription.updated", nullptr),
       R"({"event":"customer.subscription.updated","received":true,"status":""})", only_cancelled,
       "builder|active|sub_B1|NULL|0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = stripe(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(row(c.row_id), c.expected);
  }
  EXPECT_TRUE(log_has("Unhandled subscription status: incomplete"));
  EXPECT_TRUE(log_has("⚠️  Subscription past due for customer=cus_A"));
  EXPECT_TRUE(log_has("✅ Subscription deleted: sub_C"));

  // A paid invoice keeps its first paid_at when paid again.
  sql("UPDATE invoices SET paid_at = NULL WHERE stripe_invoice_id = 'in_X'");
  EXPECT_EQ(stripe(event("invoice.paid", {{"id", "in_X"}, {"customer", "cus_X"}})).status, 200);
  EXPECT_EQ(sql("SELECT status FROM invoices WHERE stripe_invoice_id = 'in_X'"), "paid");
  sql("UPDATE invoices SET paid_at = 'first' WHERE stripe_invoice_id = 'in_X'");
  EXPECT_EQ(stripe(event("invoice.paid", {{"id", "in_X"}})).status, 200);
  EXPECT_EQ(sql("SELECT paid_at FROM invoices WHERE stripe_invoice_id = 'in_X'"), "first");
  EXPECT_TRUE(log_has("✅ Invoice marked paid: in_X"));
  // A customer without any row: nothing to link.
  stripe(
      event("checkout.session.completed", {{"customer", "cus_none"}, {"subscription", "s"}, {"mode", "subscription"}}));
  EXPECT_TRUE(log_has("⚠️  No subscription found for Stripe customer=cus_none — may need manual linking"));
}

TEST_F(WebhookApi, GumroadPriceBoundariesIssueKeysThatWork) {
  struct Case {
    std::int64_t price;
    std::string tier;
    int key_tier;
  } const cases[] = {{2899, "free", 0}, {2900, "pro", 1}, {9899, "pro", 1}, {9900, "enterprise", 2}, {-5, "free", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    const std::string sale = "sale_" + std::to_string(c.price);
    const nlohmann::json body = {{"event_type", "sale.created"},
                                 {"sale",
                                  {{"id", sale},
                                   {"email", "Buyer@Example.com"},
                                   {"price", c.price},
                                   {"currency", "usd"},
                                   {"refunded", false},
                                   {"chargebacked", false}}}};
    const HttpAnswer answer = post_json("/webhooks/gumroad", body.dump(), {"x-webhook-secret: " + kGumroadSecret});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json issued = parse(answer);
    const std::string key = issued["api_key"];
    EXPECT_TRUE(key.starts_with("vl_live_")) << key;
    EXPECT_EQ(key.size(), 56u);
    EXPECT_EQ(issued["api_key_prefix"], key.substr(0, 12));
    EXPECT_EQ(answer.body, nlohmann::json({{"api_key", key},
                                           {"api_key_prefix", key.substr(0, 12)},
                                           {"email", "Buyer@Example.com"},
                                           {"message", "API key generated and ready for delivery to customer"},
                                           {"processed", true},
                                           {"received", true},
                                           {"sale_id", sale},
                                           {"subscription_id", issued["subscription_id"]},
                                           {"tier", c.tier}})
                               .dump());
    const std::string id = key_id(key);
    EXPECT_EQ(sql("SELECT name || '|' || tier || '|' || active FROM api_keys WHERE id = " + id),
              "Gumroad-Buyer@Example.com|" + std::to_string(c.key_tier) + "|1");
    EXPECT_EQ(sql("SELECT tier || '|' || status || '|' || stripe_customer_id || '|' || "
                  "ifnull(stripe_subscription_id, 'NULL') FROM subscriptions WHERE id = " +
                  issued["subscription_id"].dump()),
              c.tier + "|active|" + sale + "|NULL");
    EXPECT_EQ(sql("SELECT api_key_id FROM subscriptions WHERE id = " + issued["subscription_id"].dump()), id);
    // The issued key works on a key route.
    const HttpAnswer usage = keyed("GET", "/billing/subscription", key);
    EXPECT_EQ(usage.status, 200);
    EXPECT_EQ(parse(usage)["tier"], c.tier);
    EXPECT_TRUE(log_has("✅ API key generated for Gumroad sale " + sale + ": key_prefix=" + key.substr(0, 12)));
    EXPECT_EQ(api_->out().find(key), std::string::npos);
  }
}

TEST_F(WebhookApi, GumroadSkipsWhatItDoesNotSell) {
  const std::string keys_before = sql("SELECT count(*) FROM api_keys");
  struct Case {
    std::string event_type;
    bool refunded;
    bool chargebacked;
    std::string answer;
  } const cases[] = {
      {"sale.created", true, false,
       R"({"processed":false,"reason":"Sale was refunded or chargebacked","received":true})"},
      {"sale.created", false, true,
       R"({"processed":false,"reason":"Sale was refunded or chargebacked","received":true})"},
      {"sale.refunded", false, false,
       R"({"processed":false,"reason":"Unhandled event type: sale.refunded","received":true})"},
      {"Sale.Created", true, true,
       R"({"processed":false,"reason":"Unhandled event type: Sale.Created","received":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_type);
    const nlohmann::json body = {{"event_type", c.event_type},
                                 {"sale",
                                  {{"id", "s"},
                                   {"email", "e"},
                                   {"price", 9900},
                                   {"currency", "usd"},
                                   {"refunded", c.refunded},
                                   {"chargebacked", c.chargebacked}}}};
    const HttpAnswer answer = post_json("/webhooks/gumroad", body.dump(), {"x-webhook-secret: " + kGumroadSecret});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys"), keys_before);
  EXPECT_TRUE(log_has("⚠️  Skipping refunded/chargebacked sale: s"));
  // A price with a fraction is refused by the body rules.
  const HttpAnswer fraction = post_json(
      "/webhooks/gumroad",
      R"({"event_type":"sale.created","sale":{"id":"s","email":"e","price":29.5,"currency":"usd","refunded":false,"chargebacked":false}})",
      {"x-webhook-secret: " + kGumroadSecret});
  EXPECT_EQ(fraction.status, 422);
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys"), keys_before);
}

TEST_F(WebhookApi, SharedSecretByHeaderOrQuery) {
  const std::string body = R"({"currency":"nope","tx_hash":"t","amount":"1","wallet_address":"w","confirmations":1})";
  const std::string unmatched =
      R"({"matched":false,"message":"No pending payment found for this wallet/currency combination","received":true})";
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::string> headers;
    int status;
  } const cases[] = {
      {"header", "", {"x-webhook-secret: " + kCryptoSecret}, 200},
      {"query, percent-decoded", "?x=1&secret=crypto%2Dsecret-2", {}, 200},
      {"header decides over the query", "?secret=" + kCryptoSecret, {"x-webhook-secret: wrong"}, 401},
      {"header right, query wrong", "?secret=wrong", {"x-webhook-secret: " + kCryptoSecret}, 200},
      {"missing", "", {}, 401},
      {"wrong", "", {"x-webhook-secret: " + kCryptoSecret + "x"}, 401},
      {"prefix of the secret", "?secret=crypto", {}, 401},
      {"in another letter case", "", {"X-Webhook-Secret: CRYPTO-SECRET-2"}, 401},
      {"another route's secret", "", {"x-webhook-secret: " + kGumroadSecret}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = post_json("/webhooks/crypto" + c.query, body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.status == 200 ? unmatched : kBadSecret);
  }
  // A secret holding "+" and "/" in the query, percent-encoded.
  const HttpAnswer gumroad = post_json(
      "/webhooks/gumroad?secret=gumroad%2Bsecret%2F1",
      R"({"event_type":"x","sale":{"id":"s","email":"e","price":1,"currency":"usd","refunded":false,"chargebacked":false}})");
  EXPECT_EQ(gumroad.status, 200) << gumroad.body;
  EXPECT_EQ(api_->out().find(kCryptoSecret), std::string::npos);
  EXPECT_EQ(api_->out().find(kGumroadSecret), std::string::npos);
}

TEST_F(WebhookApi, CryptoConfirmations) {
  const std::string key = new_key();
  const std::string other = new_key();
  const std::string eth = "0x" + std::string(40, '0');
  const auto pay = [&](const std::string& k, const std::string& currency) {
    return parse(keyed("POST", "/billing/crypto-pay", k,
                       R"({"crypto_currency":")" + currency + R"(","amount":"5","tier":"pro"})"))["payment_id"]
        .dump();
  };
  const std::string mine = pay(key, "usdc");
  const std::string theirs = pay(other, "usdc");
  const std::string eth_payment = pay(key, "eth");
  const auto notify = [&](const std::string& currency, const std::string& tx, int confirmations) {
    const nlohmann::json body = {{"currency", currency},
                                 {"tx_hash", tx},
                                 {"amount", "5"},
                                 {"wallet_address", eth},
                                 {"confirmations", confirmations}};
    return post_json("/webhooks/crypto", body.dump(), {"x-webhook-secret: " + kCryptoSecret});
  };
  const auto state = [&](const std::string& id) {
    return sql(
        "SELECT status || '|' || ifnull(tx_hash, 'NULL') || '|' || (confirmed_at IS NOT NULL) FROM "
        "crypto_payments WHERE id = " +
        id);
  };
  const std::string unmatched =
      R"({"matched":false,"message":"No pending payment found for this wallet/currency combination","received":true})";

  EXPECT_EQ(notify("USDC", "0xabc", 3).body, unmatched);  // currencies compare exactly
  EXPECT_EQ(state(mine), "pending|NULL|0");

  // Every pending usdc payment at the shared address, whoever asked for it.
  EXPECT_EQ(notify("usdc", "0xabc", 2).body,
            R"({"currency":"usdc","received":true,"status":"pending","tx_hash":"0xabc"})");
  EXPECT_EQ(state(mine), "pending|0xabc|0");
  EXPECT_EQ(state(theirs), "pending|0xabc|0");
  EXPECT_EQ(state(eth_payment), "pending|NULL|0");
  EXPECT_EQ(notify("usdc", "0xabc", 3).body,
            R"({"currency":"usdc","received":true,"status":"confirmed","tx_hash":"0xabc"})");
  EXPECT_EQ(state(mine), "confirmed|0xabc|1");
  EXPECT_EQ(state(theirs), "confirmed|0xabc|1");
  EXPECT_EQ(notify("usdc", "0xabc", 9).body, unmatched);
  EXPECT_EQ(state(eth_payment), "pending|NULL|0");
  EXPECT_TRUE(log_has("✅ Crypto payment updated: wallet=" + eth + " tx=0xabc status=confirmed"));
  EXPECT_TRUE(log_has("⚠️  No matching pending payment for wallet=" + eth + " currency=usdc"));
  const nlohmann::json shown = parse(keyed("GET", "/billing/crypto-payments", key))["crypto_payments"];
  ASSERT_EQ(shown.size(), 2u);
}

// A failing update is answered 500, so the sender tries again; nothing changes.
TEST_F(WebhookApi, DatabaseFailuresAnswer500AndChangeNothing) {
  const std::string key = key_id(new_key());
  sql("INSERT INTO invoices (api_key_id, amount_cents, stripe_invoice_id) VALUES (" + key + ", 1, 'in_fail')");
  const std::string subscription = subscription_row("cus_fail", "active", "'sub_fail'");
  const std::string payment = parse(keyed("POST", "/billing/crypto-pay", new_key(),
                                          R"({"crypto_currency":"btc","amount":"5","tier":"pro"})"))["payment_id"]
                                  .dump();
  sql("CREATE TRIGGER fail_invoices BEFORE UPDATE ON invoices BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
      "CREATE TRIGGER fail_subscriptions_update BEFORE UPDATE ON subscriptions BEGIN SELECT RAISE(ABORT, 'refused by "
      "test'); END;"
      "CREATE TRIGGER fail_subscriptions_insert BEFORE INSERT ON subscriptions BEGIN SELECT RAISE(ABORT, 'refused by "
      "test'); END;"
      "CREATE TRIGGER fail_payments BEFORE UPDATE ON crypto_payments BEGIN SELECT RAISE(ABORT, 'refused by test'); "
      "END;");
  const std::string failed =
      R"({"error":"db_error","message":"error returned from database: (code: 1811) refused by test"})";
  struct Case {
    std::string name;
    std::string body;
    std::string error_line;
  } const stripe_cases[] = {
      {"invoice.paid", event("invoice.paid", {{"id", "in_fail"}}), "Failed to mark invoice paid: "},
      {"checkout",
       event("checkout.session.completed",
             {{"customer", "cus_fail"}, {"subscription", "sub_new"}, {"mode", "subscription"}}),
       "❌ Failed to update subscription: "},
      {"updated active",
       event("customer.subscription.updated", {{"customer", "cus_fail"}, {"id", "x"}, {"status", "active"}}),
       "Failed to update subscription: "},
      {"updated canceled", event("customer.subscription.updated", {{"id", "sub_fail"}, {"status", "unpaid"}}),
       "Failed to cancel subscription: "},
      {"deleted", event("customer.subscription.deleted", {{"id", "sub_fail"}}), "Failed to delete subscription: "},
  };
  for (const Case& c : stripe_cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = stripe(c.body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, failed);
    EXPECT_TRUE(log_has(c.error_line + "error returned from database: (code: 1811) refused by test"));
  }
  const HttpAnswer crypto = post_json("/webhooks/crypto",
                                      R"({"currency":"btc","tx_hash":"t","amount":"5","wallet_address":"bc1q)" +
                                          std::string(38, '0') + R"(","confirmations":3})",
                                      {"x-webhook-secret: " + kCryptoSecret});
  EXPECT_EQ(crypto.status, 500);
  EXPECT_EQ(crypto.body, failed);
  EXPECT_TRUE(log_has("❌ DB error processing crypto webhook: error returned from database"));

  const std::string keys_before = sql("SELECT count(*) FROM api_keys");
  const HttpAnswer gumroad = post_json(
      "/webhooks/gumroad",
      R"({"event_type":"sale.created","sale":{"id":"s_fail","email":"e","price":2900,"currency":"usd","refunded":false,"chargebacked":false}})",
      {"x-webhook-secret: " + kGumroadSecret});
  EXPECT_EQ(gumroad.status, 500);
  EXPECT_EQ(gumroad.body, R"({"error":"db_error","message":"Failed to create subscription: error returned from )"
                          R"(database: (code: 1811) refused by test"})");
  // The key of the failed sale stays stored although its text was not handed out.
  EXPECT_EQ(sql("SELECT count(*) FROM api_keys"), std::to_string(std::stoll(keys_before) + 1));

  sql("DROP TRIGGER fail_invoices; DROP TRIGGER fail_subscriptions_update; DROP TRIGGER fail_subscriptions_insert; "
      "DROP TRIGGER fail_payments;");
  EXPECT_EQ(sql("SELECT status || ifnull(paid_at, 'NULL') FROM invoices WHERE stripe_invoice_id = 'in_fail'"),
            "pendingNULL");
  EXPECT_EQ(row(subscription), "free|active|sub_fail|2000-01-01 00:00:00|0");
  EXPECT_EQ(sql("SELECT status || ifnull(tx_hash, 'NULL') FROM crypto_payments WHERE id = " + payment), "pendingNULL");
  // Sent again once the database works, the same event goes through.
  EXPECT_EQ(stripe(event("invoice.paid", {{"id", "in_fail"}})).status, 200);
  EXPECT_EQ(sql("SELECT status FROM invoices WHERE stripe_invoice_id = 'in_fail'"), "paid");
}

}  // namespace
}  // namespace vl::test
