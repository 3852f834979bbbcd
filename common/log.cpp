#include "common/log.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "common/debug_string.h"
#include "common/utf8.h"

namespace vl::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Messages and display values may hold text from peers and callers, so no
// control character passes through: a raw line break would let such text
// start a line of its own that looks like a real event.
void append_escaped_text(std::string& out, std::string_view text) {
  const auto plain = [](char c) { return c >= 0x20 && c < 0x7F; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of printable ASCII, nearly every line's whole text, go in one piece.
    if (plain(text[pos])) {
      const std::size_t end = std::find_if_not(text.begin() + pos, text.end(), plain) - text.begin();
      out.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const std::size_t at = pos;
    const auto c = utf8_next(text, pos);
    if (!c) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
    } else if (*c == '\n') {
      out += "\\n";
    } else if (*c == '\r') {
      out += "\\r";
    } else if (*c < 0x20 || *c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*c));
    } else if (*c >= 0x80 && *c <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
}

// Appends `value` as exactly `width` decimal digits; it must fit them.
void append_digits(std::string& out, long long value, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<std::size_t>(width));
}

// Every time the clock holds has a year of four digits.
static_assert(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::time_point::min()) >=
                  std::chrono::sys_days(std::chrono::year(0) / 1 / 1) &&
              std::chrono::floor<std::chrono::days>(std::chrono::system_clock::time_point::max()) <
                  std::chrono::sys_days(std::chrono::year(10000) / 1 / 1));

// The time as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ", written by hand: every event's
// line starts with it, and a general formatter took a share of the cost of
// each accepted submission.
void append_timestamp(std::string& out, const std::tm& utc, long long micros) {
  append_digits(out, utc.tm_year + 1900, 4);
  out.push_back('-');
  append_digits(out, utc.tm_mon + 1, 2);
  out.push_back('-');
  append_digits(out, utc.tm_mday, 2);
  out.push_back('T');
  append_digits(out, utc.tm_hour, 2);
  out.push_back(':');
  append_digits(out, utc.tm_min, 2);
  out.push_back(':');
  append_digits(out, utc.tm_sec, 2);
  out.push_back('.');
  append_digits(out, micros, 6);
  out.push_back('Z');
}

std::optional<Level> parse_level(std::string_view text, bool& off) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  off = false;
  if (lower == "off" || lower == "0") {
    off = true;
    return std::nullopt;
  }
  if (lower == "error" || lower == "1") return Level::Error;
  if (lower == "warn" || lower == "2") return Level::Warn;
  if (lower == "info" || lower == "3") return Level::Info;
  if (lower == "debug" || lower == "4") return Level::Debug;
  if (lower == "trace" || lower == "5") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// A directive's path covers every target that begins with its text, with no
// regard for "::" boundaries: "vl" covers both "vl_node" and "vl_api".
bool under_path(std::string_view target, std::string_view path) { return target.starts_with(path); }

struct Sink {
  Filter filter = Filter::parse("info");
  bool colour = true;
  std::shared_mutex write_lock;
};

Sink& sink() {
  static Sink instance;
  return instance;
}

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full standard output drops the event
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Field text(std::string_view name, std::string_view value) { return Field{name, debug_quote(value)}; }

Field optional_text(std::string_view name, const std::optional<std::string>& value) {
  return Field{name, value ? "Some(" + debug_quote(*value) + ")" : std::string("None")};
}

Field raw(std::string_view name, std::string value) { return Field{name, std::move(value)}; }

