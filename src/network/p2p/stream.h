// A negotiated Yamux stream, as protocol handlers see it. The awaitable calls
// may be made from any executor; they do their work on the swarm's strand and
// resume the caller on its own executor. One read and one write may be
// outstanding at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p {

class Stream {
 public:
  virtual ~Stream() = default;

  virtual const std::string& protocol() const = 0;
  virtual const PeerId& peer() const = 0;
  // The connection the stream runs on, as ConnectionEstablished named it.
  virtual std::uint64_t connection_id() const = 0;
  // The next bytes that arrived; an empty vector once the remote closed its side.
  virtual boost::asio::awaitable<vl::Result<std::vector<std::uint8_t>, P2pError>> read() = 0;
  // Completes once all of `data` is handed to the connection; waits while the
  // peer's window or the connection's output budget is full.
  virtual boost::asio::awaitable<vl::Result<void, P2pError>> write(std::vector<std::uint8_t> data) = 0;
  // Half-close: we send no more, the remote may still send. Never blocks.
  virtual void close_write() = 0;
  // Never blocks.
  virtual void reset() = 0;
};

}  // namespace velmora::p2p
