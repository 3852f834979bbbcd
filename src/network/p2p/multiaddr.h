// Multiaddresses in text form: /ip4, /ip6, /tcp, /dns, /dns4, /dns6,
// /dnsaddr and /p2p components.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p {

enum class Protocol : std::uint8_t { Ip4, Ip6, Tcp, Dns, Dns4, Dns6, Dnsaddr, P2p };

struct Component {
  Protocol protocol;
  std::string value;  // canonical text of the value
  friend bool operator==(const Component&, const Component&) = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  static vl::Result<Multiaddr, P2pError> parse(std::string_view text);

  const std::vector<Component>& components() const { return components_; }
  std::string to_string() const;

  // The host and port of a /ip4|ip6|dns*/.../tcp/<port> prefix, for dialling.
  struct TcpTarget {
    Protocol host_protocol;
    std::string host;
    std::uint16_t port;
  };
  std::optional<TcpTarget> tcp_target() const;
  // The peer id of a trailing /p2p component.
  std::optional<PeerId> peer_id() const;

  Multiaddr with(Component c) const;

  friend bool operator==(const Multiaddr&, const Multiaddr&) = default;

 private:
  std::vector<Component> components_;
};

}  // namespace velmora::p2p
