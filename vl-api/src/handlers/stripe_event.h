// Reading the object of a Stripe event. Members of the wrong kind never fail
// a notification: a text reads as empty, a period end as absent, and the tier
// choice skips what it cannot use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vl_api {

// The member at `path` (metadata.tier is {"metadata", "tier"}) when each step
// is an object holding the next; nullptr otherwise.
const nlohmann::json* member_at(const nlohmann::json& object, std::initializer_list<std::string_view> path);

// The member's text when it is a JSON string, else the empty text.
std::string text_field(const nlohmann::json& object, std::initializer_list<std::string_view> path);

// current_period_end as SQLite's UTC form "YYYY-MM-DD HH:MM:SS" when it is an
// integer that fits 64 signed bits; seconds outside the years 0000 to 9999
// are written as their decimal number. Nothing for any other value.
std::optional<std::string> period_end_text(const nlohmann::json& object);

// "free", "builder" or "enterprise" for an active or trialing subscription:
// metadata.tier when it names one, then the plan's name, then the items'
// product names; "builder", as for a checkout without a tier, when none does.
std::string choose_subscription_tier(const nlohmann::json& object);

}  // namespace vl_api
