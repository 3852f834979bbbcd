// ApiConfig::load through real files: the mapping rules and their messages, the
// environment overrides and when they apply, and that no diagnostic ever shows
// the master key.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/api_config.h"
#include "config/toml_diagnostic.h"
#include "tests/support/temp_dir.h"

namespace vl_api {
namespace {

using Env = std::map<std::string, std::string>;

// Builds an EnvLookup over a map copied into the closure, so each test decides exactly which
// variables exist. A missing name yields nullopt, which differs from a variable present with an
// empty value.
EnvLookup env_of(Env env) {
  return [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Every key of every required section is set away from its default, so each mapped field can be
// told apart from the default it replaces.
constexpr const char* kFullDocument = R"(
[server]
host = "127.0.0.9"
port = 9100

[database]
path = "data/api.db"

[rate_limit]
free_daily = 1
pro_daily = 2
enterprise_daily = 3

[auth]
master_key = "s3cret-admin"

[rpc]
host = "10.0.0.1"
port = 9200
)";

// Each test writes one config.toml in its own temporary directory and loads it through
// ApiConfig::load with an environment it chooses.
class ConfigFile : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before load opens it.
    std::ofstream(path_) << text;
    return path_;
  }
  // The environment defaults to empty, so no override applies unless a test passes one.
  vl::Result<ApiConfig, ConfigError> load(const std::string& text, Env env = {}) {
    return ApiConfig::load(write(text), env_of(std::move(env)));
  }
  // Returns "(loaded)" on success so a wrong acceptance can never match an expected message.
  std::string error_of(const std::string& text) {
    auto result = load(text);
    if (result) return "(loaded)";
    return result.error().text;
  }
  // The message is the diagnostic's last line.
  std::string message_of(const std::string& text) {
    const std::string error = error_of(text);
    // When there is no newline, rfind returns npos and npos + 1 wraps to 0, so a one-line error
    // comes back whole.
    return error.substr(error.rfind('\n') + 1);
  }

  vl::test::TempDir dir_;
  // Declared after dir_, so the directory already exists when this path is built from it.
  std::string path_ = (dir_.path() / "config.toml").string();
};

TEST_F(ConfigFile, MapsEveryKeyOfACompleteFile) {
  auto config = load(kFullDocument);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->server.host, "127.0.0.9");
  EXPECT_EQ(config->server.port, 9100);
  EXPECT_EQ(config->database.path, "data/api.db");
  EXPECT_EQ(config->rate_limit.free_daily, 1u);
  EXPECT_EQ(config->rate_limit.pro_daily, 2u);
  EXPECT_EQ(config->rate_limit.enterprise_daily, 3u);
  EXPECT_EQ(config->auth.master_key, "s3cret-admin");
  EXPECT_EQ(config->rpc.host, "10.0.0.1");
  EXPECT_EQ(config->rpc.port, 9200);
}

// A missing file is not an error: load returns the built-in defaults listed here and still applies
// overrides to them.
TEST_F(ConfigFile, MissingFileGivesDefaultsThenOverrides) {
  // Loads by path directly rather than through write, so that no file is ever created.
  auto plain = ApiConfig::load((dir_.path() / "absent.toml").string(), env_of({}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->server.host, "0.0.0.0");
  EXPECT_EQ(plain->server.port, 8082);
  EXPECT_EQ(plain->database.path, "vl_api.db");
  EXPECT_EQ(plain->auth.master_key, "");
  EXPECT_EQ(plain->rpc.host, "127.0.0.1");
  EXPECT_EQ(plain->rpc.port, 8081);
  EXPECT_EQ(plain->rate_limit.free_daily, 100u);
  EXPECT_EQ(plain->rate_limit.pro_daily, 10000u);
  EXPECT_EQ(plain->rate_limit.enterprise_daily, 0u);

  // A dangling link counts as no file as well.
  std::filesystem::create_symlink(dir_.path() / "nowhere", dir_.path() / "link.toml");
  // The override applies on top of the defaults even though the file behind the link is absent.
  auto linked = ApiConfig::load((dir_.path() / "link.toml").string(), env_of({{"VL_PORT", "9000"}}));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->server.port, 9000);
}

