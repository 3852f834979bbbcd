// The record of one project in a lineage, vouched for by its tenant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lineage/generation_level.h"
#include "lineage/lineage_node.h"

namespace velmora::lineage {

class ChildNodeBlock : public LineageNode {
 public:
  std::string hash;
  std::string tenant_hash;
  std::string root_hash;
  std::string project;
  // Free-form metadata, never changed once made, so copies share it; none
  // reads as null. Held by pointer so that this header needs no JSON library.
  std::shared_ptr<const nlohmann::json> attributes;
  std::vector<std::uint8_t> parent_signature;
  GenerationLevel generation = GenerationLevel::Child;

  static ChildNodeBlock create(GenerationLevel generation, std::string tenant_hash, std::string root_hash,
                               std::string project, nlohmann::json attributes);

  // SHA-256 over the generation's name, the tenant hash, the root hash, the
  // project and the canonical JSON text of the attributes. Reads the fields
  // only, never `hash`.
  std::string calculate_hash() const;

  // What the tenant signs: the tenant hash followed by the project.
  std::string parent_signature_message() const;

  bool verify_parent_signature(std::span<const std::uint8_t> parent_public_key) const override;
};

}  // namespace velmora::lineage
