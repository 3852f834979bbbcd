// The network as the start command runs it: built from its settings, then run
// as a task of its own that owns both queues' sending ends. The queues close
// only when that task ends, and then the start command ends too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/runtime.h"
#include "node_queues.h"

namespace vl_node {

struct NetworkSettings {
  std::vector<std::string> bootstrap_peers;
  std::uint64_t max_peers = 50;
};

// Runs the network until it stops, feeding the queues; its failure text, or
// success when it simply ended.
using NetworkRun = std::function<boost::asio::awaitable<vl::Result<void, std::string>>(BlockChannel::Sender,
                                                                                       TransactionChannel::Sender)>;
// Creates the network: its run, or the display text of its failure.
using NetworkBuilder = std::function<vl::Result<NetworkRun, std::string>(const NetworkSettings&)>;

// The gossip network on `runtime`: built from the defaults with the start
// command's peer limit and bootstrap list, run on a port the system picks.
// Built from the calling thread, which must not be one of the run time's
// workers: it waits for the set-up to finish there.
NetworkBuilder gossip_network(vl::Runtime& runtime);

// How the network task ended, recorded before its sending ends are released,
// so whoever sees a queue close can read it.
class NetworkOutcome {
 public:
  void record(std::string reason);
  // Nothing while the task runs.
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;
};

// Runs `run` and records its end in `outcome`, a thrown failure included;
// only then are `blocks` and `transactions` released.
boost::asio::awaitable<void> network_task(NetworkRun run, BlockChannel::Sender blocks,
                                          TransactionChannel::Sender transactions,
                                          std::shared_ptr<NetworkOutcome> outcome);

}  // namespace vl_node
