// The handlers of the route table, one function each.
#pragma once

#include <string_view>

#include "request/handler.h"

namespace vl_api::handlers {

// The node methods of the handlers that only read one node call without
// parameters: the route table names them so that the key layer can begin
// that read early, and the handlers call them, so the two cannot drift apart.
inline constexpr std::string_view kBlockCountMethod = "get_block_count";
inline constexpr std::string_view kGenesisMethod = "get_genesis";

void get_status(HandlerContext context, vl::http::Responder respond);
void get_docs(HandlerContext context, vl::http::Responder respond);
void get_block_count(HandlerContext context, vl::http::Responder respond);
void get_genesis(HandlerContext context, vl::http::Responder respond);
void get_block(HandlerContext context, vl::http::Responder respond);
void get_account(HandlerContext context, vl::http::Responder respond);
void submit_transaction(HandlerContext context, vl::http::Responder respond);
void get_validators(HandlerContext context, vl::http::Responder respond);
void get_network_peers(HandlerContext context, vl::http::Responder respond);
void register_identity(HandlerContext context, vl::http::Responder respond);
void verify_identity(HandlerContext context, vl::http::Responder respond);
void get_sustainability(HandlerContext context, vl::http::Responder respond);
void get_audit(HandlerContext context, vl::http::Responder respond);
void create_royalty_split(HandlerContext context, vl::http::Responder respond);
void list_royalty_splits(HandlerContext context, vl::http::Responder respond);
void get_royalty_split(HandlerContext context, vl::http::Responder respond);
void distribute_royalty(HandlerContext context, vl::http::Responder respond);
void get_billing_subscription(HandlerContext context, vl::http::Responder respond);
void create_subscription(HandlerContext context, vl::http::Responder respond);
void cancel_subscription(HandlerContext context, vl::http::Responder respond);
void get_billing_invoices(HandlerContext context, vl::http::Responder respond);
void create_crypto_payment(HandlerContext context, vl::http::Responder respond);
void get_crypto_payments(HandlerContext context, vl::http::Responder respond);
void get_account_overview(HandlerContext context, vl::http::Responder respond);
void get_account_usage(HandlerContext context, vl::http::Responder respond);
void stripe_webhook(HandlerContext context, vl::http::Responder respond);
void crypto_webhook(HandlerContext context, vl::http::Responder respond);
void gumroad_webhook(HandlerContext context, vl::http::Responder respond);
void create_api_key(HandlerContext context, vl::http::Responder respond);
void list_api_keys(HandlerContext context, vl::http::Responder respond);

}  // namespace vl_api::handlers
