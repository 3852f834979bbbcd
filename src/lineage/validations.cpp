#include "lineage/validations.h"

namespace velmora::lineage {

bool simple_validate_child(const ChildNodeBlock& child) {
  if (child.hash.empty() || child.tenant_hash.empty() || child.root_hash.empty()) return false;
  return child.calculate_hash() == child.hash;
}

// In both link checks only the presence of the registered hash counts; the key
// bytes stored beside it are not consulted, the caller's key is.
bool origin_validate(const ChildNodeBlock& child, const TenantVelmora& tenant,
                     std::span<const std::uint8_t> tenant_public_key) {
  if (!tenant.children.contains(child.hash)) return false;
  return child.verify_parent_signature(tenant_public_key);
}

bool origin_of_origin_validate(const TenantVelmora& tenant, const OriginOfVelmora& root,
                               std::span<const std::uint8_t> root_public_key) {
  if (!root.tenants.contains(tenant.hash)) return false;
  return tenant.verify_parent_signature(root_public_key);
}

}  // namespace velmora::lineage
