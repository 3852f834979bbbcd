/*
 * Guards requests with either an API key or the master key before they reach the rest of the
 * chain. require_api_key reads the key from the headers and rejects a missing key, or one without
 * the "vl_" prefix, at once. Otherwise it hands the key to the key-check lane, whose callback is
 * posted back to the request's server loop when there is one. There the outcome becomes a 401, 429
 * or 500 answer, or a call of next with the key's AuthInfo. require_master_key compares the
 * "x-master-key" header with the configured key by digest.
 */
#include "app/access_layers.h"

#include <fmt/format.h>

#include "client/loop_slots.h"
#include "common/json/writer.h"
#include "common/log.h"
#include "common/sha256.h"
#include "db/api_keys.h"
#include "request/responses.h"

namespace vl_api {
namespace {

constexpr std::string_view kAuthTarget = "vl_api::auth";

// A header counts only when its first occurrence is plain text: visible ASCII
// or tab. Anything else is read as if the header were not there.
const std::string* text_header(const vl::http::Request& request, std::string_view name) {
  const std::string* value = request.header(name);
  if (!value) return nullptr;
  for (const char ch : *value) {
    const auto byte = static_cast<unsigned char>(ch);
    // Bytes above 0x7e include DEL and every byte of a non-ASCII character, so a single UTF-8
    // character makes the whole header count as absent.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return nullptr;
  }
  return value;
}

std::optional<std::string> presented_key(const vl::http::Request& request) {
  // "x-api-key" wins when both headers are present. A non-text one is skipped, and "authorization"
  // is tried instead.
  if (const std::string* key = text_header(request, "x-api-key")) return *key;
  if (const std::string* authorization = text_header(request, "authorization");
      authorization && authorization->starts_with("Bearer ")) {
    // The prefix is case-sensitive with exactly one space: "Bearer vl_abc" gives "vl_abc", while
    // "bearer vl_abc" gives no key.
    return authorization->substr(7);
  }
  return std::nullopt;
}

bool within_limit(const ApiKeyRecord& record, std::int64_t count) {
  const std::uint32_t limit = daily_limit(record.tier);
  // A count equal to the limit still passes: with a limit of 100, a count of 100 goes on and 101
  // is answered 429.
  return limit == 0 || count <= static_cast<std::int64_t>(limit);
}

// Answers the request as its key check found, or passes it on.
void continue_after_check(KeyCheck check, vl::http::Request request, vl::http::Responder respond, Next next) {
  switch (check.outcome) {
    case KeyCheck::Outcome::ValidateFailed:
      vl::log::error(kAuthTarget, fmt::format("DB error validating API key: {}", check.error));
      respond(json_error(500, "internal_error", "Database error"));
      return;
    case KeyCheck::Outcome::NotFound:
      respond(json_error(401, "invalid_api_key", "API key not found or deactivated"));
      return;
    case KeyCheck::Outcome::CountFailed:
      vl::log::error(kAuthTarget, fmt::format("DB error checking usage: {}", check.error));
      respond(json_error(500, "internal_error", "Rate limit check failed"));
      return;
    case KeyCheck::Outcome::Passed: break;
  }
  // Only the Passed outcome reaches this point, and the code relies on it carrying a record.
  const ApiKeyRecord& record = *check.record;
  if (!within_limit(record, check.count)) {
    const std::uint32_t limit = daily_limit(record.tier);
    std::string body;
    // Sorted keys give the body the fixed order error, limit, message, used.
    vl::json::Writer(body, vl::json::KeyOrder::Sorted)
        .begin_object()
        .key("error")
        .string("rate_limit_exceeded")
        .key("limit")
        .u64(limit)
        .key("message")
        .string(fmt::format("Daily limit of {} requests exceeded", limit))
        .key("used")
        .i64(check.count)
        .end_object();
    respond(json_text_response(429, std::move(body)));
    return;
  }
  AuthInfo auth{record.id, record.key_prefix, record.name, record.tier};
  next(std::move(request), std::move(auth), std::move(respond));
}

}  // namespace

std::uint32_t daily_limit(ApiTier tier) {
  // Indexed by the tier's numeric value. The third entry, 0, means no limit.
  static constexpr std::uint32_t kLimits[] = {100, 10000, 0};
  return kLimits[static_cast<std::size_t>(tier)];
}

void require_api_key(KeyCheckLane& checks, vl::http::Request request, vl::http::Responder respond, Next next,
                     std::function<void()> passing) {
  std::optional<std::string> key = presented_key(request);
  if (!key) {
    respond(
        json_error(401, "missing_api_key", "API key required. Set x-api-key header or Authorization: Bearer <key>"));
    return;
  }
  if (!key->starts_with("vl_")) {
    respond(json_error(401, "invalid_api_key", "API key must start with 'vl_'"));
    return;
  }
  // The rest of the request goes back to the loop of its connection: answers
  // written there need no further hand-off, and the handler runs where the
  // request's own node calls are made. Off a server loop it runs in place.
  LoopPost on_loop = this_loop_post();
  // Stays empty unless both passing and a loop exist, so off a server loop passing never runs.
  KeyCheckLane::Ran ran;
  if (passing && on_loop) {
    // on_loop is copied here before it is moved into the check callback below. told makes sure
    // passing is posted at most once, however often the lane reports.
    ran = [on_loop, passing = std::move(passing), told = false](const KeyCheck& check) mutable {
      // passing runs only for a check that continue_after_check would also let through, so a 429
      // never follows it.
      if (told || check.outcome != KeyCheck::Outcome::Passed || !within_limit(*check.record, check.count)) return;
      told = true;
      on_loop(std::move(passing));
    };
  }
  checks.check(
      *key,
      [on_loop = std::move(on_loop), request = std::move(request), respond = std::move(respond),
       next = std::move(next)](KeyCheck check) mutable {
        auto go_on = [check = std::move(check), request = std::move(request), respond = std::move(respond),
                      next = std::move(next)]() mutable {
          continue_after_check(std::move(check), std::move(request), std::move(respond), std::move(next));
        };
        if (on_loop) {
          // The check, request, responder and next all move into go_on, so the answer is written
          // from the connection's own loop.
          on_loop(std::move(go_on));
        } else {
          go_on();
        }
      },
      std::move(ran));
}

bool secrets_equal(std::string_view a, std::string_view b) {
  const vl::Sha256Digest da = vl::sha256(a);
  const vl::Sha256Digest db = vl::sha256(b);
  // volatile keeps every byte's comparison in the loop instead of letting it stop at the first
  // difference.
  volatile std::uint8_t diff = 0;
  // Both digests have the same length, so the loop takes the same number of steps for any pair of
  // inputs.
  for (std::size_t i = 0; i < da.size(); ++i) diff = diff | (da[i] ^ db[i]);
  return diff == 0;
}

void require_master_key(const AppState& state, vl::http::Request request, vl::http::Responder respond, Next next) {
  const std::string& configured = state.config.auth.master_key;
  const std::string* presented = text_header(request, "x-master-key");
  // An empty configured key rejects every request, including one that sends an empty header.
  if (configured.empty() || !presented || !secrets_equal(*presented, configured)) {
    respond(json_error(403, "forbidden", "Master key required for admin operations"));
    return;
  }
  // Admin requests go on without any AuthInfo.
  next(std::move(request), std::nullopt, std::move(respond));
}

}  // namespace vl_api
