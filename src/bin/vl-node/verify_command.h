// The `verify` command: builds a lineage root -> tenant -> project from
// built-in sample data with two fresh keys, puts the given build hash in the
// project's place, runs the three lineage checks and logs a verdict.
#pragma once

#include <string_view>

#include "cli.h"
#include "command_result.h"
#include "common/ed25519.h"

namespace vl_node {

// Every outcome of the checks is a verdict, so this always succeeds.
CommandResult run_verify(const commands::Verify& command);

// What the three lineage checks answered for one run.
struct LineageChecks {
  bool child_consistent = false;      // simple_validate_child
  bool tenant_vouches_child = false;  // origin_validate
  bool root_vouches_tenant = false;   // origin_of_origin_validate
  bool validated() const { return child_consistent && tenant_vouches_child && root_vouches_tenant; }
};

// Builds the sample lineage with the given keys and checks it (no logging).
LineageChecks check_sample_lineage(const commands::Verify& command, const vl::ed25519::SigningKey& root_key,
                                   const vl::ed25519::SigningKey& tenant_key);

// Logs the four verdict events.
void log_verdict(bool validated, std::string_view tenant_name, std::string_view project);

}  // namespace vl_node
