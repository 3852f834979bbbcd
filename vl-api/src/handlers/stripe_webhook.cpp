// POST /webhooks/stripe: keeps subscriptions and invoices in step with
// Stripe's events. The sender check runs on the raw body before anything
// else; then every notification is answered 200 with its branch's body,
// except when the database fails: that is answered 500, so that Stripe sends
// the event again rather than the update being lost (the updates are
// idempotent, so a repeat does no harm).
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "db/payments.h"
#include "handlers/handlers.h"
#include "handlers/log_target.h"
#include "handlers/stripe_event.h"
#include "handlers/webhook_auth.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

// The event type, with data.object kept as generic JSON, because each branch reads different
// members of it.
struct StripeWebhookPayload {
  std::string type;
  nlohmann::json object;  // data.object, any JSON value
};

// The index passed to read_record's callback is the position in this list: 0 is "type", 1 is
// "data".
constexpr std::string_view kPayloadFields[] = {"type", "data"};
constexpr vl::json::RecordShape kPayloadShape{"struct StripeWebhookPayload",
                                              "struct StripeWebhookPayload with 2 elements", kPayloadFields};
constexpr std::string_view kDataFields[] = {"object"};
constexpr vl::json::RecordShape kDataShape{"struct StripeWebhookData", "struct StripeWebhookData with 1 element",
                                           kDataFields};

// Field 0 fills the type. The "data" record's single field is taken as raw text and parsed again
// with nlohmann, so the object keeps any JSON shape without the reader having to know it.
vl::json::Status read_payload(vl::json::Reader& reader, StripeWebhookPayload& out) {
  return reader.read_record(kPayloadShape, [&](std::size_t field) -> vl::json::Status {
    if (field == 0) return reader.read_string(out.type);
    // The index is ignored because kDataShape has one field only.
    return reader.read_record(kDataShape, [&](std::size_t) -> vl::json::Status {
      // An error here is returned as it is, so the whole body read fails.
      auto raw = reader.read_raw();
      if (!raw) return vl::Err(std::move(raw).error());
      // The reader has checked the text already: well-formed, UTF-8, nesting bounded.
      out.object = nlohmann::json::parse(*raw, nullptr, false);
      // Parsing without exceptions yields a discarded value on failure. It is replaced by null, so
      // the branches read from a null object and never from a discarded one.
      if (out.object.is_discarded()) out.object = nullptr;
      return {};
    });
  });
}

// The plain acknowledgement, status 200, for branches that add nothing else to the body.
vl::http::Response received(const std::string& event) {
  return json_response(200, {{"event", event}, {"received", true}});
}

vl::http::Response db_failure(const DbError& error) { return json_error(500, "db_error", error.to_string()); }

// Only a subscription-mode session that names both a customer and a subscription reaches the
// database. For example, mode "payment" or a missing subscription id is answered 200 at once.
void on_checkout_completed(const AppState& state, const std::string& event, const nlohmann::json& object,
                           vl::http::Responder respond) {
  const std::string customer = text_field(object, {"customer"});
  const std::string subscription = text_field(object, {"subscription"});
  const std::string mode = text_field(object, {"mode"});
  vl::log::info(kTarget, fmt::format("Stripe checkout completed: customer={}, subscription={}, mode={}", customer,
                                     subscription, mode));
  if (customer.empty() || subscription.empty() || mode != "subscription") return respond(received(event));
  // Taken as the checkout gives it: the session's metadata is the shop's own.
  const nlohmann::json* given = member_at(object, {"metadata", "tier"});
  // A tier is used only when it is a string. For example, {"tier": 5} or no metadata at all gives
  // "builder".
  std::string tier = given && given->is_string() ? given->get<std::string>() : "builder";
  update_subscription_by_stripe_customer(
      state.db, customer, subscription, tier, std::nullopt,
      [event, customer, tier, respond = std::move(respond)](vl::Result<bool, DbError> updated) {
        if (!updated) {
          vl::log::error(kTarget, fmt::format("❌ Failed to update subscription: {}", updated.error().to_string()));
          return respond(db_failure(updated.error()));
        }
        // Both outcomes are answered 200. Only a database error gives the retrying 500.
        if (*updated) {
          vl::log::info(kTarget, fmt::format("✅ Subscription activated for customer={} tier={}", customer, tier));
        } else {
          vl::log::warn(kTarget,
                        fmt::format("⚠️  No subscription found for Stripe customer={} — may need manual linking",
                                    customer));
        }
        respond(received(event));
      });
}