// The server's memory budget is one optional key of [server]: files without
// it load as before.
TEST_F(ConfigFile, MemoryBudgetIsAnOptionalServerKey) {
  // rest holds every section from [database] on, so each case varies only the server part.
  const std::string rest = std::string(kFullDocument).substr(std::string(kFullDocument).find("[database]"));
  struct Case {
    const char* name;
    std::string server;
    // nullopt marks a case whose load must fail with the message given.
    std::optional<std::uint32_t> mib;  // nothing: the load fails
    std::string message;
  };
  const std::vector<Case> cases = {
      {"absent", "[server]\nhost = \"h\"\nport = 1\n", 256, ""},
      {"given", "[server]\nhost = \"h\"\nport = 1\nmemory_budget_mib = 1024\n", 1024, ""},
      {"array form without it", "server = [\"h\", 1]\n", 256, ""},
      {"array form: read from tables only, extras ignored as before", "server = [\"h\", 1, 64]\n", 256, ""},
      {"not a number", "[server]\nhost = \"h\"\nport = 1\nmemory_budget_mib = \"1GiB\"\n", std::nullopt,
       "invalid type: string \"1GiB\", expected u32"},
      {"negative", "[server]\nhost = \"h\"\nport = 1\nmemory_budget_mib = -1\n", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.server + rest);
    // The error text is streamed only when the load failed, because error() holds nothing after a
    // success.
    ASSERT_EQ(config.ok(), c.mib.has_value()) << (config ? "" : config.error().text);
    if (c.mib) {
      EXPECT_EQ(config->server.memory_budget_mib, *c.mib);
      EXPECT_EQ(config->server.port, 1);
    } else {
      // message_of writes and loads the same document again and keeps only the diagnostic's last
      // line.
      EXPECT_EQ(message_of(c.server + rest), c.message);
    }
  }
  // defaults() gives the same 256 that the absent-key cases loaded.
  EXPECT_EQ(ApiConfig::defaults().server.memory_budget_mib, 256u);
}

// Each row: a document and the message its load must end with.
struct MappingCase {
  const char* name;
  std::string document;
  std::string message;
};

// Combines the file fixture with a row parameter, so each row goes through a real file.
class MappingMessages : public ConfigFile, public ::testing::WithParamInterface<MappingCase> {};

// The remaining sections, all valid, are appended after a server part so that only the server part
// can fail.
const std::string kRest = R"(
[database]
path = "x.db"
[rate_limit]
free_daily = 1
pro_daily = 2
enterprise_daily = 3
[auth]
master_key = ""
[rpc]
host = "127.0.0.1"
port = 8081
)";

// Only the first problem met is reported, so a row with several faults must expect the one reached
// first.
TEST_P(MappingMessages, StopsAtTheFirstProblem) {
  EXPECT_EQ(message_of(GetParam().document), GetParam().message) << error_of(GetParam().document);
}

