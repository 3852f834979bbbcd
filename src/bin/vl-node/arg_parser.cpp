/*
 * Parses command-line words against a tree of CommandSpec entries. The result is either Matches or
 * a ParseExit that carries help, version or error text with its exit status. Parser takes one word
 * at a time. A word can be an option of the current command, a "--" escape, or a command word; a
 * command word first finishes the current command (required options and defaults) and then
 * descends into the named sub-command. An option with no attached value is left pending and takes
 * the next word. Names are looked up only among the current command's options and the built-in
 * help and version.
 */
#include "arg_parser.h"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "common/utf8.h"
#include "help_text.h"
#include "int_parse.h"
#include "suggest.h"

namespace vl_node::args {
namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  out.append(text);
  out.push_back('\'');
  return out;
}

// The message keeps the signed value, so -1 for a u16 gives "-1 is not in 0..=65535".
vl::Result<std::int64_t, std::string> in_range(std::int64_t value, std::int64_t max) {
  if (value < 0 || value > max) return vl::Err(std::to_string(value) + " is not in 0..=" + std::to_string(max));
  return value;
}

// u16 and u32 values are read as signed 64-bit numbers first, so that "-1" is
// reported as out of range rather than as a bad digit.
vl::Result<Value, std::string> convert(ValueType type, std::string_view text) {
  switch (type) {
    case ValueType::Flag: return Value{true};
    case ValueType::Text: return Value{std::string(text)};
    case ValueType::U16:
    case ValueType::U32: {
      const auto number = parse_i64(text);
      if (!number) return vl::Err(number.error());
      const bool u16 = type == ValueType::U16;
      const auto checked = in_range(*number, u16 ? 65535 : 4294967295);
      if (!checked) return vl::Err(checked.error());
      // The narrowing cast loses nothing, because in_range has already bounded the value.
      if (u16) return Value{std::in_place_type<std::uint16_t>, static_cast<std::uint16_t>(*checked)};
      return Value{std::in_place_type<std::uint32_t>, static_cast<std::uint32_t>(*checked)};
    }
    case ValueType::U64: {
      const auto number = parse_u64(text);
      if (!number) return vl::Err(number.error());
      return Value{std::in_place_type<std::uint64_t>, *number};
    }
  }
  return vl::Err(std::string("unknown value type"));
}

// What a name typed on the command line refers to at the current command.
struct Named {
  // Unknown with a null option is what find_long and find_short return when nothing matches.
  enum class Kind { Unknown, Help, Version, Option } kind = Kind::Unknown;
  const OptionSpec* option = nullptr;
};

