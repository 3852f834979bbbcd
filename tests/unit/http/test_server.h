// A server on 127.0.0.1 at a free port, run by threads of its own, plus the
// waiting helper the tests use instead of sleeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/server.h"
#include "tests/support/wait_until.h"

namespace vl::http::test {

class TestServer {
 public:
  explicit TestServer(Options options, unsigned threads = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  std::string url(std::string_view path = "/") const;
  // What a test can show of the server when a client of it hangs: its open
  // connections and how many requests reached the handler.
  std::string state() const;

 private:
  struct Runner;
  std::shared_ptr<std::atomic<std::size_t>> requests_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<Server> server_;
};

using vl::test::wait_until;

// A handler that answers 200 with "<method> <target> <body>" in text.
RequestHandler echo_handler();

}  // namespace vl::http::test
