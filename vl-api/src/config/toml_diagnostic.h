// The display text of a TOML problem, in the layout users know from other
// TOML tools: a heading with the line and column, the offending source line
// with a marker under it, then the message.
//
// The text goes into a log line, so the master key and the webhook secrets
// must never appear in it (the [webhooks] section is treated as [auth]):
// a source line that may hold the key (any line naming master_key, anything
// under an [auth] header or an `auth` key, and every further line of an
// array, inline table or multi-line string begun on such a line) is shown
// with its value masked, and quoted fragments in the reader's message about
// such a line are masked as well.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl_api {

struct SourceSpan {
  std::size_t line = 0;        // from 1
  std::size_t column = 0;      // from 1
  std::size_t end_column = 0;  // on the same line; 0 or <= column: a single marker
};

// `key_path` (dotted) is shown only when no position is known.
std::string format_toml_diagnostic(std::string_view document, std::optional<SourceSpan> span, std::string_view message,
                                   std::string_view key_path = {});

// For each line of `document` (index 0 is line 1): may it hold the master key?
std::vector<bool> lines_holding_secrets(std::string_view document);

// The text is masked from its first "=" on, or whole when it has none.
std::string mask_source_line(std::string_view line);

// Every '...' and "..." fragment becomes '***' / "***".
std::string mask_quoted_fragments(std::string_view message);

}  // namespace vl_api
