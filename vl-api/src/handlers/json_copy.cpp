#include "handlers/json_copy.h"

#include <string>

namespace vl_api {

vl::json::Status copy_json_value(vl::json::Reader& in, vl::json::Writer& out) {
  const auto next = in.peek();
  if (!next) return in.skip_value();  // the reader's own end-of-text error
  switch (*next) {
    case '{':
      out.begin_object();
      if (auto status = in.read_map([&](std::string_view key) {
            out.key(key);
            return copy_json_value(in, out);
          });
          !status) {
        return status;
      }
      out.end_object();
      return {};
    case '[':
      out.begin_array();
      if (auto status = in.read_seq([&](std::size_t) { return copy_json_value(in, out); }); !status) return status;
      out.end_array();
      return {};
    case '"': {
      std::string text;
      if (auto status = in.read_string(text); !status) return status;
      out.string(text);
      return {};
    }
    default: {
      // Numbers, true, false and null: the reader checks the token, and its
      // text is written unchanged.
      auto raw = in.read_raw();
      if (!raw) return vl::Err(std::move(raw).error());
      out.raw(*raw);
      return {};
    }
  }
}

}  // namespace vl_api
