// The bodies and answers of POST /auth/register and POST /auth/verify. Both
// echo their input: registration keeps nothing and verification checks no
// signature, so nothing anywhere is granted on their account.
#pragma once

#include <string>
#include <string_view>

#include "common/json/reader.h"

namespace vl_api {

struct RegisterIdentityRequest {
  std::string name;
  std::string public_key;
};

struct VerifyIdentityRequest {
  std::string identity_id;
  std::string challenge;
  std::string signature;
};

vl::json::Status read_register_identity(vl::json::Reader& reader, RegisterIdentityRequest& out);
vl::json::Status read_verify_identity(vl::json::Reader& reader, VerifyIdentityRequest& out);

std::string registration_answer(std::string_view identity_id, const RegisterIdentityRequest& request);
std::string verification_answer(const VerifyIdentityRequest& request);

}  // namespace vl_api
