// The billing and account routes of an API key: its subscription, invoices,
// crypto payment requests, daily usage and the overview of all of them. Each
// sees only the caller's rows. No payment is taken here: a subscription is
// recorded as active at once, a crypto payment as pending until the crypto
// webhook confirms it, and neither changes the key's tier.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/billing.h"
#include "handlers/billing_json.h"
#include "handlers/handlers.h"
#include "handlers/lowercase.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

// The body of POST subscription. The tier is lowercased with unicode_lowercase before it is
// checked.
struct SubscribeRequest {
  std::string tier;
  std::optional<std::string> payment_method;  // read, and plays no part
};

// Index 0 is tier and index 1 is payment_method, as read_subscribe expects.
constexpr std::string_view kSubscribeFields[] = {"tier", "payment_method"};
constexpr vl::json::RecordShape kSubscribeShape{"struct SubscribeRequest", "struct SubscribeRequest with 2 elements",
                                                kSubscribeFields, 0b10};

vl::json::Status read_subscribe(vl::json::Reader& reader, SubscribeRequest& out) {
  return reader.read_record(kSubscribeShape, [&](std::size_t field) {
    if (field == 0) return reader.read_string(out.tier);
    // payment_method goes through read_optional, so the field's value is read only when the body
    // supplies one.
    return vl::json::read_optional(reader, out.payment_method,
                                   [&](std::string& text) { return reader.read_string(text); });
  });
}

// All three fields are kept as strings. amount is never parsed as a number; it is stored and
// echoed as the client sent it.
struct CryptoPayRequest {
  std::string crypto_currency;
  std::string amount;
  std::string tier;
};

constexpr std::string_view kCryptoPayFields[] = {"crypto_currency", "amount", "tier"};
constexpr vl::json::RecordShape kCryptoPayShape{"struct CryptoPayRequest", "struct CryptoPayRequest with 3 elements",
                                                kCryptoPayFields};

vl::json::Status read_crypto_pay(vl::json::Reader& reader, CryptoPayRequest& out) {
  return reader.read_record(kCryptoPayShape, [&](std::size_t field) {
    // Indexes 0 and 1 select currency and amount, and any other index selects tier.
    return reader.read_string(field == 0 ? out.crypto_currency : field == 1 ? out.amount : out.tier);
  });
}

// Matching is exact and case-sensitive, so callers lowercase first: "Builder" passes only after
// unicode_lowercase has made it "builder".
bool is_subscription_tier(std::string_view tier) { return tier == "free" || tier == "builder" || tier == "enterprise"; }

// The receiving address of a supported currency; eth and usdc share one.
std::optional<std::string> receiving_address(const BillingConfig& billing, std::string_view currency) {
  // The configured address is returned unchanged. A currency not listed here gives nullopt, which
  // the caller answers with 400 invalid_currency.
  if (currency == "btc") return billing.btc_address;
  if (currency == "eth" || currency == "usdc") return billing.eth_address;
  if (currency == "lightning_btc") return billing.lightning_btc_address;
  return std::nullopt;
}

// Every database failure in these routes becomes a 500 whose message is the error's own text.
vl::http::Response db_error(const DbError& error) { return json_error(500, "db_error", error.to_string()); }

// Answers a read's rows as JSON, or its failure.
template <typename T>
BillingDone<T> answer_rows(vl::http::Responder respond) {
  // Builds the callback for reads whose whole value is the answer. It needs a to_json overload for
  // T, such as those for AccountOverview and UsageSummary.
  return [respond = std::move(respond)](vl::Result<T, DbError> value) {
    if (!value) return respond(db_error(value.error()));
    respond(json_response(200, to_json(*value)));
  };
}

// Without auth on the context the result is 0. api_keys ids come from AUTOINCREMENT and start at
// 1, so 0 matches no key's rows.
std::int64_t caller(const HandlerContext& context) { return context.auth ? context.auth->key_id : 0; }

}  // namespace

void get_billing_subscription(HandlerContext context, vl::http::Responder respond) {
  get_subscription(context.state->db, caller(context),
                   [respond = std::move(respond)](vl::Result<std::optional<SubscriptionRow>, DbError> found) {
                     if (!found) return respond(db_error(found.error()));
                     // No subscription is answered as the string "none" under "subscription", with
                     // status 200. The account overview shows the same case as null.
                     if (!*found) return respond(json_response(200, {{"subscription", "none"}}));
                     respond(json_response(200, to_json(**found)));
                   });
}

