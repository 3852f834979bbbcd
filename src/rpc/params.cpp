/*
 * Reads one typed parameter from a call's params, which may be an object keyed by name (or its
 * alias) or a list whose first element is the value. Every failure becomes an Invalid params error
 * whose data describes it. When debug logging is on, the failure is logged first.
 */
#include "rpc/params.h"

#include "common/debug_string.h"
#include "common/json/messages.h"
#include "common/json/reader.h"
#include "common/log.h"
#include "rpc/log_target.h"

namespace velmora::rpc {
namespace {

template <typename T, typename Read>
vl::Result<T, ErrorObject> read_named(std::string_view text, const ParamName& name, Read read) {
  vl::json::Reader reader(text);
  std::optional<T> value;
  vl::json::Status status = reader.read_map([&](std::string_view key) -> vl::json::Status {
    // Keys other than the name and its alias are skipped, so extra fields are allowed.
    if (key != name.key && (name.alias.empty() || key != name.alias)) return reader.skip_value();
    // The alias names the same field, so giving both is a repeat too.
    if (value) {
      vl::JsonError repeated;  // placed by the reader once the object is closed
      repeated.message = vl::json::duplicate_field(name.key);
      return vl::Err(std::move(repeated));
    }
    return read(reader, value.emplace());
  });
  // A well-formed object without the field fails as missing.
  if (status && !value) status = vl::Err(reader.error_here(vl::json::missing_field(name.key)));
  if (!status) {
    const std::string description = status.error().to_string();
    if (vl::log::enabled(vl::log::Level::Debug, kLogTarget)) {
      vl::log::debug(kLogTarget, "Failed to parse JSON-RPC params as object: " + description);
    }
    return vl::Err(invalid_params(description));
  }
  return std::move(*value);
}

template <typename T, typename Read>
vl::Result<T, ErrorObject> read_positional(const std::optional<std::string_view>& text, const ParamName& name,
                                           Read read) {
  const auto fail = [&](std::string data) -> vl::Result<T, ErrorObject> {
    if (vl::log::enabled(vl::log::Level::Debug, kLogTarget)) {
      vl::log::debug(kLogTarget, fmt::format("Error parsing \"{}\" as \"{}\": {}", name.key, name.type, data));
    }
    return vl::Err(invalid_params(std::move(data)));
  };
  // Only the exact text "[]" is an empty list; "[ ]" is read as a missing
  // value below, and fails with the reader's description.
  if (!text || *text == "[]") return fail("No more params");
  if (!text->starts_with('[')) {
    return fail("Invalid params. Expected one of '[', ']' or ',' but found " + vl::debug_quote(*text));
  }
  // Elements after the first are never looked at.
  vl::json::Reader reader(text->substr(1));
  T value{};
  // A first element of the wrong type fails with the reader's own description as data.
  if (vl::json::Status status = read(reader, value); !status) return fail(status.error().to_string());
  return value;
}

template <typename T, typename Read>
vl::Result<T, ErrorObject> read_param(const Params& params, const ParamName& name, Read read) {
  const std::optional<std::string_view>& text = params.text();
  // Only text starting with '{' is read by name; anything else, absent params included, is read by
  // position.
  if (text && text->starts_with('{')) return read_named<T>(*text, name, read);
  return read_positional<T>(text, name, read);
}

}  // namespace

vl::Result<std::uint64_t, ErrorObject> read_u64_param(const Params& params, const ParamName& name) {
  return read_param<std::uint64_t>(params, name,
                                   [](vl::json::Reader& r, std::uint64_t& out) { return r.read_u64(out); });
}

vl::Result<std::string, ErrorObject> read_string_param(const Params& params, const ParamName& name) {
  return read_param<std::string>(params, name,
                                 [](vl::json::Reader& r, std::string& out) { return r.read_string(out); });
}

}  // namespace velmora::rpc
