// POST and GET /admin/keys: issue a key (shown this once) and list every key.
// Both run behind the master-key layer and count against no daily limit.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/api_keys.h"
#include "handlers/handlers.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

// The body of POST /admin/keys. Both fields are read as strings, and tier stays text until
// parse_tier checks it.
struct CreateKeyRequest {
  std::string name;
  std::string tier;
};

// The order here gives the field index passed to read_create_key's callback: 0 is name, 1 is tier.
constexpr std::string_view kCreateKeyFields[] = {"name", "tier"};
constexpr vl::json::RecordShape kCreateKeyShape{"struct CreateKeyRequest", "struct CreateKeyRequest with 2 elements",
                                                kCreateKeyFields};

vl::json::Status read_create_key(vl::json::Reader& reader, CreateKeyRequest& out) {
  // Any index other than 0 writes into tier, which matches the two-field shape.
  return reader.read_record(kCreateKeyShape,
                            [&](std::size_t field) { return reader.read_string(field == 0 ? out.name : out.tier); });
}

}  // namespace

// A body that fails to read is answered with the response read_json_body built. An unknown tier
// gets a 400 carrying parse_tier's own message. Only then is the key written.
void create_api_key(HandlerContext context, vl::http::Responder respond) {
  auto body = read_json_body<CreateKeyRequest>(context.request, read_create_key);
  if (!body) {
    respond(std::move(body).error());
    return;
  }
  auto tier = parse_tier(body->tier);
  if (!tier) {
    respond(json_error(400, "invalid_tier", tier.error()));
    return;
  }
  // respond is moved into the callback, so the answer is sent from there once the database call
  // finishes, whether it succeeded or failed.
  vl_api::create_api_key(
      context.state->db, std::move(body->name), *tier, "live",
      [respond = std::move(respond)](vl::Result<CreatedKey, DbError> created) {
        if (!created) {
          respond(json_error(500, "db_error", fmt::format("Failed to create key: {}", created.error().to_string())));
          return;
        }
        // The answer takes its fields from the stored record, not from the request. The tier goes
        // back through tier_text, so the reply shows the tier as it was saved.
        const ApiKeyRecord& record = created->record;
        respond(json_response(200, {
                                       {"created_at", record.created_at},
                                       {"key", created->key},
                                       {"name", record.name},
                                       {"prefix", record.key_prefix},
                                       {"tier", tier_text(record.tier)},
                                       {"warning", "The full key is shown only once. Store it securely."},
                                   }));
      });
}

// Each record is serialised by its own to_json. An empty table gives an empty JSON array with
// status 200.
void list_api_keys(HandlerContext context, vl::http::Responder respond) {
  vl_api::list_api_keys(
      context.state->db, [respond = std::move(respond)](vl::Result<std::vector<ApiKeyRecord>, DbError> records) {
        if (!records) {
          respond(json_error(500, "db_error", fmt::format("Failed to list keys: {}", records.error().to_string())));
          return;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const ApiKeyRecord& record : *records) list.push_back(record.to_json());
        respond(json_response(200, list));
      });
}

}  // namespace vl_api::handlers
