// The error object of a JSON-RPC 2.0 answer, and the standard ones the
// transport layer answers with itself. Callers (vl-api among them) match on
// these codes and texts, so they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace velmora::rpc {

inline constexpr std::int32_t kParseErrorCode = -32700;
inline constexpr std::int32_t kInvalidRequestCode = -32600;
inline constexpr std::int32_t kMethodNotFoundCode = -32601;
inline constexpr std::int32_t kInvalidParamsCode = -32602;
inline constexpr std::int32_t kInternalErrorCode = -32603;
inline constexpr std::int32_t kRequestTooBigCode = -32007;
inline constexpr std::int32_t kResponseTooBigCode = -32008;
inline constexpr std::int32_t kServerBusyCode = -32009;

struct ErrorObject {
  std::int32_t code = 0;
  std::string message;
  // Written as a JSON string when present, and left out when absent.
  std::optional<std::string> data;

  bool operator==(const ErrorObject&) const = default;
};

ErrorObject parse_error();
ErrorObject invalid_request();
ErrorObject method_not_found();
ErrorObject invalid_params(std::string data);
ErrorObject internal_error();
// "Exceeded max limit of {limit}" as data.
ErrorObject request_too_big(std::size_t limit);
ErrorObject response_too_big(std::size_t limit);
// A call that found no room for its answer in time.
ErrorObject server_busy();

// {"code":..,"message":..[,"data":..]} appended to `out`.
void append_error_object(std::string& out, const ErrorObject& error);

}  // namespace velmora::rpc
