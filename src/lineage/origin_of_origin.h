// The root of a lineage (the origin of origin): a version label and the
// tenants it vouches for.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "lineage/key_map.h"

namespace velmora::lineage {

struct OriginOfVelmora {
  std::string hash;
  std::string label;
  KeyMap tenants;  // tenant hash -> public-key bytes
  std::uint64_t timestamp = 0;

  static OriginOfVelmora create(std::string label,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // SHA-256 over the timestamp (8 bytes, big-endian), the label, then each
  // tenant's hash text and key bytes in ascending hash order.
  std::string calculate_hash() const;

  // Inserts or replaces the entry, then rehashes the root: a tenant's arrival
  // (or a new key for it) changes the root's identity.
  void register_tenant(std::string tenant_hash, std::span<const std::uint8_t> public_key);
};

}  // namespace velmora::lineage
