// How a handler reads its inputs from the request: a JSON body into its record
// type, and the path parameter. What cannot be read is refused in plain text
// before any handler logic runs:
//
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: <message> at line L column C"
//   422 "Failed to deserialize the JSON body into the target type: [<path>: ]<message> at line L column C"
//   400 "Invalid URL: Invalid UTF-8 in `<name>`"
//
// The body limit takes effect here and nowhere earlier, so that the access
// layers answer first; the server never buffers more than the limit.
//
//   auto body = read_json_body<CreateKeyRequest>(context.request, [](vl::json::Reader& r, CreateKeyRequest& out) {
//     return r.read_record(kShape, [&](std::size_t field) { ... });
//   });
//   if (!body) return respond(std::move(body).error());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/http/message.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace vl_api {

// A Content-Type of type application and subtype json or "...+json",
// parameters allowed.
bool is_json_content_type(const vl::http::Request& request);

// The 415 or 413 refusal, checked in that order, or nothing when the body can be read.
std::optional<vl::http::Response> refuse_unreadable_body(const vl::http::Request& request);

// The 400 or 422 answer for a failed read of a body.
vl::http::Response body_error_response(const vl::JsonError& error);

// Reads one JSON value from the start of the body with `read(Reader&, T&)`;
// what follows that value is never looked at.
template <typename T, typename Read>
vl::Result<T, vl::http::Response> read_json_body(const vl::http::Request& request, Read&& read) {
  if (auto refused = refuse_unreadable_body(request)) return vl::Err(std::move(*refused));
  vl::json::Reader reader(request.body, vl::json::ReaderOptions{.track_path = true});
  T value{};
  if (vl::json::Status status = read(reader, value); !status) {
    return vl::Err(body_error_response(status.error()));
  }
  return value;
}

// The matched segment percent-decoded; not UTF-8 afterwards: the 400 answer.
vl::Result<std::string, vl::http::Response> decode_path_param(std::string_view name, std::string_view raw);

}  // namespace vl_api
