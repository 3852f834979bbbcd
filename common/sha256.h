// SHA-256, one-shot and streaming.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();

  Sha256& update(std::span<const std::uint8_t> bytes);
  Sha256& update(std::string_view text);
  // Ends the hash; the object starts afresh afterwards.
  Sha256Digest finish();

 private:
  // The hash context lives inline: record hashes are computed per block and
  // per transaction, and must not allocate.
  alignas(8) unsigned char state_[112];
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

}  // namespace vl
