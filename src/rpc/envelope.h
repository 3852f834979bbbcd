// The JSON-RPC 2.0 envelope: reading one call object and writing one answer.
// Ids are kept and echoed as the raw text the caller sent (1.0 stays 1.0), so
// a caller always finds its own id again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "rpc/error_object.h"
#include "rpc/params.h"

namespace velmora::rpc {

struct Call {
  enum class Kind {
    Request,       // answered
    Notification,  // a valid call without an id: run, never answered
    Invalid,       // answered with `error`
  };
  Kind kind = Kind::Invalid;
  // The raw id text: a string, a number or null. For an invalid call it is set
  // only when the id was readable.
  std::optional<std::string_view> id;
  std::string method;
  Params params;
  ErrorObject error;
};

// Reads the value at the reader's position as a call. Only malformed JSON
// fails; a well-formed value that is no valid call gives an Invalid call:
// "Invalid request" when it holds a readable id, else "Parse error".
vl::Result<Call, vl::JsonError> read_call(vl::json::Reader& reader);

// {"jsonrpc":"2.0","id":<id>,"result":<result>} appended to `out`; a missing id
// is written as null.
void append_result(std::string& out, std::optional<std::string_view> id, std::string_view result);
// {"jsonrpc":"2.0","id":<id>,"error":{...}} appended to `out`.
void append_error(std::string& out, std::optional<std::string_view> id, const ErrorObject& error);

}  // namespace velmora::rpc
