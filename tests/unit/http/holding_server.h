// A server that keeps every request unanswered until the test answers it, as a
// node or service that hangs: for tests of what happens while an answer is
// pending, and of callers that leave before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tests/unit/http/test_server.h"

namespace vl::http::test {

class HoldingServer {
 public:
  HoldingServer();
  // Answers still held go while the server's io_context can still take them.
  ~HoldingServer();

  std::uint16_t port() const { return server_.port(); }
  Server& server() { return server_.server(); }
  // The requests held so far.
  std::size_t held();
  // The `i`-th held request's responder (a copy: answering it answers the request).
  Responder responder(std::size_t i);
  // Its body.
  std::string body(std::size_t i);

 private:
  Options options();

  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<Responder> held_;
  TestServer server_;  // last: it stops before what its handler uses goes away
};

}  // namespace vl::http::test
