/*
 * Reads fields of a Stripe event's object, treating missing or wrongly typed members as absent.
 * member_at walks a path of object keys and is the base the others build on: string_at and
 * text_field narrow it to strings, and period_end_text turns current_period_end into date text.
 * choose_subscription_tier tries metadata, then the plan, then the items, mapping names through
 * tier_in_name.
 */
#include "handlers/stripe_event.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/lowercase.h"

namespace vl_api {
namespace {

// The tier a plan or product name stands for; "pro" plans are builder plans.
std::optional<std::string> tier_in_name(const std::string& name) {
  // Names are matched case-insensitively and in this order, so the first keyword found wins.
  // "Enterprise Pro" gives enterprise, and "Free Pro" gives builder because "pro" is tested before
  // "free". A name with none of the four gives nothing.
  const std::string lower = unicode_lowercase(name);
  if (lower.find("enterprise") != std::string::npos) return "enterprise";
  if (lower.find("builder") != std::string::npos) return "builder";
  if (lower.find("pro") != std::string::npos) return "builder";
  if (lower.find("free") != std::string::npos) return "free";
  return std::nullopt;
}

const std::string* string_at(const nlohmann::json& object, std::initializer_list<std::string_view> path) {
  const nlohmann::json* member = member_at(object, path);
  // Returns a pointer into the JSON itself, valid only while the object lives. It is null when the
  // path is missing or ends on a non-string.
  return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

const nlohmann::json* member_at(const nlohmann::json& object, std::initializer_list<std::string_view> path) {
  const nlohmann::json* at = &object;
  for (const std::string_view step : path) {
    // A step through a non-object, such as an array or a string, ends the walk with nullptr. An
    // empty path returns the object itself.
    if (!at->is_object()) return nullptr;
    const auto found = at->find(step);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

std::string text_field(const nlohmann::json& object, std::initializer_list<std::string_view> path) {
  const std::string* text = string_at(object, path);
  return text ? *text : std::string{};
}

std::optional<std::string> period_end_text(const nlohmann::json& object) {
  const nlohmann::json* member = member_at(object, {"current_period_end"});
  if (!member) return std::nullopt;
  std::int64_t seconds = 0;
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    // An unsigned value above INT64_MAX cannot be held as seconds and reads as absent, as does any
    // non-integer, floats included.
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    seconds = static_cast<std::int64_t>(value);
  } else if (member->is_number_integer()) {
    seconds = member->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // The years 0000 to 9999: about ±3e11 seconds around the epoch.
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01 00:00:00
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  // Example: 253402300800, one second past the last, comes back as that number's digits.
  if (seconds < kFirst || seconds > kLast) return std::to_string(seconds);
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds(seconds)};
  // Uses floor, not truncation, so a time before the epoch lands on the right day. -1 gives
  // 1969-12-31 with a clock of 23:59:59, and 0 gives "1970-01-01 00:00:00".
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string choose_subscription_tier(const nlohmann::json& object) {
  // A metadata tier counts only when, lowercased, it is one of the three names. "Enterprise" gives
  // enterprise, while "gold" falls through to the plan.
  if (const std::string* tier = string_at(object, {"metadata", "tier"})) {
    std::string lower = unicode_lowercase(*tier);
    if (lower == "free" || lower == "builder" || lower == "enterprise") return lower;
  }
  if (const nlohmann::json* plan = member_at(object, {"plan"}); plan && plan->is_object()) {
    // plan.product counts only as a string; when it is missing or of another kind, the nickname is
    // tried.
    const std::string* name = string_at(*plan, {"product"});
    if (!name) name = string_at(*plan, {"nickname"});
    if (name) {
      if (auto tier = tier_in_name(*name)) return *tier;
    }
  }
  if (const nlohmann::json* items = member_at(object, {"items", "data"}); items && items->is_array()) {
    // The first item whose price.product.name maps to a tier decides; items without such a name
    // are skipped.
    for (const nlohmann::json& item : *items) {
      const std::string* name = string_at(item, {"price", "product", "name"});
      if (!name) continue;
      if (auto tier = tier_in_name(*name)) return *tier;
    }
  }
  return "builder";
}

}  // namespace vl_api
