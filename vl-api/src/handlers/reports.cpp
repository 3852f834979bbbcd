/*
 * Builds the JSON bodies of the status, report and docs answers, all with sorted keys. The node's
 * status text, when there is one, is put in raw; when it is absent it becomes the JSON null.
 * network_peers_answer instead reads that text with the JSON reader to pull out one member,
 * connected_peers. The docs body depends on no input, so it is built once on first use and copied
 * out on every call.
 */
#include "handlers/reports.h"

#include "common/json/reader.h"
#include "common/json/writer.h"
#include "handlers/json_copy.h"

namespace vl_api {

namespace {

using vl::json::KeyOrder;
using vl::json::Writer;

constexpr std::string_view kNull = "null";

// An empty NodeStatus gives the literal null, so an answer stays valid JSON after a failed node
// call.
std::string_view or_null(const NodeStatus& node_status) { return node_status ? *node_status : kNull; }

// The node's "connected_peers" member as JSON text, of whatever type it is;
// nothing when the status is missing, not an object or lacks the member.
std::optional<std::string> connected_peers(const NodeStatus& node_status) {
  if (!node_status) return std::nullopt;
  vl::json::Reader reader(*node_status);
  // A status that is an array, number, string or null has no members, so it gives no peer count.
  if (reader.peek() != '{') return std::nullopt;
  std::optional<std::string> found;
  const vl::json::Status status = reader.read_map([&](std::string_view key) -> vl::json::Status {
    // Other members are skipped rather than copied, but the reader still checks their syntax.
    if (key != "connected_peers") return reader.skip_value();
    std::string value;
    Writer writer(value, KeyOrder::Sorted);
    // Copied with sorted keys, so an object-valued member follows the same order as the rest of
    // the answer. If the member appears twice, the later copy replaces the earlier.
    if (auto copied = copy_json_value(reader, writer); !copied) return copied;
    found = std::move(value);
    return {};
  });
  // A malformed status anywhere in the object gives nothing, even when connected_peers was already
  // read.
  if (!status) return std::nullopt;
  return found;
}

// Writes the texts as a JSON array of strings in the order given; an empty list gives [].
void strings(Writer& writer, std::initializer_list<std::string_view> texts) {
  writer.begin_array();
  for (std::string_view text : texts) writer.string(text);
  writer.end_array();
}

}  // namespace

std::string status_answer(std::uint64_t uptime_seconds, const NodeStatus& node_status) {
  std::string out;
  // The keys are listed in ascending order.
  Writer(out, KeyOrder::Sorted)
      .begin_object()
      .key("status")
      .string("healthy")
      .key("uptime_seconds")
      .u64(uptime_seconds)
      .key("velmora_node")
      .raw(or_null(node_status))
      .key("version")
      .string("0.1.0")
      .end_object();
  return out;
}

std::string validators_answer(const NodeStatus& node_status) {
  std::string out;
  Writer(out, KeyOrder::Sorted)
      .begin_object()
      .key("node_status")
      .raw(or_null(node_status))
      .key("note")
      .string("Validator registry coming with governance module")
      .key("validators")
      .begin_array()
      .end_array()
      .end_object();
  return out;
}

std::string network_peers_answer(const NodeStatus& node_status) {
  const std::optional<std::string> peers = connected_peers(node_status);
  std::string out;
  Writer writer(out, KeyOrder::Sorted);
  // For example, a status of {"connected_peers":3} gives "connected_peers":3, while a missing
  // status or member gives the string "unknown".
  writer.begin_object().key("connected_peers");
  if (peers) {
    writer.raw(*peers);
  } else {
    writer.string("unknown");
  }
  writer.key("note")
      .string("Peer discovery coming with libp2p integration")
      .key("peers")
      .begin_array()
      .end_array()
      .end_object();
  return out;
}

std::string sustainability_answer(const NodeStatus& node_status) {
  std::string out;
  Writer writer(out, KeyOrder::Sorted);
  writer.begin_object().key("carbon_offset_tons").u64(0).key("features");
  strings(writer, {"ethical_provenance", "fair_compensation", "sustainable_consensus"});
  writer.key("green_validators")
      .u64(0)
      .key("node_status")
      .raw(or_null(node_status))
      .key("sustainability_score")
      .raw("0.95")
      .end_object();
  return out;
}

// The timestamp is written as a JSON string, whatever text is passed in.
std::string audit_answer(const NodeStatus& node_status, std::string_view timestamp) {
  std::string out;
  Writer writer(out, KeyOrder::Sorted);
  writer.begin_object().key("algorithms");
  strings(writer, {"SHA-256", "Ed25519 (OpenSSL 3)", "AES-256-GCM"});
  writer.key("features");
  // Array items keep the order written here; only object keys are sorted.
  strings(writer, {"ethical_provenance", "sovereign_identity", "cross_chain", "iot_integration", "governance"});
  writer.key("node_status")
      .raw(or_null(node_status))
      .key("system_name")
      .string("Velmora")
      .key("timestamp")
      .string(timestamp)
      .key("validation_passed")
      .boolean(true)
      .end_object();
  return out;
}

std::string docs_answer() {
  // A function-local static is initialised only once, even when first calls run at the same time;
  // every later call returns a copy of it.
  static const std::string kDocs = [] {
    std::string out;
    Writer writer(out, KeyOrder::Sorted);
    writer.begin_object();
    writer.key("authentication")
        .begin_object()
        .key("alt_header")
        .string("Authorization: Bearer <key>")
        .key("header")
        .string("x-api-key")
        .key("key_format")
        .string("vl_live_xxxxx or vl_test_xxxxx")
        .key("type")
        .string("API Key")
        .end_object();
    writer.key("description")
        .string(
            "Ethical blockchain API \xE2\x80\x94 sovereign identity, transparent provenance, quantum-safe security");
    // Each key is the method, two spaces and the path. Sorting puts every GET entry before the
    // POST entries, because G comes before P.
    writer.key("endpoints")
        .begin_object()
        .key("GET  /accounts/:address")
        .string("Account balance and nonce")
        .key("GET  /admin/keys")
        .string("List API keys (master key required)")
        .key("GET  /audit")
        .string("Security audit report")
        .key("GET  /blocks/:id")
        .string("Block details by ID")
        .key("GET  /blocks/count")
        .string("Current block height")
        .key("GET  /blocks/genesis")
        .string("Genesis block hash")
        .key("GET  /docs")
        .string("This documentation")
        .key("GET  /network/peers")
        .string("Network peer info")
        .key("GET  /status")
        .string("Health check + node status")
        .key("GET  /sustainability")
        .string("Sustainability metrics")
        .key("GET  /validators")
        .string("Validator information")
        .key("POST /admin/keys")
        .string("Create API key (master key required)")
        .key("POST /auth/register")
        .string("Register identity")
        .key("POST /auth/verify")
        .string("Verify identity")
        .key("POST /transactions")
        .string("Submit a transaction")
        .end_object();
    writer.key("name").string("Velmora REST API");
    // The enterprise limit is a string, while free and pro are numbers.
    writer.key("tiers")
        .begin_object()
        .key("enterprise")
        .begin_object()
        .key("daily_limit")
        .string("unlimited")
        .end_object()
        .key("free")
        .begin_object()
        .key("daily_limit")
        .u64(100)
        .end_object()
        .key("pro")
        .begin_object()
        .key("daily_limit")
        .u64(10000)
        .end_object()
        .end_object();
    writer.key("version").string("0.1.0");
    writer.end_object();
    return out;
  }();
  return kDocs;
}

}  // namespace vl_api
