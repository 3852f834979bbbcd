/*
 * Creates, rehashes and checks a tenant record. create stamps the time and hashes over the parent
 * hash, name, timestamp and the still-empty child registry. register_child recomputes that hash,
 * and the parent signature is verified through the shared check.
 */
#include "lineage/tenant_origin.h"

#include <utility>

#include "common/hex.h"
#include "lineage/clock.h"
#include "lineage/parent_signature.h"

namespace velmora::lineage {

TenantVelmora TenantVelmora::create(std::string parent_hash, std::string name,
                                    std::chrono::system_clock::time_point now) {
  TenantVelmora tenant;
  tenant.parent_hash = std::move(parent_hash);
  tenant.name = std::move(name);
  tenant.timestamp = unix_timestamp(now, "velmora::lineage::tenant_origin");
  tenant.hash = tenant.calculate_hash();
  return tenant;
}

// Unlike the root's hash, this one takes the timestamp after the text fields.
std::string TenantVelmora::calculate_hash() const {
  vl::Sha256 sha;
  sha.update(parent_hash);
  sha.update(name);
  hash_u64_be(sha, timestamp);
  hash_key_map(sha, children);
  return vl::hex_encode(sha.finish());
}

void TenantVelmora::register_child(std::string child_hash, std::span<const std::uint8_t> public_key) {
  children.insert_or_assign(std::move(child_hash), std::vector<std::uint8_t>(public_key.begin(), public_key.end()));
  hash = calculate_hash();
}

// Children are not in the message, so registering one changes the tenant's hash but not the
// message its parent signed.
std::string TenantVelmora::parent_signature_message() const { return parent_hash + name; }

bool TenantVelmora::verify_parent_signature(std::span<const std::uint8_t> parent_public_key) const {
  return verify_parent_signature_over(parent_public_key, parent_signature, parent_signature_message());
}

}  // namespace velmora::lineage