Filter Filter::parse(std::string_view text, std::vector<std::string>* ignored_notices) {
  Filter filter;
  const auto ignore = [&](std::string_view piece, std::string_view reason) {
    if (ignored_notices) ignored_notices->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    bool off = false;
    if (eq == std::string_view::npos) {
      // A bare level covers every target; a bare module path enables all of it.
      if (auto level = parse_level(piece, off); level || off) {
        filter.directives_.push_back({"", level});
      } else if (valid_target(piece)) {
        filter.directives_.push_back({std::string(piece), Level::Trace});
      } else {
        ignore(piece, "invalid filter directive");
      }
      continue;
    }
    const std::string_view target = piece.substr(0, eq);
    const std::string_view level_text = piece.substr(eq + 1);
    if (!valid_target(target)) {
      ignore(piece, "invalid filter directive");
      continue;
    }
    const auto level = parse_level(level_text, off);
    if (!level && !off) {
      ignore(piece,
             "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
             "\"debug\", \"trace\", or a number 0-5");
      continue;
    }
    filter.directives_.push_back({std::string(target), level});
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // A filter left with no directive still lets errors through.
  if (directives_.empty()) return level == Level::Error;
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!d.target.empty() && !under_path(target, d.target)) continue;
    // Later directives of equal specificity override earlier ones.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best && best->level && level <= *best->level;
}

std::optional<Level> Filter::max_level() const {
  if (directives_.empty()) return Level::Error;
  std::optional<Level> max;
  for (const Directive& d : directives_) {
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  return max;
}

std::string format_line(std::chrono::system_clock::time_point time, const Event& event, bool colour) {
  std::string line;
  line.reserve(128 + event.message.size());
  const auto style = [&](std::string_view code) {
    if (colour) line += code;
  };

  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  const auto micros = static_cast<long long>(since_epoch.count() - static_cast<long long>(seconds) * 1'000'000);
  std::tm utc{};
  style(kDim);
  if (gmtime_r(&seconds, &utc)) {
    append_timestamp(line, utc, micros);
  } else {
    line += "<unknown time>";
  }
  style(kReset);
  line.push_back(' ');

  style(level_colour(event.level));
  line += level_label(event.level);
  style(kReset);
  line.push_back(' ');

  style(kDim);
  line += event.target;
  line.push_back(':');
  style(kReset);
  line.push_back(' ');

  append_escaped_text(line, event.message);
  for (const Field& field : event.fields) {
    line.push_back(' ');
    std::string_view name = field.name;
    if (name.starts_with("r#")) name.remove_prefix(2);
    style(kItalic);
    line += name;
    style(kReset);
    style(kDim);
    line.push_back('=');
    style(kReset);
    append_escaped_text(line, field.value);
  }
  line.push_back('\n');
  return line;
}

void init(std::string_view extra_directive, std::string_view unset_default) {
  std::string filter_text(unset_default);
  if (const char* env = std::getenv("VL_LOG"); env && utf8_valid(env)) filter_text = env;
  std::vector<std::string> notices;
  // The extra directive must not count as "valid" for the fallback decision.
  if (Filter::parse(filter_text, &notices).empty()) filter_text = "error";
  if (!extra_directive.empty()) {
    filter_text += ',';
    filter_text += extra_directive;
  }
  Sink& s = sink();
  s.filter = Filter::parse(filter_text);
  for (const std::string& notice : notices) {
    const std::string line = notice + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  const char* no_colour = std::getenv("NO_COLOR");
  s.colour = !(no_colour && *no_colour && utf8_valid(no_colour));
}

bool enabled(Level level, std::string_view target) { return sink().filter.enabled(level, target); }

void write(const Event& event) {
  Sink& s = sink();
  const std::string line = format_line(std::chrono::system_clock::now(), event, s.colour);
  // A line of at most PIPE_BUF bytes leaves in one write() that nothing else
  // splits: a pipe promises it, and files and terminals take one writer at a
  // time in the kernel. So such lines, nearly all of them, share the lock and
  // go out side by side instead of queueing on it one by one; a longer line,
  // which the kernel may cut into pieces, holds it alone until all is out.
  if (line.size() <= PIPE_BUF) {
    const std::shared_lock lock(s.write_lock);
    write_all(line);
  } else {
    const std::unique_lock lock(s.write_lock);
    write_all(line);
  }
}

}  // namespace vl::log
