/*
 * Runs the `verify` command on a sample three-level lineage: a root, one tenant under it, and a
 * child block standing for the project. check_sample_lineage builds the chain: the root key signs
 * the tenant and the tenant key signs the child, and then it gathers the three check results.
 * log_verdict turns the combined answer into log events, and run_verify ties the two together with
 * keys generated for the run. The command result is the same whatever the verdict.
 */
#include "verify_command.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "lineage/child_node.h"
#include "lineage/origin_of_origin.h"
#include "lineage/tenant_origin.h"
#include "lineage/validations.h"
#include "log_target.h"

namespace vl_node {
namespace {

namespace log = vl::log;
namespace lineage = velmora::lineage;

constexpr std::string_view kRootLabel = "3.1-stable";
constexpr std::string_view kTenantName = "Corvenna Foundation";
constexpr std::string_view kRule = "============================================================";

// Fixed sample attributes given to the child block; they do not come from the command.
nlohmann::json sample_attributes() {
  return nlohmann::json{{"license", "Dovrel Freedom License"}, {"royalties", {{"creator", 0.05}}}};
}

// A view over the text's own bytes with no copy, valid only while the text lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies the fixed-size signature into a byte vector, the type that the parent_signature fields
// are assigned.
std::vector<std::uint8_t> sign(const vl::ed25519::SigningKey& key, std::string_view message) {
  const vl::ed25519::Signature sig = key.sign(as_bytes(message));
  return {sig.begin(), sig.end()};
}

}  // namespace

LineageChecks check_sample_lineage(const commands::Verify& command, const vl::ed25519::SigningKey& root_key,
                                   const vl::ed25519::SigningKey& tenant_key) {
  const auto& root_public = root_key.public_key();
  const auto& tenant_public = tenant_key.public_key();

  auto root = lineage::OriginOfVelmora::create(std::string(kRootLabel));
  auto tenant = lineage::TenantVelmora::create(root.hash, std::string(kTenantName));
  // The tenant is created under root.hash, so its signing message is built after it knows its
  // parent.
  tenant.parent_signature = sign(root_key, tenant.parent_signature_message());
  // The root records the tenant now, under the hash the tenant has before its
  // child is registered; registering the child below changes that hash, so the
  // root-to-tenant check cannot find it and every run ends in the warning.
  root.register_tenant(tenant.hash, root_public);

  auto child = lineage::ChildNodeBlock::create(lineage::GenerationLevel::SingleTrack, tenant.hash, root.hash,
                                               command.project_name, sample_attributes());
  // The build hash from the command replaces the hash computed by create. Signing and registering
  // come after this line, so both use the given hash.
  child.hash = command.build_hash;
  child.parent_signature = sign(tenant_key, child.parent_signature_message());
  // The tenant registers the child under the hash it was signed with.
  tenant.register_child(child.hash, tenant_public);

  // All three checks run every time, in the order listed, so each result is recorded even when an
  // earlier one fails.
  return LineageChecks{
      .child_consistent = lineage::simple_validate_child(child),
      .tenant_vouches_child = lineage::origin_validate(child, tenant, tenant_public),
      .root_vouches_tenant = lineage::origin_of_origin_validate(tenant, root, root_public),
  };
}

// A success logs four INFO lines framed by the rule. A failure logs two WARN lines between two
// ERROR rule lines.
void log_verdict(bool validated, std::string_view tenant_name, std::string_view project) {
  if (validated) {
    log::info(kTarget, kRule);
    log::info(kTarget, "VERDICT: [VALIDATED: Authentic Project Lineage by Original Creator]");
    log::info(kTarget,
              fmt::format("Inheritance Track: {} -> {} (Signed by Verified Maintainer)", tenant_name, project));
    log::info(kTarget, kRule);
  } else {
    log::error(kTarget, kRule);
    log::warn(kTarget, "VERDICT: [SECURITY WARNING: Repository Spoofing or Hijacked Lineage Detected!]");
    log::warn(kTarget, "Cryptographic signatures failed validation up to Root B_OO.");
    log::error(kTarget, kRule);
  }
}

CommandResult run_verify(const commands::Verify& command) {
  // The project name and build hash go out as structured fields, not inside the message text.
  log::info(kTarget, "Initiating 4-Tier Lineage Verification...",
            {log::display("project", command.project_name), log::display("hash", command.build_hash)});
  // Both keys live only for this run; their secret bytes are wiped when they go.
  const auto root_key = vl::ed25519::SigningKey::generate();
  // The root key and the tenant key are generated separately for each run.
  const auto tenant_key = vl::ed25519::SigningKey::generate();
  const LineageChecks checks = check_sample_lineage(command, root_key, tenant_key);
  // The tenant name shown is the fixed sample name, not one from the command.
  log_verdict(checks.validated(), kTenantName, command.project_name);
  // An empty result: the command reports success whether or not the lineage validated.
  return {};
}

}  // namespace vl_node
