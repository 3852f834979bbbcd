/*
 * Turns one JSON value into a Call, sorting it into a request, a notification or an invalid call
 * with the error to answer it with. It also writes the result and error envelopes around an echoed
 * id. read_call itself fails only on JSON that cannot be read; every other shape comes back as a
 * Call.
 */
#include "rpc/envelope.h"

namespace velmora::rpc {
namespace {

// What JSON-RPC 2.0 allows as an id: a string, a number or null.
bool is_readable_id(std::string_view raw) {
  // The id is judged by its first byte alone, so an object, array, true or false as id is refused.
  const char c = raw.front();
  return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 'n';
}

void append_head(std::string& out, std::optional<std::string_view> id) {
  out += R"({"jsonrpc":"2.0","id":)";
  out += id ? *id : std::string_view("null");
}

}  // namespace

vl::Result<Call, vl::JsonError> read_call(vl::json::Reader& reader) {
  Call call;
  if (reader.peek() != '{') {
    // The value is still skipped so the reader ends past it, letting the caller check what
    // follows.
    if (vl::json::Status s = reader.skip_value(); !s) return vl::Err(std::move(s).error());
    call.error = parse_error();
    return call;
  }
  bool version_ok = false;
  bool method_ok = false;
  bool seen_version = false;
  bool seen_method = false;
  bool seen_params = false;
  bool repeated = false;
  int ids = 0;
  std::optional<std::string_view> id;
  std::optional<std::string_view> params;
  vl::json::Status status = reader.read_map([&](std::string_view key) -> vl::json::Status {
    if (key == "jsonrpc") {
      repeated |= seen_version;
      seen_version = true;
      // Each jsonrpc key decides afresh, and a version that is not a string leaves it false.
      version_ok = false;
      if (reader.peek() != '"') return reader.skip_value();
      std::string version;
      if (vl::json::Status s = reader.read_string(version); !s) return s;
      version_ok = version == "2.0";
      return {};
    }
    if (key == "method") {
      repeated |= seen_method;
      seen_method = true;
      method_ok = reader.peek() == '"';
      if (!method_ok) return reader.skip_value();
      return reader.read_string(call.method);
    }
    if (key == "params" || key == "id") {
      auto raw = reader.read_raw();
      if (!raw) return vl::Err(std::move(raw).error());
      if (key == "id") {
        // Ids are counted rather than folded into repeated, since the count also picks the call's
        // kind and which error is given.
        ++ids;
        id = *raw;
      } else {
        repeated |= seen_params;
        seen_params = true;
        // An explicit null params is treated as no params.
        params = *raw == "null" ? std::nullopt : std::optional<std::string_view>(*raw);
      }
      return {};
    }
    return reader.skip_value();
  });
  if (!status) return vl::Err(std::move(status).error());

  const bool id_readable = ids == 1 && is_readable_id(*id);
  // {"jsonrpc":"1.0","method":"m","id":7} gives Invalid request with id 7, while the same call
  // with "id":{} gives Parse error and no id.
  if (ids > 1 || (ids == 1 && !id_readable) || repeated || !version_ok || !method_ok) {
    call.kind = Call::Kind::Invalid;
    if (id_readable) {
      call.id = id;
      call.error = invalid_request();
    } else {
      call.error = parse_error();
    }
    return call;
  }
  call.kind = ids == 1 ? Call::Kind::Request : Call::Kind::Notification;
  call.id = id;
  call.params = Params(params);
  return call;
}

void append_result(std::string& out, std::optional<std::string_view> id, std::string_view result) {
  append_head(out, id);
  out += R"(,"result":)";
  out += result;
  out += '}';
}

void append_error(std::string& out, std::optional<std::string_view> id, const ErrorObject& error) {
  append_head(out, id);
  out += R"(,"error":)";
  append_error_object(out, error);
  out += '}';
}

}  // namespace velmora::rpc
