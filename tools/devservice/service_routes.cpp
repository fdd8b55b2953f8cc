#include <nlohmann/json.hpp>

#include "routes.h"

namespace devservice {

Response serviceReply(const ServiceState& s) {
  nlohmann::ordered_json v;
  v["state"] = s.state;
  v["message"] = s.message;
  v["retry_in"] = s.retryIn;
  return jsonReply(200, v);
}

void addServiceRoutes(Router& r, State& st) {
  r.add("GET", "/api/service", [&st](Request&) { return serviceReply(st.service()); });
}

}  // namespace devservice
