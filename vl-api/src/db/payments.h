// How payment notifications change stored records: invoices marked paid and
// subscriptions activated or cancelled by Stripe's ids, pending crypto
// payments confirmed by receiving address and currency. Ids are opaque texts
// compared exactly; each statement commits on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/billing.h"
#include "db/connection.h"
#include "db/database.h"
#include "db/db_error.h"

namespace vl_api {

// A payment is confirmed from this many confirmations on.
inline constexpr std::int64_t kConfirmationThreshold = 3;

// ---- Statements on one connection ----

// An invoice already paid keeps its first paid_at; the rows changed.
vl::Result<std::uint64_t, DbError> mark_invoice_paid_by_stripe_id(Connection& c, std::string_view invoice_id);
// The customer's active rows take the new ids, tier and (when given) period
// end; when there are none, every row of the customer does, whatever its
// status, and the period end is written even when absent. Whether any changed.
vl::Result<bool, DbError> update_subscription_by_stripe_customer(Connection& c, std::string_view customer_id,
                                                                 std::string_view subscription_id,
                                                                 std::string_view tier,
                                                                 const std::optional<std::string>& period_end);
// Whether any row (also one already cancelled) changed.
vl::Result<bool, DbError> cancel_subscription_by_stripe_id(Connection& c, std::string_view subscription_id);
// Every pending payment of that currency at that address, for every key; the
// rows changed.
vl::Result<std::uint64_t, DbError> update_crypto_payment_by_wallet(Connection& c, std::string_view wallet_address,
                                                                   std::string_view currency, std::string_view tx_hash,
                                                                   std::int64_t confirmations);

// ---- Through the pool's write lane; `done` runs on a pool thread ----

void mark_invoice_paid_by_stripe_id(const Database& db, std::string invoice_id, BillingDone<std::uint64_t> done);
void update_subscription_by_stripe_customer(const Database& db, std::string customer_id, std::string subscription_id,
                                            std::string tier, std::optional<std::string> period_end,
                                            BillingDone<bool> done);
void cancel_subscription_by_stripe_id(const Database& db, std::string subscription_id, BillingDone<bool> done);
void update_crypto_payment_by_wallet(const Database& db, std::string wallet_address, std::string currency,
                                     std::string tx_hash, std::int64_t confirmations, BillingDone<std::uint64_t> done);

}  // namespace vl_api
