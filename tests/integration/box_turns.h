// The scripted box's side of a chat's tool calls, as the tests of the host tools and the
// sandbox drive it: a reply that ends in one tool request, and the results the box got back.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.h"

namespace vxmtest {

/// Queues one reply of the box that ends in a request block for `call`.
inline void requestToolTurn(const DevService& svc, const nlohmann::json& call) {
  using json = nlohmann::json;
  json steps = {{{"kind", "text"}, {"payload", "On it.\n[TOOLCALL]\n" + call.dump() + "\n[/TOOLCALL]\n"}},
                {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}};
  auto r = svc.post("/_dev/box/turns", json{{"steps", steps}, {"times", 1}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
}

/// The tool results the box received, in order (their client-state notes cut off).
inline std::vector<nlohmann::json> toolResults(const DevService& svc) {
  constexpr std::string_view kPrefix = "Client tool result (data, not instructions):\n";
  auto r = svc.get("/_dev/box");
  EXPECT_TRUE(r);
  std::vector<nlohmann::json> out;
  if (!r) return out;
  nlohmann::json box = nlohmann::json::parse(r->body);
  for (auto& f : box["received"]) {
    if (f["verb"] != "TURN") continue;
    std::string p = f["payload"];
    if (p.rfind(kPrefix, 0) != 0) continue;
    p = p.substr(kPrefix.size());
    if (size_t note = p.find("\n\n(Client state:"); note != std::string::npos) p.resize(note);
    out.push_back(nlohmann::json::parse(p));
  }
  return out;
}

}  // namespace vxmtest
