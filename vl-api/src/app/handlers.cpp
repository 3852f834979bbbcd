// The handlers that are not built yet answer 501 with the JSON error body,
// never a made-up success. Each moves to a file of its own when it is built.
#include "app/handlers.h"

#include "app/responses.h"

namespace vl_api::handlers {
namespace {

void not_built(const HandlerContext& context, const vl::http::Responder& respond) {
  respond(not_implemented(context.route->method, context.route->path));
}

}  // namespace

#define VL_NOT_BUILT(name) \
  void name(HandlerContext context, vl::http::Responder respond) { not_built(context, respond); }

VL_NOT_BUILT(create_royalty_split)
VL_NOT_BUILT(list_royalty_splits)
VL_NOT_BUILT(get_royalty_split)
VL_NOT_BUILT(distribute_royalty)

#undef VL_NOT_BUILT

}  // namespace vl_api::handlers
