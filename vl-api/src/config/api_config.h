// The service's settings: where it listens, which SQLite file it keeps, the
// daily limits per tier, the administrator's master key and where the node's
// JSON-RPC server listens. Read once at start from "config.toml" and six
// VL_ environment variables; never changed afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace vl_api {

inline constexpr std::uint32_t kDefaultMemoryBudgetMib = 256;

struct ServerConfig {
  std::string host;
  std::uint16_t port = 0;
  // The bytes all connections may hold together, in MiB (optional key).
  std::uint32_t memory_budget_mib = kDefaultMemoryBudgetMib;
};

struct DatabaseConfig {
  std::string path;
};

// Kept and validated like the other sections, but the limits that are enforced
// come from the fixed table of the API-key layer.
struct RateLimitConfig {
  std::uint32_t free_daily = 0;
  std::uint32_t pro_daily = 0;
  std::uint32_t enterprise_daily = 0;
};

struct AuthConfig {
  std::string master_key;  // empty: no administrator key, the admin routes stay closed
};

struct RpcConfig {
  std::string host;
  std::uint16_t port = 0;
};

// Where buyers send crypto payments. The built-in values have the right forms
// but belong to nobody: an operator sets the service's own addresses.
struct BillingConfig {
  std::string btc_address;
  std::string eth_address;  // also receives "usdc"
  std::string lightning_btc_address;
};

// The webhooks' sender checks. An empty secret refuses every request of its
// route. No value of this section is ever written to the log.
struct WebhooksConfig {
  std::string stripe_secret;
  std::uint32_t stripe_tolerance_secs = 300;  // both ways from now
  std::string gumroad_secret;
  std::string crypto_secret;
};

// Why `ApiConfig::load` failed: the file could not be read, or its TOML could
// not be parsed or mapped. The text never holds the master key.
struct ConfigError {
  enum class Kind { Io, Toml };
  Kind kind;
  std::string text;

  const std::string& to_string() const { return text; }
};

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct ApiConfig {
  ServerConfig server;
  DatabaseConfig database;
  RateLimitConfig rate_limit;
  AuthConfig auth;
  RpcConfig rpc;
  // Optional sections: a file without them keeps these defaults.
  BillingConfig billing;
  WebhooksConfig webhooks;

  // 0.0.0.0:8082, "vl_api.db", limits 100/10000/0, no master key, node at 127.0.0.1:8081.
  static ApiConfig defaults();

  // A missing file gives the defaults; a file that exists must read and map
  // completely. The VL_ overrides are applied only in those two cases, never
  // after an error.
  static vl::Result<ApiConfig, ConfigError> load(const std::string& path, const EnvLookup& env = process_env);
};

// Applies VL_PORT, VL_HOST, VL_DB_PATH, VL_MASTER_KEY, VL_RPC_HOST,
// VL_RPC_PORT, then VL_STRIPE_WEBHOOK_SECRET, VL_GUMROAD_WEBHOOK_SECRET and
// VL_CRYPTO_WEBHOOK_SECRET, in that order. Values that are not valid UTF-8, and ports that
// break the port rule, are skipped without a word.
void apply_env_overrides(ApiConfig& config, const EnvLookup& env);

// The port rule of the overrides: decimal digits, optionally after one "+",
// leading zeros allowed, at most 65535. Anything else gives nullopt.
std::optional<std::uint16_t> parse_port_override(std::string_view text);

}  // namespace vl_api
