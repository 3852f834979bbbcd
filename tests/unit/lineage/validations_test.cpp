/*
 * Runs the three lineage checks over one correctly built root, tenant and child, and over variants
 * that each break or alter one link. simple_validate_child looks only at the child.
 * origin_validate asks whether the tenant lists the child's hash and the child's signature
 * verifies under a given key, and origin_of_origin_validate asks the same of the root for the
 * tenant. Each case states all three expected answers, which shows which fields each check reads
 * and which it ignores.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "lineage/validations.h"
#include "tests/support/fixed_keys.h"

namespace velmora::lineage {
namespace {

using vl::test::fixed_key;
using vl::test::sign_text;

using Bytes = std::vector<std::uint8_t>;

Bytes public_bytes(const vl::ed25519::SigningKey& key) { return {key.public_key().begin(), key.public_key().end()}; }

// A lineage built so that all three checks hold: the tenant registers its
// child before the root registers the tenant, so the root lists the tenant's
// final hash. `*_check_key` are the keys handed to the checks.
struct Lineage {
  // Members initialise in declaration order, so both signing keys exist before the check keys are
  // copied from them; root, tenant and child get their values in the constructor.
  vl::ed25519::SigningKey root_key = fixed_key(0x01);
  vl::ed25519::SigningKey tenant_key = fixed_key(0x02);
  OriginOfVelmora root;
  TenantVelmora tenant;
  ChildNodeBlock child;
  Bytes root_check_key = public_bytes(root_key);
  Bytes tenant_check_key = public_bytes(tenant_key);

  Lineage() {
    const std::chrono::system_clock::time_point at{std::chrono::seconds(1700000000)};
    root = OriginOfVelmora::create("3.1-stable", at);
    // The tenant's parent is the root's hash at creation, and root_key signs that hash followed by
    // the tenant's name.
    tenant = TenantVelmora::create(root.hash, "Tenant", at);
    tenant.parent_signature = sign_text(root_key, tenant.parent_signature_message());
    // The child records the tenant's current hash, which link later changes by registering the
    // child.
    child = ChildNodeBlock::create(GenerationLevel::SingleTrack, tenant.hash, root.hash, "demo",
                                   nlohmann::json{{"creator", 0.05}});
    resign_child();
    link();
  }
  // Must run after any change to tenant_hash or project, the two fields in the child's signed
  // message.
  void resign_child() { child.parent_signature = sign_text(tenant_key, child.parent_signature_message()); }
  // Registers the child at the tenant, then the tenant (with its new hash) at the root.
  void link() {
    // Registering the child changes tenant.hash, so the root has to register the tenant afterwards
    // to list its final hash; in the other order the root would list an outdated hash.
    tenant.register_child(child.hash, public_bytes(tenant_key));
    root.register_tenant(tenant.hash, public_bytes(root_key));
  }
};

struct ValidationCase {
  const char* name;
  std::function<void(Lineage&)> change;
  bool child_consistent;      // simple_validate_child
  bool tenant_vouches_child;  // origin_validate
  bool root_vouches_tenant;   // origin_of_origin_validate
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class LineageValidations : public ::testing::TestWithParam<ValidationCase> {};

// A fresh Lineage for each case, so no change carries over into the next.
TEST_P(LineageValidations, AnswerAsExpected) {
  Lineage l;
  GetParam().change(l);
  EXPECT_EQ(simple_validate_child(l.child), GetParam().child_consistent);
  EXPECT_EQ(origin_validate(l.child, l.tenant, l.tenant_check_key), GetParam().tenant_vouches_child);
  EXPECT_EQ(origin_of_origin_validate(l.tenant, l.root, l.root_check_key), GetParam().root_vouches_tenant);
}

// A key from a seed different from the root's and the tenant's.
const auto other_key = [] { return public_bytes(fixed_key(0x7f)); };

// The stored_* cases overwrite the key kept in a registry map and still pass, so the checks use
// only the key passed in. tenant_rehashed_after_root_registered_it shows the root check compares
// against the tenant's current hash.
INSTANTIATE_TEST_SUITE_P(
    Lineage, LineageValidations,
    ::testing::Values(
        ValidationCase{"sound_lineage", [](Lineage&) {}, true, true, true},
        ValidationCase{"empty_project_is_allowed",
                       [](Lineage& l) {
                         // project is part of both the hash and the signed message, so the child
                         // is rehashed, re-signed and relinked.
                         l.child.project.clear();
                         l.child.hash = l.child.calculate_hash();
                         l.resign_child();
                         l.link();
                       },
                       true, true, true},
        // simple_validate_child
        ValidationCase{"child_hash_overwritten", [](Lineage& l) { l.child.hash = std::string(64, 'a'); }, false, false,
                       true},
        ValidationCase{"child_hash_overwritten_and_registered",
                       [](Lineage& l) {
                         // Relinking puts the bogus hash in the tenant's list, so origin_validate
                         // passes while simple_validate_child still rejects it; origin_validate
                         // does not recompute the child's hash.
                         l.child.hash = std::string(64, 'a');
                         l.link();
                       },
                       false, true, true},
        ValidationCase{"child_hash_in_upper_case",
                       [](Lineage& l) {
                         // Uppercase hex fails simple_validate_child, which compares against the
                         // lowercase calculated hash.
                         std::transform(l.child.hash.begin(), l.child.hash.end(), l.child.hash.begin(),
                                        [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                         l.link();
                       },
                       false, true, true},
        ValidationCase{"child_hash_empty", [](Lineage& l) { l.child.hash.clear(); }, false, false, true},
        ValidationCase{"empty_root_hash_even_when_rehashed",
                       [](Lineage& l) {
                         // root_hash is not in the child's signed message, so no re-signing is
                         // needed; simple_validate_child rejects the empty field even though the
                         // hash matches.
                         l.child.root_hash.clear();
                         l.child.hash = l.child.calculate_hash();
                         l.link();
                       },
                       false, true, true},
        ValidationCase{"empty_tenant_hash_even_when_rehashed",
                       [](Lineage& l) {
                         // tenant_hash is signed, so the child is re-signed; origin_validate still
                         // passes, so it does not compare the child's tenant_hash with the
                         // tenant's hash.
                         l.child.tenant_hash.clear();
                         l.child.hash = l.child.calculate_hash();
                         l.resign_child();
                         l.link();
                       },
                       false, true, true},
        // origin_validate
        ValidationCase{"tenant_lists_no_children",
                       [](Lineage& l) {
                         // The tenant's own signature covers only the root hash and name, so
                         // rehashing leaves it valid, and re-registering keeps the root check
                         // true.
                         l.tenant.children.clear();
                         l.tenant.hash = l.tenant.calculate_hash();
                         l.root.register_tenant(l.tenant.hash, public_bytes(l.root_key));
                       },
                       true, false, true},
        ValidationCase{"child_checked_with_another_key", [](Lineage& l) { l.tenant_check_key = other_key(); }, true,
                       false, true},
        ValidationCase{"child_signed_by_another_key",
                       [](Lineage& l) {
                         // A well-formed signature made with the wrong key, while the check key is
                         // still the tenant's.
                         l.child.parent_signature = sign_text(fixed_key(0x7f), l.child.parent_signature_message());
                       },
                       true, false, true},
        ValidationCase{"child_unsigned", [](Lineage& l) { l.child.parent_signature.clear(); }, true, false, true},
        ValidationCase{"child_project_changed_after_signing",
                       [](Lineage& l) {
                         // Rehashing and relinking keep the listing sound, but the signature
                         // covered the old project, so only origin_validate fails.
                         l.child.project = "other";
                         l.child.hash = l.child.calculate_hash();
                         l.link();
                       },
                       true, false, true},
        ValidationCase{"stored_child_key_is_not_consulted",
                       [](Lineage& l) { l.tenant.children[l.child.hash] = other_key(); }, true, true, true},
        // origin_of_origin_validate
        ValidationCase{"tenant_rehashed_after_root_registered_it",
                       [](Lineage& l) { l.tenant.register_child("another child", public_bytes(l.tenant_key)); }, true,
                       true, false},
        ValidationCase{"root_lists_no_tenants", [](Lineage& l) { l.root.tenants.clear(); }, true, true, false},
        ValidationCase{"tenant_checked_with_another_key", [](Lineage& l) { l.root_check_key = other_key(); }, true,
                       true, false},
        ValidationCase{"tenant_checked_with_the_tenant_key",
                       [](Lineage& l) { l.root_check_key = public_bytes(l.tenant_key); }, true, true, false},
        ValidationCase{"tenant_name_changed_after_signing",
                       [](Lineage& l) {
                         // The root lists the new hash, but the tenant's signature covered the old
                         // name, so only the root check fails.
                         l.tenant.name = "Impostor";
                         l.tenant.hash = l.tenant.calculate_hash();
                         l.root.register_tenant(l.tenant.hash, public_bytes(l.root_key));
                       },
                       true, true, false},
        ValidationCase{"tenant_signature_bit_flipped", [](Lineage& l) { l.tenant.parent_signature[10] ^= 0x40; }, true,
                       true, false},
        ValidationCase{"stored_tenant_key_is_not_consulted",
                       [](Lineage& l) { l.root.tenants[l.tenant.hash] = Bytes{}; }, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::lineage
