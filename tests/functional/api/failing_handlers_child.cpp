// vl-api's serving stack (run time, HTTP server, service layers, database
// pool) with handlers that fail on each kind of thread, for tests of what a
// failing handler does to the process. Writes "port N" once it listens.
// Usage: failing_handlers_child <directory for the database>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/handler.h"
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
  const vl_api::AppState state{.db = *db,
                               .config = vl_api::ApiConfig::defaults(),
                               .http_client = nullptr,
                               .started_at = std::chrono::steady_clock::now()};
  auto handlers = vl_api::make_handlers();
  handlers["get_status"] = [](vl_api::HandlerContext, vl::http::Responder) {
    throw std::runtime_error("status broke on a server thread");
  };
  handlers["get_docs"] = [](vl_api::HandlerContext context, vl::http::Responder respond) {
    context.state.db.run(
        [](vl_api::Connection&) -> vl::Result<void, vl_api::DbError> {
          throw std::runtime_error("docs broke on a pool thread");
        },
        [respond](vl::Result<void, vl_api::DbError>) { respond(vl::http::make_response(200, "text/plain", "")); });
  };
  handlers["stripe_webhook"] = [&runtime](vl_api::HandlerContext, vl::http::Responder respond) {
    boost::asio::post(runtime.context(), [respond] { throw std::runtime_error("webhook broke in the run time"); });
  };
  const vl_api::ApiService service(state, std::move(handlers));
  auto server =
      vl::http::Server::start(runtime.context(), vl_api::ApiService::server_options(service, "127.0.0.1", 0));
  if (!server) return 1;
  std::printf("port %u\n", static_cast<unsigned>((*server)->port()));
  std::fflush(stdout);
  runtime.serve_on_this_thread();
  return 1;
}
