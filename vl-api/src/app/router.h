// Finds the route for a method and path. Paths compare segment by segment,
// exactly and case-sensitively, with no trailing-slash tolerance; where a
// fixed segment and a ":param" segment could both match, the fixed one wins
// whatever the registration order. GET routes answer HEAD too.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/route_table.h"
#include "common/text.h"

namespace vl_api {

struct PathParam {
  std::string name;
  std::string raw;  // the matched segment as sent, still percent-encoded
};

struct RouteMatch {
  enum class Kind { Found, MethodNotAllowed, NotFound };
  Kind kind = Kind::NotFound;
  // Found: the route that answers (for HEAD, the GET route).
  const RouteRow* route = nullptr;
  std::optional<PathParam> param;
  // Whose access layer sees the request first: the path's group, or for an
  // unmatched path the API-key group, which guards the not-found answer.
  AccessGroup group = AccessGroup::ApiKey;
  // MethodNotAllowed: the path's methods in registration order, HEAD after GET.
  std::string allow;
  // Found by HEAD on a GET route: the answer goes out without its body.
  bool head = false;
};

class Router {
 public:
  explicit Router(std::span<const RouteRow> routes);

  // `target` may carry a query, which plays no part in routing.
  RouteMatch match(std::string_view method, std::string_view target) const;

 private:
  struct Segment {
    std::string text;  // the parameter's name for a parameter segment
    bool param;
  };
  struct PathEntry {
    std::vector<Segment> segments;
    std::vector<const RouteRow*> routes;  // in registration order
  };
  std::vector<PathEntry> paths_;
  // The paths (their places in paths_) by their fixed first segment, and
  // those whose first segment is a parameter: only these can match a path
  // that starts with that segment.
  std::unordered_map<std::string, std::vector<std::size_t>, vl::TextHash, std::equal_to<>> by_first_;
  std::vector<std::size_t> param_first_;
};

// The path of a request target: the query cut off, and an absolute-form
// target ("http://host/path") reduced to its path.
std::string_view request_path(std::string_view target);

}  // namespace vl_api