void create_subscription(HandlerContext context, vl::http::Responder respond) {
  auto body = read_json_body<SubscribeRequest>(context.request, read_subscribe);
  if (!body) return respond(std::move(body).error());
  // Lowercasing comes first, so "ENTERPRISE" is accepted and stored as "enterprise".
  std::string tier = unicode_lowercase(body->tier);
  if (!is_subscription_tier(tier)) {
    return respond(json_error(400, "invalid_tier", "Tier must be free, builder, or enterprise"));
  }
  // The two nullopt arguments are written as they are, and the answer hard-codes status "active"
  // and a null checkout URL.
  vl_api::create_subscription(
      context.state->db, caller(context), tier, std::nullopt, std::nullopt,
      [tier, respond = std::move(respond)](vl::Result<std::int64_t, DbError> id) {
        if (!id) return respond(db_error(id.error()));
        respond(json_response(200, {
                                       {"message", "Subscription created. Stripe integration pending."},
                                       {"status", "active"},
                                       {"stripe_checkout_url", nullptr},
                                       {"subscription_id", *id},
                                       {"tier", tier},
                                   }));
      });
}

void cancel_subscription(HandlerContext context, vl::http::Responder respond) {
  cancel_active_subscription(
      context.state->db, caller(context), [respond = std::move(respond)](vl::Result<std::uint64_t, DbError> changed) {
        if (!changed) return respond(db_error(changed.error()));
        // Any changed row counts as a cancellation. Zero rows still gets status 200, with
        // cancelled false and the "No active subscription found" message.
        const bool cancelled = *changed > 0;
        respond(json_response(
            200, {{"cancelled", cancelled},
                  {"message", cancelled ? "Subscription cancelled at period end" : "No active subscription found"}}));
      });
}

void get_billing_invoices(HandlerContext context, vl::http::Responder respond) {
  // The rows come back wrapped under "invoices", not as a bare array.
  get_invoices(context.state->db, caller(context), 20,
               [respond = std::move(respond)](vl::Result<std::vector<InvoiceRow>, DbError> invoices) {
                 if (!invoices) return respond(db_error(invoices.error()));
                 respond(json_response(200, {{"invoices", to_json(*invoices)}}));
               });
}

void create_crypto_payment(HandlerContext context, vl::http::Responder respond) {
  auto body = read_json_body<CryptoPayRequest>(context.request, read_crypto_pay);
  if (!body) return respond(std::move(body).error());
  // The currency is lowercased before the address lookup, so "BTC" and "btc" find the same wallet.
  std::string currency = unicode_lowercase(body->crypto_currency);
  const std::optional<std::string> address = receiving_address(context.state->config.billing, currency);
  if (!address) return respond(json_error(400, "invalid_currency", "Supported: btc, eth, usdc, lightning_btc"));
  std::string tier = unicode_lowercase(body->tier);
  // The answer is built before the write because currency, amount and tier are moved into the call
  // below. Built after that, it would hold moved-from strings.
  nlohmann::json answer = {
      {"amount", body->amount},
      {"crypto_currency", currency},
      {"message", "Send payment to the wallet address. Confirmation is automatic."},
      {"status", "pending"},
      {"tier", tier},
      {"wallet_address", *address},
  };
  vl_api::create_crypto_payment(
      context.state->db, caller(context), std::move(currency), std::move(body->amount), *address, std::move(tier),
      [answer = std::move(answer), respond = std::move(respond)](vl::Result<std::int64_t, DbError> id) mutable {
        if (!id) return respond(db_error(id.error()));
        answer["payment_id"] = *id;
        respond(json_response(200, answer));
      });
}

void get_crypto_payments(HandlerContext context, vl::http::Responder respond) {
  vl_api::get_crypto_payments(
      context.state->db, caller(context),
      [respond = std::move(respond)](vl::Result<std::vector<CryptoPaymentRow>, DbError> payments) {
        if (!payments) return respond(db_error(payments.error()));
        // The rows come back wrapped under "crypto_payments".
        respond(json_response(200, {{"crypto_payments", to_json(*payments)}}));
      });
}

void get_account_overview(HandlerContext context, vl::http::Responder respond) {
  // answer_rows sends the whole overview through to_json(const AccountOverview&).
  vl_api::get_account_overview(context.state->db, caller(context), answer_rows<AccountOverview>(std::move(respond)));
}

void get_account_usage(HandlerContext context, vl::http::Responder respond) {
  get_usage_summary(context.state->db, caller(context), answer_rows<UsageSummary>(std::move(respond)));
}

}  // namespace vl_api::handlers
