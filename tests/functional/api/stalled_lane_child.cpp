// vl-api's serving stack (run time, HTTP server with the service's options,
// the real routes) on a database whose time-out is short, with three public
// targets of its own to stall the write lane on purpose: /status?hold answers
// once a write has begun its transaction and holds it before its commit,
// /status?release lets it commit, and /status?idle answers "idle" when
// neither lane has work and no other connection is open. Writes "port N" once it listens.
// Usage: stalled_lane_child <directory for the database> <time-out in ms> <master key>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/service.h"
#include "common/fatal.h"
#include "common/http/server.h"
#include "common/log.h"
#include "common/process_setup.h"
#include "common/runtime.h"
#include "db/database.h"

namespace {

struct Hold {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // As vl-api's main sets itself up.
  vl::prepare_process();
  vl::exit_fatally_on_terminate("Server error: ");
  vl::Runtime runtime(2, vl::Runtime::TaskFailure::report_and_continue);
  vl::log::init("vl_api=info", "error");

  const vl_api::PoolOptions pool{.acquire_timeout = std::chrono::milliseconds(std::stoul(argv[2]))};
  auto db = vl_api::Database::connect(std::string(argv[1]) + "/vl_api.db", pool);
  if (!db) return 1;
  auto key_checks = vl_api::KeyCheckLane::create(*db);
  if (!key_checks) return 1;
  vl_api::ApiConfig config = vl_api::ApiConfig::defaults();
  config.auth.master_key = argv[3];
  auto state =
      std::make_shared<const vl_api::AppState>(vl_api::AppState{.db = *db,
                                                                .key_checks = *key_checks,
                                                                .config = config,
                                                                .http_client = nullptr,
                                                                .node_calls = nullptr,
                                                                .started_at = std::chrono::steady_clock::now()});
  const auto service = std::make_shared<const vl_api::ApiService>(
      std::move(state), [&runtime](std::function<void()> work) { runtime.post(std::move(work)); });

  const auto hold = std::make_shared<Hold>();
  std::unique_ptr<vl::http::Server> server;
  vl::http::Options options = vl_api::ApiService::server_options(service, "127.0.0.1", 0);
  options.on_request = [service, hold, &server, db = *db, lane = *key_checks](vl::http::Request request,
                                                                              vl::http::Responder respond) {
    if (request.target == "/status?hold") {
      db.run_write(
          [hold, respond](vl_api::Connection& c) -> vl::Result<void, vl_api::DbError> {
            if (auto begun = c.execute("BEGIN IMMEDIATE"); !begun) return begun;
            respond(vl::http::make_response(200, "text/plain", "held"));
            std::unique_lock lock(hold->mutex);
            hold->opened.wait(lock, [&] { return hold->open; });
            lock.unlock();
            return c.execute("COMMIT");
          },
          [](vl::Result<void, vl_api::DbError>) {});
      return;
    }
    if (request.target == "/status?release") {
      {
        const std::lock_guard lock(hold->mutex);
        hold->open = true;
      }
      hold->opened.notify_all();
      respond(vl::http::make_response(200, "text/plain", "released"));
      return;
    }
    if (request.target == "/status?idle") {
      const bool idle = lane->idle_for_test() && db.write_lane_idle_for_test() && server->active_connections() == 1;
      respond(vl::http::make_response(200, "text/plain", idle ? "idle" : "busy"));
      return;
    }
    service->handle(std::move(request), std::move(respond));
  };
  auto started = vl::http::Server::start(runtime.context(), std::move(options));
  if (!started) return 1;
  server = std::move(started).value();
  std::printf("port %u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  runtime.serve_on_this_thread();
  return 1;
}
