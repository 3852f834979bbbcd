// The checks that decide whether a lineage root -> tenant -> child holds
// together. They read the records only and answer yes or no.
#pragma once

#include <cstdint>
#include <span>

#include "lineage/child_node.h"
#include "lineage/origin_of_origin.h"
#include "lineage/tenant_origin.h"

namespace velmora::lineage {

// The child's hash, tenant hash and root hash are set, and its hash is the one
// its fields give.
bool simple_validate_child(const ChildNodeBlock& child);

// The tenant lists the child's hash, and the child's parent signature verifies
// with `tenant_public_key`.
bool origin_validate(const ChildNodeBlock& child, const TenantVelmora& tenant,
                     std::span<const std::uint8_t> tenant_public_key);

// The root lists the tenant's current hash, and the tenant's parent signature
// verifies with `root_public_key`.
bool origin_of_origin_validate(const TenantVelmora& tenant, const OriginOfVelmora& root,
                               std::span<const std::uint8_t> root_public_key);

}  // namespace velmora::lineage
