// Pieces of the HTTP/1.1 session that the WebSocket session shares.
#pragma once

#include <memory>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/http/detail/server_state.h"

namespace vl::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using UpgradeRequest = bhttp::request<bhttp::string_body>;

// Takes over a connection whose upgrade request has been read; `leftover`
// holds the bytes read behind it.
Task<> serve_websocket(std::shared_ptr<ServerState> state, std::shared_ptr<ConnectionSlot> slot, Socket socket,
                       UpgradeRequest upgrade, std::string leftover);

}  // namespace vl::http::detail
