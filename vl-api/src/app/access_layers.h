// The stages that guard the key group and the admin group: each either
// answers a request itself or passes it on to the rest of the chain.
#pragma once

#include <functional>

#include "app/app_state.h"
#include "common/http/server.h"
#include "db/database.h"

namespace vl_api {

using Next = std::function<void(vl::http::Request request, vl::http::Responder respond)>;

// Guards the key group and the answer for paths that match nothing. Until API
// keys can be issued and checked, no key can be valid: every request is
// answered 401 "missing_api_key".
void require_api_key(const Database& db, vl::http::Request request, vl::http::Responder respond, const Next& next);

// Guards the admin routes. Until the master-key check is built they stay
// closed: every request is answered 403 "forbidden".
void require_master_key(const AppState& state, vl::http::Request request, vl::http::Responder respond,
                        const Next& next);

}  // namespace vl_api
