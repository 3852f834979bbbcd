/*
 * Maps a parsed TOML document onto ApiConfig through constant tables of sections and fields. Each
 * field has a type and a function that writes the checked value into the config.
 * map_config_document walks the top-level keys in source order and gives each known section to
 * map_section. map_section accepts a table, an array read by position, or a date-time read as an
 * empty table, and each field goes through map_field's type and range checks. The first problem
 * stops mapping as a MappingError with message, span and key path. Secret sections show "***" for
 * values, and unknown keys are ignored at both levels.
 */
#include "config/toml_mapping.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/debug_string.h"

namespace vl_api {
namespace {

enum class FieldType { Text, U16, U32 };

using Assign = void (*)(ApiConfig&, const std::string* text, std::uint32_t number);

struct FieldSpec {
  std::string_view name;
  FieldType type;
  Assign assign;
  // A key added after its section's first ones: it may be left out, keeping
  // its default, and is read from the table form only.
  bool optional = false;
};

struct SectionSpec {
  std::string_view key;
  std::string_view struct_name;
  std::span<const FieldSpec> fields;
  bool secret;  // values are never shown in messages
  // A section added after the first five: the file may leave it out, and a
  // key left out of it keeps its default.
  bool optional = false;
};

// memory_budget_mib is optional and comes last, so the array form reads only host and port.
constexpr FieldSpec kServerFields[] = {
    {"host", FieldType::Text, [](ApiConfig& c, const std::string* t, std::uint32_t) { c.server.host = *t; }},
    {"port", FieldType::U16,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.server.port = static_cast<std::uint16_t>(n); }},
    {"memory_budget_mib", FieldType::U32,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.server.memory_budget_mib = n; }, true},
};
constexpr FieldSpec kDatabaseFields[] = {
    {"path", FieldType::Text, [](ApiConfig& c, const std::string* t, std::uint32_t) { c.database.path = *t; }},
};
constexpr FieldSpec kRateLimitFields[] = {
    {"free_daily", FieldType::U32,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.rate_limit.free_daily = n; }},
    {"pro_daily", FieldType::U32,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.rate_limit.pro_daily = n; }},
    {"enterprise_daily", FieldType::U32,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.rate_limit.enterprise_daily = n; }},
};
constexpr FieldSpec kAuthFields[] = {
    {"master_key", FieldType::Text, [](ApiConfig& c, const std::string* t, std::uint32_t) { c.auth.master_key = *t; }},
};
constexpr FieldSpec kRpcFields[] = {
    {"host", FieldType::Text, [](ApiConfig& c, const std::string* t, std::uint32_t) { c.rpc.host = *t; }},
    {"port", FieldType::U16,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.rpc.port = static_cast<std::uint16_t>(n); }},
};

constexpr FieldSpec kBillingFields[] = {
    {"btc_address", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.billing.btc_address = *t; }},
    {"eth_address", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.billing.eth_address = *t; }},
    {"lightning_btc_address", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.billing.lightning_btc_address = *t; }},
};
constexpr FieldSpec kWebhooksFields[] = {
    {"stripe_secret", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.webhooks.stripe_secret = *t; }},
    {"stripe_tolerance_secs", FieldType::U32,
     [](ApiConfig& c, const std::string*, std::uint32_t n) { c.webhooks.stripe_tolerance_secs = n; }},
    {"gumroad_secret", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.webhooks.gumroad_secret = *t; }},
    {"crypto_secret", FieldType::Text,
     [](ApiConfig& c, const std::string* t, std::uint32_t) { c.webhooks.crypto_secret = *t; }},
};

// In declaration order, which is also the order of the missing-section checks.
constexpr SectionSpec kSections[] = {
    {"server", "struct ServerConfig", kServerFields, false},
    {"database", "struct DatabaseConfig", kDatabaseFields, false},
    {"rate_limit", "struct RateLimitConfig", kRateLimitFields, false},
    {"auth", "struct AuthConfig", kAuthFields, true},
    {"rpc", "struct RpcConfig", kRpcFields, false},
    {"billing", "struct BillingConfig", kBillingFields, false, true},
    {"webhooks", "struct WebhooksConfig", kWebhooksFields, true, true},
};

