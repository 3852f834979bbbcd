// The parameters of one call and how a method with one parameter reads them:
// by name from an object, or by position as the first element of an array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "rpc/error_object.h"

namespace velmora::rpc {

// The raw JSON text of a call's "params" member, without the white space
// around it; absent when the member is missing or null. It points into the
// request text, which outlives the call.
class Params {
 public:
  Params() = default;
  explicit Params(std::optional<std::string_view> text) : text_(text) {}
  const std::optional<std::string_view>& text() const { return text_; }

 private:
  std::optional<std::string_view> text_;
};

// A parameter's key in the named form, an optional second key accepted for it,
// and the type named in diagnostics.
struct ParamName {
  std::string_view key;
  std::string_view alias;  // empty: none
  std::string_view type;   // "u64", "String"
};

vl::Result<std::uint64_t, ErrorObject> read_u64_param(const Params& params, const ParamName& name);
vl::Result<std::string, ErrorObject> read_string_param(const Params& params, const ParamName& name);

}  // namespace velmora::rpc