// The last argument names each instance after its row. The rows show several rules. Section names
// are case-sensitive, so [Server] is ignored and server counts as missing. A floating point port
// is reported in its normalised form 1000.0. An array section needs at least as many elements as
// its struct has fields. A date-time in place of a table is read as a table without host.
INSTANTIATE_TEST_SUITE_P(
    Config, MappingMessages,
    ::testing::Values(
        MappingCase{"EmptyFile", "", "missing field `server`"},
        MappingCase{"NoRateLimit",
                    "server = { host = \"h\", port = 1 }\ndatabase = { path = \"p\" }\nauth = { master_key = \"\" }\n"
                    "rpc = { host = \"h\", port = 2 }\n",
                    "missing field `rate_limit`"},
        MappingCase{"CapitalisedSection", "[Server]\nhost = \"h\"\nport = 1\n" + kRest, "missing field `server`"},
        MappingCase{"HostWithoutPort", "[server]\nhost = \"h\"\n" + kRest, "missing field `port`"},
        MappingCase{"PortTooLarge", "[server]\nhost = \"h\"\nport = 70000\n" + kRest,
                    "invalid value: integer `70000`, expected u16"},
        MappingCase{"NegativePort", "[server]\nhost = \"h\"\nport = -1\n" + kRest,
                    "invalid value: integer `-1`, expected u16"},
        MappingCase{"PortAsString", "[server]\nhost = \"h\"\nport = \"8082\"\n" + kRest,
                    "invalid type: string \"8082\", expected u16"},
        MappingCase{"PortAsFloat", "[server]\nhost = \"h\"\nport = 1e3\n" + kRest,
                    "invalid type: floating point `1000.0`, expected u16"},
        MappingCase{"HostAsBoolean", "[server]\nhost = true\nport = 1\n" + kRest,
                    "invalid type: boolean `true`, expected a string"},
        MappingCase{"HostAsTable", "[server]\nhost = { a = 1 }\nport = 1\n" + kRest,
                    "invalid type: map, expected a string"},
        MappingCase{"HostAsArray", "[server]\nhost = [1]\nport = 1\n" + kRest,
                    "invalid type: sequence, expected a string"},
        MappingCase{"LimitAboveU32",
                    "server = [\"h\", 1]\n[database]\npath = \"x\"\n[rate_limit]\nfree_daily = "
                    "4294967296\npro_daily = 1\nenterprise_daily = 1\n",
                    "invalid value: integer `4294967296`, expected u32"},
        MappingCase{"ArrayTooShort", "server = [\"h\"]\n" + kRest,
                    "invalid length 1, expected struct ServerConfig with 2 elements"},
        MappingCase{"EmptyOneKeyArray", "database = []\nserver = [\"h\", 1]\n",
                    "invalid length 0, expected struct DatabaseConfig with 1 element"},
        MappingCase{"ArrayElementType", "server = [\"h\", \"1\"]\n" + kRest,
                    "invalid type: string \"1\", expected u16"},
        MappingCase{"SectionAsInteger", "server = 5\n" + kRest,
                    "invalid type: integer `5`, expected struct ServerConfig"},
        MappingCase{"SectionAsDateTime", "server = 1979-05-27T07:32:00Z\n" + kRest, "missing field `host`"},
        // Present keys are read in document order before missing ones are
        // looked for: the rpc problem comes first although rpc is declared last.
        MappingCase{"DocumentOrder", "[rpc]\nhost = 1\nport = 1\n[server]\nport = 99999\n",
                    "invalid type: integer `1`, expected a string"},
        MappingCase{"PresentBeforeMissing", "[server]\nport = \"x\"\n", "invalid type: string \"x\", expected u16"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unknown top-level keys such as unknown are ignored as well.
TEST_F(ConfigFile, ArrayFormEqualsTableFormAndIgnoresExtras) {
  auto config = load("server = [\"127.0.0.2\", 8099, \"extra\"]\nunknown = 5\n" + kRest);
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_EQ(config->server.host, "127.0.0.2");
  EXPECT_EQ(config->server.port, 8099);
}

// The first line gives the 1-based line and column where the bad value starts: "port = " takes
// seven characters, so 70000 begins at column 8. The source line follows with one caret per
// character of the value. Syntax errors and a duplicate key carry their line too.
TEST_F(ConfigFile, DiagnosticNamesLineAndColumn) {
  const std::string text = error_of("[server]\nhost = \"h\"\nport = 70000\n" + kRest);
  EXPECT_EQ(text.substr(0, text.find('\n')), "TOML parse error at line 3, column 8");
  EXPECT_NE(text.find("3 | port = 70000"), std::string::npos) << text;
  EXPECT_NE(text.find("^^^^^"), std::string::npos) << text;

  const std::string syntax = error_of("[server]\nhost = \n");
  EXPECT_TRUE(syntax.starts_with("TOML parse error at line 2, column")) << syntax;
  EXPECT_NE(error_of("a = 1\na = 2\n").find("TOML parse error at line 2"), std::string::npos);
}

// No diagnostic may carry the master key, whatever went wrong near it.
TEST_F(ConfigFile, DiagnosticsNeverShowTheMasterKey) {
  // Each document fails on or near the master key, either in the parser or in the mapper, and the
  // diagnostic must mask the key's value wherever it would show. In the 12345 row,
  // secret.substr(0, 0) adds nothing, so that row checks that a non-string value is masked too.
  const std::string secret = "Zq7-not-for-logs";
  const std::string cases[] = {
      "[auth]\nmaster_key = \"" + secret + "\" trailing\n",
      "[auth]\nmaster_key = " + secret + "\n",
      "auth = { master_key = \"" + secret + "\", = }\n",
      "auth = \"" + secret + "\"\n",
      "auth = [\"" + secret + "\" 1]\n",
      "[server]\nhost = \"h\"\nport = 1\n[auth]\nmaster_key = 12345" + secret.substr(0, 0) + "\n",
      "[auth]\nmaster_key = \"\"\"\n" + secret + "\" \" \"\n",
      "[auth]\nmaster_key = \"" + secret + "\"\nmaster_key = \"" + secret + "\"\n",
      // Values that run over several lines keep masking their later lines.
      "auth = [\n\"" + secret + "\" oops,\n]\n",
      "auth = [\n  [\"x\"],\n  [\"" + secret + "\" 1],\n]\n",
      "auth = [ # the key follows\n  \"\"\"\nx\"\"\", \"" + secret + "\" 2,\n]\n",
      "auth = [\"]\", \"#\",\n\"" + secret + "\" !\n",
      "[auth]\nmaster_key = [\n\"" + secret + "\" ~\n]\n[rpc]\n",
  };
  for (const std::string& document : cases) {
    const std::string text = error_of(document);
    EXPECT_NE(text, "(loaded)") << document;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find("12345"), std::string::npos) << text;
  }
  // A problem elsewhere keeps its source line visible.
  EXPECT_NE(error_of("[server]\nhost = 7\nport = 1\n").find("2 | host = 7"), std::string::npos);
  // Once a value of the key's section has closed, the lines after it are shown.
  EXPECT_NE(error_of("auth = [\n\"k\",\n]\nhost = 7 7\n").find("4 | host = 7 7"), std::string::npos);
}

// Reading a directory fails as an Io error carrying the operating system's text and code, not as a
// parse error. Bytes that are not valid UTF-8 are refused before any TOML parsing.
TEST_F(ConfigFile, UnreadableFilesGiveIoErrors) {
  auto directory = ApiConfig::load(dir_.str(), env_of({}));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(directory.error().text, "Is a directory (os error 21)");

  auto bad_utf8 = load("a = \"\xff\"\n");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().text, "stream did not contain valid UTF-8");
}

TEST_F(ConfigFile, OverridesApplyOnlyAfterASuccessfulLoad) {
  // Every override variable is set at once. VL_RPC_PORT uses a plus sign and leading zeros, which
  // the port rule reads as 9002.
  const Env env = {{"VL_PORT", "9001"},   {"VL_HOST", "::1"},      {"VL_DB_PATH", "o.db"},
                   {"VL_MASTER_KEY", ""}, {"VL_RPC_HOST", "node"}, {"VL_RPC_PORT", "+0009002"}};
  auto config = load(kFullDocument, env);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->server.port, 9001);
  EXPECT_EQ(config->server.host, "::1");
  EXPECT_EQ(config->database.path, "o.db");
  EXPECT_EQ(config->auth.master_key, "");  // the empty value is taken like any other
  EXPECT_EQ(config->rpc.host, "node");
  EXPECT_EQ(config->rpc.port, 9002);
  EXPECT_EQ(config->rate_limit.pro_daily, 2u);

  // The overrides are valid, yet the empty file still fails with missing server; the overrides
  // never stand in for a bad file.
  EXPECT_FALSE(load("", env));  // an invalid file: the caller falls back, env unread

  // Values that are not valid UTF-8 are skipped as if unset, so the file's host and port stay.
  auto not_unicode = load(kFullDocument, {{"VL_HOST", "\xff"}, {"VL_PORT", "\xff"}});
  ASSERT_TRUE(not_unicode);
  EXPECT_EQ(not_unicode->server.host, "127.0.0.9");
  EXPECT_EQ(not_unicode->server.port, 9100);
}