// The end column is kept only when the node ends on its starting line; otherwise the diagnostic
// shows a single marker.
std::optional<SourceSpan> span_of(const toml::node& node) {
  const toml::source_region& region = node.source();
  if (region.begin.line == 0) return std::nullopt;
  SourceSpan span{region.begin.line, region.begin.column, 0};
  if (region.end.line == region.begin.line) span.end_column = region.end.column;
  return span;
}

// Rust-style float text: no exponent, the shortest digits that read back, and
// a ".0" when there would be no decimal point.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation with no precision gives the shortest digits that read back; 400 bytes covers
  // about 309 integer digits of the largest double. For example, 3.0 gives "3" then "3.0", and
  // 1e-7 gives "0.0000001".
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buf.data(), end) : fmt::format("{}", value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// What was found, in the words of the mapping messages.
std::string describe(const toml::node& node, bool secret) {
  const auto shown = [&](std::string text) { return secret ? std::string("***") : text; };
  switch (node.type()) {
    case toml::node_type::integer:
      // The dereference is sound because the switch has already checked the node type.
      return fmt::format("integer `{}`", shown(std::to_string(*node.value<std::int64_t>())));
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", shown(float_text(*node.value<double>())));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", shown(*node.value<bool>() ? "true" : "false"));
    case toml::node_type::string:
      return "string " + (secret ? std::string("\"***\"") : vl::debug_quote(*node.value<std::string>()));
    case toml::node_type::array: return "sequence";
    // Tables, dates, times and date-times all fall here.
    default:  // tables and every date-time form
      return "map";
  }
}

MappingError error_at(const toml::node& node, std::string message, std::string key_path) {
  return MappingError{std::move(message), span_of(node), std::move(key_path)};
}

std::string join_path(std::string_view a, std::string_view b) { return fmt::format("{}.{}", a, b); }

std::optional<MappingError> map_field(const FieldSpec& field, const toml::node& node, bool secret,
                                      const std::string& path, ApiConfig& config) {
  if (field.type == FieldType::Text) {
    if (const auto* text = node.as_string()) {
      field.assign(config, &text->get(), 0);
      return std::nullopt;
    }
    return error_at(node, fmt::format("invalid type: {}, expected a string", describe(node, secret)), path);
  }
  const bool is_u16 = field.type == FieldType::U16;
  const std::string_view expected = is_u16 ? "u16" : "u32";
  // Both limits fit int64, and a value within [0, max] converts to uint32 without loss; the U16
  // setters narrow again, also without loss.
  const std::int64_t max = is_u16 ? 65535 : 4294967295;
  const auto* integer = node.as_integer();
  if (!integer) {
    return error_at(node, fmt::format("invalid type: {}, expected {}", describe(node, secret), expected), path);
  }
  const std::int64_t value = integer->get();
  // For example, port = 70000 gives "invalid value: integer `70000`, expected u16", or integer
  // `***` in a secret section.
  if (value < 0 || value > max) {
    return error_at(node, fmt::format("invalid value: {}, expected {}", describe(node, secret), expected), path);
  }
  field.assign(config, nullptr, static_cast<std::uint32_t>(value));
  return std::nullopt;
}

// The entries of a table in the order they stand in the document, which is
// the order in which they are read.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
  std::vector<std::tuple<std::size_t, std::size_t, std::string_view, const toml::node*>> entries;
  for (const auto& [key, node] : table) {
    entries.emplace_back(key.source().begin.line, key.source().begin.column, key.str(), &node);
  }
  // Sorting by each key's line and column makes the reading order independent of the table's own
  // iteration order; stable_sort keeps that order for keys with equal positions. The views point
  // into the table, which must outlive the result.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::pair<std::string_view, const toml::node*>> ordered;
  for (const auto& e : entries) ordered.emplace_back(std::get<2>(e), std::get<3>(e));
  return ordered;
}

