// Keys made from one repeated byte, so that failures reproduce, and
// signatures of text by them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/ed25519.h"

namespace vl::test {

inline vl::ed25519::SigningKey fixed_key(std::uint8_t fill = 7) {
  vl::ed25519::Seed seed{};
  seed.fill(fill);
  return vl::ed25519::SigningKey::from_seed(seed);
}

inline std::vector<std::uint8_t> sign_text(const vl::ed25519::SigningKey& key, std::string_view text) {
  const auto sig = key.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return {sig.begin(), sig.end()};
}

}  // namespace vl::test
