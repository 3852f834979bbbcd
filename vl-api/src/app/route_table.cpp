#include "app/route_table.h"

namespace vl_api {
namespace {

using enum AccessGroup;

constexpr RouteSpec kRoutes[] = {
    {"GET", "/status", "get_status", Public},
    {"GET", "/docs", "get_docs", Public},
    {"GET", "/blocks/count", "get_block_count", ApiKey},
    {"GET", "/blocks/genesis", "get_genesis", ApiKey},
    {"GET", "/blocks/:id", "get_block", ApiKey},
    {"GET", "/accounts/:address", "get_account", ApiKey},
    {"POST", "/transactions", "submit_transaction", ApiKey},
    {"GET", "/validators", "get_validators", ApiKey},
    {"GET", "/network/peers", "get_network_peers", ApiKey},
    {"POST", "/auth/register", "register_identity", ApiKey},
    {"POST", "/auth/verify", "verify_identity", ApiKey},
    {"GET", "/sustainability", "get_sustainability", ApiKey},
    {"GET", "/audit", "get_audit", ApiKey},
    {"POST", "/royalty/split", "create_royalty_split", ApiKey},
    {"GET", "/royalty/splits", "list_royalty_splits", ApiKey},
    {"GET", "/royalty/split/:id", "get_royalty_split", ApiKey},
    {"POST", "/royalty/split/:id/distribute", "distribute_royalty", ApiKey},
    {"GET", "/billing/subscription", "get_billing_subscription", ApiKey},
    {"POST", "/billing/subscription", "create_subscription", ApiKey},
    {"DELETE", "/billing/subscription", "cancel_subscription", ApiKey},
    {"GET", "/billing/invoices", "get_billing_invoices", ApiKey},
    {"POST", "/billing/crypto-pay", "create_crypto_payment", ApiKey},
    {"GET", "/billing/crypto-payments", "get_crypto_payments", ApiKey},
    {"GET", "/account/overview", "get_account_overview", ApiKey},
    {"GET", "/account/usage", "get_account_usage", ApiKey},
    {"POST", "/webhooks/stripe", "stripe_webhook", Webhook},
    {"POST", "/webhooks/crypto", "crypto_webhook", Webhook},
    {"POST", "/webhooks/gumroad", "gumroad_webhook", Webhook},
    {"POST", "/admin/keys", "create_api_key", Admin},
    {"GET", "/admin/keys", "list_api_keys", Admin},
};

}  // namespace

std::span<const RouteSpec> route_table() { return kRoutes; }

}  // namespace vl_api
