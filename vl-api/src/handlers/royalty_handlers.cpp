// The royalty split routes: create a signed split whose percentages add up to
// 100, list the caller's splits, read one and mark one distributed. Marking
// pays nobody: it only records that the split was settled elsewhere.
//
// Every route runs behind the API-key layer and sees only the caller's own
// splits; another key's split is answered exactly like an unknown id.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ed25519.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/u128.h"
#include "db/api_keys.h"
#include "db/royalty.h"
#include "handlers/handlers.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {
namespace {

// One entry of the request's recipients list. The percentage is read as a signed 64-bit integer,
// so a negative or very large value still parses and is left to the total check.
struct RoyaltyRecipient {
  std::string address;
  std::int64_t percentage = 0;
};

// The decoded create body, filled field by field by read_create_split.
struct CreateRoyaltySplitRequest {
  std::string name;
  std::vector<RoyaltyRecipient> recipients;
};

// The reader reports fields by their position in this list: read_recipient treats index 0 as
// address and any other as percentage, so reordering the names would swap the two readers.
constexpr std::string_view kRecipientFields[] = {"address", "percentage"};
// The shape hands read_record this record's descriptive names and its field list.
constexpr vl::json::RecordShape kRecipientShape{"struct RoyaltyRecipient", "struct RoyaltyRecipient with 2 elements",
                                                kRecipientFields};
constexpr std::string_view kCreateFields[] = {"name", "recipients"};
constexpr vl::json::RecordShape kCreateShape{"struct CreateRoyaltySplitRequest",
                                             "struct CreateRoyaltySplitRequest with 2 elements", kCreateFields};

vl::json::Status read_recipient(vl::json::Reader& reader, RoyaltyRecipient& out) {
  return reader.read_record(kRecipientShape, [&](std::size_t field) {
    return field == 0 ? reader.read_string(out.address) : reader.read_i64(out.percentage);
  });
}

// Index 0 is the name and any other index is the recipients. Each list element is decoded straight
// into a new back entry of out.recipients, so the vector keeps the request's order.
vl::json::Status read_create_split(vl::json::Reader& reader, CreateRoyaltySplitRequest& out) {
  return reader.read_record(kCreateShape, [&](std::size_t field) -> vl::json::Status {
    if (field == 0) return reader.read_string(out.name);
    // A repeated field is refused by the reader, so this starts empty.
    out.recipients.clear();
    return reader.read_seq([&](std::size_t) { return read_recipient(reader, out.recipients.emplace_back()); });
  });
}

// A body of at most a few megabytes holds far fewer than 2^64 recipients, each
// below 2^63 in size, so the sum never leaves 128 bits: a total that 64 bits
// would wrap round to 100 is reported as what it really is.
__int128 percentage_total(std::span<const RoyaltyRecipient> recipients) {
  // Example: percentages 50, 30 and 20 sum to 100 and pass; 50 and 30 sum to 80, which
  // create_royalty_split answers with a 400 naming 80.
  __int128 total = 0;
  for (const RoyaltyRecipient& recipient : recipients) total += recipient.percentage;
  return total;
}

// Prints a 128-bit value through the unsigned printer. A negative value is negated in unsigned
// arithmetic, so -5 becomes 5 and is written "-5", and even the most negative value has a
// representable magnitude.
std::string decimal(__int128 value) {
  if (value >= 0) return vl::u128_to_string(static_cast<vl::u128>(value));
  // Appended, not "-" + text: g++ 12 at -O3 warns (-Wrestrict) on that form.
  std::string text = "-";
  text += vl::u128_to_string(static_cast<vl::u128>(0) - static_cast<vl::u128>(value));
  return text;
}

// Builds the 400 body with the sorted keys error, message and total. The total is written raw, as
// unquoted decimal digits, so the JSON number carries the whole 128-bit total rather than a value
// narrowed to 64 bits.
vl::http::Response invalid_percentages(__int128 total) {
  const std::string text = decimal(total);
  std::string body;
  vl::json::Writer writer(body, vl::json::KeyOrder::Sorted);
  writer.begin_object()
      .key("error")
      .string("invalid_percentages")
      .key("message")
      .string(fmt::format("Total percentage must be 100%, got {}%", text))
      .key("total")
      .raw(text)
      .end_object();
  return json_text_response(400, std::move(body));
}

// Signed with a key pair made for this one signature and dropped straight
// after: the signature is kept with the split, neither half of the key is.
std::string sign_split(std::string_view key_name, std::string_view split_name, std::int64_t total) {
  // The signed text joins the key name, split name and total with colons, for example
  // "studio:Album:100". The 64-byte Ed25519 signature comes back as hex text.
  const std::string text = fmt::format("{}:{}:{}", key_name, split_name, total);
  const auto key = vl::ed25519::SigningKey::generate();
  const auto signature = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return vl::hex_encode(signature);
}

// Echoes the recipients in request order for the create answer, built from the parsed body rather
// than read back from the store.
nlohmann::json recipients_as_sent(std::span<const RoyaltyRecipient> recipients) {
  nlohmann::json list = nlohmann::json::array();
  for (const RoyaltyRecipient& r : recipients) list.push_back({{"address", r.address}, {"percentage", r.percentage}});
  return list;
}

// Shared by the read and distribute routes; the id is echoed inside quotes in the message.
vl::http::Response split_not_found(std::string_view id) {
  return json_error(404, "not_found", fmt::format("Royalty split '{}' not found", id));
}

// The route group guarantees a caller; a route wired into the wrong group
// answers this rather than acting for nobody.
bool require_caller(const HandlerContext& context, const vl::http::Responder& respond) {
  if (context.auth) return true;
  respond(json_error(500, "internal_error", "The route lacks its API-key layer"));
  return false;
}

}  // namespace

