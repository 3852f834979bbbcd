// The answers of the routes that report mostly fixed documents around the
// node's status: GET /status, the four reports and GET /docs. The node's
// status comes in as the result text of "node_status", or nothing when that
// call failed, which the answers show as null rather than as an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl_api {

using NodeStatus = std::optional<std::string>;

std::string status_answer(std::uint64_t uptime_seconds, const NodeStatus& node_status);
std::string validators_answer(const NodeStatus& node_status);
std::string network_peers_answer(const NodeStatus& node_status);
std::string sustainability_answer(const NodeStatus& node_status);
// `timestamp`: the time after the node call, as RFC 3339 text.
std::string audit_answer(const NodeStatus& node_status, std::string_view timestamp);
std::string docs_answer();

}  // namespace vl_api
