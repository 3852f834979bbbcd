// A negotiated Yamux stream, as protocol handlers see it. Every callback runs
// on the swarm's own strand; keep them short and never block in them. One
// read and one write may be outstanding at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "network/p2p/p2p_error.h"
#include "network/p2p/peer_id.h"

namespace velmora::p2p {

class Stream {
 public:
  using ReadHandler = std::function<void(vl::Result<std::vector<std::uint8_t>, P2pError>)>;
  using WriteHandler = std::function<void(vl::Result<void, P2pError>)>;

  virtual ~Stream() = default;

  virtual const std::string& protocol() const = 0;
  virtual const PeerId& peer() const = 0;
  // The next bytes that arrived; an empty vector once the remote closed its side.
  virtual void read(ReadHandler done) = 0;
  // Completes once all of `data` is handed to the connection.
  virtual void write(std::vector<std::uint8_t> data, WriteHandler done) = 0;
  // Half-close: we send no more, the remote may still send.
  virtual void close_write() = 0;
  virtual void reset() = 0;
};

}  // namespace velmora::p2p