// Steps run in this order: caller check, body parse, total check, then signing and storing. An
// unparsable body or a total other than 100 is answered before any key is generated or any row is
// written.
void create_royalty_split(HandlerContext context, vl::http::Responder respond) {
  if (!require_caller(context, respond)) return;
  auto body = read_json_body<CreateRoyaltySplitRequest>(context.request, read_create_split);
  if (!body) {
    respond(std::move(body).error());
    return;
  }
  const __int128 total = percentage_total(body->recipients);
  if (total != 100) {
    respond(invalid_percentages(total));
    return;
  }
  // Reached only with a total of exactly 100, so the stored and signed total is this constant
  // rather than the 128-bit sum.
  constexpr std::int64_t kTotal = 100;

  // The row is tied to the caller's key id, which is what later limits list, read and distribute
  // to this caller.
  NewRoyaltySplit split;
  split.key_id = context.auth->key_id;
  split.name = body->name;
  split.total_percentage = kTotal;
  // The signature is made over the key's name, while the row stores the key's id.
  split.signature = sign_split(context.auth->name, body->name, kTotal);
  split.recipients.reserve(body->recipients.size());
  for (const RoyaltyRecipient& r : body->recipients) split.recipients.emplace_back(r.address, r.percentage);

  // The answer is built before the insert and moved into its callback, where only distribution_id,
  // the id the store returns, is added.
  nlohmann::json answer = {
      {"message", "Royalty split created. Use /royalty/split/:id/distribute to execute distribution."},
      {"name", body->name},
      {"recipients", recipients_as_sent(body->recipients)},
      {"signature", split.signature},
      {"status", "active"},
      {"total_percentage", kTotal},
  };
  // The callback is mutable because it edits the captured answer. On a database failure the client
  // gets a 500 and none of the prepared answer.
  vl_api::create_royalty_split(
      context.state->db, std::move(split),
      [respond = std::move(respond), answer = std::move(answer)](vl::Result<std::string, DbError> created) mutable {
        if (!created) {
          respond(json_error(500, "db_error",
                             fmt::format("Failed to create royalty split: {}", created.error().to_string())));
          return;
        }
        answer["distribution_id"] = std::move(created).value();
        respond(json_response(200, answer));
      });
}

