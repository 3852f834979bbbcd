// A blocking HTTP/1.1 client over one TCP connection, for driving the server
// byte by byte: well-formed requests, raw (malformed) bytes, and checks that the
// server closed the connection. Every read gives up after a deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"

namespace vl::http::test {

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool keep_alive = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void write(std::string_view bytes);
  // Reads one answer; `to_head` reads it as the answer to a HEAD request.
  ClientResponse read_response(bool to_head = false);
  // Writes a request with Content-Length and reads its answer.
  ClientResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                         const std::vector<Header>& headers = {});
  // True when the server has closed (end of stream or reset) before the deadline.
  bool closed_by_server();
  // Every byte until the server closes; nothing if the deadline passes first.
  std::optional<std::string> read_to_end();
  // Exactly `n` bytes (fewer if the connection ends or the deadline passes).
  std::string read_exactly(std::size_t n);
  // False once the connection no longer takes bytes, or has taken none for
  // the send timeout (20 s).
  bool try_write(std::string_view bytes);
  // What the socket takes of `bytes` at once, without waiting.
  std::size_t send_now(std::string_view bytes);
  // Ends both directions at once; a write blocked in another thread returns
  // false. Safe from any thread.
  void shut_down();
  // True when the server has sent something or closed; reads nothing.
  bool server_spoke();
  // Resets the connection (an abortive close: RST, not FIN). Nothing may be
  // called afterwards but the destructor.
  void send_reset();
  // Ends the sending direction only (FIN); answers can still be read.
  void close_sending();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text of a request with Content-Length.
std::string format_request(std::string_view method, std::string_view target, std::string_view body,
                           const std::vector<Header>& headers = {});

}  // namespace vl::http::test
