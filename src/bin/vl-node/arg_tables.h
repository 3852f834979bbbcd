// A command-line definition as plain tables, and what parsing against it
// yields. The parser (arg_parser.h) and the help writer (help_text.h) read
// these tables; vl-node's own tables are in cli_definition.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl_node::args {

enum class ValueType : std::uint8_t {
  Flag,  // no value: false unless given
  Text,  // any valid UTF-8, taken as typed
  U16,
  U32,
  U64,
};

struct OptionSpec {
  std::string_view id;         // the field the value lands in
  std::string_view long_name;  // typed after "--"
  char short_name = 0;         // typed after "-"; 0: none
  std::string_view value_name;
  ValueType type = ValueType::Text;
  std::optional<std::string_view> default_value;
  bool required = false;
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
  // When not empty, one of these command words is required, and a `help`
  // command word is offered after them.
  std::vector<CommandSpec> commands;
  std::string_view version;  // non-empty only where -V/--version is offered
};

using Value = std::variant<bool, std::uint16_t, std::uint32_t, std::uint64_t, std::string>;

// A successful parse: the chosen command words below the top level, and every
// value by option id (given, defaulted, or false for flags). Options without a
// value or default are absent.
struct Matches {
  std::vector<std::string> path;
  std::map<std::string, Value, std::less<>> values;
};

}  // namespace vl_node::args
