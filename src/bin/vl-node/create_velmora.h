// The one way the commands build the node object: the master node in the
// working directory, its failure turned into the command's failure text.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "velmora.h"

namespace vl_node {

// "master Velmora creation failed: " and the error's text form on failure.
vl::Result<std::shared_ptr<velmora::Velmora>, std::string> create_velmora(velmora::VelmoraOptions options = {});

}  // namespace vl_node
