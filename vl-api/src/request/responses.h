// The answers the service forms itself: its JSON error body, and the
// cross-origin headers and preflight answer.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/http/message.h"

namespace vl_api {

// Every answer of the service keeps its object keys in alphabetical (ascending
// byte) order at every depth. Two ways give that order:
//  - build the answer as nlohmann::json (its default object is sorted) and
//    send it with json_response;
//  - write it with vl::json::Writer(out, vl::json::KeyOrder::Sorted), which
//    sorts whatever order the members are written in, and send the text with
//    json_text_response.
vl::http::Response json_response(int status, const nlohmann::json& body);
vl::http::Response json_text_response(int status, std::string sorted_json);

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
