/*
 * Creates and rehashes the lineage root. create stamps the time and hashes over a tenant registry
 * that is still empty, and each register_tenant call recomputes the hash over the whole registry.
 */
#include "lineage/origin_of_origin.h"

#include <utility>

#include "common/hex.h"
#include "lineage/clock.h"

namespace velmora::lineage {

OriginOfVelmora OriginOfVelmora::create(std::string label, std::chrono::system_clock::time_point now) {
  OriginOfVelmora root;
  root.label = std::move(label);
  root.timestamp = unix_timestamp(now, "velmora::lineage::origin_of_origin");
  root.hash = root.calculate_hash();
  return root;
}

std::string OriginOfVelmora::calculate_hash() const {
  vl::Sha256 sha;
  hash_u64_be(sha, timestamp);
  sha.update(label);
  hash_key_map(sha, tenants);
  return vl::hex_encode(sha.finish());
}

void OriginOfVelmora::register_tenant(std::string tenant_hash, std::span<const std::uint8_t> public_key) {
  // The key bytes are copied into the registry, so the span need not outlive the call.
  tenants.insert_or_assign(std::move(tenant_hash), std::vector<std::uint8_t>(public_key.begin(), public_key.end()));
  hash = calculate_hash();
}

}  // namespace velmora::lineage
