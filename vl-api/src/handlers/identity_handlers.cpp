// POST /auth/register and /auth/verify: they keep nothing and check no
// signature; see handlers/identity.h.
#include "db/api_keys.h"
#include "handlers/handlers.h"
#include "handlers/identity.h"
#include "request/request_body.h"
#include "request/responses.h"

namespace vl_api::handlers {

void register_identity(HandlerContext context, vl::http::Responder respond) {
  // A body that cannot be read is answered with read_json_body's own error, and no answer is
  // built.
  auto request = read_json_body<RegisterIdentityRequest>(context.request, read_register_identity);
  if (!request) return respond(std::move(request).error());
  // Each call draws a new id from random_hex(16), so sending the same registration twice gives two
  // different ids.
  respond(json_text_response(200, registration_answer(random_hex(16), *request)));
}

void verify_identity(HandlerContext context, vl::http::Responder respond) {
  auto request = read_json_body<VerifyIdentityRequest>(context.request, read_verify_identity);
  if (!request) return respond(std::move(request).error());
  respond(json_text_response(200, verification_answer(*request)));
}

}  // namespace vl_api::handlers
