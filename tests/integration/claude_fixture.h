// The desk host with fake agent programs and four Claude sign-ins: the default one, work
// (50 % used), spare (10 %) and old (signed out), with the readings and the sign-ins list.
#pragma once

#include "agent_fixture.h"

namespace vxmtest {

using json = nlohmann::json;

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline std::string keyOf(const std::string& folder) {
  std::string k = folder;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  return k;
}

class ClaudeSignIn : public AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    ai = env->root() + "/ai";
    accts = env->home() + "/.claude-accounts";
    env->set("AI_STATE_DIR", ai);
  }
  /// Default, work (50 %), spare (10 %) and old (signed out).
  void fourSignIns() {
    defaultBytes = R"({"oauthAccount":{"emailAddress":"me@x.test"},"theme":"light","hasSeenTasksHint":true})";
    vxmtest::writeFile(env->home() + "/.claude.json", defaultBytes);
    vxmtest::writeFile(ai + "/ACCOUNTS", "work\nspare\nold\n");
    for (const char* n : {"work", "spare", "old"})
      vxmtest::writeFile(accts + "/" + n + "/.claude.json",
                         std::string(R"({"oauthAccount":{"emailAddress":")") + n + R"(@x.test"},"n": 1.50})");
    vxmtest::writeFile(accts + "/old/fake-signed-out", "");
    reading("work", 0.5);
    reading("spare", 0.1);
  }
  void reading(const std::string& name, double used) {
    vxmtest::writeFile(ai + "/acct-usage/" + name + ".json",
                       json{{"status", "allowed"},
                            {"five_hour", {{"utilization", used}, {"status", "allowed"}}},
                            {"seven_day", {{"utilization", used / 2}, {"status", "allowed"}}}}
                           .dump());
  }
  json stateOf(const std::string& path) { return json::parse(slurp(path), nullptr, false); }
  /// The last "h.tab" of the tab once it reached the state.
  std::optional<json> tabIn(const std::string& state, size_t from = 0, const std::string& sid = "") {
    return waitMsg(
        [&](const json& m) {
          return m["t"] == "h.tab" && m["tab"]["state"] == state && (sid.empty() || m["tab"].value("sid", "") == sid);
        },
        vxmtest::kLoadedWait, from);
  }
  std::vector<std::string> authRuns() {
    std::ifstream f(logs + "/claude.auth");
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
  }
  std::string ai, accts, defaultBytes;
};

}  // namespace vxmtest
