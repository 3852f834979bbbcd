// The handlers that are not built yet answer 501 with the JSON error body,
// never a made-up success. Each moves to a file of its own when it is built.
#include "app/handlers.h"

#include "app/responses.h"

namespace vl_api::handlers {
namespace {

void not_built(const HandlerContext& context, const vl::http::Responder& respond) {
  respond(not_implemented(context.route->method, context.route->path));
}

}  // namespace

#define VL_NOT_BUILT(name) \
  void name(HandlerContext context, vl::http::Responder respond) { not_built(context, respond); }

VL_NOT_BUILT(get_billing_subscription)
VL_NOT_BUILT(create_subscription)
VL_NOT_BUILT(cancel_subscription)
VL_NOT_BUILT(get_billing_invoices)
VL_NOT_BUILT(create_crypto_payment)
VL_NOT_BUILT(get_crypto_payments)
VL_NOT_BUILT(get_account_overview)
VL_NOT_BUILT(get_account_usage)
VL_NOT_BUILT(stripe_webhook)
VL_NOT_BUILT(crypto_webhook)
VL_NOT_BUILT(gumroad_webhook)

#undef VL_NOT_BUILT

}  // namespace vl_api::handlers
