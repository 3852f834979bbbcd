// The state every handler receives: built once at start and never changed.
// Copies share the database pool and the HTTP client and duplicate the
// configuration's texts.
#pragma once

#include <chrono>
#include <memory>

#include "app/http_client.h"
#include "config/api_config.h"
#include "db/database.h"

namespace vl_api {

class SharedCalls;

struct AppState {
  Database db;
  ApiConfig config;
  std::shared_ptr<HttpClient> http_client;
  // The node calls without parameters, shared by the requests that want them at once.
  std::shared_ptr<SharedCalls> node_calls;
  std::chrono::steady_clock::time_point started_at;
};

}  // namespace vl_api
