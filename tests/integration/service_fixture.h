// What the service commands' integration tests share: the devservice's admin calls, its
// document of the service commands' state, and its request log.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace vxmtest {

using json = nlohmann::json;

inline json admin(DevService& svc, const std::string& target, const json& body) {
  auto r = svc.post(target, body.dump());
  EXPECT_TRUE(r && r->status == 200) << target << ": " << (r ? r->body : r.error().text());
  return r ? json::parse(r->body) : json();
}

inline json cmdsDoc(DevService& svc) {
  auto r = svc.get("/_dev/service-cmds");
  EXPECT_TRUE(r && r->status == 200);
  return r ? json::parse(r->body) : json();
}

inline std::vector<json> logged(DevService& svc, const std::string& prefix) {
  std::vector<json> out;
  auto log = svc.log();
  if (!log) return out;
  for (auto& e : *log)
    if (e["path"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

}  // namespace vxmtest
