// The WebSocket handshake's answer, in a unit of its own: see websocket_stream.h.
#include "common/http/detail/websocket_stream.h"
#include "common/http/detail/websocket_stream_impl.h"

namespace vl::http::detail {

Task<error_code> WebSocketStream::accept(const UpgradeRequest& upgrade) {
  auto [ec] = co_await impl_->ws.async_accept(upgrade, use_task);
  co_return ec;
}

}  // namespace vl::http::detail
