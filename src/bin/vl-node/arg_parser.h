// A small table-driven command-line parser: command words, long options
// ("--name value", "--name=value"), short options ("-n value", "-nvalue",
// "-n=value"), flags, defaults, required options, and generated help, version
// and usage-error texts.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arg_tables.h"
#include "parse_exit.h"

namespace vl_node::args {

inline constexpr int kUsageErrorStatus = 2;

// The program name shown in usage lines: the file name of the invocation
// path, or `fallback` when there is none.
std::string program_name(const std::vector<std::string>& args, std::string_view fallback);

// "error: <message>", any tip lines, the usage line and the pointer to
// --help, as written to standard error.
std::string usage_error_text(std::string_view message, std::string_view usage,
                             const std::vector<std::string>& tips = {});

// `args` are the process arguments, the invocation path first.
std::variant<Matches, ParseExit> parse_args(const CommandSpec& root, const std::vector<std::string>& args);

}  // namespace vl_node::args
