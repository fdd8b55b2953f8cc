// The in-process desk host with fake agent programs ("claude" and "codex", fake_agent.py) on
// a PATH of the test's own, a signed-in default Claude account, and what the fakes recorded.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "desk_fixture.h"
#include "harness/agent_home.h"
#include "harness/harness.h"
#include "plat/fs.h"

namespace vxmtest {

/// How long a wait for the desk host's next step may take: generous, as a machine running the
/// whole suite beside other builds is many times slower than an idle one. A wait that succeeds
/// ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kLoadedWait = std::chrono::seconds(60);

class AgentTabRun : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    fakes = env->root() + "/fakes";
    logs = env->root() + "/agentlog";
    work = env->root() + "/work";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(work);
    fakeAgent(fakes, "claude");
    fakeAgent(fakes, "codex");
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
    env->set("VEXMOOR_XD_DIR", env->root() + "/xd");
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("FAKE_AGENT_LOG", logs);
    // These tests read the programs' own words; the browser tools' words have tests of their own.
    env->set("VEXMOOR_DESK_BROWSER_MCP", "0");
    env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
    signIn();
  }
  void TearDown() override {
    if (host) {
      host->closeStdin();
      (void)host->wait(std::chrono::seconds(20));
    }
  }

  /// Records a default Claude sign-in in the home folder.
  void signIn() { writeFile(env->home() + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})"); }
  void signOut() { std::filesystem::remove(env->home() + "/.claude.json"); }

  void start() {
    auto c = env->start(binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::move(*c);
  }
  void send(const std::string& line) { ASSERT_FALSE(host->write(line + "\n")); }
  /// Starts the host with "Agents never ask" on for this computer's owner and waits until it says so.
  void startNeverAsk() {
    writeFile(env->root() + "/zezaze/device-owner", "a@x\n");
    ASSERT_EQ(env->vxm({"desk", "never-ask", "on"}).exit.code, 0);
    start();
    send(R"({"t":"h.account","account":"a@x"})");
    ASSERT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.noask" && m["noask"]["on"] == true; })) << host->out();
  }
  void keys(int tab, const std::string& b) {
    send(R"({"t":"h.tab.in","tab":)" + std::to_string(tab) + R"(,"b64":")" + base::encodeBase64(b) + "\"}");
  }
  std::vector<json> msgs() const { return jsonMessages(host->out()); }
  std::optional<json> waitMsg(const std::function<bool(const json&)>& fits,
                              std::chrono::milliseconds limit = kLoadedWait, size_t from = 0) {
    return waitMessage([this] { return host->out(); }, fits, limit, from);
  }
  /// The first "h.tab" whose row has the state.
  std::optional<json> waitTab(const std::string& state, std::chrono::milliseconds limit = kLoadedWait) {
    return waitMsg([&](const json& m) { return m["t"] == "h.tab" && m["tab"]["state"] == state; }, limit);
  }
  /// Everything the tab's program wrote so far.
  std::string output(int tab) const {
    std::string s;
    for (auto& m : msgs())
      if (m["t"] == "h.tab.out" && m["tab"] == tab && !m.contains("replay"))
        s += *base::decodeBase64(m["b64"].get<std::string>());
    return s;
  }
  bool waitOutput(int tab, const std::string& text, std::chrono::milliseconds limit = kLoadedWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output(tab).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// The starts the fake `name` recorded, oldest first.
  std::vector<json> starts(const std::string& name) const {
    std::ifstream f(logs + "/" + name + ".starts");
    std::vector<json> v;
    for (std::string l; std::getline(f, l);) v.push_back(json::parse(l));
    return v;
  }
  /// The bytes the fake `name` read from its terminal.
  std::string input(const std::string& name) const {
    std::ifstream f(logs + "/" + name + ".input", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool waitFile(const std::function<bool()>& ok, std::chrono::milliseconds limit = kLoadedWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<Child> host;
  std::string fakes, logs, work;
};

}  // namespace vxmtest
