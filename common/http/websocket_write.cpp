// WebSocket writes and the close handshake, in a unit of their own: see
// websocket_stream.h.
#include <boost/asio/buffer.hpp>

#include "common/http/detail/websocket_stream.h"
#include "common/http/detail/websocket_stream_impl.h"

namespace vl::http::detail {

Task<error_code> WebSocketStream::write_text(std::string_view message) {
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(message.data(), message.size()), use_task);
  co_return ec;
}

Task<error_code> WebSocketStream::close(boost::beast::websocket::close_code code) {
  auto [ec] = co_await impl_->ws.async_close(code, use_task);
  co_return ec;
}

}  // namespace vl::http::detail
