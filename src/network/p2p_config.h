// The network's settings. The start command fills max_peers and
// bootstrap_peers from its options and keeps the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::network {

struct P2pConfig {
  // Multiaddress texts, each dialled once when the network is built.
  std::vector<std::string> bootstrap_peers;
  // Names the three gossip topics: the id itself, then "-sync" and "-tx" after it.
  std::string network_id = "velmora-mainnet";
  // The peer table's limit for discovered peers.
  std::uint64_t max_peers = 50;
  // A connection no protocol keeps in use is closed after this long.
  std::uint64_t idle_timeout_secs = 30;
  std::uint64_t heartbeat_secs = 10;
  // Kept for callers that set it; whether discovery runs is decided elsewhere.
  bool enable_mdns = true;

  // The defaults above; a plain value, so this cannot fail.
  static P2pConfig default_config() { return {}; }
};

}  // namespace velmora::network
