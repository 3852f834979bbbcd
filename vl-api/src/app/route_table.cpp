/*
 * Lists every route as a constant RouteRow holding its method, path, name, access group and
 * handler. Some rows also carry a node read method, which service.cpp starts early while the key
 * check runs, and kFixedFormAnswer, which bounds the answer size. A row whose answer_bytes is zero
 * is bounded by the server's default answer limit instead. Rows that share a path are grouped by
 * Router in the order they appear here, and that order also sets the allow list of a 405.
 */
#include "app/route_table.h"

#include "handlers/handlers.h"

namespace vl_api {
namespace {

using enum AccessGroup;
using namespace handlers;

// Parameter segments are :id and :address. /blocks/count and /blocks/genesis win over /blocks/:id
// through the router's fixed-beats-parameter rule, whatever their place here. Webhook rows receive
// no auth. Their name is what webhook_head_refusal checks on the request head, so a renamed row
// changes which checks apply.
constexpr RouteRow kRoutes[] = {
    {"GET", "/status", "get_status", Public, get_status, {}, kFixedFormAnswer},
    {"GET", "/docs", "get_docs", Public, get_docs},
    {"GET", "/blocks/count", "get_block_count", ApiKey, get_block_count, kBlockCountMethod, kFixedFormAnswer},
    {"GET", "/blocks/genesis", "get_genesis", ApiKey, get_genesis, kGenesisMethod, kFixedFormAnswer},
    {"GET", "/blocks/:id", "get_block", ApiKey, get_block},
    {"GET", "/accounts/:address", "get_account", ApiKey, get_account},
    {"POST", "/transactions", "submit_transaction", ApiKey, submit_transaction},
    {"GET", "/validators", "get_validators", ApiKey, get_validators},
    {"GET", "/network/peers", "get_network_peers", ApiKey, get_network_peers},
    {"POST", "/auth/register", "register_identity", ApiKey, register_identity, {}, kFixedFormAnswer},
    {"POST", "/auth/verify", "verify_identity", ApiKey, verify_identity, {}, kFixedFormAnswer},
    {"GET", "/sustainability", "get_sustainability", ApiKey, get_sustainability},
    {"GET", "/audit", "get_audit", ApiKey, get_audit},
    {"POST", "/royalty/split", "create_royalty_split", ApiKey, create_royalty_split},
    {"GET", "/royalty/splits", "list_royalty_splits", ApiKey, list_royalty_splits},
    {"GET", "/royalty/split/:id", "get_royalty_split", ApiKey, get_royalty_split},
    {"POST", "/royalty/split/:id/distribute", "distribute_royalty", ApiKey, distribute_royalty},
    {"GET", "/billing/subscription", "get_billing_subscription", ApiKey, get_billing_subscription},
    {"POST", "/billing/subscription", "create_subscription", ApiKey, create_subscription},
    {"DELETE", "/billing/subscription", "cancel_subscription", ApiKey, cancel_subscription},
    {"GET", "/billing/invoices", "get_billing_invoices", ApiKey, get_billing_invoices},
    {"POST", "/billing/crypto-pay", "create_crypto_payment", ApiKey, create_crypto_payment},
    {"GET", "/billing/crypto-payments", "get_crypto_payments", ApiKey, get_crypto_payments},
    {"GET", "/account/overview", "get_account_overview", ApiKey, get_account_overview},
    {"GET", "/account/usage", "get_account_usage", ApiKey, get_account_usage},
    {"POST", "/webhooks/stripe", "stripe_webhook", Webhook, stripe_webhook},
    {"POST", "/webhooks/crypto", "crypto_webhook", Webhook, crypto_webhook},
    {"POST", "/webhooks/gumroad", "gumroad_webhook", Webhook, gumroad_webhook},
    {"POST", "/admin/keys", "create_api_key", Admin, handlers::create_api_key},
    {"GET", "/admin/keys", "list_api_keys", Admin, handlers::list_api_keys},
};

}  // namespace

// The span views a static array, and Router keeps pointers to these rows, so those pointers stay
// valid for the whole program.
std::span<const RouteRow> route_table() { return kRoutes; }

}  // namespace vl_api
