// vl-api's serving stack (run time, HTTP server with the service's options,
// database pool) where three paths fail on purpose, each on another kind of
// thread; every other request goes to the real service. For tests of what a
// failing handler does to the process. Writes "port N" once it listens.
// Usage: failing_handlers_child <directory for the database>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "app/service.h"
#include "common/fatal.h"
#include "common/http/server.h"
#include "common/process_setup.h"
#include "common/runtime.h"
#include "db/database.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // As vl-api's main sets itself up.
  vl::prepare_process();
  vl::exit_fatally_on_terminate("Server error: ");
  vl::Runtime runtime(2, vl::Runtime::TaskFailure::report_and_continue);

  auto db = vl_api::Database::connect(std::string(argv[1]) + "/vl_api.db");
  if (!db) return 1;
  auto key_checks = vl_api::KeyCheckLane::create(*db);
  if (!key_checks) return 1;
  auto state =
      std::make_shared<const vl_api::AppState>(vl_api::AppState{.db = *db,
                                                                .key_checks = *key_checks,
                                                                .config = vl_api::ApiConfig::defaults(),
                                                                .http_client = nullptr,
                                                                .node_calls = nullptr,
                                                                .started_at = std::chrono::steady_clock::now()});
  const auto service = std::make_shared<const vl_api::ApiService>(
      std::move(state), [&runtime](std::function<void()> work) { runtime.post(std::move(work)); });

  vl::http::Options options = vl_api::ApiService::server_options(service, "127.0.0.1", 0);
  options.on_request = [service, &runtime, db = *db](vl::http::Request request, vl::http::Responder respond) {
    if (request.target == "/status") throw std::runtime_error("status broke on a server thread");
    if (request.target == "/docs") {
      db.run(
          [](vl_api::Connection&) -> vl::Result<void, vl_api::DbError> {
            throw std::runtime_error("docs broke on a pool thread");
          },
          [respond](vl::Result<void, vl_api::DbError>) { respond(vl::http::make_response(200, "text/plain", "")); });
      return;
    }
    if (request.target == "/webhooks/stripe") {
      runtime.post([respond] { throw std::runtime_error("webhook broke in the run time"); });
      return;
    }
    service->handle(std::move(request), std::move(respond));
  };
  auto server = vl::http::Server::start(runtime.context(), std::move(options));
  if (!server) return 1;
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  runtime.serve_on_this_thread();
  return 1;
}
