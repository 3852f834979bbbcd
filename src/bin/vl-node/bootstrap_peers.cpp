/*
 * Splits the text at each comma and trims each piece; the loop returns after taking the final
 * piece, the one no comma follows.
 */
#include "bootstrap_peers.h"

#include "common/text.h"

namespace vl_node {

std::vector<std::string> split_bootstrap_peers(std::string_view text) {
  std::vector<std::string> peers;
  for (;;) {
    const std::size_t comma = text.find(',');
    peers.push_back(std::string(vl::trim_unicode_space(text.substr(0, comma))));
    if (comma == std::string_view::npos) return peers;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace vl_node
