// The WebSocket stream itself and its reads; the handshake and the writes
// have units of their own (see websocket_stream.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include <boost/asio/buffer.hpp>

#include "common/http/detail/websocket_stream.h"
#include "common/http/detail/websocket_stream_impl.h"

namespace vl::http::detail {

namespace websocket = boost::beast::websocket;

WebSocketStream::WebSocketStream(Socket socket, std::string leftover, std::uint64_t max_frame)
    : impl_(std::make_unique<Impl>(std::move(socket), std::move(leftover), max_frame)) {}

WebSocketStream::~WebSocketStream() = default;

void WebSocketStream::configure() {
  websocket::stream_base::timeout timeouts =
      websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
  timeouts.keep_alive_pings = false;
  impl_->ws.set_option(timeouts);
  // The session enforces its own limits while reading: per message there,
  // per frame header in the stream beneath (FrameWatch).
  impl_->ws.read_message_max(0);
  impl_->ws.auto_fragment(false);
}

bool WebSocketStream::is_message_done() const { return impl_->ws.is_message_done(); }

int WebSocketStream::refusal() const { return impl_->ws.next_layer().refusal(); }

Socket& WebSocketStream::socket() { return impl_->ws.next_layer().next_layer(); }

Task<std::pair<error_code, std::size_t>> WebSocketStream::read_some(std::string& message, std::size_t max) {
  auto& ws = impl_->ws;
  // The library asks the buffer for this much room; the string's own growth
  // (resize) would overshoot the message's end by up to its whole size.
  const std::size_t wanted = message.size() + std::min(ws.read_size_hint(), max);
  if (wanted > message.capacity()) {
    std::size_t to = std::max(wanted, 2 * message.capacity());
    // Known only once the message's last frame is under way.
    const std::size_t rest = ws.read_size_hint(std::numeric_limits<std::size_t>::max());
    if (rest != std::numeric_limits<std::size_t>::max()) to = std::max(wanted, std::min(to, message.size() + rest));
    std::string larger;
    larger.reserve(to);
    larger.append(message);
    message.swap(larger);
  }
  auto buffer = asio::dynamic_buffer(message);
  auto [ec, n] = co_await ws.async_read_some(buffer, max, use_task);
  co_return std::pair(ec, n);
}

void WebSocketStream::on_close_frame(std::function<void()> seen) {
  impl_->ws.next_layer().watch().on_close = std::move(seen);
}

WebSocketStream::Ahead WebSocketStream::look_ahead() {
  const PrefixedStream& stream = impl_->ws.next_layer();
  const FrameWatch& watch = stream.watch();
  if (watch.close_seen()) return Ahead::close;
  const int fd = socket().native_handle();
  unsigned char first = 0;
  bool unread = false;
  if (const std::string_view prefix = stream.unread_prefix(); !prefix.empty()) {
    first = static_cast<unsigned char>(prefix.front());
    unread = true;
  } else {
    const ssize_t n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Ahead::gone;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Ahead::gone;
    unread = n > 0;
  }
  if (!unread) return Ahead::nothing;
  if (watch.at_frame_start() && (first & 0x0f) == FrameWatch::kCloseOpcode) return Ahead::close;
  // Unread bytes keep the socket readable and hide an end of stream or a
  // reset behind them; the connection's state shows both.
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return Ahead::gone;
  switch (info.tcpi_state) {
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_CLOSE: return Ahead::gone;
    default: return Ahead::bytes;
  }
}

}  // namespace vl::http::detail
