// Help pages and usage lines generated from a command's table.
#pragma once

#include <string>
#include <string_view>

#include "arg_tables.h"

namespace vl_node::args {

inline constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// How usage errors and help name an option: "--rpc-port <RPC_PORT>", or the
// bare name for a flag ("--enterprise").
std::string option_display(const OptionSpec& option);

// The usage line after "Usage: ", for the command reached by `command_path`
// (the program name followed by the command words): "vl-node db prune
// --min-height <MIN_HEIGHT>".
std::string usage_line(const CommandSpec& command, std::string_view command_path);

// The help page of `command`, ending in a line feed.
std::string help_page(const CommandSpec& command, std::string_view command_path);

// The help page of the `help` command word under `parent_path`.
std::string help_command_page(std::string_view parent_path);
std::string help_command_usage(std::string_view parent_path);

}  // namespace vl_node::args
