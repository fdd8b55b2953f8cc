// What the service commands' integration tests share: the devservice's admin calls, its
// document of the service commands' state, and its request log.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

/// A kept login of the fixed token in the world's config folder, so the box console (which
/// needs a login, not only a token) starts.
inline void keepFixedLogin(DevWorld& w, const std::string& token) {
  w.env->set("VEXMOOR_CREDENTIALS", "file");
  std::filesystem::create_directories(w.env->configDir());
  json login = {
      {"server", w.svc->url()}, {"refresh_token", "vxr_test"}, {"access_token", token}, {"access_expires", 4102444800}};
  std::ofstream(w.env->configDir() + "/credentials.json") << json{{w.svc->url(), login}}.dump() << "\n";
}

/// The keys the dev box's default console received.
inline std::string consoleInput(DevService& svc) {
  auto r = svc.get("/_dev/box/console");
  json all = r ? json::parse(r->body) : json();
  for (auto& c : all["consoles"])
    if (c["name"] == "default") return c["input"].get<std::string>();
  return std::string();
}

/// Waits up to 30 s for the default console's keys to hold the text.
inline bool waitConsoleInput(DevService& svc, const std::string& text) {
  for (int i = 0; i < 750; i++) {
    if (consoleInput(svc).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

}  // namespace vxmtest
