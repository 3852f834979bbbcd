// The JSON-RPC 2.0 texts tests send and expect, written out by hand so that a
// test states the exact bytes on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl::test::jsonrpc_text {

inline std::string request(std::string_view method, std::string_view params = {}, std::string_view id = "1") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + '"';
  if (!params.empty()) out += R"(,"params":)" + std::string(params);
  return out + "}";
}

inline std::string result(std::string_view value, std::string_view id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":)" + std::string(value) + "}";
}

inline std::string error(int code, std::string_view message, std::optional<std::string_view> data = std::nullopt,
                         std::string_view id = "1") {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
                    R"(,"message":")" + std::string(message) + '"';
  if (data) out += R"(,"data":)" + std::string(*data);
  return out + "}}";
}

}  // namespace vl::test::jsonrpc_text
