// The state every handler receives: built once at start and never changed,
// and shared by the requests (HandlerContext) rather than copied for each.
#pragma once

#include <chrono>
#include <memory>

#include "client/http_client.h"
#include "config/api_config.h"
#include "db/database.h"
#include "db/key_checks.h"

namespace vl_api {

class SharedCalls;

struct AppState {
  Database db;
  // The API-key layer's checks, committed in groups.
  std::shared_ptr<KeyCheckLane> key_checks;
  ApiConfig config;
  std::shared_ptr<HttpClient> http_client;
  // The node calls without parameters, shared by the requests that want them at once.
  std::shared_ptr<SharedCalls> node_calls;
  std::chrono::steady_clock::time_point started_at;
};

}  // namespace vl_api
