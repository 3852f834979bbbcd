// The two bounded queues between the network and the node: received blocks
// for the start command's intake loop, received transaction payloads for the
// transaction task. A full queue makes the network wait.
#pragma once

#include <cstddef>

#include "network/network_queues.h"

namespace vl_node {

inline constexpr std::size_t kBlockQueueCapacity = 100;
inline constexpr std::size_t kTransactionQueueCapacity = 1000;

using BlockChannel = velmora::network::BlockChannel;
using TransactionChannel = velmora::network::TransactionChannel;

}  // namespace vl_node
