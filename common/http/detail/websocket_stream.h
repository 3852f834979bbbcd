// The library's WebSocket stream over one connection, behind a small
// interface, so that its composed operations are instantiated in three units
// (websocket_accept.cpp, websocket_read.cpp, websocket_write.cpp) rather than
// all in the session's, which was the slowest unit of the whole build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/websocket/rfc6455.hpp>

#include "common/http/detail/http1.h"
#include "common/http/detail/server_state.h"

namespace vl::http::detail {

using boost::system::error_code;

class WebSocketStream {
 public:
  // `leftover`: the bytes read behind the upgrade request. Frames that
  // declare more than `max_frame` bytes are refused (see refusal()).
  WebSocketStream(Socket socket, std::string leftover, std::uint64_t max_frame);
  WebSocketStream(const WebSocketStream&) = delete;
  WebSocketStream& operator=(const WebSocketStream&) = delete;
  ~WebSocketStream();

  // The server's timeouts without keep-alive pings; no message limit and no
  // fragmenting of its own, since the session counts and writes whole
  // messages itself.
  void configure();
  Task<error_code> accept(const UpgradeRequest& upgrade);
  // Up to `max` bytes of the current message, appended to `message`, whose
  // storage grows by doubling but never past the message's end once its last
  // frame is under way: the storage read into is the message handed on.
  Task<std::pair<error_code, std::size_t>> read_some(std::string& message, std::size_t max);
  bool is_message_done() const;

  // What the client has sent beyond the frames read so far, seen without
  // reading any of it.
  enum class Ahead {
    nothing,  // nothing yet: the socket turns readable when something comes
    bytes,    // unread bytes, with no close frame known among them
    close,    // a close frame is next, or has reached the stream already
    gone,     // the client has ended the connection (FIN or reset)
  };
  Ahead look_ahead();
  // `seen` runs, on the stream's loop, when a close frame from the client
  // begins to arrive.
  void on_close_frame(std::function<void()> seen);
  // One whole text message.
  Task<error_code> write_text(std::string_view message);
  Task<error_code> close(boost::beast::websocket::close_code code);
  // The close code for a frame the stream beneath refused by its header, or 0.
  int refusal() const;
  Socket& socket();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vl::http::detail
