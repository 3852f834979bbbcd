// The mapping of a parse result onto the typed `Cli` value. After a
// successful parse against cli_definition() it cannot fail; its errors guard
// against the table and the mapping drifting apart.
#pragma once

#include <string_view>
#include <variant>

#include "arg_tables.h"
#include "cli.h"

namespace vl_node {

std::variant<Cli, ParseExit> cli_from_matches(const args::Matches& matches, std::string_view program);

}  // namespace vl_node
