// The two bounded queues between the network and the node: received blocks
// for the start command's intake loop, received transaction payloads for the
// transaction task. A full queue makes the network wait.
#pragma once

#include <cstddef>

#include "common/async/channel.h"
#include "core/block.h"
#include "network/messages/transaction_payload.h"

namespace vl_node {

inline constexpr std::size_t kBlockQueueCapacity = 100;
inline constexpr std::size_t kTransactionQueueCapacity = 1000;

using BlockChannel = vl::async::Channel<velmora::Block>;
using TransactionChannel = vl::async::Channel<velmora::network::TransactionPayload>;

}  // namespace vl_node
