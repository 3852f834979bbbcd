// A peer on a plain blocking socket that completes the upgrade (multistream,
// Noise, multistream, Yamux) and then only writes: yamux pings, whose answers
// it never reads, so the other side's pongs can only queue.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ed25519.h"
#include "common/x25519.h"
#include "network/p2p/multiaddr.h"
#include "network/p2p/multistream.h"
#include "network/p2p/noise.h"
#include "network/p2p/peer_id.h"
#include "network/p2p/yamux_frame.h"
#include "tests/support/hand_made_peer.h"

namespace velmora::p2p::test {

class PingingPeer : public HandMadePeer {
 public:
  using HandMadePeer::HandMadePeer;

  // Sends pings until the other side closes the connection, or the socket
  // has taken nothing for `give_up`. Stopping at a shorter pause would leave
  // a slow reader with room for every answer it owes, and so nothing to stall
  // on.
  void ping_until_closed(std::chrono::seconds give_up) {
    ping(
        std::numeric_limits<std::uint64_t>::max(), [] { return false; }, give_up);
  }

  // Sends up to `count` pings as fast as the socket takes them, until the
  // other side closes, `stop()` says so, or the socket took nothing for
  // `stall`. Returns how many pings the socket took.
  std::uint64_t ping(std::uint64_t count, const std::function<bool()>& stop, std::chrono::milliseconds stall) {
    socket_.non_blocking(true);
    constexpr std::uint32_t kBatch = 4000;
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      const auto header = yamux::encode_header({yamux::FrameType::Ping, yamux::kSyn, 0, i});
      pings.insert(pings.end(), header.begin(), header.end());
    }
    std::vector<std::uint8_t> wire;
    auto stalled_since = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    std::uint64_t sealed = 0;
    while (std::chrono::steady_clock::now() - stalled_since < stall && !stop()) {
      if (offset == wire.size()) {
        if (sealed >= count) return sealed;
        wire.clear();
        offset = 0;
        if (!noise::seal_frames(ciphers_->send, pings, wire)) return sealed;
        sealed += kBatch;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(boost::asio::buffer(wire.data() + offset, wire.size() - offset), ec);
      if (ec == boost::asio::error::would_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (ec) return sealed - kBatch;
      offset += n;
      stalled_since = std::chrono::steady_clock::now();
    }
    return sealed;
  }
};

}  // namespace velmora::p2p::test
