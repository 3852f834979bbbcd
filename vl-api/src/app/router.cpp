#include "app/router.h"

#include <algorithm>

namespace vl_api {
namespace {

// "/a/b" -> {"a", "b"}; "/a/" -> {"a", ""}; "/" -> {""}.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string_view request_path(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); !target.starts_with('/') && scheme != std::string_view::npos) {
    const std::size_t path_start = target.find('/', scheme + 3);
    target = path_start == std::string_view::npos ? std::string_view{"/"} : target.substr(path_start);
  }
  return target.substr(0, target.find('?'));
}

Router::Router(std::span<const RouteRow> routes) {
  for (const RouteRow& route : routes) {
    auto same_path = std::find_if(paths_.begin(), paths_.end(),
                                  [&](const PathEntry& entry) { return entry.routes.front()->path == route.path; });
    if (same_path == paths_.end()) {
      PathEntry entry;
      for (const std::string_view segment : split_segments(route.path)) {
        const bool param = segment.starts_with(':');
        entry.segments.push_back(Segment{std::string(param ? segment.substr(1) : segment), param});
      }
      paths_.push_back(std::move(entry));
      same_path = std::prev(paths_.end());
    }
    same_path->routes.push_back(&route);
  }
}

RouteMatch Router::match(std::string_view method, std::string_view target) const {
  const std::string_view path = request_path(target);
  RouteMatch result;
  if (!path.starts_with('/')) return result;
  const auto segments = split_segments(path);

  // Among the paths that match, the most specific: at the first segment where
  // two differ, a fixed segment beats a parameter.
  const PathEntry* best = nullptr;
  for (const PathEntry& entry : paths_) {
    if (entry.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const Segment& s = entry.segments[i];
      matches = s.param ? !segments[i].empty() : s.text == segments[i];
    }
    if (!matches) continue;
    if (!best) {
      best = &entry;
      continue;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].param == entry.segments[i].param) continue;
      if (!entry.segments[i].param) best = &entry;
      break;
    }
  }
  if (!best) return result;

  result.group = best->routes.front()->group;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].param) result.param = PathParam{best->segments[i].text, std::string(segments[i])};
  }
  const RouteRow* get_route = nullptr;
  for (const RouteRow* route : best->routes) {
    if (route->method == method) {
      result.kind = RouteMatch::Kind::Found;
      result.route = route;
      return result;
    }
    if (route->method == "GET") get_route = route;
  }
  if (method == "HEAD" && get_route) {
    result.kind = RouteMatch::Kind::Found;
    result.route = get_route;
    result.head = true;
    return result;
  }
  result.kind = RouteMatch::Kind::MethodNotAllowed;
  result.param.reset();
  for (const RouteRow* route : best->routes) {
    if (!result.allow.empty()) result.allow += ',';
    result.allow += route->method;
    if (route->method == "GET") result.allow += ",HEAD";
  }
  return result;
}

}  // namespace vl_api
