// A blocking WebSocket client for the tests. Reads give up after a deadline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vl::http::test {

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, std::string_view target = "/");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(std::string_view text);
  // The next message, or nothing once the connection has closed.
  std::optional<std::string> read();
  // The server's close code after read() returned nothing (0 if none came).
  int close_code() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::http::test
