// The node's gossip network: a fresh identity at every start, the swarm with
// gossipsub on it, the three topics, the bootstrap dials, and the loop that
// hands received blocks and transactions to the node's queues. The node only
// listens: it publishes nothing and answers no request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "network/network_queues.h"
#include "network/p2p/peer_id.h"
#include "network/p2p_config.h"
#include "network/peer_table.h"

namespace boost::asio {
class io_context;
}

namespace velmora::network {

class P2pNetwork {
 public:
  // Makes the identity, builds the swarm and gossip layer, subscribes the
  // topics `network_id`, then with "-sync", then with "-tx", and starts a dial
  // to each bootstrap address (skipping, with a WARN line, those that do not
  // parse or are refused at once). Waits for no connection. The node id and
  // the number are kept but not read.
  static boost::asio::awaitable<vl::Result<P2pNetwork, std::string>> with_config(boost::asio::io_context& io,
                                                                                 P2pConfig config, std::string node_id,
                                                                                 std::uint64_t number);

  // Takes the network over: listens on all IPv4 interfaces at `port` (0: any
  // free port; a failed bind is logged and the loop goes on without a
  // listener), then handles network events until the program ends.
  static boost::asio::awaitable<void> run(P2pNetwork network, std::uint16_t port, BlockChannel::Sender block_tx,
                                          TransactionChannel::Sender transaction_tx);

  P2pNetwork(P2pNetwork&&) noexcept;
  P2pNetwork& operator=(P2pNetwork&&) noexcept;
  ~P2pNetwork();

  const p2p::PeerId& local_peer_id() const;
  const P2pConfig& config() const { return config_; }
  const PeerTable& peer_table() const { return *peer_table_; }
  // With the table full, drops its lowest-reputation peer below 50 (and
  // from the gossip layer's explicit peers).
  void prune_low_reputation_peers();

  struct Stack;

 private:
  P2pNetwork(std::shared_ptr<Stack> stack, P2pConfig config, std::string node_id, std::uint64_t number);

  std::shared_ptr<Stack> stack_;
  P2pConfig config_;
  std::string node_id_;
  std::uint64_t number_;
  std::unique_ptr<PeerTable> peer_table_;
};

}  // namespace velmora::network
