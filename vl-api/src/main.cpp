// vl-api: the REST service in front of one node. It takes no arguments: its
// settings come from "config.toml" in the working directory and the VL_
// environment variables. It serves until the process is killed; a failure to
// start ends it with status 101 and the reason on standard error.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/bind_address.h"
#include "app/service.h"
#include "client/http_client.h"
#include "common/fatal.h"
#include "common/file_limit.h"
#include "common/http/server.h"
#include "common/log.h"
#include "common/process_setup.h"
#include "common/runtime.h"
#include "config/api_config.h"
#include "db/database.h"
#include "handlers/shared_calls.h"
#include "request/app_state.h"

namespace {

constexpr std::string_view kTarget = "vl_api";

[[noreturn]] void fatal(std::string_view what, std::string_view diagnostic) {
  // Worker threads are still running: the helper ends without unwinding under them.
  vl::fatal_exit(std::string(what) + ": " + std::string(diagnostic));
}

vl_api::ApiConfig load_config() {
  auto loaded = vl_api::ApiConfig::load("config.toml");
  if (loaded) return std::move(loaded).value();
  vl::log::warn(kTarget, fmt::format("Config load failed ({}), using defaults", loaded.error().to_string()));
  return vl_api::ApiConfig::defaults();
}

// vl-api's event loops: half the processor cores it may use, at least one.
// It runs beside its node, whose own loops take a core each, and every request
// it serves makes the node work too; with a loop per core the two programs'
// threads take turns on the same cores, and the switches between them cost
// more than the loops gain. GET /status at 64 connections on eight cores, as
// a share of the node's own node_status rate, in rounds taken in turns with
// four loops (medians): five loops 0.67 where four gave 0.71, eight 0.54
// where four gave 0.71.
unsigned event_loops() { return std::max(1u, vl::http::usable_cores() / 2); }

// Tries each address the bind text resolves to and keeps the first that binds.
std::unique_ptr<vl::http::Server> bind_server(vl::Runtime& runtime,
                                              const std::shared_ptr<const vl_api::ApiService>& service,
                                              const std::string& bind_text, std::size_t max_connections,
                                              std::size_t memory_budget) {
  auto addresses = vl_api::resolve_bind_address(bind_text);
  if (!addresses) fatal("Failed to bind address", addresses.error());
  std::string last_error;
  for (const vl_api::SocketAddress& address : *addresses) {
    vl::http::Options options = vl_api::ApiService::server_options(service, address.ip, address.port);
    options.max_connections = max_connections;
    options.memory_budget_bytes = memory_budget;
    options.io_threads = event_loops();
    auto server = vl::http::Server::start(runtime.context(), std::move(options));
    if (server) return std::move(server).value();
    last_error = std::move(server).error();
  }
  fatal("Failed to bind address", last_error);
}

}  // namespace

// The service sets no bound of its own on connections: it holds as many as the
// process may open files, less room for its database, its client to the node
// and its logs.
constexpr std::size_t kReservedFiles = 64;

int main() {
  vl::prepare_process();
  vl::exit_fatally_on_terminate("Server error: ");
  const std::size_t max_connections = vl::connections_within(vl::raise_file_limit(), kReservedFiles);
  // libcurl's set-up is not safe once other threads run.
  const auto curl_library = vl_api::HttpClient::init_library();

  std::optional<vl::Runtime> runtime;
  try {
    runtime.emplace(std::thread::hardware_concurrency(), vl::Runtime::TaskFailure::report_and_continue);
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }

  vl::log::init("vl_api=info", "error");
  const vl_api::ApiConfig config = load_config();

  vl::log::info(kTarget, "🔑 Velmora REST API v0.1.0");
  vl::log::info(kTarget, fmt::format("📡 Starting on {}:{}", config.server.host, config.server.port));
  vl::log::info(kTarget, fmt::format("🔗 Proxying to JSON-RPC at {}:{}", config.rpc.host, config.rpc.port));

  auto db = vl_api::Database::connect(config.database.path);
  if (!db) fatal("Failed to connect to database", db.error().debug());
  vl::log::info(kTarget, fmt::format("📦 SQLite database initialized at {}", config.database.path));

  if (!curl_library) fatal("Failed to build the HTTP client", curl_library.error());
  auto http_client = vl_api::HttpClient::create();
  if (!http_client) fatal("Failed to build the HTTP client", http_client.error());
  auto node_calls = vl_api::SharedCalls::create(*http_client, config.rpc);
  auto key_checks = vl_api::KeyCheckLane::create(*db);
  if (!key_checks) fatal("Failed to connect to database", key_checks.error().debug());
  auto state = std::make_shared<const vl_api::AppState>(vl_api::AppState{
      .db = std::move(db).value(),
      .key_checks = std::move(key_checks).value(),
      .config = config,
      .http_client = std::move(http_client).value(),
      .node_calls = std::move(node_calls),
      .started_at = std::chrono::steady_clock::now(),
  });

  // The run time lives until the process ends: nothing it runs can outlive it.
  const auto service = std::make_shared<const vl_api::ApiService>(
      std::move(state), [&runtime](std::function<void()> work) { runtime->post(std::move(work)); });
  const std::string bind_text = fmt::format("{}:{}", config.server.host, config.server.port);
  const auto server =
      bind_server(*runtime, service, bind_text, max_connections, std::size_t{config.server.memory_budget_mib} << 20);

  vl::log::info(kTarget, "🚀 Velmora REST API ready at http://" + bind_text);
  vl::log::info(kTarget, "📖 Docs at http://" + bind_text + "/docs");

  runtime->serve_on_this_thread();
  fatal("Server error", "the run time stopped");
}
