// RPC framing on a gossip stream: an unsigned-varint length, then the RPC
// protobuf. A frame over the size limit is skipped as it streams past, so one
// oversized RPC costs the peer that RPC, not the stream.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "network/gossipsub/rpc.pb.h"

namespace velmora::p2p::gossipsub {

enum class FrameEvent : std::uint8_t { Frame, Skipped };

class RpcFrameReader {
 public:
  explicit RpcFrameReader(std::size_t max_frame) : max_frame_(max_frame) {}

  void feed(std::span<const std::uint8_t> bytes);
  struct Item {
    FrameEvent event;
    std::vector<std::uint8_t> frame;  // empty for Skipped
  };
  // The next whole frame or skipped frame, nullopt when more bytes are needed,
  // or an error when the framing itself is broken (the stream cannot go on).
  vl::Result<std::optional<Item>, std::string> next();
  // Bytes held towards frames not yet whole.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_frame_;
  std::vector<std::uint8_t> buffer_;
  std::size_t skip_remaining_ = 0;
  bool skipping_ = false;
};

// Fails on bytes that are no RPC protobuf.
vl::Result<::velmora::gossipsub::pb::RPC, std::string> decode_rpc(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> encode_rpc_frame(const ::velmora::gossipsub::pb::RPC& rpc);

}  // namespace velmora::p2p::gossipsub
