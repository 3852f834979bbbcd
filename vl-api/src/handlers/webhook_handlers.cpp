// POST /webhooks/gumroad and /webhooks/crypto. Each checks its sender's
// shared secret before anything else (a route without one refuses every
// request); a Gumroad sale then issues an API key of the tier its price buys,
// and a crypto notification records the transaction on the pending payments
// of its address and currency. No log line shows a full key or a secret.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "db/api_keys.h"
#include "db/billing.h"
#include "db/payments.h"
#include "handlers/handlers.h"
#include "handlers/log_target.h"
#include "handlers/webhook_auth.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

struct GumroadSale {
  std::string id;
  std::string email;
  std::int64_t price = 0;  // cents
  std::string currency;
  bool refunded = false;
  bool chargebacked = false;
};

// The Gumroad notification: the event type, and the sale read as a nested record.
struct GumroadWebhookPayload {
  std::string event_type;
  GumroadSale sale;
};

constexpr std::string_view kGumroadFields[] = {"event_type", "sale"};
constexpr vl::json::RecordShape kGumroadShape{"struct GumroadWebhookPayload",
                                              "struct GumroadWebhookPayload with 2 elements", kGumroadFields};
constexpr std::string_view kSaleFields[] = {"id", "email", "price", "currency", "refunded", "chargebacked"};
constexpr vl::json::RecordShape kSaleShape{"struct GumroadSale", "struct GumroadSale with 6 elements", kSaleFields};

// The outer index 0 is event_type, and anything else is the sale. The sale's indices follow
// kSaleFields: id, email, price, currency, refunded, chargebacked.
vl::json::Status read_gumroad(vl::json::Reader& reader, GumroadWebhookPayload& out) {
  return reader.read_record(kGumroadShape, [&](std::size_t field) -> vl::json::Status {
    if (field == 0) return reader.read_string(out.event_type);
    GumroadSale& sale = out.sale;
    return reader.read_record(kSaleShape, [&](std::size_t f) -> vl::json::Status {
      switch (f) {
        case 0: return reader.read_string(sale.id);
        case 1: return reader.read_string(sale.email);
        case 2: return reader.read_i64(sale.price);
        case 3: return reader.read_string(sale.currency);
        case 4: return reader.read_bool(sale.refunded);
        default: return reader.read_bool(sale.chargebacked);
      }
    });
  });
}

// The crypto notification. amount stays text and appears only in log lines; the payment is matched
// on wallet_address and currency.
struct CryptoWebhookPayload {
  std::string currency;
  std::string tx_hash;
  std::string amount;
  std::string wallet_address;
  std::int64_t confirmations = 0;
};

constexpr std::string_view kCryptoFields[] = {"currency", "tx_hash", "amount", "wallet_address", "confirmations"};
constexpr vl::json::RecordShape kCryptoShape{"struct CryptoWebhookPayload",
                                             "struct CryptoWebhookPayload with 5 elements", kCryptoFields};

// The indices follow kCryptoFields, with index 4 and above reading confirmations.
vl::json::Status read_crypto(vl::json::Reader& reader, CryptoWebhookPayload& out) {
  return reader.read_record(kCryptoShape, [&](std::size_t field) -> vl::json::Status {
    switch (field) {
      case 0: return reader.read_string(out.currency);
      case 1: return reader.read_string(out.tx_hash);
      case 2: return reader.read_string(out.amount);
      case 3: return reader.read_string(out.wallet_address);
      default: return reader.read_i64(out.confirmations);
    }
  });
}

// The key tier a price in cents buys.
ApiTier tier_for_price(std::int64_t price) {
  if (price >= 9900) return ApiTier::Enterprise;
  if (price >= 2900) return ApiTier::Pro;
  return ApiTier::Free;
}

}  // namespace

