// The TCP stream under a WebSocket session. It first gives back bytes already
// read from it: the HTTP/1.1 parser may read past an upgrade request into the
// client's first frames, and none may be lost. And it drops the Server header
// from the handshake answer, the first thing written, which the WebSocket
// library always adds naming itself and its version. It also watches the
// client's frame headers (FrameWatch): a refused frame ends the reads with an
// error, and refusal() tells the close code to send.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "common/http/detail/frame_watch.h"
#include "common/http/detail/server_state.h"

namespace vl::http::detail {

class PrefixedStream {
 public:
  using executor_type = Executor;

  PrefixedStream(Socket socket, std::string prefix, std::uint64_t max_frame)
      : next_(std::move(socket)), prefix_(std::move(prefix)), watch_(max_frame) {}

  // The close code for a refused frame; 0 when none was.
  int refusal() const { return watch_.refusal(); }
  // The watch over the bytes passed on so far, and the given bytes still to
  // pass (before any of the socket's).
  const FrameWatch& watch() const { return watch_; }
  FrameWatch& watch() { return watch_; }
  std::string_view unread_prefix() const { return std::string_view(prefix_).substr(used_); }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Socket& next_layer() noexcept { return next_; }
  const Socket& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (watch_.refusal() != 0) {
            boost::asio::post(next_.get_executor(),
                              [h = std::move(handler)]() mutable { h(boost::asio::error::connection_aborted, 0); });
            return;
          }
          if (used_ == prefix_.size()) {
            next_.async_read_some(
                b, [this, b, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                  if (!ec) n = watched(b, n);
                  if (!ec && n == 0) ec = boost::asio::error::connection_aborted;
                  h(ec, n);
                });
            return;
          }
          std::size_t n = boost::asio::buffer_copy(b, boost::asio::buffer(prefix_) + used_);
          used_ += n;
          if (used_ == prefix_.size()) std::string().swap(prefix_), used_ = 0;
          n = watched(b, n);
          const boost::system::error_code ec =
              n == 0 ? boost::asio::error::connection_aborted : boost::system::error_code{};
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(executor, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (handshake_written_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          // The answer's head comes whole in the first write.
          handshake_written_ = true;
          const std::size_t size = boost::asio::buffer_size(b);
          auto text = std::make_shared<std::string>(size, '\0');
          boost::asio::buffer_copy(boost::asio::buffer(*text), b);
          drop_server_header(*text);
          boost::asio::async_write(
              next_, boost::asio::buffer(*text),
              [text, size, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
                // The caller's bytes are all written.
                h(ec, ec ? 0 : size);
              });
        },
        token, buffers);
  }

 private:
  // How many of the `n` bytes read into `buffers` pass the frame watch.
  template <class MutableBuffers>
  std::size_t watched(const MutableBuffers& buffers, std::size_t n) {
    std::size_t passed = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      const boost::asio::mutable_buffer piece = *it;
      const std::size_t size = std::min(piece.size(), n);
      const std::size_t ok = watch_.scan(static_cast<const unsigned char*>(piece.data()), size);
      passed += ok;
      if (ok < size) break;
      n -= size;
    }
    return passed;
  }

  static void drop_server_header(std::string& head) {
    const std::size_t end = head.find("\r\n\r\n");
    const std::size_t at = head.find("\r\nServer:");
    if (at == std::string::npos || end == std::string::npos || at >= end) return;
    const std::size_t line_end = head.find("\r\n", at + 2);
    head.erase(at, line_end - at);
  }

  Socket next_;
  std::string prefix_;
  std::size_t used_ = 0;
  bool handshake_written_ = false;
  FrameWatch watch_;
};

// How the WebSocket stream closes what it runs on: as the TCP stream beneath.
inline void teardown(boost::beast::role_type role, PrefixedStream& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type role, PrefixedStream& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace vl::http::detail