// The same shape as the block-id rule, limited to the u16 range, with nullopt for refusal. One
// optional plus and any number of leading zeros are accepted. Spaces, a minus, a doubled sign,
// underscores and anything past 65535 are refused.
TEST(PortOverride, FollowsThePortRule) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"8083", 8083},
      {"+8083", 8083},
      {"08083", 8083},
      {"0000000000000000000008083", 8083},
      {"0", 0},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"8083 ", std::nullopt},
      {" 8083", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_port_override(text), expected) << '"' << text << '"';
}

}  // namespace
}  // namespace vl_api

namespace vl_api {
namespace {

// The [billing] and [webhooks] sections: optional, each key optional, read
// like the others, the secrets overridable and never shown.
TEST_F(ConfigFile, BillingAndWebhookSections) {
  // With neither [billing] nor [webhooks] present, the billing addresses take fixed defaults, the
  // webhook secrets are empty and the tolerance is 300 seconds.
  auto plain = load(kFullDocument);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->billing.btc_address, "bc1q" + std::string(38, '0'));
  EXPECT_EQ(plain->billing.eth_address, "0x" + std::string(40, '0'));
  EXPECT_EQ(plain->billing.lightning_btc_address.size(), 43u);
  EXPECT_EQ(plain->webhooks.stripe_secret, "");
  EXPECT_EQ(plain->webhooks.stripe_tolerance_secs, 300u);

