// The billing rows in the form the billing routes answer them: one object per
// row, its keys those of the row's columns in alphabetical order, a column
// without a value as null.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/billing.h"

namespace vl_api {

nlohmann::json to_json(const SubscriptionRow& row);
nlohmann::json to_json(const std::vector<InvoiceRow>& rows);
nlohmann::json to_json(const std::vector<CryptoPaymentRow>& rows);
// {"daily_breakdown": [{"date", "requests"}...], "total_requests_30d"}
nlohmann::json to_json(const UsageSummary& usage);
// The key (without its digest), its subscription or null, usage, invoices and crypto payments.
nlohmann::json to_json(const AccountOverview& overview);

}  // namespace vl_api
