/*
 * Encodes and decodes unsigned varints, seven bits per byte with the high bit marking that more
 * bytes follow. Decoding reports a status instead of throwing.
 */
#include "network/p2p/varint.h"

namespace velmora::p2p {

// For example, 300 becomes 0xAC 0x02.
void append_uvarint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> encode_uvarint(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  append_uvarint(out, value);
  return out;
}

VarintDecode decode_uvarint(std::span<const std::uint8_t> bytes) {
  VarintDecode result;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A tenth byte is never read; reaching it means overflow.
    if (i == kMaxVarintBytes) {
      result.status = VarintStatus::Overflow;
      return result;
    }
    const std::uint8_t b = bytes[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after other bytes is padding; for example, 0x80 0x00 encodes 0 in two
      // bytes.
      if (b == 0 && i > 0) {
        result.status = VarintStatus::NotMinimal;
        return result;
      }
      result.status = VarintStatus::Ok;
      result.value = value;
      result.length = i + 1;
      return result;
    }
  }
  // Nine bytes that all carry the continuation bit overflow; fewer only need more input.
  result.status = bytes.size() >= kMaxVarintBytes ? VarintStatus::Overflow : VarintStatus::Incomplete;
  return result;
}

}  // namespace velmora::p2p