  // Keys that are given replace their defaults one at a time; the lightning address and the crypto
  // secret, not given here, keep theirs.
  auto full = load(std::string(kFullDocument) +
                   "[billing]\nbtc_address = \"bc1qmine\"\neth_address = \"0xmine\"\n"
                   "[webhooks]\nstripe_secret = \"whsec_1\"\nstripe_tolerance_secs = 60\ngumroad_secret = \"g\"\n");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->billing.btc_address, "bc1qmine");
  EXPECT_EQ(full->billing.eth_address, "0xmine");
  EXPECT_EQ(full->billing.lightning_btc_address, plain->billing.lightning_btc_address);
  EXPECT_EQ(full->webhooks.stripe_secret, "whsec_1");
  EXPECT_EQ(full->webhooks.stripe_tolerance_secs, 60u);
  EXPECT_EQ(full->webhooks.gumroad_secret, "g");
  EXPECT_EQ(full->webhooks.crypto_secret, "");

  // The webhook secret variables apply over the file. An empty variable empties its secret, and a
  // variable can set a secret the file never names.
  const Env env = {{"VL_STRIPE_WEBHOOK_SECRET", "whsec_env"},
                   {"VL_GUMROAD_WEBHOOK_SECRET", ""},
                   {"VL_CRYPTO_WEBHOOK_SECRET", "c-env"}};
  auto overridden =
      load(std::string(kFullDocument) + "[webhooks]\nstripe_secret = \"whsec_1\"\ngumroad_secret = \"g\"\n", env);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->webhooks.stripe_secret, "whsec_env");
  EXPECT_EQ(overridden->webhooks.gumroad_secret, "");
  EXPECT_EQ(overridden->webhooks.crypto_secret, "c-env");

  // A bad value fails the load like any other, and the environment is not read then.
  const std::string secret = "whsec_never_shown";
  // Values read under webhooks, and a webhooks value that is itself a string, show as *** in the
  // message. The billing row keeps its integer visible.
  const std::pair<std::string, std::string> failures[] = {
      {std::string(kFullDocument) + "[webhooks]\nstripe_tolerance_secs = -1\n",
       "invalid value: integer `***`, expected u32"},
      {std::string(kFullDocument) + "[webhooks]\nstripe_secret = 7\n",
       "invalid type: integer `***`, expected a string"},
      {"webhooks = \"" + secret + "\"\n" + kFullDocument,
       "invalid type: string \"***\", expected struct WebhooksConfig"},
      {std::string(kFullDocument) + "[billing]\nbtc_address = 1\n", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [document, message] : failures) {
    SCOPED_TRACE(document);
    const std::string text = error_of(document);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), message) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The same failing documents fail again with the environment set, so overrides do not rescue
    // them.
    EXPECT_FALSE(load(document, env));
  }
  // Syntax errors next to a webhook secret hide it too, as they do for the master key.
  for (const std::string& document :
       {std::string(kFullDocument) + "[webhooks]\nstripe_secret = \"" + secret + "\" trailing\n",
        std::string(kFullDocument) + "[webhooks]\ngumroad_secret = " + secret + "\n",
        "webhooks = { crypto_secret = \"" + secret + "\", = }\n" + kFullDocument}) {
    const std::string text = error_of(document);
    EXPECT_NE(text, "(loaded)") << document;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vl_api
