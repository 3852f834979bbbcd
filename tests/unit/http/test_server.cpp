/*
 * Runs a Server on a boost::asio io_context driven by a fixed number of its own threads, and tears
 * it down in a set order. The constructor wraps any request handler so that each call bumps a
 * shared counter, which state() reports. The destructor stops the server, joins the threads, then
 * destroys the server before the io_context. All of teardown runs under a watchdog that aborts the
 * program with the earlier state if it stalls.
 */
#include "tests/unit/http/test_server.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vl::http::test {

struct TestServer::Runner {
  boost::asio::io_context io;
  // The work guard keeps io.run() from returning while the context has no handlers yet, so the
  // threads started below stay alive until join().
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::jthread> threads;

  explicit Runner(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runner() { join(); }
  // Dropping the guard and stopping the context makes each run() return; clearing the vector then
  // joins the jthreads, and a second call finds nothing left to join.
  void join() {
    work.reset();
    io.stop();
    threads.clear();
  }
};

TestServer::TestServer(Options options, unsigned threads) : runner_(std::make_unique<Runner>(threads)) {
  if (options.on_request) {
    // The counter is captured as a shared_ptr copy, so the wrapped handler keeps it alive for as
    // long as the server holds the handler.
    options.on_request = [inner = std::move(options.on_request), requests = requests_](Request r, Responder respond) {
      requests->fetch_add(1);
      inner(std::move(r), std::move(respond));
    };
  }
  auto started = Server::start(runner_->io, std::move(options));
  // Throwing here destroys the already built runner_, whose destructor joins its threads, so a
  // failed start leaves no thread behind.
  if (!started) throw std::runtime_error("server did not start: " + started.error());
  server_ = std::move(started).value();
}

namespace {

// Joining threads cannot be given up on: a teardown stuck past this ends the
// test program with the server's state, instead of hanging it until CTest's
// own limit with nothing to show.
constexpr auto kTeardownDeadline = std::chrono::seconds(60);

}  // namespace

TestServer::~TestServer() {
  // Taken before stopping, while server_ still exists, because this text is what the watchdog
  // prints if teardown hangs.
  const std::string before = state();
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate makes wait_for return true once done is set, so a timely teardown ends the
    // watchdog without printing.
    if (done_changed.wait_for(lock, kTeardownDeadline, [&] { return done; })) return;
    std::fprintf(stderr, "the test server did not stop within %lld s; when asked to: %s\n",
                 static_cast<long long>(kTeardownDeadline.count()), before.c_str());
    std::abort();
  });
  // Stopping before joining lets the handlers still queued on the context finish or be cancelled,
  // so the threads can exit.
  server_->stop();
  runner_->join();
  server_.reset();  // the server goes before its io_context
  runner_.reset();
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
}

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::string TestServer::state() const {
  return "server on port " + std::to_string(port()) + ": " + std::to_string(server_->active_connections()) +
         " connections open, " + std::to_string(requests_->load()) + " requests reached its handler, at most " +
         std::to_string(server_->peak_connection_bytes()) + " bytes held by one connection";
}

RequestHandler echo_handler() {
  return sync_handler(
      [](const Request& r) { return make_response(200, "text/plain", r.method + " " + r.target + " " + r.body); });
}

}  // namespace vl::http::test
