// The stages that guard the key group and the admin group: each either
// answers a request itself or passes it on to the rest of the chain.
//
// Both take what they pass on by value: the API-key layer continues after its
// database work, when the caller's stack is long gone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/http/server.h"
#include "db/key_checks.h"
#include "request/app_state.h"
#include "request/auth_info.h"

namespace vl_api {

// The rest of the chain: the handler, or the 404 and 405 answers.
using Next = std::function<void(vl::http::Request request, std::optional<AuthInfo> auth, vl::http::Responder respond)>;

// The daily request limit of a tier; 0 means no limit.
std::uint32_t daily_limit(ApiTier tier);

// Finds the key in "x-api-key" or "authorization: Bearer <key>", looks it up,
// counts the request against the key's daily limit and passes it on with the
// caller's AuthInfo. Every request whose key is found is counted, whatever
// answers it afterwards. The key text is never logged or answered. Called on
// a server loop, the rest of the request runs on that loop; there `passing`,
// when given, runs first, once the check's statements have let the request
// through inside their transaction, right before the commit that decides.
void require_api_key(KeyCheckLane& checks, vl::http::Request request, vl::http::Responder respond, Next next,
                     std::function<void()> passing = {});

// Lets a request through when "x-master-key" equals the configured master key.
// With no master key configured the admin routes stay closed.
void require_master_key(const AppState& state, vl::http::Request request, vl::http::Responder respond, Next next);

// Compares two secrets in time that depends on neither: both are hashed first,
// so even their lengths stay hidden.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace vl_api
