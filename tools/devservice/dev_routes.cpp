#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "routes.h"

namespace devservice {

namespace {

nlohmann::ordered_json logLine(const LoggedRequest& e) {
  // Header names compared without case, so tests look them up in lower case; a repeated
  // header is one value joined with ", " as HTTP allows.
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : e.headers) {
    std::string name;
    for (char c : k) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(name);
    if (it == headers.end()) headers[name] = v;
    else *it = it->get<std::string>() + ", " + v;
  }
  nlohmann::ordered_json line;
  line["method"] = e.method;
  line["path"] = e.path;
  line["headers"] = std::move(headers);
  line["body"] = e.body;
  return line;
}

Response getLog(State& st) {
  std::string out;
  for (const LoggedRequest& e : st.requests()) {
    out += base::jsonEncode(logLine(e));
    out += '\n';
  }
  Response r;
  r.headers.emplace_back("Content-Type", "application/x-ndjson");
  r.body = std::move(out);
  return r;
}

// The body replaces the whole record; a field left out takes its default, so one call fully
// decides what the next GET "/api/service" says.
Response setState(State& st, const Request& req) {
  auto parsed = base::jsonParse(req.body);
  if (!parsed) return errorReply(400, "bad_request", "body is not JSON: " + parsed.error().text());
  const nlohmann::json& v = *parsed;
  if (!v.is_object()) return errorReply(400, "bad_request", "body must be a JSON object");
  ServiceState s;
  for (const auto& [key, val] : v.items()) {
    if (key == "state" && val.is_string()) s.state = val.get<std::string>();
    else if (key == "message" && val.is_string()) s.message = val.get<std::string>();
    else if (key == "retry_in" && val.is_number_integer()) s.retryIn = val.get<int64_t>();
    else if (key == "state" || key == "message" || key == "retry_in")
      return errorReply(400, "bad_request", fmt::format("field \"{}\" has the wrong type", key));
    else return errorReply(400, "bad_request", fmt::format("unknown field \"{}\"", key));
  }
  st.setService(s);
  return serviceReply(s);
}

}  // namespace

void addDevRoutes(Router& r, State& st) {
  r.add("GET", "/_dev/log", [&st](Request&) { return getLog(st); });
  r.add("POST", "/_dev/state", [&st](Request& req) { return setState(st, req); });
}

}  // namespace devservice
