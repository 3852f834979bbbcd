// The answers the service forms itself: its JSON error body, and the
// cross-origin headers and preflight answer.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http/message.h"

namespace vl_api {

// `body` as application/json. nlohmann's default object keeps its keys in
// ascending byte order at every depth, which is the order every answer of the
// service uses: build answers as nlohmann::json objects and send them here.
vl::http::Response json_response(int status, const nlohmann::json& body);

// {"error": code, "message": message}, keys in alphabetical order, as application/json.
vl::http::Response json_error(int status, std::string_view code, std::string_view message);

// Carried by every answer: any origin may read it, and caches must keep
// answers apart by the request's origin and preflight headers.
std::vector<vl::http::Header> cors_headers();

// The answer to any OPTIONS request, whatever its path and headers.
vl::http::Response preflight_response();

// A route whose handler is not built yet: 501 with the JSON error body.
vl::http::Response not_implemented(std::string_view method, std::string_view path);

// A refusal in plain text, the form of the request-body and path answers.
vl::http::Response plain_text(int status, std::string text);

}  // namespace vl_api
