// An answer whose JSON text the handler wrote itself, keys already in order.
#pragma once

#include <string>

#include "common/http/message.h"

namespace vl_api {

inline vl::http::Response json_text_response(int status, std::string body) {
  return vl::http::make_response(status, "application/json", std::move(body));
}

}  // namespace vl_api
