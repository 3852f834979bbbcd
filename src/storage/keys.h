// The store's key layout: a record prefix, one colon byte, then the suffix,
// with no terminator and no length field.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::storage {

inline constexpr std::string_view kBlocksPrefix = "blocks";
inline constexpr std::string_view kAccountsPrefix = "accounts";
inline constexpr std::string_view kReceiptsPrefix = "receipts";
inline constexpr std::string_view kBlockBodiesPrefix = "block_bodies";
inline constexpr std::string_view kMetadataPrefix = "metadata";

inline constexpr std::string_view kGenesisHashName = "genesis_hash";
inline constexpr std::string_view kBlockCountName = "block_count";

// Keys are byte strings; std::string carries them unchanged.
std::string make_key(std::string_view prefix, std::span<const std::uint8_t> suffix);
std::string make_key(std::string_view prefix, std::string_view suffix);

// Block keys carry the index big-endian so that the store's byte order is the
// chain order.
std::string block_key(std::uint64_t index);

// The height in "block_count" is little-endian: the opposite byte order of the
// block keys, kept because stored databases depend on it.
std::array<std::uint8_t, 8> encode_block_count(std::uint64_t height);
// nullopt unless exactly 8 bytes.
std::optional<std::uint64_t> decode_block_count(std::span<const std::uint8_t> bytes);

}  // namespace velmora::storage
