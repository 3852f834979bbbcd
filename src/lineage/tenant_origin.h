// A tenant of a lineage: vouched for by the root's signature, and itself
// vouching for its children.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "lineage/key_map.h"
#include "lineage/lineage_node.h"

namespace velmora::lineage {

class TenantVelmora : public LineageNode {
 public:
  std::string hash;
  std::string parent_hash;  // the root's hash when the tenant was created
  std::string name;
  KeyMap children;  // child hash -> public-key bytes
  std::vector<std::uint8_t> parent_signature;
  std::uint64_t timestamp = 0;

  static TenantVelmora create(std::string parent_hash, std::string name,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // SHA-256 over the parent hash, the name, the timestamp (8 bytes,
  // big-endian), then each child's hash text and key bytes in ascending hash order.
  std::string calculate_hash() const;

  // Inserts or replaces the entry, then rehashes the tenant. A root that
  // registered the tenant earlier keeps the old hash.
  void register_child(std::string child_hash, std::span<const std::uint8_t> public_key);

  // What the root signs: the parent hash followed by the name.
  std::string parent_signature_message() const;

  bool verify_parent_signature(std::span<const std::uint8_t> parent_public_key) const override;
};

}  // namespace velmora::lineage