// Present keys are read first, in document order; missing ones are looked for
// afterwards, in declaration order. `table` is null for a date-time, which
// reads as a table holding none of the keys.
std::optional<MappingError> map_section_table(const SectionSpec& section, const toml::table* table,
                                              const toml::node& where, ApiConfig& config) {
  // One flag per field; a key that names no field is skipped silently.
  std::vector<bool> seen(section.fields.size(), false);
  if (table) {
    for (const auto& [key, node] : in_document_order(*table)) {
      for (std::size_t i = 0; i < section.fields.size(); ++i) {
        if (section.fields[i].name != key) continue;
        // The key path reads like "server.port".
        if (auto error = map_field(section.fields[i], *node, section.secret, join_path(section.key, key), config)) {
          return error;
        }
        seen[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < section.fields.size(); ++i) {
    // A field may be absent only if it or its section is optional; so a [webhooks] section holding
    // only stripe_secret maps, with the rest at defaults.
    if (!seen[i] && !section.optional && !section.fields[i].optional) {
      // The error points at the section node and names the field, with the section's key as its
      // path.
      return error_at(where, fmt::format("missing field `{}`", section.fields[i].name), std::string(section.key));
    }
  }
  return std::nullopt;
}

std::optional<MappingError> map_section_array(const SectionSpec& section, const toml::array& array, ApiConfig& config) {
  // Keys added later are read from the table form only: elements past the
  // first keys were always ignored.
  const std::size_t n = static_cast<std::size_t>(
      std::count_if(section.fields.begin(), section.fields.end(), [](const FieldSpec& f) { return !f.optional; }));
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= array.size()) {
      // In an optional section, a short array keeps what was already assigned and leaves later
      // fields at their defaults.
      if (section.optional) return std::nullopt;
      return error_at(
          array,
          fmt::format("invalid length {}, expected {} with {} element{}", i, section.struct_name, n, n == 1 ? "" : "s"),
          std::string(section.key));
    }
    const std::string path = fmt::format("{}[{}]", section.key, i);
    // get(i) is non-null here because i is below the array size.
    if (auto error = map_field(section.fields[i], *array.get(i), section.secret, path, config)) return error;
  }
  return std::nullopt;  // elements past the section's keys are ignored
}

std::optional<MappingError> map_section(const SectionSpec& section, const toml::node& node, ApiConfig& config) {
  if (const auto* table = node.as_table()) return map_section_table(section, table, node, config);
  if (const auto* array = node.as_array()) return map_section_array(section, *array, config);
  // A date-time reads as a table with no keys: a required section fails on its first field, and an
  // optional one keeps every default.
  if (node.is_date() || node.is_time() || node.is_date_time()) return map_section_table(section, nullptr, node, config);
  return error_at(node,
                  fmt::format("invalid type: {}, expected {}", describe(node, section.secret), section.struct_name),
                  std::string(section.key));
}

}  // namespace

vl::Result<ApiConfig, MappingError> map_config_document(const toml::table& document) {
  ApiConfig config = ApiConfig::defaults();
  // Table keys are unique, so each section is mapped at most once.
  std::array<bool, std::size(kSections)> seen{};
  for (const auto& [key, node] : in_document_order(document)) {
    for (std::size_t i = 0; i < std::size(kSections); ++i) {
      if (kSections[i].key != key) continue;
      if (auto error = map_section(kSections[i], *node, config)) return vl::Err(std::move(*error));
      seen[i] = true;
    }
  }
  // Missing sections are checked in kSections order, so if database and rpc are both absent, the
  // error names database.
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    if (!seen[i] && !kSections[i].optional) {
      // The path is left empty because the missing key belongs to the document root.
      return vl::Err(error_at(document, fmt::format("missing field `{}`", kSections[i].key), std::string{}));
    }
  }
  return config;
}

}  // namespace vl_api
