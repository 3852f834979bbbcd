// Unsigned varints as libp2p frames them: 7 bits per byte, least significant
// group first, at most 9 bytes (63 bits), and always in the shortest form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::p2p {

inline constexpr std::size_t kMaxVarintBytes = 9;

void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> encode_uvarint(std::uint64_t value);

enum class VarintStatus : std::uint8_t {
  Ok,
  Incomplete,  // more bytes are needed
  Overflow,    // longer than 9 bytes
  NotMinimal,  // padded with a needless trailing zero group
};

struct VarintDecode {
  VarintStatus status = VarintStatus::Incomplete;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed when status is Ok
};

VarintDecode decode_uvarint(std::span<const std::uint8_t> bytes);

}  // namespace velmora::p2p
