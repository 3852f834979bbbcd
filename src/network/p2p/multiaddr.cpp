/*
 * Parses text multiaddresses into a list of protocol and value components, rewrites each value
 * into one canonical form so that equal addresses compare equal, and renders the list back to
 * text. parse walks the text one slash-separated name and value pair at a time, looks each name up
 * in the shared name table and checks the value with canonical_value. tcp_target and peer_id then
 * read the parsed list, for dialling and for checking identity.
 */
#include "network/p2p/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace velmora::p2p {
namespace {

struct ProtocolName {
  Protocol protocol;
  std::string_view name;
};
// One entry per Protocol enumerator, searched in both directions: by name_of when writing text and
// by protocol_named when parsing it.
constexpr std::array<ProtocolName, 8> kNames{{
    {Protocol::Ip4, "ip4"},
    {Protocol::Ip6, "ip6"},
    {Protocol::Tcp, "tcp"},
    {Protocol::Dns, "dns"},
    {Protocol::Dns4, "dns4"},
    {Protocol::Dns6, "dns6"},
    {Protocol::Dnsaddr, "dnsaddr"},
    {Protocol::P2p, "p2p"},
}};

std::string_view name_of(Protocol p) {
  for (const auto& n : kNames) {
    if (n.protocol == p) return n.name;
  }
  // Every enumerator has an entry, so only a Protocol value outside the enum reaches this.
  return "?";
}

std::optional<Protocol> protocol_named(std::string_view name) {
  for (const auto& n : kNames) {
    if (n.name == name) return n.protocol;
  }
  // The older name of /p2p, still written by some tools.
  if (name == "ipfs") return Protocol::P2p;
  return std::nullopt;
}

P2pError invalid(std::string_view what, std::string_view value) {
  return P2pError{"invalid " + std::string(what) + " '" + std::string(value) + "'"};
}

// Returns the value in the form to_string writes back, so, for example, "0:0::1" and "::1" under
// /ip6 both become "::1" and compare equal.
vl::Result<std::string, P2pError> canonical_value(Protocol p, std::string_view value) {
  switch (p) {
    case Protocol::Ip4: {
      in_addr addr{};
      const std::string s(value);
      if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return vl::Err(invalid("IPv4 address", value));
      char buf[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &addr, buf, sizeof buf);
      return std::string(buf);
    }
    case Protocol::Ip6: {
      in6_addr addr{};
      const std::string s(value);
      if (inet_pton(AF_INET6, s.c_str(), &addr) != 1) return vl::Err(invalid("IPv6 address", value));
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, &addr, buf, sizeof buf);
      return std::string(buf);
    }
    case Protocol::Tcp: {
      unsigned port = 0;
      const auto* end = value.data() + value.size();
      const auto [ptr, ec] = std::from_chars(value.data(), end, port);
      // from_chars rejects a sign, spaces and overflow of unsigned, and the ptr check rejects
      // trailing text such as "80x"; "080" is accepted and written back as "80".
      if (value.empty() || ec != std::errc() || ptr != end || port > 65535) return vl::Err(invalid("port", value));
      return std::to_string(port);
    }
    case Protocol::Dns:
    case Protocol::Dns4:
    case Protocol::Dns6:
    case Protocol::Dnsaddr: {
      // 253 is the longest host name allowed; case is kept, so "Example.org" and "example.org"
      // stay distinct values.
      if (value.empty() || value.size() > 253) return vl::Err(invalid("host name", value));
      for (const char c : value) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return vl::Err(invalid("host name", value));
      }
      return std::string(value);
    }
    // Whatever form PeerId::parse accepts is rewritten as base58.
    case Protocol::P2p: {
      auto id = PeerId::parse(value);
      if (!id) return vl::Err(id.error());
      return id->to_base58();
    }
  }
  // Reached only for a Protocol value outside the enum, since every enumerator has a case above.
  return vl::Err(P2pError{"unknown protocol"});
}

}  // namespace

vl::Result<Multiaddr, P2pError> Multiaddr::parse(std::string_view text) {
  if (text.empty()) return vl::Err(P2pError{"empty multiaddress"});
  if (text.front() != '/') return vl::Err(P2pError{"multiaddress '" + std::string(text) + "' must start with '/'"});
  // A single trailing slash is harmless and common in hand-written addresses.
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::vector<Component> components;
  std::size_t pos = 1;
  // The bound is <= so that a slash ending the text starts one more pass, finds an empty name and
  // fails; after a final value with no slash, pos becomes size + 1 and the loop ends.
  while (pos <= text.size()) {
    const std::size_t name_end = std::min(text.find('/', pos), text.size());
    const std::string_view name = text.substr(pos, name_end - pos);
    if (name.empty()) return vl::Err(P2pError{"empty protocol name in '" + std::string(text) + "'"});
    const auto protocol = protocol_named(name);
    if (!protocol) return vl::Err(P2pError{"unknown protocol '" + std::string(name) + "'"});
    // A name with nothing after it, as in "/ip4", has no value to read.
    if (name_end >= text.size()) return vl::Err(P2pError{"missing value for protocol '" + std::string(name) + "'"});
    const std::size_t value_end = std::min(text.find('/', name_end + 1), text.size());
    const std::string_view value = text.substr(name_end + 1, value_end - name_end - 1);
    if (value.empty()) return vl::Err(P2pError{"missing value for protocol '" + std::string(name) + "'"});
    auto canonical = canonical_value(*protocol, value);
    if (!canonical) return vl::Err(canonical.error());
    components.push_back(Component{*protocol, std::move(*canonical)});
    pos = value_end + 1;
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) {
    out += '/';
    out += name_of(c.protocol);
    out += '/';
    out += c.value;
  }
  return out;
}

std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
  // Needs a host first and tcp second; after those, at most one component is allowed, and it must
  // be /p2p. For example, "/dns4/example.org/tcp/4001/p2p/<id>" gives host "example.org" and port
  // 4001, while a second /p2p gives nullopt.
  if (components_.size() < 2 || components_[1].protocol != Protocol::Tcp) return std::nullopt;
  const auto& host = components_[0];
  if (host.protocol == Protocol::Tcp || host.protocol == Protocol::P2p || host.protocol == Protocol::Dnsaddr) {
    return std::nullopt;
  }
  for (std::size_t i = 2; i < components_.size(); ++i) {
    if (components_[i].protocol != Protocol::P2p || i + 1 != components_.size()) return std::nullopt;
  }
  // For components that came from parse, the port text is a decimal no greater than 65535, so
  // stoul succeeds and the cast keeps the value.
  return TcpTarget{host.protocol, host.value, static_cast<std::uint16_t>(std::stoul(components_[1].value))};
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Only the last component is looked at; a value that fails to parse gives nullopt, not an error.
  if (components_.empty() || components_.back().protocol != Protocol::P2p) return std::nullopt;
  auto id = PeerId::parse(components_.back().value);
  if (!id) return std::nullopt;
  return std::move(id).value();
}

// The new component is appended as given, without the checks or canonical rewriting that parse
// applies.
Multiaddr Multiaddr::with(Component c) const {
  auto copy = components_;
  copy.push_back(std::move(c));
  return Multiaddr(std::move(copy));
}

}  // namespace velmora::p2p
