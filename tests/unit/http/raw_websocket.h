// A WebSocket client that writes its frames by hand, so that a test can stop
// halfway through a message, send a close frame while a message waits, or
// leave without one; over a PollSocket, so every read gives up at a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/unit/http/poll_socket.h"

namespace vl::http::test {

class RawWebSocket {
 public:
  // Connects and upgrades; a refused upgrade fails the test.
  // `stalls`: as PollSocket's.
  explicit RawWebSocket(std::uint16_t port, bool stalls = false);

  // A text message in one frame; false when the server took none of it for
  // the deadline.
  bool send(std::string_view text);
  // A message's header declaring `declared` bytes, and `sent` of them.
  bool send_part(std::size_t declared, std::size_t sent);
  // A close frame with code 1000.
  bool send_close();
  // Ends the sending direction only (FIN).
  void close_sending() { socket_.close_sending(); }
  // An abortive close: RST, not FIN.
  void send_reset() { socket_.send_reset(); }

  struct Frame {
    int opcode = -1;  // -1: none came, or one was cut short
    bool fin = false;
    std::string payload;
  };
  // The server's next frame (unmasked).
  Frame read_frame();
  // The payload of the next text frame, or why none came.
  std::string read_text();
  // True when the server ends the connection (end of stream or reset) before
  // the deadline; what it sends before is dropped.
  bool closed_by_server();

 private:
  PollSocket socket_;
};

}  // namespace vl::http::test
