/*
 * Reads the identity routes' request bodies into their records and writes their JSON answers. Each
 * reader gives read_record its shape, and the callback receives the index of the field being read
 * and stores one string into the matching member. Both answers are written with sorted keys and
 * echo the request's text back.
 */
#include "handlers/identity.h"

#include "common/json/writer.h"

namespace vl_api {

namespace {

// The order here sets the index the callback sees: 0 is name and 1 is public_key.
constexpr std::string_view kRegisterFields[] = {"name", "public_key"};
constexpr vl::json::RecordShape kRegisterShape{"struct RegisterIdentityRequest",
                                               "struct RegisterIdentityRequest with 2 elements", kRegisterFields};

// Indices 0, 1 and 2 stand for identity_id, challenge and signature, the same order as the pointer
// table in read_verify_identity.
constexpr std::string_view kVerifyFields[] = {"identity_id", "challenge", "signature"};
constexpr vl::json::RecordShape kVerifyShape{"struct VerifyIdentityRequest",
                                             "struct VerifyIdentityRequest with 3 elements", kVerifyFields};

}  // namespace

vl::json::Status read_register_identity(vl::json::Reader& reader, RegisterIdentityRequest& out) {
  return reader.read_record(
      kRegisterShape, [&](std::size_t field) { return reader.read_string(field == 0 ? out.name : out.public_key); });
}

vl::json::Status read_verify_identity(vl::json::Reader& reader, VerifyIdentityRequest& out) {
  return reader.read_record(kVerifyShape, [&](std::size_t field) {
    // Indexed by the field number, in kVerifyFields order.
    std::string* const fields[] = {&out.identity_id, &out.challenge, &out.signature};
    return reader.read_string(*fields[field]);
  });
}

std::string registration_answer(std::string_view identity_id, const RegisterIdentityRequest& request) {
  std::string out;
  // The keys are already written in ascending order, which matches KeyOrder::Sorted.
  vl::json::Writer(out, vl::json::KeyOrder::Sorted)
      .begin_object()
      .key("identity_id")
      .string(identity_id)
      .key("name")
      .string(request.name)
      .key("note")
      .string("Identity stored, verification required")
      .key("public_key")
      .string(request.public_key)
      .key("status")
      .string("registered")
      .end_object();
  return out;
}

std::string verification_answer(const VerifyIdentityRequest& request) {
  std::string out;
  // Only identity_id is echoed back; challenge and signature are read but left out of the answer.
  vl::json::Writer(out, vl::json::KeyOrder::Sorted)
      .begin_object()
      .key("identity_id")
      .string(request.identity_id)
      .key("note")
      .string("Identity verification coming with ed25519 signature check")
      .key("status")
      .string("verified")
      .end_object();
  return out;
}

}  // namespace vl_api
