#include "rpc/method_set.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "common/log.h"
#include "common/utf8.h"
#include "rpc/log_target.h"

namespace velmora::rpc {
namespace {

std::string error_answer(std::optional<std::string_view> id, const ErrorObject& error) {
  std::string out;
  append_error(out, id, error);
  return out;
}

}  // namespace

bool MethodSet::register_method(std::string name, Method method, std::size_t max_result_bytes) {
  if (methods_.contains(name)) return false;
  names_.push_back(name);
  if (max_result_bytes == 0) {
    unbounded_.insert(name);
    if (name.size() < 64) unbounded_lengths_ |= std::uint64_t{1} << name.size();
  } else {
    largest_bounded_ = std::max(largest_bounded_, max_result_bytes);
  }
  methods_.emplace(std::move(name), std::move(method));
  return true;
}

std::size_t MethodSet::answer_bound(std::string_view request) const {
  // The envelope around a result or an error, and an error's own text, less
  // what it echoes.
  constexpr std::size_t kEnvelope = 512;
  const std::size_t first = request.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && request[first] == '[') return max_response_bytes_;
  if (request.find('\\') != std::string_view::npos) return max_response_bytes_;
  // Without escapes the quotes pair up into the text's strings, and only a
  // string can name a method. What lies between two strings is mostly a
  // byte or two, passed here rather than by a search.
  const char* const end = request.data() + request.size();
  for (const char* p = request.data();; ++p) {
    while (p != end && *p != '"') ++p;
    if (p == end) break;
    const auto* close = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
    if (close == nullptr) break;
    if (names_unbounded(std::string_view(p + 1, static_cast<std::size_t>(close - p - 1)))) return max_response_bytes_;
    p = close;
  }
  // Text echoed in a JSON string takes at most six bytes per byte (\u0000).
  return std::min(max_response_bytes_, largest_bounded_ + 6 * request.size() + kEnvelope);
}

bool MethodSet::names_unbounded(std::string_view text) const {
  if (text.size() < 64 && (unbounded_lengths_ >> text.size() & 1) == 0) return false;
  return unbounded_.contains(text);
}

MethodResult MethodSet::run(std::string_view name, const Params& params) const {
  const auto it = methods_.find(name);
  if (it == methods_.end()) return vl::Err(method_not_found());
  try {
    return it->second(params);
  } catch (const std::exception& e) {
    // A failing method answers its own call and nothing else.
    vl::log::debug(kLogTarget, "JSON-RPC method failed",
                   {vl::log::text("method", name), vl::log::text("error", e.what())});
    return vl::Err(internal_error());
  }
}

bool MethodSet::answer_call(std::string& out, const Call& call) const {
  const std::size_t start = out.size();
  switch (call.kind) {
    case Call::Kind::Invalid: append_error(out, call.id, call.error); break;
    case Call::Kind::Notification: (void)run(call.method, call.params); return false;
    case Call::Kind::Request: {
      MethodResult result = run(call.method, call.params);
      if (result) {
        append_result(out, call.id, *result);
      } else {
        append_error(out, call.id, result.error());
      }
      break;
    }
  }
  if (out.size() - start > max_response_bytes_) {
    out.resize(start);
    append_error(out, call.id, response_too_big(max_response_bytes_));
  }
  return true;
}

std::optional<std::string> MethodSet::handle(std::string_view request) const {
  // Nothing runs unless the whole text is well-formed. JSON text is UTF-8, and
  // skipped strings are not checked on the way, so the bytes are checked here:
  // an id echoed back is then valid text too.
  vl::json::Reader reader(request);
  if (reader.peek() == '[') {
    // A batch that breaks off half-way must not have submitted its first
    // half, so it is checked whole before its calls are read and run. They
    // are not held between the two: a body of many tiny calls would take many
    // times its own size.
    vl::json::Reader check(request);
    vl::json::Status well_formed = check.skip_value();
    if (well_formed) well_formed = check.end();
    if (!well_formed || !vl::utf8_valid(request)) return error_answer(std::nullopt, parse_error());
    return handle_batch(reader);
  }
  // A single call is read once, and run only when nothing but white space follows it.
  auto call = read_call(reader);
  if (!call || !reader.end() || !vl::utf8_valid(request)) return error_answer(std::nullopt, parse_error());
  std::string out;
  if (!answer_call(out, *call)) return std::nullopt;
  return out;
}

std::optional<std::string> MethodSet::busy_answer(std::string_view request) {
  vl::json::Reader reader(request);
  if (reader.peek() == '[' || !vl::utf8_valid(request)) return error_answer(std::nullopt, server_busy());
  auto call = read_call(reader);
  if (!call || !reader.end()) return error_answer(std::nullopt, server_busy());
  if (call->kind == Call::Kind::Notification) return std::nullopt;
  return error_answer(call->id, server_busy());
}

bool MethodSet::only_answers(std::string_view request, std::string_view acting) {
  const auto acts = [acting](const Call& call) {
    return call.kind == Call::Kind::Notification || (call.kind == Call::Kind::Request && call.method == acting);
  };
  vl::json::Reader reader(request);
  if (reader.peek() != '[') {
    auto call = read_call(reader);
    return !call || !acts(*call);
  }
  bool acting_call = false;
  const vl::json::Status status = reader.read_seq([&](std::size_t) -> vl::json::Status {
    auto call = read_call(reader);
    if (!call) return vl::Err(std::move(call).error());
    acting_call = acting_call || acts(*call);
    return {};
  });
  // A batch that does not read whole runs none of its calls.
  return !status || !acting_call;
}

std::optional<std::string> MethodSet::handle_batch(vl::json::Reader& reader) const {
  std::string out = "[";
  bool empty = true;
  bool answered = false;
  bool too_big = false;
  vl::json::Status status = reader.read_seq([&](std::size_t) -> vl::json::Status {
    empty = false;
    auto call = read_call(reader);
    if (!call) return vl::Err(std::move(call).error());
    // Once the answer cannot be sent, the calls left are not run either.
    if (too_big) return {};
    const std::size_t before = out.size();
    if (answered) out += ',';
    if (answer_call(out, *call)) {
      answered = true;
    } else {
      out.resize(before);
    }
    too_big = out.size() + 1 > max_response_bytes_;
    return {};
  });
  if (!status) return error_answer(std::nullopt, parse_error());
  // JSON-RPC 2.0: an empty batch is one invalid request, answered alone.
  if (empty) return error_answer(std::nullopt, invalid_request());
  if (too_big) return error_answer(std::nullopt, response_too_big(max_response_bytes_));
  if (!answered) return std::nullopt;
  out += ']';
  return out;
}

}  // namespace velmora::rpc
