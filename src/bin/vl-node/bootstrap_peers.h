// The --bootstrap-peers option text as the network's list of addresses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vl_node {

// Splits at every comma (there is no escaping) and trims Unicode white space
// from each piece. Every piece is kept, empty ones included, in order: "" gives
// one empty item and "a," gives "a" and "".
std::vector<std::string> split_bootstrap_peers(std::string_view text);

}  // namespace vl_node
