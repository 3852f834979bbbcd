#include "config/toml_diagnostic.h"

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"

namespace vl_api {
namespace {

constexpr std::string_view kMask = "***";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The first component of a key or header text, without quotes: `"auth".x` -> auth.
std::string_view first_key_component(std::string_view s) {
  s = vl::trim_blanks(s);
  if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
    const char q = s.front();
    const std::size_t close = s.find(q, 1);
    return close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
  }
  std::size_t end = 0;
  while (end < s.size() && s[end] != '.' && s[end] != '=' && s[end] != ' ' && s[end] != '\t' && s[end] != ']') {
    ++end;
  }
  return s.substr(0, end);
}

// Code points in `line`, for aligning the marker.
std::size_t display_width(std::string_view line) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    (void)vl::utf8_next(line, pos);
    ++width;
  }
  return width;
}

// Byte offset of code point column `column` (from 1), clamped to the line.
std::size_t byte_offset_of_column(std::string_view line, std::size_t column) {
  std::size_t pos = 0;
  for (std::size_t c = 1; c < column && pos < line.size(); ++c) (void)vl::utf8_next(line, pos);
  return pos;
}

}  // namespace

namespace {

// Follows a value across lines: arrays and inline tables stay open until their
// brackets close, multi-line strings until their closing delimiter, so that
// every line of a value begun on a line that may hold the key is known.
struct ValueScanner {
  int depth = 0;                    // open [ and { of the current value
  std::string_view open_multiline;  // the delimiter of a multi-line string still open
  bool secret = false;              // whether the value being followed may hold the key

  bool open() const { return depth > 0 || !open_multiline.empty(); }

  // Reads `text`, the rest of a line that lies inside a value.
  void scan(std::string_view text) {
    std::size_t pos = 0;
    if (!open_multiline.empty()) {
      const std::size_t close = find_closing(text, 0, open_multiline);
      if (close == std::string_view::npos) return;
      pos = close + open_multiline.size();
      open_multiline = {};
    }
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '#') return;
      if (c == '"' || c == '\'') {
        const std::string_view triple = c == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
        if (text.substr(pos, 3) == triple) {
          const std::size_t close = find_closing(text, pos + 3, triple);
          if (close == std::string_view::npos) {
            open_multiline = triple;
            return;
          }
          pos = close + 3;
          continue;
        }
        const std::size_t close = find_closing(text, pos + 1, text.substr(pos, 1));
        if (close == std::string_view::npos) return;  // an unclosed string ends with its line
        pos = close + 1;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) --depth;
      ++pos;
    }
  }

  // Where `delimiter` next closes a string, skipping backslash escapes of
  // basic strings.
  static std::size_t find_closing(std::string_view text, std::size_t from, std::string_view delimiter) {
    const bool basic = delimiter.front() == '"';
    for (std::size_t pos = from; pos < text.size(); ++pos) {
      if (basic && text[pos] == '\\') {
        ++pos;
        continue;
      }
      if (text.substr(pos, delimiter.size()) == delimiter) return pos;
    }
    return std::string_view::npos;
  }
};

// Where a key/value line's value begins: after its first "=" outside quotes.
std::size_t value_start(std::string_view line) {
  char quote = 0;
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '=') {
      return pos + 1;
    }
  }
  return std::string_view::npos;
}

// Sections whose every value is secret, and key words that mark a secret
// wherever they stand.
bool is_secret_section(std::string_view name) { return name == "auth" || name == "webhooks"; }
bool names_secret_key(std::string_view line) {
  return line.find("master_key") != std::string_view::npos || line.find("secret") != std::string_view::npos;
}

}  // namespace

std::vector<bool> lines_holding_secrets(std::string_view document) {
  const auto lines = split_lines(document);
  std::vector<bool> secret(lines.size(), false);
  bool under_auth_header = false;
  ValueScanner value;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool names_key = names_secret_key(line);
    if (value.open()) {
      // Inside a value: no header or key begins here, whatever the line looks like.
      secret[i] = value.secret || names_key;
      value.scan(line);
      continue;
    }
    const std::string_view trimmed = vl::trim_blanks(line);
    if (trimmed.starts_with('[')) {
      std::string_view header = trimmed;
      while (header.starts_with('[')) header.remove_prefix(1);
      under_auth_header = is_secret_section(first_key_component(header));
      // A header line holds no value, but anything after it on the line might.
      secret[i] = under_auth_header && trimmed.find('=') != std::string_view::npos;
      continue;
    }
    secret[i] = under_auth_header || names_key || is_secret_section(first_key_component(trimmed));
    value.secret = secret[i];
    const std::size_t start = value_start(line);
    if (start != std::string_view::npos) value.scan(line.substr(start));
  }
  return secret;
}

std::string mask_source_line(std::string_view line) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::string(kMask);
  return fmt::format("{}= {}", line.substr(0, eq), kMask);
}

std::string mask_quoted_fragments(std::string_view message) {
  std::string out;
  std::size_t pos = 0;
  while (pos < message.size()) {
    const char c = message[pos];
    if (c == '\'' || c == '"') {
      const std::size_t close = message.find(c, pos + 1);
      if (close != std::string_view::npos) {
        out += c;
        out += kMask;
        out += c;
        pos = close + 1;
        continue;
      }
    }
    out += c;
    ++pos;
  }
  return out;
}

std::string format_toml_diagnostic(std::string_view document, std::optional<SourceSpan> span, std::string_view message,
                                   std::string_view key_path) {
  if (!span || span->line == 0) {
    std::string text(message);
    if (!key_path.empty()) text += fmt::format("\nin `{}`", key_path);
    return text;
  }
  const auto lines = split_lines(document);
  const auto secrets = lines_holding_secrets(document);
  const std::size_t index = span->line - 1;
  std::string_view source = index < lines.size() ? lines[index] : std::string_view{};
  const bool secret = index < secrets.size() && secrets[index];

  std::string shown(source);
  std::size_t marker_at = display_width(source.substr(0, byte_offset_of_column(source, span->column)));
  std::size_t marker_len = span->end_column > span->column ? span->end_column - span->column : 1;
  std::string shown_message(message);
  if (secret) {
    shown = mask_source_line(source);
    const std::size_t eq = source.find('=');
    const std::size_t masked_from = eq == std::string_view::npos ? 0 : display_width(source.substr(0, eq)) + 2;
    if (marker_at >= masked_from) {
      marker_at = masked_from;
      marker_len = kMask.size();
    }
    shown_message = mask_quoted_fragments(message);
  }

  const std::string number = std::to_string(span->line);
  const std::string gutter(number.size(), ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", span->line, span->column,
                     gutter, number, shown, gutter, std::string(marker_at, ' '), std::string(marker_len, '^'),
                     shown_message);
}

}  // namespace vl_api
