/*
 * Builds store keys from a prefix, a colon and the raw suffix bytes, and converts block heights to
 * and from their two fixed 8-byte encodings.
 */
#include "storage/keys.h"

namespace velmora::storage {

std::string make_key(std::string_view prefix, std::span<const std::uint8_t> suffix) {
  std::string key;
  key.reserve(prefix.size() + 1 + suffix.size());
  key.append(prefix);
  key.push_back(':');
  key.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
  return key;
}

std::string make_key(std::string_view prefix, std::string_view suffix) {
  return make_key(prefix, std::span(reinterpret_cast<const std::uint8_t*>(suffix.data()), suffix.size()));
}

std::string block_key(std::uint64_t index) {
  std::array<std::uint8_t, 8> be{};
  // Filling from the last byte, index 258 becomes 00 00 00 00 00 00 01 02, so block keys sort in
  // chain order.
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index & 0xff);
    index >>= 8;
  }
  return make_key(kBlocksPrefix, std::span<const std::uint8_t>(be));
}

std::array<std::uint8_t, 8> encode_block_count(std::uint64_t height) {
  std::array<std::uint8_t, 8> le{};
  for (auto& b : le) {
    b = static_cast<std::uint8_t>(height & 0xff);
    height >>= 8;
  }
  return le;
}

std::optional<std::uint64_t> decode_block_count(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t height = 0;
  // Reads from the last byte down, undoing encode_block_count: the bytes 02 01 00 00 00 00 00 00
  // give 258.
  for (std::size_t i = 8; i-- > 0;) height = (height << 8) | bytes[i];
  return height;
}

}  // namespace velmora::storage
