// Routes: a method and a path pattern per handler. A pattern is a path whose segments are
// literal, "{name}" (one segment, captured) or, last, "{name...}" (the rest of the path).
#pragma once

#include <string>
#include <vector>

#include "http.h"

namespace devservice {

class Router {
 public:
  /// Adds a route. Routes are tried in the order added; the first match answers.
  void add(std::string method, std::string pattern, Handler handler);

  /// The reply of the first route matching the request, with its captures in `req.params`.
  /// A path no route knows gives 404 "not_found"; a known path with another method gives
  /// 405 "method_not_allowed" with an Allow header.
  Response route(Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace devservice