// After the secret check and the parse, only "sale.created" events that are neither refunded nor
// chargebacked go on. They create an API key of the sale's tier, then a subscription linked to
// that key's id. Each database step runs in the callback of the one before it.
void gumroad_webhook(HandlerContext context, vl::http::Responder respond) {
  if (!shared_secret_matches(context.request, context.state->config.webhooks.gumroad_secret)) {
    return respond(webhook_secret_refused());
  }
  auto payload = read_json_body<GumroadWebhookPayload>(context.request, read_gumroad);
  if (!payload) return respond(std::move(payload).error());
  // The sale is moved out, but event_type stays in the payload and is still read below.
  GumroadSale sale = std::move(payload->sale);
  vl::log::info(kTarget, fmt::format("📨 Gumroad webhook: event={} sale_id={} price={}{}", payload->event_type, sale.id,
                                     sale.price, sale.currency));
  // Any other event type is acknowledged with 200 and "processed" false, with no key created.
  if (payload->event_type != "sale.created") {
    return respond(json_response(
        200, {{"processed", false}, {"reason", "Unhandled event type: " + payload->event_type}, {"received", true}}));
  }
  if (sale.refunded || sale.chargebacked) {
    vl::log::warn(kTarget, fmt::format("⚠️  Skipping refunded/chargebacked sale: {}", sale.id));
    return respond(json_response(
        200, {{"processed", false}, {"reason", "Sale was refunded or chargebacked"}, {"received", true}}));
  }
  // The tier depends on the price alone; the currency is not considered.
  const ApiTier tier = tier_for_price(sale.price);
  const std::string tier_name(tier_text(tier));
  vl::log::info(kTarget,
                fmt::format("🔑 Generating {} tier API key for sale {} (email: {})", tier_name, sale.id, sale.email));
  // The database handle is copied so the first callback can make the second call.
  const Database db = context.state->db;
  // Formed before `sale` moves into the callback.
  std::string key_name = "Gumroad-" + sale.email;
  vl_api::create_api_key(
      db, std::move(key_name), tier, "live",
      [db, sale = std::move(sale), tier_name,
       respond = std::move(respond)](vl::Result<CreatedKey, DbError> created) mutable {
        if (!created) {
          return respond(json_error(500, "db_error", "Failed to create API key: " + created.error().to_string()));
        }
        CreatedKey key = std::move(created).value();
        const std::int64_t key_id = key.record.id;
        // The sale id is passed as the subscription's customer id.
        std::string customer_id = sale.id;
        vl_api::create_subscription(
            db, key_id, tier_name, std::move(customer_id), std::nullopt,
            [sale = std::move(sale), tier_name, key = std::move(key),
             respond = std::move(respond)](vl::Result<std::int64_t, DbError> subscription) {
              if (!subscription) {
                // The key stays stored and usable; only its text is not handed out.
                return respond(
                    json_error(500, "db_error", "Failed to create subscription: " + subscription.error().to_string()));
              }
              vl::log::info(kTarget, fmt::format("✅ API key generated for Gumroad sale {}: key_prefix={} tier={}",
                                                 sale.id, key.record.key_prefix, tier_name));
              // The full key text appears only in this response body; the log line above shows
              // just its prefix.
              respond(json_response(200, {
                                             {"api_key", key.key},
                                             {"api_key_prefix", key.record.key_prefix},
                                             {"email", sale.email},
                                             {"message", "API key generated and ready for delivery to customer"},
                                             {"processed", true},
                                             {"received", true},
                                             {"sale_id", sale.id},
                                             {"subscription_id", *subscription},
                                             {"tier", tier_name},
                                         }));
            });
      });
}

// After the secret check and the parse, the transaction is recorded on the pending payments
// matching the wallet and currency. The answer reports whether any row matched.
void crypto_webhook(HandlerContext context, vl::http::Responder respond) {
  if (!shared_secret_matches(context.request, context.state->config.webhooks.crypto_secret)) {
    return respond(webhook_secret_refused());
  }
  auto payload = read_json_body<CryptoWebhookPayload>(context.request, read_crypto);
  if (!payload) return respond(std::move(payload).error());
  CryptoWebhookPayload note = std::move(payload).value();
  vl::log::info(kTarget, fmt::format("📨 Crypto webhook: {} {} to {} (tx: {})", note.amount, note.currency,
                                     note.wallet_address, note.tx_hash));
  // A count equal to kConfirmationThreshold already counts as "confirmed".
  const std::string state = note.confirmations >= kConfirmationThreshold ? "confirmed" : "pending";
  update_crypto_payment_by_wallet(
      context.state->db, note.wallet_address, note.currency, note.tx_hash, note.confirmations,
      [note, state, respond = std::move(respond)](vl::Result<std::uint64_t, DbError> changed) {
        if (!changed) {
          vl::log::error(kTarget, fmt::format("❌ DB error processing crypto webhook: {}", changed.error().to_string()));
          return respond(json_error(500, "db_error", changed.error().to_string()));
        }
        // No matching payment is still answered 200, with "matched" false, not as an error.
        if (*changed == 0) {
          vl::log::warn(kTarget, fmt::format("⚠️  No matching pending payment for wallet={} currency={}",
                                             note.wallet_address, note.currency));
          return respond(
              json_response(200, {{"matched", false},
                                  {"message", "No pending payment found for this wallet/currency combination"},
                                  {"received", true}}));
        }
        vl::log::info(kTarget, fmt::format("✅ Crypto payment processed: {} {} ({} confs)", note.amount, note.currency,
                                           note.confirmations));
        // "status" is the state computed here from the confirmation count, not a value read back
        // from the database.
        respond(json_response(
            200, {{"currency", note.currency}, {"received", true}, {"status", state}, {"tx_hash", note.tx_hash}}));
      });
}

}  // namespace vl_api::handlers
