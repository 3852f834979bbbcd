// A table of JSON-RPC methods by name and the dispatch of whole request texts
// to it: single calls, batches and notifications, with the answer size bound.
// It knows no transport: the HTTP and WebSocket glue hands it texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "common/text.h"
#include "rpc/envelope.h"
#include "rpc/error_object.h"
#include "rpc/params.h"

namespace velmora::rpc {

// The largest answer a method may give, its own limit: it equals the HTTP
// server's body limit today, but it bounds what is written, not what is read.
inline constexpr std::size_t kMaxResponseBytes = 10 * 1024 * 1024;

// A method's answer: its result as compact JSON text, or an error object.
using MethodResult = vl::Result<std::string, ErrorObject>;
// Called on a server thread, possibly on several at once.
using Method = std::function<MethodResult(const Params& params)>;

class MethodSet {
 public:
  explicit MethodSet(std::size_t max_response_bytes = kMaxResponseBytes) : max_response_bytes_(max_response_bytes) {}

  // False when the name is already taken; names match exactly, letter case
  // included. `max_result_bytes`: the most its result can take, where it is
  // known; 0: up to max_response_bytes().
  bool register_method(std::string name, Method method, std::size_t max_result_bytes = 0);
  // The names in the order they were registered.
  const std::vector<std::string>& names() const { return names_; }
  std::size_t max_response_bytes() const { return max_response_bytes_; }

  // Answers one request text (an HTTP body or a WebSocket message): the
  // answer text, or nothing when it held only notifications. An answer over
  // the size bound is replaced by a "Response is too big" error.
  std::optional<std::string> handle(std::string_view request) const;
  // The most the answer to a request text can take, without parsing it: a
  // single call that names only methods of known result size (unescaped,
  // so that its name shows) takes the largest such result beside what an
  // error may echo of the text; anything else max_response_bytes().
  std::size_t answer_bound(std::string_view request) const;
  // The answer to a request text that found no room to be answered in time:
  // the "Server is busy" error with the call's id (null for a batch or an
  // unreadable text), or nothing for a notification. Nothing is run.
  static std::optional<std::string> busy_answer(std::string_view request);
  // Whether running a request text gives nothing but its answer, so that it
  // may be left unrun once nobody waits for that: no call in it is a
  // notification (run, though never answered) or names `acting`, a method
  // whose effect outlives its answer. A text that does not read whole runs
  // nothing. Nothing is run.
  static bool only_answers(std::string_view request, std::string_view acting);

 private:
  MethodResult run(std::string_view name, const Params& params) const;
  // Runs the call and appends its answer; false when it was a notification.
  bool answer_call(std::string& out, const Call& call) const;
  std::optional<std::string> handle_batch(vl::json::Reader& reader) const;
  bool names_unbounded(std::string_view text) const;

  std::size_t max_response_bytes_;
  std::unordered_map<std::string, Method, vl::TextHash, std::equal_to<>> methods_;
  std::vector<std::string> names_;
  // The names of methods of unknown result size, and a bit for each of their
  // lengths under 64, which turns most strings of a request away unhashed.
  std::unordered_set<std::string, vl::TextHash, std::equal_to<>> unbounded_;
  std::uint64_t unbounded_lengths_ = 0;
  std::size_t largest_bounded_ = 0;  // the largest known result size
};

}  // namespace velmora::rpc
