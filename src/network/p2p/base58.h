// Base58 with the Bitcoin alphabet, as peer ids are written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::p2p {

std::string base58_encode(std::span<const std::uint8_t> bytes);
// nullopt when the text holds a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view text);

}  // namespace velmora::p2p
