/*
 * Builds the answers the service forms itself: JSON error bodies through nlohmann::json, the two
 * cross-origin headers every answer carries, and the preflight answer, which takes its vary header
 * from cors_headers so that both send the same value.
 */
#include "app/responses.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vl_api {

vl::http::Response json_error(int status, std::string_view code, std::string_view message) {
  // nlohmann's default object keeps its keys sorted.
  const nlohmann::json body = {{"error", code}, {"message", message}};
  return vl::http::make_response(status, "application/json", body.dump());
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
  // Only vary is copied, because the preflight already sets its own allow-origin, and copying that
  // one too would send the header twice.
  for (auto& h : cors_headers()) {
    if (h.name == "vary") response.headers.push_back(std::move(h));
  }
  return response;
}

vl::http::Response not_implemented(std::string_view method, std::string_view path) {
  // For example, not_implemented("GET", "/x") gives a 501 whose message is "GET /x is not
  // available yet".
  return json_error(501, "not_implemented", std::string(method) + " " + std::string(path) + " is not available yet");
}

}  // namespace vl_api
