// multistream-select 1.0 messages: an unsigned-varint length, the UTF-8 text
// and a line feed, the length counting the line feed. Sans-IO so both the
// plaintext and the in-stream negotiations share it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "network/p2p/p2p_error.h"

namespace velmora::p2p {

inline constexpr std::string_view kMultistreamProtocol = "/multistream/1.0.0";
inline constexpr std::string_view kMultistreamNa = "na";
// Longest message either side may send, line feed included.
inline constexpr std::size_t kMaxMultistreamMessage = 1024;

std::vector<std::uint8_t> encode_multistream_message(std::string_view text);

class MultistreamDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message without its line feed; nullopt when more bytes are
  // needed; an error for a malformed or over-long message.
  vl::Result<std::optional<std::string>, P2pError> next();
  // Bytes received after the last decoded message: they belong to the
  // protocol that was just agreed.
  std::vector<std::uint8_t> take_remaining();
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

}  // namespace velmora::p2p
