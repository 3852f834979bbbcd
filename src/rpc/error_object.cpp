/*
 * Builds the fixed error objects the transport answers with and writes any error object as JSON.
 * Only the invalid-params and size-limit errors carry data.
 */
#include "rpc/error_object.h"

#include "common/json/writer.h"

namespace velmora::rpc {

namespace {
// With a limit of 1024 this gives "Exceeded max limit of 1024".
std::string exceeded(std::size_t limit) { return "Exceeded max limit of " + std::to_string(limit); }
}  // namespace

ErrorObject parse_error() { return {kParseErrorCode, "Parse error", std::nullopt}; }
ErrorObject invalid_request() { return {kInvalidRequestCode, "Invalid request", std::nullopt}; }
ErrorObject method_not_found() { return {kMethodNotFoundCode, "Method not found", std::nullopt}; }
// This is the only error whose data text comes from the caller.
ErrorObject invalid_params(std::string data) { return {kInvalidParamsCode, "Invalid params", std::move(data)}; }
ErrorObject internal_error() { return {kInternalErrorCode, "Internal error", std::nullopt}; }
ErrorObject request_too_big(std::size_t limit) { return {kRequestTooBigCode, "Request is too big", exceeded(limit)}; }
ErrorObject response_too_big(std::size_t limit) {
  return {kResponseTooBigCode, "Response is too big", exceeded(limit)};
}

ErrorObject server_busy() { return {kServerBusyCode, "Server is busy, try again later", std::nullopt}; }

void append_error_object(std::string& out, const ErrorObject& error) {
  vl::json::Writer w(out);
  w.begin_object().key("code").i64(error.code).key("message").string(error.message);
  if (error.data) w.key("data").string(*error.data);
  w.end_object();
}

}  // namespace velmora::rpc
