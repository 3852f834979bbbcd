/*
 * Applies payment notifications to stored invoices, subscriptions and crypto payments. Each
 * operation is a prepared UPDATE on a given connection that reports its changed rows through
 * run_counting. A same-named overload taking the Database moves its arguments into a job for the
 * pool's write lane and hands the result to `done`. Only the subscription update may run two
 * statements, falling back to a broader match when the narrow one changes nothing.
 */
#include "db/payments.h"

#include <fmt/format.h>

#include "common/log.h"

namespace vl_api {
namespace {

constexpr std::string_view kTarget = "vl_api::db";

// Runs the statement to completion, then reads the connection's change count, which SQLite keeps
// for the last statement finished on that connection. It must be read right after run, on the same
// connection, before anything else executes there.
vl::Result<std::uint64_t, DbError> run_counting(Connection& c, Statement& statement) {
  if (auto done = statement.run(); !done) return vl::Err(std::move(done).error());
  return static_cast<std::uint64_t>(c.changes());
}

}  // namespace

// The status condition makes repeats harmless: the first call for an invoice returns 1, and a
// second returns 0, as does an id no row holds.
vl::Result<std::uint64_t, DbError> mark_invoice_paid_by_stripe_id(Connection& c, std::string_view invoice_id) {
  auto update = c.prepare(
      "UPDATE invoices SET status = 'paid', paid_at = datetime('now') WHERE stripe_invoice_id = ? AND status != "
      "'paid'");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, invoice_id);
  return run_counting(c, *update);
}

vl::Result<bool, DbError> update_subscription_by_stripe_customer(Connection& c, std::string_view customer_id,
                                                                 std::string_view subscription_id,
                                                                 std::string_view tier,
                                                                 const std::optional<std::string>& period_end) {
  {
    // The period-end clause and its placeholder exist only when a period end is given, so the
    // placeholders shift: with one, customer_id is bound at 4; without, at 3.
    const std::string sql = fmt::format(
        "UPDATE subscriptions SET stripe_subscription_id = ?, tier = ?, status = 'active', updated_at = "
        "datetime('now'){} WHERE stripe_customer_id = ? AND status = 'active'",
        period_end ? ", current_period_end = ?" : "");
    auto update = c.prepare(sql);
    if (!update) return vl::Err(std::move(update).error());
    update->bind(1, subscription_id).bind(2, tier);
    if (period_end) update->bind(3, std::string_view(*period_end));
    update->bind(period_end ? 4 : 3, customer_id);
    auto changed = run_counting(c, *update);
    if (!changed) return vl::Err(std::move(changed).error());
    // Any active row changed ends the work; the braces end this statement before the fallback is
    // prepared.
    if (*changed > 0) return true;
  }
  // Reached only when the customer has no active row. This pass matches every row of the customer
  // whatever its status, and sets it active. It writes current_period_end as NULL when none was
  // given, so an earlier period end is cleared. False means no row of that customer exists.
  auto update = c.prepare(
      "UPDATE subscriptions SET stripe_subscription_id = ?, tier = ?, status = 'active', updated_at = "
      "datetime('now'), current_period_end = ? WHERE stripe_customer_id = ?");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, subscription_id).bind(2, tier);
  if (period_end) {
    update->bind(3, std::string_view(*period_end));
  } else {
    update->bind_null(3);
  }
  update->bind(4, customer_id);
  auto changed = run_counting(c, *update);
  if (!changed) return vl::Err(std::move(changed).error());
  return *changed > 0;
}

vl::Result<bool, DbError> cancel_subscription_by_stripe_id(Connection& c, std::string_view subscription_id) {
  auto update = c.prepare(
      "UPDATE subscriptions SET status = 'cancelled', cancel_at_period_end = 1, updated_at = datetime('now') WHERE "
      "stripe_subscription_id = ?");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, subscription_id);
  // An already cancelled row still matches and counts as changed, so true does not mean its status
  // moved.
  auto changed = run_counting(c, *update);
  if (!changed) return vl::Err(std::move(changed).error());
  return *changed > 0;
}

vl::Result<std::uint64_t, DbError> update_crypto_payment_by_wallet(Connection& c, std::string_view wallet_address,
                                                                   std::string_view currency, std::string_view tx_hash,
                                                                   std::int64_t confirmations) {
  // For example, 2 confirmations write 'pending' and keep confirmed_at, while 5 write 'confirmed'
  // and stamp it with the current time. The CASE in the SQL compares with its own literal 3, so
  // status and confirmed_at agree only while that equals kConfirmationThreshold.
  const std::string_view status = confirmations >= kConfirmationThreshold ? "confirmed" : "pending";
  auto update = c.prepare(
      "UPDATE crypto_payments SET tx_hash = ?, status = ?, confirmed_at = CASE WHEN ? >= 3 THEN datetime('now') "
      "ELSE confirmed_at END WHERE wallet_address = ? AND status = 'pending' AND crypto_currency = ?");
  if (!update) return vl::Err(std::move(update).error());
  update->bind(1, tx_hash).bind(2, status).bind(3, confirmations).bind(4, wallet_address).bind(5, currency);
  auto changed = run_counting(c, *update);
  if (!changed) return vl::Err(std::move(changed).error());
  // Logged only when a pending row matched; an unknown wallet or one already settled returns 0
  // without a log line.
  if (*changed > 0) {
    vl::log::info(kTarget,
                  fmt::format("✅ Crypto payment updated: wallet={} tx={} status={}", wallet_address, tx_hash, status));
  }
  return *changed;
}

// The id is moved into the job so it outlives the caller; the lambda calls the Connection overload
// above.
void mark_invoice_paid_by_stripe_id(const Database& db, std::string invoice_id, BillingDone<std::uint64_t> done) {
  db.run_write(
      [invoice_id = std::move(invoice_id)](Connection& c) { return mark_invoice_paid_by_stripe_id(c, invoice_id); },
      std::move(done));
}

void update_subscription_by_stripe_customer(const Database& db, std::string customer_id, std::string subscription_id,
                                            std::string tier, std::optional<std::string> period_end,
                                            BillingDone<bool> done) {
  db.run_write(
      [customer_id = std::move(customer_id), subscription_id = std::move(subscription_id), tier = std::move(tier),
       period_end = std::move(period_end)](Connection& c) {
        return update_subscription_by_stripe_customer(c, customer_id, subscription_id, tier, period_end);
      },
      std::move(done));
}

void cancel_subscription_by_stripe_id(const Database& db, std::string subscription_id, BillingDone<bool> done) {
  db.run_write([subscription_id = std::move(subscription_id)](
                   Connection& c) { return cancel_subscription_by_stripe_id(c, subscription_id); },
               std::move(done));
}

void update_crypto_payment_by_wallet(const Database& db, std::string wallet_address, std::string currency,
                                     std::string tx_hash, std::int64_t confirmations, BillingDone<std::uint64_t> done) {
  db.run_write(
      [wallet_address = std::move(wallet_address), currency = std::move(currency), tx_hash = std::move(tx_hash),
       confirmations](Connection& c) {
        return update_crypto_payment_by_wallet(c, wallet_address, currency, tx_hash, confirmations);
      },
      std::move(done));
}

}  // namespace vl_api
