/*
 * Writes help pages and usage lines from CommandSpec tables. help_page joins the about text and
 * the usage line from usage_line. It then adds a Commands table ending in a help row, and an
 * Options table that always ends in -h and, where a version is set, -V. append_rows lays out each
 * table in two aligned columns.
 */
#include "help_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vl_node::args {
namespace {

using Row = std::pair<std::string, std::string>;  // left column, description

// Two-column rows, the descriptions aligned two blanks after the widest left
// column; a row without description has no trailing blanks.
void append_rows(std::string& out, const std::vector<Row>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, description] : rows) {
    out += "  ";
    out += left;
    if (!description.empty()) {
      // With left columns of 4 and 10 characters the width is 10, so the shorter row gets 8 blanks
      // before its description and the longer gets 2.
      out.append(width - left.size() + 2, ' ');
      out += description;
    }
    out += '\n';
  }
}

std::string option_left_column(const OptionSpec& option) {
  // Options without a short name get four blanks in place of "-x, " so their long names line up,
  // as "    --enterprise" lines up under "-m, --max-tps <MAX_TPS>".
  std::string left = option.short_name ? std::string("-") + option.short_name + ", " : std::string(4, ' ');
  left += option_display(option);
  return left;
}

std::string option_description(const OptionSpec& option) {
  std::string text(option.help);
  // This gives text such as "Maximum transactions per second [default: 10000]"; with no help text
  // the default stands alone.
  if (option.default_value) {
    if (!text.empty()) text += ' ';
    text += "[default: ";
    text += *option.default_value;
    text += ']';
  }
  return text;
}

}  // namespace

std::string option_display(const OptionSpec& option) {
  // Falls back to the short name when there is no long name; flags get no <VALUE> part.
  std::string text =
      option.long_name.empty() ? std::string("-") + option.short_name : "--" + std::string(option.long_name);
  if (option.type != ValueType::Flag) {
    text += " <";
    text += option.value_name;
    text += '>';
  }
  return text;
}

std::string usage_line(const CommandSpec& command, std::string_view command_path) {
  std::string line(command_path);
  const bool has_optional = std::any_of(command.options.begin(), command.options.end(),
                                        [](const OptionSpec& option) { return !option.required; });
  // Only required options are spelled out, so for the path "vl-node backup" the line is "vl-node
  // backup --path <PATH>" with no [OPTIONS].
  if (has_optional) line += " [OPTIONS]";
  for (const OptionSpec& option : command.options) {
    if (!option.required) continue;
    line += ' ';
    line += option_display(option);
  }
  if (!command.commands.empty()) line += " <COMMAND>";
  return line;
}

std::string help_page(const CommandSpec& command, std::string_view command_path) {
  std::string out;
  if (!command.about.empty()) {
    out += command.about;
    out += "\n\n";
  }
  out += "Usage: " + usage_line(command, command_path) + "\n";

  if (!command.commands.empty()) {
    std::vector<Row> rows;
    for (const CommandSpec& sub : command.commands) rows.emplace_back(sub.name, sub.about);
    rows.emplace_back("help", kHelpCommandAbout);
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<Row> rows;
  for (const OptionSpec& option : command.options)
    rows.emplace_back(option_left_column(option), option_description(option));
  rows.emplace_back("-h, --help", "Print help");
  if (!command.version.empty()) rows.emplace_back("-V, --version", "Print version");
  out += "\nOptions:\n";
  append_rows(out, rows);
  return out;
}

std::string help_command_usage(std::string_view parent_path) { return std::string(parent_path) + " help [COMMAND]..."; }

std::string help_command_page(std::string_view parent_path) {
  std::string out(kHelpCommandAbout);
  out += "\n\nUsage: " + help_command_usage(parent_path) + "\n\nArguments:\n";
  append_rows(out, {{"[COMMAND]...", "Print help for the subcommand(s)"}});
  return out;
}

}  // namespace vl_node::args
