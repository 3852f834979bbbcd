/*
 * Creates the master Velmora node and turns a creation failure into a prefixed text error for the
 * command.
 */
#include "create_velmora.h"

namespace vl_node {

vl::Result<std::shared_ptr<velmora::Velmora>, std::string> create_velmora(velmora::VelmoraOptions options) {
  auto node = velmora::Velmora::new_master(std::move(options));
  if (!node.ok()) return vl::Err("master Velmora creation failed: " + node.error().to_string());
  return std::move(node).value();
}

}  // namespace vl_node
