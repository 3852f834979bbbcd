#include "app/access_layers.h"

#include "app/responses.h"

namespace vl_api {

void require_api_key(const Database&, vl::http::Request, vl::http::Responder respond, const Next&) {
  respond(json_error(401, "missing_api_key",
                     "API key required. Set x-api-key header or Authorization: Bearer <key>"));
}

void require_master_key(const AppState&, vl::http::Request, vl::http::Responder respond, const Next&) {
  respond(json_error(403, "forbidden", "Master key required for admin operations"));
}

}  // namespace vl_api
