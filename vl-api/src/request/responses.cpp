/*
 * Builds the service's own answers, each with a fixed content type: compact JSON, pre-sorted JSON
 * text, plain text, and the CORS preflight. JSON errors go through json_response, so they get the
 * same serialization as every other JSON answer.
 */
#include "request/responses.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vl_api {

// An indent of -1 gives compact output with no whitespace. Passing false keeps non-ASCII
// characters as raw UTF-8 instead of escaping them.
vl::http::Response json_response(int status, const nlohmann::json& body) {
  // Texts from the database or a caller may hold broken UTF-8: such bytes are
  // replaced rather than failing the answer.
  return vl::http::make_response(status, "application/json",
                                 body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

vl::http::Response json_text_response(int status, std::string sorted_json) {
  return vl::http::make_response(status, "application/json", std::move(sorted_json));
}

vl::http::Response json_error(int status, std::string_view code, std::string_view message) {
  return json_response(status, {{"error", code}, {"message", message}});
}

vl::http::Response plain_text(int status, std::string text) {
  return vl::http::make_response(status, "text/plain; charset=utf-8", std::move(text));
}

std::vector<vl::http::Header> cors_headers() {
  return {
      {"access-control-allow-origin", "*"},
      {"vary", "origin, access-control-request-method, access-control-request-headers"},
  };
}

vl::http::Response preflight_response() {
  vl::http::Response response;
  response.status = 200;
  response.headers = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "*"},
      {"access-control-allow-headers", "*"},
  };
  // Only the vary header is copied, since its allow-origin is already set above and copying it
  // would repeat it.
  for (auto& h : cors_headers()) {
    if (h.name == "vary") response.headers.push_back(std::move(h));
  }
  return response;
}

vl::http::Response not_implemented(std::string_view method, std::string_view path) {
  // For example, "GET /v1/x" yields the message "GET /v1/x is not available yet".
  return json_error(501, "not_implemented", std::string(method) + " " + std::string(path) + " is not available yet");
}

}  // namespace vl_api
