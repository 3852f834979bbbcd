// The two bounded queues from the network to the node: received blocks and
// received transaction payloads. A full queue makes the network wait.
#pragma once

#include "common/async/channel.h"
#include "core/block.h"
#include "network/messages/transaction_payload.h"

namespace velmora::network {

using BlockChannel = vl::async::Channel<Block>;
using TransactionChannel = vl::async::Channel<TransactionPayload>;

}  // namespace velmora::network
