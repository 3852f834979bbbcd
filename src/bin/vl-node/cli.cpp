#include "cli.h"

namespace vl_node {

// Placeholder until the table-driven parser lands.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>&) {
  return ParseExit{"error: the command-line parser is not built yet\n", true, 2};
}

}  // namespace vl_node
