/*
 * Finds the handler for a request by its method and path. Adding a route splits its pattern into
 * segments once; routing splits the request's path the same way and tries the routes in the order
 * added, so that order decides between overlapping patterns. Captures are percent-decoded after
 * the split, so an encoded slash does not start a new segment. Routes that fit the path but not
 * the method are remembered for the 405 reply.
 */
#include "router.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace devservice {

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  // Only one leading slash is dropped and empty segments stay: "/a//b/" gives "a", "", "b", "", so
  // a trailing slash makes a different path.
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool isCapture(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// Matches segment by segment; a trailing "{name...}" takes the rest, joined again with "/".
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           std::map<std::string, std::string>& params) {
  // Drops what an earlier route captured before it failed to match.
  params.clear();
  for (size_t i = 0; i < pattern.size(); i++) {
    const std::string& p = pattern[i];
    if (isCapture(p) && base::hasSuffix(p, "...}")) {
      // The rest may be empty but must exist: "/x/{r...}" takes "/x/" and not "/x".
      if (i >= path.size()) return false;
      std::string rest;
      for (size_t j = i; j < path.size(); j++) rest += (j > i ? "/" : "") + percentDecode(path[j]);
      // "{name...}" has 9 characters; less 5 that leaves 4 from index 1, "name".
      params[p.substr(1, p.size() - 5)] = rest;
      return true;
    }
    if (i >= path.size()) return false;
    if (isCapture(p)) {
      if (path[i].empty()) return false;
      params[p.substr(1, p.size() - 2)] = percentDecode(path[i]);
    } else if (p != path[i]) {
      return false;
    }
  }
  return pattern.size() == path.size();
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

Response Router::route(Request& req) const {
  std::vector<std::string> path = splitPath(req.path);
  std::vector<std::string> allowed;
  std::map<std::string, std::string> params;
  for (const Route& r : routes_) {
    if (!match(r.segments, path, params)) continue;
    if (r.method == req.method) {
      req.params = std::move(params);
      return r.handler(req);
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
  }
  if (!allowed.empty()) {
    Response resp = errorReply(405, "method_not_allowed", fmt::format("{} is not allowed on {}", req.method, req.path));
    resp.headers.emplace_back("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    return resp;
  }
  return errorReply(404, "not_found", fmt::format("no route for {} {}", req.method, req.path));
}

}  // namespace devservice