// Branches on the subscription status. "active" and "trialing" write the tier and period end by
// customer; "past_due" only logs; "canceled", "unpaid" and "incomplete_expired" cancel by
// subscription id; any other status only logs.
void on_subscription_updated(const AppState& state, const std::string& event, const nlohmann::json& object,
                             vl::http::Responder respond) {
  const std::string customer = text_field(object, {"customer"});
  const std::string id = text_field(object, {"id"});
  const std::string status = text_field(object, {"status"});
  vl::log::info(kTarget, fmt::format("Stripe subscription updated: customer={} id={} status={}", customer, id, status));
  // Built once, before the branches, so every path answers with the same body, including the
  // status. It is copied into the callbacks.
  const vl::http::Response answer = json_response(200, {{"event", event}, {"received", true}, {"status", status}});
  if (status == "active" || status == "trialing") {
    update_subscription_by_stripe_customer(
        state.db, customer, id, choose_subscription_tier(object), period_end_text(object),
        [answer, respond = std::move(respond)](vl::Result<bool, DbError> updated) {
          if (!updated) {
            vl::log::error(kTarget, fmt::format("Failed to update subscription: {}", updated.error().to_string()));
            return respond(db_failure(updated.error()));
          }
          respond(answer);
        });
    return;
  }
  if (status == "past_due") {
    vl::log::warn(kTarget, fmt::format("⚠️  Subscription past due for customer={}", customer));
    return respond(answer);
  }
  if (status == "canceled" || status == "unpaid" || status == "incomplete_expired") {
    // Cancelling is keyed on the subscription id, not the customer, unlike the update above.
    cancel_subscription_by_stripe_id(
        state.db, id, [id, answer, respond = std::move(respond)](vl::Result<bool, DbError> cancelled) {
          if (!cancelled) {
            vl::log::error(kTarget, fmt::format("Failed to cancel subscription: {}", cancelled.error().to_string()));
            return respond(db_failure(cancelled.error()));
          }
          // No matching row still gets the 200 answer.
          if (*cancelled) vl::log::info(kTarget, fmt::format("✅ Subscription cancelled: {}", id));
          respond(answer);
        });
    return;
  }
  vl::log::info(kTarget, fmt::format("Unhandled subscription status: {}", status));
  respond(answer);
}

// Cancels by subscription id, like the "canceled" status branch, but answers with the plain
// acknowledgement and no status.
void on_subscription_deleted(const AppState& state, const std::string& event, const nlohmann::json& object,
                             vl::http::Responder respond) {
  const std::string id = text_field(object, {"id"});
  cancel_subscription_by_stripe_id(
      state.db, id, [event, id, respond = std::move(respond)](vl::Result<bool, DbError> cancelled) {
        if (!cancelled) {
          vl::log::error(kTarget, fmt::format("Failed to delete subscription: {}", cancelled.error().to_string()));
          return respond(db_failure(cancelled.error()));
        }
        if (*cancelled) vl::log::info(kTarget, fmt::format("✅ Subscription deleted: {}", id));
        respond(received(event));
      });
}

// Marks the invoice paid by its Stripe id. The count returned is only logged, so a count of zero,
// no matching invoice, is still answered 200.
void on_invoice_paid(const AppState& state, const std::string& event, const nlohmann::json& object,
                     vl::http::Responder respond) {
  const std::string invoice = text_field(object, {"id"});
  const std::string customer = text_field(object, {"customer"});
  vl::log::info(kTarget, fmt::format("Stripe invoice paid: invoice={} customer={}", invoice, customer));
  mark_invoice_paid_by_stripe_id(
      state.db, invoice, [event, invoice, respond = std::move(respond)](vl::Result<std::uint64_t, DbError> marked) {
        if (!marked) {
          vl::log::error(kTarget, fmt::format("Failed to mark invoice paid: {}", marked.error().to_string()));
          return respond(db_failure(marked.error()));
        }
        if (*marked > 0) vl::log::info(kTarget, fmt::format("✅ Invoice marked paid: {}", invoice));
        respond(received(event));
      });
}

}  // namespace

// Works in order: the size limit, the signature over the raw body, the parse, then dispatch on the
// event type. Each branch takes over the responder and answers exactly once.
void stripe_webhook(HandlerContext context, vl::http::Responder respond) {
  const vl::http::Request& request = context.request;
  // An over-limit body was not fully buffered, so its signature cannot be checked; it is refused
  // before anything else.
  if (request.body_over_limit) {
    return respond(plain_text(413, "Failed to buffer the request body: length limit exceeded"));
  }
  const WebhooksConfig& settings = context.state->config.webhooks;
  // Seconds since the Unix epoch, the same unit as the header's "t" timestamp.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The check runs on request.body as received, before parsing, because the signature covers those
  // exact bytes.
  if (!stripe_signature_valid(request.header("stripe-signature"), request.body, settings.stripe_secret, now,
                              settings.stripe_tolerance_secs)) {
    return respond(stripe_signature_refused());
  }
  auto payload = read_json_body<StripeWebhookPayload>(request, read_payload);
  // A malformed or wrongly shaped body is answered with the reader's error response.
  if (!payload) return respond(std::move(payload).error());
  const std::string& event = payload->type;
  const nlohmann::json& object = payload->object;
  vl::log::info(kTarget, fmt::format("📨 Stripe webhook: {}", event));

  if (event == "checkout.session.completed") {
    return on_checkout_completed(*context.state, event, object, std::move(respond));
  }
  if (event == "customer.subscription.updated") {
    return on_subscription_updated(*context.state, event, object, std::move(respond));
  }
  if (event == "customer.subscription.deleted") {
    return on_subscription_deleted(*context.state, event, object, std::move(respond));
  }
  if (event == "invoice.paid") return on_invoice_paid(*context.state, event, object, std::move(respond));
  // Only logged and reported as "alerted"; nothing is written to the database.
  if (event == "invoice.payment_failed") {
    vl::log::warn(kTarget, fmt::format("⚠️  Invoice payment failed: invoice={} customer={}",
                                       text_field(object, {"id"}), text_field(object, {"customer"})));
    return respond(json_response(200, {{"action", "alerted"}, {"event", event}, {"received", true}}));
  }
  vl::log::info(kTarget, fmt::format("Unhandled Stripe event type: {}", event));
  // Unknown types are still answered 200, with "processed" false, so they are acknowledged.
  respond(json_response(200, {{"event", event}, {"processed", false}, {"received", true}}));
}

}  // namespace vl_api::handlers
