/*
 * Builds and splits multistream-select messages over one growing byte buffer: feed appends
 * received bytes, next removes at most one whole message per call, and take_remaining hands the
 * leftover bytes to whatever protocol was agreed.
 */
#include "network/p2p/multistream.h"

#include "network/p2p/varint.h"

namespace velmora::p2p {

std::vector<std::uint8_t> encode_multistream_message(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The length counts the line feed, so "na" goes out as a length of 3, then 'n', 'a' and the line
  // feed.
  append_uvarint(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return out;
}

void MultistreamDecoder::feed(std::span<const std::uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

vl::Result<std::optional<std::string>, P2pError> MultistreamDecoder::next() {
  const auto length = decode_uvarint(buffer_);
  switch (length.status) {
    // Nothing is consumed, so a later call after more feed retries from the same place.
    case VarintStatus::Incomplete: return std::optional<std::string>();
    case VarintStatus::Overflow:
    case VarintStatus::NotMinimal: return vl::Err(P2pError::protocol("malformed multistream message length"));
    case VarintStatus::Ok: break;
  }
  // Even the shortest message carries its line feed, so a zero length cannot be valid.
  if (length.value == 0) return vl::Err(P2pError::protocol("empty multistream message"));
  if (length.value > kMaxMultistreamMessage) return vl::Err(P2pError::protocol("multistream message too long"));
  const std::size_t total = length.length + static_cast<std::size_t>(length.value);
  if (buffer_.size() < total) return std::optional<std::string>();
  if (buffer_[total - 1] != '\n')
    return vl::Err(P2pError::protocol("multistream message does not end with a line feed"));
  std::string text(buffer_.begin() + static_cast<std::ptrdiff_t>(length.length),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(total - 1));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
  return std::optional<std::string>(std::move(text));
}

std::vector<std::uint8_t> MultistreamDecoder::take_remaining() {
  std::vector<std::uint8_t> out;
  // The swap leaves the decoder's buffer empty.
  out.swap(buffer_);
  return out;
}

}  // namespace velmora::p2p
