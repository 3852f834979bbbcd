#include "handlers/billing_json.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vl_api {
namespace {

nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const SubscriptionRow& row) {
  return {
      {"cancel_at_period_end", row.cancel_at_period_end},
      {"created_at", row.created_at},
      {"current_period_end", nullable(row.current_period_end)},
      {"current_period_start", nullable(row.current_period_start)},
      {"id", row.id},
      {"status", row.status},
      {"stripe_customer_id", nullable(row.stripe_customer_id)},
      {"stripe_subscription_id", nullable(row.stripe_subscription_id)},
      {"tier", row.tier},
  };
}

nlohmann::json to_json(const std::vector<InvoiceRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const InvoiceRow& row : rows) {
    list.push_back({
        {"amount_cents", row.amount_cents},
        {"created_at", row.created_at},
        {"currency", row.currency},
        {"description", nullable(row.description)},
        {"id", row.id},
        {"paid_at", nullable(row.paid_at)},
        {"status", row.status},
        {"stripe_invoice_id", nullable(row.stripe_invoice_id)},
    });
  }
  return list;
}

nlohmann::json to_json(const std::vector<CryptoPaymentRow>& rows) {
  nlohmann::json list = nlohmann::json::array();
  for (const CryptoPaymentRow& row : rows) {
    list.push_back({
        {"amount", row.amount},
        {"confirmed_at", nullable(row.confirmed_at)},
        {"created_at", row.created_at},
        {"crypto_currency", row.crypto_currency},
        {"id", row.id},
        {"status", row.status},
        {"tier", row.tier},
        {"tx_hash", nullable(row.tx_hash)},
        {"wallet_address", row.wallet_address},
    });
  }
  return list;
}

nlohmann::json to_json(const UsageSummary& usage) {
  nlohmann::json days = nlohmann::json::array();
  for (const DailyUsageRow& day : usage.daily_breakdown)
    days.push_back({{"date", day.date}, {"requests", day.requests}});
  return {{"daily_breakdown", std::move(days)}, {"total_requests_30d", usage.total_requests_30d}};
}

nlohmann::json to_json(const AccountOverview& overview) {
  const ApiKeyRecord& key = overview.api_key;
  return {
      {"api_key",
       {
           {"active", key.active},
           {"created_at", key.created_at},
           {"id", key.id},
           {"last_used_at", nullable(key.last_used_at)},
           {"name", key.name},
           {"prefix", key.key_prefix},
           {"tier", tier_text(key.tier)},
       }},
      {"crypto_payments", to_json(overview.crypto_payments)},
      {"invoices", to_json(overview.invoices)},
      {"subscription", overview.subscription ? to_json(*overview.subscription) : nlohmann::json(nullptr)},
      {"usage", to_json(overview.usage)},
  };
}

}  // namespace vl_api
