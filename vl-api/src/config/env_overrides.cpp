/*
 * Writes accepted VL_ environment variables over an ApiConfig through an EnvLookup. A value that
 * is not UTF-8, or a port that breaks the port rule, leaves its setting unchanged.
 */
#include <cstdlib>

#include "common/utf8.h"
#include "config/api_config.h"

namespace vl_api {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// For example, "+08082" loses the "+" and accumulates 0, 8, 80, 808, 8082. "65536" fails at its
// last digit, while "+", "" and "-1" all give nullopt.
std::optional<std::uint16_t> parse_port_override(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros may make the text long; the value stops growing at the first
    // step past the limit, so it cannot overflow.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// A value that is not valid UTF-8 is treated exactly like an unset variable.
std::optional<std::string> unicode_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !vl::utf8_valid(*value)) return std::nullopt;
  return value;
}

void override_port(std::uint16_t& port, const EnvLookup& env, const char* name) {
  if (const auto text = unicode_value(env, name)) {
    if (const auto parsed = parse_port_override(*text)) port = *parsed;
  }
}

void override_text(std::string& setting, const EnvLookup& env, const char* name) {
  // A variable set to an empty string still replaces the setting with empty text.
  if (auto text = unicode_value(env, name)) setting = std::move(*text);
}

}  // namespace

// Each call writes a different field, so a rejected value only leaves its own setting at the file
// or default value.
void apply_env_overrides(ApiConfig& config, const EnvLookup& env) {
  override_port(config.server.port, env, "VL_PORT");
  override_text(config.server.host, env, "VL_HOST");
  override_text(config.database.path, env, "VL_DB_PATH");
  override_text(config.auth.master_key, env, "VL_MASTER_KEY");
  override_text(config.rpc.host, env, "VL_RPC_HOST");
  override_port(config.rpc.port, env, "VL_RPC_PORT");
  override_text(config.webhooks.stripe_secret, env, "VL_STRIPE_WEBHOOK_SECRET");
  override_text(config.webhooks.gumroad_secret, env, "VL_GUMROAD_WEBHOOK_SECRET");
  override_text(config.webhooks.crypto_secret, env, "VL_CRYPTO_WEBHOOK_SECRET");
}

}  // namespace vl_api
