/*
 * Turns a bind address text into socket addresses. A literal IPv4 address, or a bracketed IPv6
 * one, is taken as is with its port. Anything else is split at its last colon and resolved with
 * getaddrinfo, keeping the IPv4 and IPv6 results in the order returned.
 */
#include "app/bind_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>

#include <fmt/format.h>

namespace vl_api {
namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars into a 16-bit value rejects a sign, trailing characters and values past 65535 such
  // as "70000". "0" is accepted.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<SocketAddress> parse_literal(std::string_view text) {
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:8082" gives "[::1]" and port
  // 8082.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  unsigned char buf[sizeof(in6_addr)];
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, std::string(host).c_str(), buf) == 1) return SocketAddress{std::string(host), *port};
    return std::nullopt;
  }
  // Unbracketed IPv6 such as "::1:8082" fails here as IPv4 and is left to the look-up.
  if (inet_pton(AF_INET, std::string(host).c_str(), buf) == 1) return SocketAddress{std::string(host), *port};
  return std::nullopt;
}

}  // namespace

vl::Result<std::vector<SocketAddress>, std::string> resolve_bind_address(std::string_view text) {
  if (auto literal = parse_literal(text)) return std::vector<SocketAddress>{std::move(*literal)};

  const std::size_t colon = text.rfind(':');
  // These two errors come only from this second parse, since a failed literal parse gives no
  // reason.
  if (colon == std::string_view::npos) return vl::Err(std::string("invalid socket address"));
  const std::string host(text.substr(0, colon));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return vl::Err(std::string("invalid port value"));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return vl::Err(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddress> addresses;
  // Entries of other families, or whose text conversion fails, are skipped.
  for (const addrinfo* a = found; a; a = a->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw && inet_ntop(a->ai_family, raw, ip, sizeof ip)) addresses.push_back(SocketAddress{ip, *port});
  }
  // The list is freed on both paths, before either result is returned.
  freeaddrinfo(found);
  if (addresses.empty()) return vl::Err(std::string("could not resolve to any address"));
  return addresses;
}

}  // namespace vl_api
