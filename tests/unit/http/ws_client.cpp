/*
 * Wraps a Boost.Beast WebSocket stream over a blocking TCP socket behind a pimpl, so the header
 * needs no Boost includes. The constructor connects to the loopback address, sets a receive
 * time-out on the socket and performs the upgrade handshake for `target`. After that, send, read,
 * close_code and close all act on that one stream, and each call blocks until it finishes.
 */
#include "tests/unit/http/ws_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vl::http::test {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

WsClient::WsClient(std::uint16_t port, std::string_view target) : impl_(std::make_unique<Impl>()) {
  auto& socket = impl_->ws.next_layer();
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval timeout{20, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
  // Zero lifts Beast's limit on incoming message size, so the tests can read large messages whole.
  impl_->ws.read_message_max(0);
}

WsClient::~WsClient() = default;

void WsClient::send(std::string_view text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

std::optional<std::string> WsClient::read() {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  impl_->ws.read(buffer, ec);
  // Any failure, a close frame from the server included, becomes nullopt rather than an exception;
  // close_code() then reports the code the peer sent.
  if (ec) return std::nullopt;
  return boost::beast::buffers_to_string(buffer.data());
}

// Reads the code of the close frame received; before one arrives, the reason's default code
// converts to 0.
int WsClient::close_code() const { return static_cast<int>(impl_->ws.reason().code); }

void WsClient::close() {
  boost::system::error_code ec;
  // The error code absorbs failures, so closing a connection that has already closed does not
  // throw.
  impl_->ws.close(websocket::close_code::normal, ec);
}

}  // namespace vl::http::test