// Returns every split stored under the caller's key, each as its record's own JSON, with count
// equal to the list's length. No splits gives a count of 0 and an empty list.
void list_royalty_splits(HandlerContext context, vl::http::Responder respond) {
  if (!require_caller(context, respond)) return;
  get_royalty_splits(
      context.state->db, context.auth->key_id,
      [respond = std::move(respond)](vl::Result<std::vector<RoyaltySplitRecord>, DbError> splits) {
        if (!splits) {
          respond(json_error(500, "db_error",
                             fmt::format("Failed to fetch royalty splits: {}", splits.error().to_string())));
          return;
        }
        nlohmann::json list = nlohmann::json::array();
        for (const RoyaltySplitRecord& split : *splits) list.push_back(split.to_json());
        respond(json_response(200, {{"count", splits->size()}, {"splits", std::move(list)}}));
      });
}

void get_royalty_split(HandlerContext context, vl::http::Responder respond) {
  if (!require_caller(context, respond)) return;
  // A missing path parameter becomes the empty id, which goes to the lookup like any other id.
  std::string id = context.path_param.value_or("");
  get_royalty_split_by_id(
      context.state->db, id, context.auth->key_id,
      [respond = std::move(respond), id](vl::Result<std::optional<RoyaltySplitRecord>, DbError> split) {
        if (!split) {
          respond(
              json_error(500, "db_error", fmt::format("Failed to fetch royalty split: {}", split.error().to_string())));
          return;
        }
        if (!*split) {
          respond(split_not_found(id));
          return;
        }
        respond(json_response(200, (*split)->to_json()));
      });
}

void distribute_royalty(HandlerContext context, vl::http::Responder respond) {
  if (!require_caller(context, respond)) return;
  std::string id = context.path_param.value_or("");
  // Copied so both nested callbacks can hold the handle after this handler has returned.
  const Database db = context.state->db;
  get_royalty_split_by_id(
      db, id, context.auth->key_id,
      [db, respond = std::move(respond), id](vl::Result<std::optional<RoyaltySplitRecord>, DbError> found) mutable {
        if (!found) {
          respond(
              json_error(500, "db_error", fmt::format("Failed to fetch royalty split: {}", found.error().to_string())));
          return;
        }
        if (!*found) {
          respond(split_not_found(id));
          return;
        }
        // A split already marked is refused with a 400 instead of being marked again.
        if ((*found)->status == "distributed") {
          respond(json_error(400, "already_distributed", "This split has already been distributed"));
          return;
        }
        // The recipients are taken from the stored record now, so the answer can list them without
        // another lookup after the update.
        nlohmann::json recipients = (*found)->to_json().at("recipients");
        // The update goes by id alone; the key check was already done by the lookup above.
        mark_split_distributed(
            db, id,
            [respond = std::move(respond), id,
             recipients = std::move(recipients)](vl::Result<std::int64_t, DbError> changed) {
              if (!changed) {
                respond(json_error(500, "db_error",
                                   fmt::format("Failed to mark as distributed: {}", changed.error().to_string())));
                return;
              }
              // Another request marked it between the lookup and the update.
              if (*changed == 0) {
                respond(json_error(404, "not_found", "Could not update split status"));
                return;
              }
              // distributed_at is the handler's current time when the answer is built, written as
              // RFC 3339 UTC.
              respond(json_response(200, {
                                             {"distributed_at", rfc3339_utc(std::chrono::system_clock::now())},
                                             {"distribution_id", id},
                                             {"message",
                                              "Royalty distribution marked complete. "
                                              "Recipients should receive payments."},
                                             {"recipients", recipients},
                                             {"status", "distributed"},
                                         }));
            });
      });
}

}  // namespace vl_api::handlers
