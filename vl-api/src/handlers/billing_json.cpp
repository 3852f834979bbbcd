/*
 * Turns billing rows into the JSON objects the billing routes send. A small builder class, Object,
 * collects members into an nlohmann object through chained calls and hands it over with done.
 * Invoice and crypto payment rows each have a private function for one row, and list_json maps a
 * vector through such a function into an array. The public to_json overloads are built on these,
 * and the account overview nests the key, subscription, usage, invoices and payments by calling
 * the other overloads.
 */
#include "handlers/billing_json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vl_api {
namespace {

// An object built one member at a time through a few plain functions, which
// compile to far less than nested initializer lists; its keys come out sorted
// whatever the order they are set in.
class Object {
 public:
  Object& text(const char* key, std::string_view value) {
    json_[key] = value;
    return *this;
  }
  // null when there is no value
  Object& nullable(const char* key, const std::optional<std::string>& value) {
    // A missing value is written as an explicit null, so the key is always present in the output.
    if (value) {
      json_[key] = *value;
    } else {
      json_[key] = nullptr;
    }
    return *this;
  }
  Object& integer(const char* key, std::int64_t value) {
    json_[key] = value;
    return *this;
  }
  // Used where a field is a real bool. Integer columns such as cancel_at_period_end go through
  // integer and come out as 0 or 1.
  Object& boolean(const char* key, bool value) {
    json_[key] = value;
    return *this;
  }
  Object& value(const char* key, nlohmann::json value) {
    json_[key] = std::move(value);
    return *this;
  }
  // Moves the object out, leaving the builder empty, so call it once and last in a chain.
  nlohmann::json done() { return std::move(json_); }

 private:
  // Starting as an object means a builder with no members still yields {} rather than null.
  nlohmann::json json_ = nlohmann::json::object();
};

nlohmann::json invoice_json(const InvoiceRow& row) {
  return Object()
      .integer("amount_cents", row.amount_cents)
      .text("created_at", row.created_at)
      .text("currency", row.currency)
      .nullable("description", row.description)
      .integer("id", row.id)
      .nullable("paid_at", row.paid_at)
      .text("status", row.status)
      .nullable("stripe_invoice_id", row.stripe_invoice_id)
      .done();
}

nlohmann::json crypto_payment_json(const CryptoPaymentRow& row) {
  return Object()
      .text("amount", row.amount)
      .nullable("confirmed_at", row.confirmed_at)
      .text("created_at", row.created_at)
      .text("crypto_currency", row.crypto_currency)
      .integer("id", row.id)
      .text("status", row.status)
      .text("tier", row.tier)
      .nullable("tx_hash", row.tx_hash)
      .text("wallet_address", row.wallet_address)
      .done();
}

template <typename Row>
nlohmann::json list_json(const std::vector<Row>& rows, nlohmann::json (*one)(const Row&)) {
  // Starting as an array means no rows yield [] rather than null.
  nlohmann::json list = nlohmann::json::array();
  for (const Row& row : rows) list.push_back(one(row));
  return list;
}

}  // namespace

// Every column of the row is written here, with no filtering by status.
nlohmann::json to_json(const SubscriptionRow& row) {
  return Object()
      .integer("cancel_at_period_end", row.cancel_at_period_end)
      .text("created_at", row.created_at)
      .nullable("current_period_end", row.current_period_end)
      .nullable("current_period_start", row.current_period_start)
      .integer("id", row.id)
      .text("status", row.status)
      .nullable("stripe_customer_id", row.stripe_customer_id)
      .nullable("stripe_subscription_id", row.stripe_subscription_id)
      .text("tier", row.tier)
      .done();
}

nlohmann::json to_json(const std::vector<InvoiceRow>& rows) { return list_json(rows, invoice_json); }

nlohmann::json to_json(const std::vector<CryptoPaymentRow>& rows) { return list_json(rows, crypto_payment_json); }

nlohmann::json to_json(const UsageSummary& usage) {
  // A usage summary with no days still has daily_breakdown as [].
  nlohmann::json days = nlohmann::json::array();
  for (const DailyUsageRow& day : usage.daily_breakdown) {
    // Each day carries only its date and request count.
    days.push_back(Object().text("date", day.date).integer("requests", day.requests).done());
  }
  return Object()
      .value("daily_breakdown", std::move(days))
      .integer("total_requests_30d", usage.total_requests_30d)
      .done();
}

nlohmann::json to_json(const AccountOverview& overview) {
  const ApiKeyRecord& key = overview.api_key;
  // The key's fields are renamed for output: key_prefix appears as "prefix", and the tier goes
  // through tier_text. A missing subscription becomes an explicit null, and the lists reuse the
  // vector overloads, so empty lists appear as [].
  return Object()
      .value("api_key", Object()
                            .boolean("active", key.active)
                            .text("created_at", key.created_at)
                            .integer("id", key.id)
                            .nullable("last_used_at", key.last_used_at)
                            .text("name", key.name)
                            .text("prefix", key.key_prefix)
                            .text("tier", tier_text(key.tier))
                            .done())
      .value("crypto_payments", to_json(overview.crypto_payments))
      .value("invoices", to_json(overview.invoices))
      .value("subscription", overview.subscription ? to_json(*overview.subscription) : nlohmann::json(nullptr))
      .value("usage", to_json(overview.usage))
      .done();
}

}  // namespace vl_api
