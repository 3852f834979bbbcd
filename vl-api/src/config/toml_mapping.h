// Maps a parsed TOML document onto `ApiConfig`, stopping at the first problem
// with the messages users of the service know: "missing field `port`",
// "invalid type: string \"8082\", expected u16", "invalid length 1, expected
// struct ServerConfig with 2 elements" and the like.
#pragma once

#include <optional>
#include <string>

#include <toml++/toml.h>

#include "common/result.h"
#include "config/api_config.h"
#include "config/toml_diagnostic.h"

namespace vl_api {

struct MappingError {
  std::string message;  // values of the auth section already masked
  std::optional<SourceSpan> where;
  std::string key_path;  // dotted, for a problem without a position
};

vl::Result<ApiConfig, MappingError> map_config_document(const toml::table& document);

}  // namespace vl_api
