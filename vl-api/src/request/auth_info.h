// The caller of a request that passed the API-key layer.
#pragma once

#include <cstdint>
#include <string>

#include "db/api_keys.h"

namespace vl_api {

struct AuthInfo {
  std::int64_t key_id = 0;  // api_keys.id: every per-key row is scoped by it
  std::string key_prefix;
  std::string name;
  ApiTier tier = ApiTier::Free;
};

}  // namespace vl_api
