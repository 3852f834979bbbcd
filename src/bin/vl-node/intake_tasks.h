// The two consumers of the network's queues. Both take one item at a time, in
// queue order, and end once their queue is closed and drained.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "node_queues.h"
#include "velmora.h"

namespace vl_node {

// Hands each received block to the node's intake and logs the outcome; a
// rejected block is logged and the loop goes on.
boost::asio::awaitable<void> block_intake_loop(BlockChannel::Receiver blocks, std::shared_ptr<velmora::Velmora> node);

// Reads each payload's data as a transaction and submits it to the memory
// pool. Payloads that do not decode, and refused transactions, are dropped
// without a trace: peers' mistakes must not flood the log.
boost::asio::awaitable<void> transaction_task(TransactionChannel::Receiver payloads,
                                              std::shared_ptr<velmora::Velmora> node);

}  // namespace vl_node
