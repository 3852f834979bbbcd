/*
 * Splits a gossip byte stream into varint-length-prefixed RPC frames and converts RPCs to and from
 * protobuf bytes. feed buffers input and next pulls out one frame per call, so a caller feeds,
 * then calls next until it yields nullopt. An oversized frame puts the reader into a skipping
 * state that both methods share, in which its bytes are counted off instead of stored.
 */
#include "network/gossipsub/rpc_codec.h"

#include <algorithm>

#include "network/p2p/varint.h"

namespace velmora::p2p::gossipsub {

void RpcFrameReader::feed(std::span<const std::uint8_t> bytes) {
  // While skipping, the rest of the oversized frame is discarded first and only what follows it is
  // buffered, so a 10-byte chunk with 4 still to skip keeps 6.
  if (skipping_) {
    const std::size_t n = std::min(skip_remaining_, bytes.size());
    skip_remaining_ -= n;
    bytes = bytes.subspan(n);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

vl::Result<std::optional<RpcFrameReader::Item>, std::string> RpcFrameReader::next() {
  // Skipped is reported only once the last skipped byte has gone by; parsing then resumes on
  // whatever feed buffered behind it.
  if (skipping_) {
    if (skip_remaining_ > 0) return std::optional<Item>();
    skipping_ = false;
    return std::optional<Item>(Item{FrameEvent::Skipped, {}});
  }
  const auto length = decode_uvarint(buffer_);
  if (length.status == VarintStatus::Incomplete) return std::optional<Item>();
  if (length.status != VarintStatus::Ok) return vl::Err(std::string("malformed RPC length"));
  if (length.value > max_frame_) {
    // Drop what we hold of it and let the rest stream past unbuffered.
    const std::size_t held = buffer_.size() - length.length;
    const std::uint64_t total = length.value;
    // When the whole oversized frame is already held, its prefix and body are erased at once and
    // any following frame stays buffered.
    if (held >= total) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(length.length + total));
      return std::optional<Item>(Item{FrameEvent::Skipped, {}});
    }
    skip_remaining_ = static_cast<std::size_t>(total - held);
    skipping_ = true;
    buffer_.clear();
    return std::optional<Item>();
  }
  // The prefix bytes are subtracted so only body bytes count towards the declared length.
  if (buffer_.size() - length.length < length.value) return std::optional<Item>();
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(length.length);
  const auto end = begin + static_cast<std::ptrdiff_t>(length.value);
  Item item{FrameEvent::Frame, std::vector<std::uint8_t>(begin, end)};
  buffer_.erase(buffer_.begin(), end);
  return std::optional<Item>(std::move(item));
}

vl::Result<::velmora::gossipsub::pb::RPC, std::string> decode_rpc(std::span<const std::uint8_t> frame) {
  ::velmora::gossipsub::pb::RPC rpc;
  if (!rpc.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
    return vl::Err(std::string("malformed RPC"));
  }
  return rpc;
}

std::vector<std::uint8_t> encode_rpc_frame(const ::velmora::gossipsub::pb::RPC& rpc) {
  const std::string body = rpc.SerializeAsString();
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 5);
  append_uvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace velmora::p2p::gossipsub
