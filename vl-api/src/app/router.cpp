/*
 * Matches a request's method and path against the route rows. The constructor groups rows by their
 * exact path string into PathEntry records with the segments split in advance. It then indexes
 * each entry either by its fixed first segment or as parameter-first. match splits the request
 * path in stack storage, tests only the entries from those two lists, keeps the most specific one,
 * and then picks the method. RouteRow pointers are stored, so the rows must outlive the Router.
 */
#include "app/router.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>

namespace vl_api {
namespace {

// "/a/b" -> {"a", "b"}; "/a/" -> {"a", ""}; "/" -> {""}.
template <typename Segments>
void split_segments(std::string_view path, Segments& segments) {
  // The path must begin with '/'. Route paths do, and match checks this before calling.
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    // substr with npos takes the rest, so "//" and a trailing slash both produce an empty segment,
    // and "/a/" will not match "/a".
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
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
      std::vector<std::string_view> segments;
      split_segments(route.path, segments);
      for (const std::string_view segment : segments) {
        const bool param = segment.starts_with(':');
        entry.segments.push_back(Segment{std::string(param ? segment.substr(1) : segment), param});
      }
      paths_.push_back(std::move(entry));
      same_path = std::prev(paths_.end());
    }
    // Rows are appended in table order, which becomes the order of the 405 allow list.
    same_path->routes.push_back(&route);
  }
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    // front() always exists because split_segments pushes at least one segment, and "/" gives the
    // single key "".
    const Segment& first = paths_[i].segments.front();
    if (first.param) {
      param_first_.push_back(i);
    } else {
      by_first_[first.text].push_back(i);
    }
  }
}

RouteMatch Router::match(std::string_view method, std::string_view target) const {
  const std::string_view path = request_path(target);
  RouteMatch result;
  // A target that is not in origin form, such as "*", falls through as NotFound.
  if (!path.starts_with('/')) return result;
  // Room on the stack for the segments of every route's path and more, so
  // that a request's are split without allocating.
  constexpr std::size_t kSegmentsInPlace = 8;
  std::array<std::byte, kSegmentsInPlace * sizeof(std::string_view)> storage;
  // A path with more than eight segments still works: the monotonic resource then allocates from
  // its upstream resource.
  std::pmr::monotonic_buffer_resource arena(storage.data(), storage.size());
  std::pmr::vector<std::string_view> segments(&arena);
  segments.reserve(kSegmentsInPlace);
  split_segments(path, segments);

  // Among the paths that match, the most specific: at the first segment where
  // two differ, a fixed segment beats a parameter.
  const PathEntry* best = nullptr;
  const auto consider = [&](const PathEntry& entry) {
    if (entry.segments.size() != segments.size()) return;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const Segment& s = entry.segments[i];
      // A parameter needs a non-empty segment, so "/blocks/" does not match /blocks/:id.
      matches = s.param ? !segments[i].empty() : s.text == segments[i];
    }
    if (!matches) return;
    if (!best) {
      best = &entry;
      return;
    }
    // For example, "/blocks/count" matches both /blocks/count and /blocks/:id. The two first
    // differ at segment 1, where the fixed segment wins.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].param == entry.segments[i].param) continue;
      if (!entry.segments[i].param) best = &entry;
      break;
    }
  };
  // Which path is the most specific does not depend on the order they are
  // looked at in: two that match alike would be the same path.
  if (const auto same_first = by_first_.find(segments.front()); same_first != by_first_.end()) {
    for (const std::size_t i : same_first->second) consider(paths_[i]);
  }
  for (const std::size_t i : param_first_) consider(paths_[i]);
  if (!best) return result;

  // The group is set even for a 405, so the path's access layer runs before that answer.
  result.group = best->routes.front()->group;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Only one parameter is kept: in a path with several, the last one wins.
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
  // HEAD borrows the path's last GET row, and only when no row has HEAD itself.
  if (method == "HEAD" && get_route) {
    result.kind = RouteMatch::Kind::Found;
    result.route = get_route;
    result.head = true;
    return result;
  }
  result.kind = RouteMatch::Kind::MethodNotAllowed;
  // A 405 carries no parameter, because no handler will run.
  result.param.reset();
  for (const RouteRow* route : best->routes) {
    if (!result.allow.empty()) result.allow += ',';
    result.allow += route->method;
    // For example, /billing/subscription yields "GET,HEAD,POST,DELETE".
    if (route->method == "GET") result.allow += ",HEAD";
  }
  return result;
}

}  // namespace vl_api
