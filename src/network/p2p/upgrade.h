// Internal to the swarm's units: a TCP connection upgraded to an encrypted,
// multiplexed one (multistream-select, Noise XX, then Yamux's negotiation).
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "common/ed25519.h"
#include "common/result.h"
#include "network/p2p/asio_support.h"
#include "network/p2p/connection.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p::detail {

struct Upgraded {
  UpgradedSocket socket;
  PeerId peer;
};

// The socket stays the caller's, so its watchdog can close it; it is moved
// out only once the upgrade succeeded. A dialer that expects a peer fails
// with a mismatch before it says anything more once the remote is another.
awaitable<vl::Result<Upgraded, P2pError>> upgrade(asio::ip::tcp::socket& socket,
                                                  const vl::ed25519::SigningKey& identity, bool dialer,
                                                  std::optional<PeerId> expected);

}  // namespace velmora::p2p::detail
