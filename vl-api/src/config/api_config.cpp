/*
 * Loads the service settings from a TOML file and the environment. It starts from the built-in
 * defaults. If the path can be stat'ed, it reads the whole file, checks that it is UTF-8, parses
 * it as TOML and maps it onto ApiConfig. It then applies the VL_ environment overrides. A read
 * failure becomes a ConfigError of kind Io, and a parse or mapping failure one of kind Toml. The
 * overrides run only when no error occurred.
 */
#include "config/api_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/utf8.h"
#include "config/toml_diagnostic.h"
#include "config/toml_mapping.h"

namespace vl_api {
namespace {

// The text pairs strerror's description with the raw number, e.g. ENOENT on Linux gives "No such
// file or directory (os error 2)".
ConfigError io_error(int error_number) {
  return ConfigError{ConfigError::Kind::Io, fmt::format("{} (os error {})", std::strerror(error_number), error_number)};
}

// Reads in 16 KiB chunks until read returns 0, and retries reads interrupted by a signal. Any
// other read error closes the descriptor before returning.
vl::Result<std::string, ConfigError> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vl::Err(io_error(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is captured before close, since close may overwrite it.
      const int error_number = errno;
      ::close(fd);
      return vl::Err(io_error(error_number));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The whole text is checked only after reading, and invalid UTF-8 is reported as Io rather than
  // Toml.
  if (!vl::utf8_valid(text)) {
    return vl::Err(ConfigError{ConfigError::Kind::Io, "stream did not contain valid UTF-8"});
  }
  return text;
}

vl::Result<ApiConfig, ConfigError> parse_and_map(const std::string& text, const std::string& path) {
  try {
    // The path names the source in positions; a syntax error leaves by the toml::parse_error
    // exception caught below.
    const toml::table document = toml::parse(text, std::string_view{path});
    auto mapped = map_config_document(document);
    if (!mapped) {
      const MappingError& e = mapped.error();
      return vl::Err(
          ConfigError{ConfigError::Kind::Toml, format_toml_diagnostic(text, e.where, e.message, e.key_path)});
    }
    return std::move(mapped).value();
  } catch (const toml::parse_error& e) {
    std::optional<SourceSpan> span;
    if (e.source().begin.line != 0) span = SourceSpan{e.source().begin.line, e.source().begin.column, 0};
    return vl::Err(ConfigError{ConfigError::Kind::Toml, format_toml_diagnostic(text, span, e.description())});
  }
}

}  // namespace

ApiConfig ApiConfig::defaults() {
  return ApiConfig{
      .server = {.host = "0.0.0.0", .port = 8082},
      .database = {.path = "vl_api.db"},
      .rate_limit = {.free_daily = 100, .pro_daily = 10000, .enterprise_daily = 0},
      .auth = {.master_key = ""},
      .rpc = {.host = "127.0.0.1", .port = 8081},
      .billing = {.btc_address = "bc1q" + std::string(38, '0'),
                  .eth_address = "0x" + std::string(40, '0'),
                  .lightning_btc_address = "lnbc" + std::string(39, '0')},
      .webhooks = {},
  };
}

vl::Result<ApiConfig, ConfigError> ApiConfig::load(const std::string& path, const EnvLookup& env) {
  ApiConfig config = defaults();
  struct stat info {};
  // Whatever keeps the file from being found (absent, a dangling link, a
  // directory that may not be searched) means "no file": defaults, then overrides.
  if (::stat(path.c_str(), &info) == 0) {
    // A file that stat finds but cannot open or read, e.g. without read permission, is an Io
    // error, not "no file".
    auto text = read_text_file(path);
    if (!text) return vl::Err(std::move(text).error());
    auto mapped = parse_and_map(*text, path);
    if (!mapped) return vl::Err(std::move(mapped).error());
    // The mapped config replaces the defaults whole; the mapping itself starts from defaults, so
    // optional sections left out keep them.
    config = std::move(mapped).value();
  }
  apply_env_overrides(config, env);
  return config;
}

}  // namespace vl_api
