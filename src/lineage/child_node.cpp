/*
 * Builds a child record and derives its identity. create moves the fields in, freezes the
 * attributes in a shared constant value and hashes the result. The parent-signature check hands
 * the tenant-hash-plus-project message to the shared verifier.
 */
#include "lineage/child_node.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "lineage/canonical_json.h"
#include "lineage/parent_signature.h"

namespace velmora::lineage {

ChildNodeBlock ChildNodeBlock::create(GenerationLevel generation, std::string tenant_hash, std::string root_hash,
                                      std::string project, nlohmann::json attributes) {
  ChildNodeBlock child;
  child.generation = generation;
  child.tenant_hash = std::move(tenant_hash);
  child.root_hash = std::move(root_hash);
  child.project = std::move(project);
  child.attributes = std::make_shared<const nlohmann::json>(std::move(attributes));
  child.hash = child.calculate_hash();
  return child;
}

std::string ChildNodeBlock::calculate_hash() const {
  vl::Sha256 sha;
  sha.update(to_string(generation));
  sha.update(tenant_hash);
  sha.update(root_hash);
  sha.update(project);
  // A child with no attributes pointer hashes the canonical text of a JSON null.
  static const nlohmann::json kNull;
  // Attributes without a JSON text leave the hash over the fields before them.
  if (const auto json = canonical_json(attributes ? *attributes : kNull)) sha.update(*json);
  return vl::hex_encode(sha.finish());
}

// Neither the hash nor the attributes are in the message, so the signature does not depend on
// those fields.
std::string ChildNodeBlock::parent_signature_message() const { return tenant_hash + project; }

bool ChildNodeBlock::verify_parent_signature(std::span<const std::uint8_t> parent_public_key) const {
  return verify_parent_signature_over(parent_public_key, parent_signature, parent_signature_message());
}

}  // namespace velmora::lineage
