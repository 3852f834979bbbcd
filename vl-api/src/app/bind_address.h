// Turns the bind address text "host:port" into the socket addresses to try,
// in order: a literal address as it is, a host name by looking it up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl_api {

struct SocketAddress {
  std::string ip;  // literal IPv4 or IPv6 text, no brackets
  std::uint16_t port = 0;
};

// "127.0.0.1:8082" and "[::1]:8082" need no look-up; "localhost:8082" and
// "::1:8082" (split at the last colon) are looked up. An empty list is never
// returned: no address at all is the error "could not resolve to any address".
vl::Result<std::vector<SocketAddress>, std::string> resolve_bind_address(std::string_view text);

}  // namespace vl_api
