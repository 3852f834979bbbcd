// What WebSocketStream holds: only its own units include this.
#pragma once

#include <boost/beast/websocket/stream.hpp>

#include "common/http/detail/prefixed_stream.h"
#include "common/http/detail/websocket_stream.h"

namespace vl::http::detail {

struct WebSocketStream::Impl {
  Impl(Socket socket, std::string leftover, std::uint64_t max_frame)
      : ws(std::move(socket), std::move(leftover), max_frame) {}

  boost::beast::websocket::stream<PrefixedStream> ws;
};

}  // namespace vl::http::detail
