// Structured logging: each event has a level, a target (a module path such as
// "vl_node" or "velmora::velmora"), a message and named fields, and becomes one
// line on standard output. The filter comes from the VL_LOG variable.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vl::log {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// A named value as it will be written: already rendered to text.
struct Field {
  std::string_view name;
  std::string value;
};

// A value recorded for display: written as is.
template <typename T>
Field display(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}
// A text recorded as text: written in double quotes with escapes.
Field text(std::string_view name, std::string_view value);
// An optional text in debug notation: Some("...") or None.
Field optional_text(std::string_view name, const std::optional<std::string>& value);
// A value already in its debug notation (an error's debug form, say).
Field raw(std::string_view name, std::string value);

// Which events pass: directives of the form "level" or "module::path=level",
// where the path covers every target that begins with it (so "vl=info" covers
// vl_node and vl_api), the longest matching path winning.
class Filter {
 public:
  // Parses `text` split at commas. Each piece that does not parse is skipped,
  // and its notice ("ignoring `piece`: reason") goes to `ignored_notices`.
  static Filter parse(std::string_view text, std::vector<std::string>* ignored_notices = nullptr);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive can pass; nullopt when nothing passes.
  std::optional<Level> max_level() const;
  bool empty() const { return directives_.empty(); }

 private:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::initializer_list<Field> fields;
};

// Renders one line, line feed included. Pure, so the layout can be tested at a
// fixed time.
std::string format_line(std::chrono::system_clock::time_point time, const Event& event, bool colour);

// Installs the process-wide sink from VL_LOG and NO_COLOR. The variable's text
// is used when set, `unset_default` when not; when that yields no valid
// directive, errors of every target pass. `extra_directive` is appended last
// (vl-api adds "vl_api=info" to a default of "error"). Unparsable directives
// are reported on standard error.
void init(std::string_view extra_directive = {}, std::string_view unset_default = "info");

bool enabled(Level level, std::string_view target);
void write(const Event& event);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(Event{level, target, message, fields});
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

}  // namespace vl::log
