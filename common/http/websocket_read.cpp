// The WebSocket stream itself and its reads; the handshake and the writes
// have units of their own (see websocket_stream.h).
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

Task<std::pair<error_code, std::size_t>> WebSocketStream::read_some(boost::beast::flat_buffer& buffer,
                                                                    std::size_t max) {
  auto [ec, n] = co_await impl_->ws.async_read_some(buffer, max, use_task);
  co_return std::pair(ec, n);
}

}  // namespace vl::http::detail
