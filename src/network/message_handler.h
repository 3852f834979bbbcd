// One received gossip message as the event loop handles it: read, handed to
// the node's queues, and counted on the record of the peer that delivered it.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "network/network_queues.h"
#include "network/p2p/peer_id.h"
#include "network/peer_table.h"

namespace velmora::network {

// `from` is the propagation source, not the author. Both are taken by value:
// the handling outlives the event that carried them. Waits while a queue is
// full, and with it the whole event loop: that is how a slow node slows the
// network down instead of growing memory. A closed queue drops what it
// refuses, with an ERROR line each.
boost::asio::awaitable<void> handle_network_message(p2p::PeerId from, std::vector<std::uint8_t> data, PeerTable& table,
                                                    BlockChannel::Sender& blocks,
                                                    TransactionChannel::Sender& transactions);

}  // namespace velmora::network