// Serves one parse_args call. args_ is held by reference, and command_ and pending_ point into the
// spec tree, so both must outlive the Parser.
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args)
      : args_(args), command_(&root), path_(program_name(args, root.name)) {}

  std::variant<Matches, ParseExit> run() {
    // Index 0 is the program name, which is used only to build path_.
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (auto stop = take(i)) return std::move(*stop);
    }
    // The last word was a value option with nothing after it.
    if (pending_) return empty_value(*pending_);
    // A command word is required here; with none, the help says what exists.
    if (!command_->commands.empty()) return ParseExit{help_page(*command_, path_), true, kUsageErrorStatus};
    // Required options and defaults are applied here only for the command finally reached; each
    // earlier command was finished when its sub-command word was seen.
    if (auto stop = finish_command()) return std::move(*stop);
    return std::move(matches_);
  }

 private:
  std::optional<ParseExit> take(std::size_t i) {
    const std::string& word = args_[i];
    // Every word is checked first, so the code below can walk it with utf8_next.
    if (!vl::utf8_valid(word)) return error(std::string(kInvalidUtf8));
    if (pending_) {
      // "-" alone is an ordinary value; any other word with a leading hyphen
      // is read as an argument, not as the value of the option before it.
      if (word == "-" || !word.starts_with('-')) {
        const OptionSpec& option = *pending_;
        pending_ = nullptr;
        return set_value(option, word);
      }
      // A known option or "--" after a pending option means its value was left out, and this is
      // reported as missing. An unknown word such as "-x" falls through and is reported as an
      // unexpected argument.
      if (word == "--" || names_known_argument(word)) return empty_value(*pending_);
      // An unknown word reports itself below.
    }
    // After "--", every word goes to the escape error, even one that starts with a hyphen.
    if (escaped_) return unexpected_after_escape(word);
    if (word == "--") {
      escaped_ = true;
      return std::nullopt;
    }
    if (word.starts_with("--")) return long_argument(word);
    // "-" alone fails this test and is handled like a command word or an unexpected argument.
    if (word.size() > 1 && word.starts_with('-')) return short_arguments(word);
    if (command_->commands.empty()) return unexpected(word);
    // "help" here always means the built-in help command, ahead of any spec command with that
    // name.
    if (word == "help") return help_command(i + 1);
    const CommandSpec* sub = find_command(*command_, word);
    if (!sub) return unrecognized_command(*command_, path_, word);
    // The current command must be completed before enter, because enter clears given_ and
    // finish_command reads it.
    if (auto stop = finish_command()) return stop;
    enter(*sub);
    return std::nullopt;
  }

  // --name, --name=value
  std::optional<ParseExit> long_argument(std::string_view word) {
    std::string_view name = word.substr(2);
    std::optional<std::string_view> attached;
    // Only the first '=' splits, so "--name=a=b" gives the value "a=b".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      attached = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // "--=x" leaves an empty name and is refused as an unexpected argument.
    if (name.empty()) return unexpected(word);
    const Named named = find_long(name);
    switch (named.kind) {
      case Named::Kind::Unknown: {
        std::vector<std::string> tips;
        if (const auto similar = most_similar(name, long_names())) {
          tips.push_back("a similar argument exists: '--" + std::string(*similar) + "'");
        }
        return error("unexpected argument " + quoted("--" + std::string(name)) + " found", tips);
      }
      case Named::Kind::Help:
      case Named::Kind::Version:
        // "--help=x" and "--version=x" are refused rather than having their value ignored.
        if (attached) return unneeded_value(*attached, "--" + std::string(name));
        return builtin(named.kind);
      case Named::Kind::Option: break;
    }
    const OptionSpec& option = *named.option;
    // This is checked before mark_given, so a flag with a value reports the value even when the
    // flag is repeated.
    if (option.type == ValueType::Flag && attached) return unneeded_value(*attached, option_display(option));
    if (auto stop = mark_given(option)) return stop;
    if (option.type == ValueType::Flag) return set_value(option, {});
    // "--name=" gives an empty attached value, which goes to convert as empty text instead of
    // waiting for the next word.
    if (attached) return set_value(option, *attached);
    pending_ = &option;
    return std::nullopt;
  }

  // -n, -nvalue, -n=value, and clusters of flags (-h).
  std::optional<ParseExit> short_arguments(std::string_view word) {
    // Letters after the hyphen are walked as code points, so a multi-byte letter counts as one
    // short name.
    std::size_t pos = 1;
    while (pos < word.size()) {
      const std::size_t at = pos;
      const auto c = vl::utf8_next(word, pos);
      const std::string_view letter = word.substr(at, pos - at);
      const Named named = c ? find_short(*c) : Named{};
      switch (named.kind) {
        case Named::Kind::Unknown: return error(fmt::format("unexpected argument '-{}' found", letter));
        case Named::Kind::Help:
        // Help or version inside a cluster ends parsing at once, and later letters are never
        // looked at; "-ah" with a flag a sets a, then prints help.
        case Named::Kind::Version: return builtin(named.kind);
        case Named::Kind::Option: break;
      }
      const OptionSpec& option = *named.option;
      if (auto stop = mark_given(option)) return stop;
      if (option.type == ValueType::Flag) {
        if (auto stop = set_value(option, {})) return stop;
        // Flags cluster: "-ab" with two flags sets a and then b.
        continue;
      }
      // A value option takes the rest of the word: "-p8080" and "-p=8080" both give "8080". In
      // "-ap", p is left waiting for the next word.
      std::string_view rest = word.substr(pos);
      if (rest.empty()) {
        pending_ = &option;
        return std::nullopt;
      }
      // Only one '=' is dropped, so "-p==x" gives "=x".
      if (rest.starts_with('=')) rest.remove_prefix(1);
      return set_value(option, rest);
    }
    return std::nullopt;
  }

  // `help` followed by command words: the help of the command they name.
  std::optional<ParseExit> help_command(std::size_t first) {
    const CommandSpec* target = command_;
    std::string path = path_;
    bool at_help = false;  // the words so far named a `help` command word
    bool escaped = false;
    // Errors about the help command's own words use this usage line, built from the path where
    // "help" was typed.
    const std::string usage = help_command_usage(path_);
    for (std::size_t i = first; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      if (!vl::utf8_valid(word)) return ParseExit{usage_error_text(kInvalidUtf8, usage), true, kUsageErrorStatus};
      // Only the first "--" escapes; after it, hyphenated words are taken as command words.
      if (!escaped && word == "--") {
        escaped = true;
        continue;
      }
      if (!escaped && word.size() > 1 && word.starts_with('-')) {
        return ParseExit{usage_error_text("unexpected argument " + quoted(word) + " found", usage), true,
                         kUsageErrorStatus};
      }
      // Any word after a "help" word inside help is refused, for example "help help foo".
      if (at_help) return unrecognized_command_text(word, help_command_usage(path), {});
      // A word past a command that has no sub-commands is reported as unrecognized under that
      // command.
      if (target->commands.empty()) return unrecognized_command(*target, path, word);
      if (word == "help") {
        at_help = true;
        continue;
      }
      const CommandSpec* sub = find_command(*target, word);
      if (!sub) return unrecognized_command(*target, path, word);
      target = sub;
      path += ' ';
      path += sub->name;
    }
    // "help help" shows the help command's own page.
    if (at_help) return ParseExit{help_command_page(path), false, 0};
    return ParseExit{help_page(*target, path), false, 0};
  }

  ParseExit builtin(Named::Kind kind) {
    if (kind == Named::Kind::Help) return ParseExit{help_page(*command_, path_), false, 0};
    return ParseExit{std::string(command_->name) + " " + std::string(command_->version) + "\n", false, 0};
  }

  std::optional<ParseExit> mark_given(const OptionSpec& option) {
    // given_ covers only the current command (enter clears it), so an option id may be given again
    // to a sub-command.
    if (!given_.insert(option.id).second) {
      return error("the argument " + quoted(option_display(option)) + " cannot be used multiple times");
    }
    return std::nullopt;
  }

  std::optional<ParseExit> set_value(const OptionSpec& option, std::string_view text) {
    auto value = convert(option.type, text);
    if (!value) {
      return error("invalid value " + quoted(text) + " for " + quoted(option_display(option)) + ": " + value.error());
    }
    // matches_.values is one flat map across all commands, so an id shared by a parent and a
    // sub-command keeps the last value set.
    matches_.values.insert_or_assign(std::string(option.id), std::move(*value));
    return std::nullopt;
  }

  // Required options must have been given; the others take their defaults.
  std::optional<ParseExit> finish_command() {
    std::string missing;
    for (const OptionSpec& option : command_->options) {
      // Given options are skipped, so their values are not replaced by defaults.
      if (given_.contains(option.id)) continue;
      if (option.required) {
        missing += "\n  " + option_display(option);
      } else if (option.type == ValueType::Flag) {
        matches_.values.insert_or_assign(std::string(option.id), Value{false});
      } else if (option.default_value) {
        // Defaults go through convert too, so a bad default text gives an error that names the
        // option.
        if (auto stop = set_value(option, *option.default_value)) return stop;
      }
    }
    // All missing required options are listed in one error, one per line.
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
    return std::nullopt;
  }

  void enter(const CommandSpec& sub) {
    command_ = &sub;
    path_ += ' ';
    path_ += sub.name;
    matches_.path.emplace_back(sub.name);
    given_.clear();
  }

  bool names_known_argument(std::string_view word) const {
    if (word.starts_with("--")) {
      const std::string_view name = word.substr(2);
      // A "--name=value" word is matched on the part before '='; with no '=', find gives npos and
      // substr keeps the whole name.
      return find_long(name.substr(0, name.find('='))).kind != Named::Kind::Unknown;
    }
    // For a short form, only the first letter after the hyphen decides.
    std::size_t pos = 1;
    const auto c = vl::utf8_next(word, pos);
    return c && find_short(*c).kind != Named::Kind::Unknown;
  }

  Named find_long(std::string_view name) const {
    for (const OptionSpec& option : command_->options) {
      // Spec options are searched before the built-ins, so an option named "help" takes the place
      // of --help.
      if (option.long_name == name) return {Named::Kind::Option, &option};
    }
    if (name == "help") return {Named::Kind::Help};
    // --version exists only where the command has a version string; -V below follows the same
    // rule.
    if (name == "version" && !command_->version.empty()) return {Named::Kind::Version};
    return {};
  }

  Named find_short(char32_t c) const {
    for (const OptionSpec& option : command_->options) {
      if (option.short_name && static_cast<char32_t>(option.short_name) == c) return {Named::Kind::Option, &option};
    }
    if (c == 'h') return {Named::Kind::Help};
    if (c == 'V' && !command_->version.empty()) return {Named::Kind::Version};
    return {};
  }

  std::vector<std::string_view> long_names() const {
    std::vector<std::string_view> names;
    for (const OptionSpec& option : command_->options) names.push_back(option.long_name);
    names.push_back("help");
    if (!command_->version.empty()) names.push_back("version");
    return names;
  }

  static const CommandSpec* find_command(const CommandSpec& parent, std::string_view word) {
    for (const CommandSpec& sub : parent.commands) {
      if (sub.name == word) return &sub;
    }
    return nullptr;
  }

  static ParseExit unrecognized_command(const CommandSpec& parent, std::string_view path, std::string_view word) {
    std::vector<std::string_view> names;
    for (const CommandSpec& sub : parent.commands) names.push_back(sub.name);
    // "help" is offered as a suggestion because take accepts it as a command word.
    names.push_back("help");
    std::vector<std::string> tips;
    if (const auto similar = most_similar(word, names)) {
      tips.push_back("a similar subcommand exists: " + quoted(*similar));
    }
    return unrecognized_command_text(word, usage_line(parent, path), tips);
  }

  static ParseExit unrecognized_command_text(std::string_view word, std::string_view usage,
                                             const std::vector<std::string>& tips) {
    return ParseExit{usage_error_text("unrecognized subcommand " + quoted(word), usage, tips), true, kUsageErrorStatus};
  }

  // After "--" every word is a plain value, and no command takes plain values.
  ParseExit unexpected_after_escape(std::string_view word) const {
    if (command_->commands.empty()) return unexpected(word);
    // A word that names a sub-command or "help" gets a tip to remove the "--"; any other word is
    // reported as an unrecognized subcommand.
    if (word != "help" && !find_command(*command_, word)) return unrecognized_command(*command_, path_, word);
    return error("unexpected argument " + quoted(word) + " found",
                 {"subcommand " + quoted(word) + " exists; to use it, remove the '--' before it"});
  }

  ParseExit unexpected(std::string_view word) const { return error("unexpected argument " + quoted(word) + " found"); }

  ParseExit unneeded_value(std::string_view value, std::string_view flag) const {
    return error("unexpected value " + quoted(value) + " for " + quoted(flag) + " found; no more were expected");
  }

  ParseExit empty_value(const OptionSpec& option) const {
    return error("a value is required for " + quoted(option_display(option)) + " but none was supplied");
  }

  ParseExit error(const std::string& message, const std::vector<std::string>& tips = {}) const {
    return ParseExit{usage_error_text(message, usage_line(*command_, path_), tips), true, kUsageErrorStatus};
  }

  const std::vector<std::string>& args_;
  const CommandSpec* command_;
  std::string path_;  // program name and the command words so far
  Matches matches_;
  std::set<std::string_view> given_;     // option ids given to the current command
  const OptionSpec* pending_ = nullptr;  // an option still waiting for its value
  bool escaped_ = false;                 // "--" seen
};

}  // namespace

std::string program_name(const std::vector<std::string>& args, std::string_view fallback) {
  if (args.empty()) return std::string(fallback);
  const std::string& path = args.front();
  // Only '/' separates path parts: "/usr/bin/tool" gives "tool", while a trailing slash leaves an
  // empty name and the fallback is used.
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(fallback) : name;
}

std::string usage_error_text(std::string_view message, std::string_view usage, const std::vector<std::string>& tips) {
  std::string out = "error: " + std::string(message) + "\n";
  if (!tips.empty()) {
    out += '\n';
    for (const std::string& tip : tips) out += "  tip: " + tip + "\n";
  }
  // Tips, when given, sit between the error line and the usage line, each set apart by a blank
  // line.
  out += "\nUsage: " + std::string(usage) + "\n\nFor more information, try '--help'.\n";
  return out;
}

std::variant<Matches, ParseExit> parse_args(const CommandSpec& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

}  // namespace vl_node::args
