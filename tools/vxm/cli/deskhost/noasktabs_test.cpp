#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "plat/fs.h"
#include "sessions/facts.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The host in this process, its tabs without programs: what hook events do to them.
class NoAskTabs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/noasktabs-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
    fs::create_directories(host->stateDir);
  }
  void TearDown() override {
    host->shutdown();
    host.reset();
    fs::remove_all(dir);
  }
  void neverAsk(bool on) {
    std::ofstream(host->stateDir + "/device-owner") << "a@x\n";
    host->account = "a@x";
    ASSERT_FALSE(setNoAsk(host->stateDir, "a@x", [&](noAskSet& s) { s.On = on; }));
  }
  int tabMessages() {
    int n = 0;
    std::string all = out->str();
    for (size_t at = all.find("\"t\":\"h.tab\""); at != std::string::npos; at = all.find("\"t\":\"h.tab\"", at + 1))
      n++;
    return n;
  }
  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(NoAskTabs, AModeIsLearnedOnlyWhenItIsARealChange) {
  struct row {
    std::string name, mode;
    bool modeTab;
    std::string learn, wantMode;
    bool wantTab;
    int sent;
  };
  const row rows[] = {
      {"plan learned", "", false, "plan", "plan", true, 1},
      {"default clears a learned mode", "plan", true, "default", "", false, 1},
      {"default on a chosen mode is a mode", "plan", false, "default", "default", false, 1},
      {"default with no mode: nothing", "", false, "default", "", false, 0},
      {"the bypass is never learned", "", false, "bypassPermissions", "", false, 0},
      {"an unknown mode is ignored", "plan", true, "yolo", "plan", true, 0},
      {"the same mode again: nothing", "acceptEdits", true, "acceptEdits", "acceptEdits", true, 0},
      {"a chosen mode keeps its flag", "plan", false, "auto", "auto", false, 1},
  };
  for (const auto& r : rows) {
    auto t = host->newTab("agent", "claude", "T", "s-" + r.name.substr(0, 4), dir);
    {
      std::lock_guard lk(t->mu);
      t->Mode = r.mode;
      t->ModeTab = r.modeTab;
      t->NoAsk = true;
    }
    int before = tabMessages();
    host->noAskLearnMode(t, r.learn);
    std::lock_guard lk(t->mu);
    EXPECT_EQ(t->Mode, r.wantMode) << r.name;
    EXPECT_EQ(t->ModeTab, r.wantTab) << r.name;
    EXPECT_EQ(tabMessages() - before, r.sent) << r.name;
    EXPECT_EQ(t->NoAsk, r.sent == 0 || t->Mode.empty()) << r.name;
  }
}

TEST_F(NoAskTabs, HookEventsAreAllowedOnlyForATabThatFollowsNeverAsk) {
  struct row {
    std::string name;
    bool on;
    std::string mode;
    json ev;
    std::string allow;
    bool taken;
  };
  const std::string yes = kNoAskAllow;
  const row rows[] = {
      {"a tool call", true, "", {{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}}, yes, false},
      {"in default mode", true, "", {{"hook_event_name", "PreToolUse"}, {"permission_mode", "default"}}, yes, false},
      {"a question tool", true, "", {{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}}, "", false},
      {"plan mode", true, "", {{"hook_event_name", "PreToolUse"}, {"permission_mode", "plan"}}, "", false},
      {"a tab with a mode", true, "acceptEdits", {{"hook_event_name", "PreToolUse"}}, "", false},
      {"never-ask off", false, "", {{"hook_event_name", "PreToolUse"}}, "", false},
      {"a permission notice",
       true,
       "",
       {{"hook_event_name", "Notification"}, {"notification_type", "permission_prompt"}},
       "",
       true},
      {"an untyped notice in capitals",
       true,
       "",
       {{"hook_event_name", "Notification"}, {"message", "Needs PERMISSION"}},
       "",
       true},
      {"another notice type",
       true,
       "",
       {{"hook_event_name", "Notification"}, {"notification_type", "idle_prompt"}, {"message", "permission"}},
       "",
       false},
      {"a non-string type", true, "", {{"hook_event_name", "Notification"}, {"notification_type", 3}}, "", false},
      {"another event", true, "", {{"hook_event_name", "Stop"}}, "", false},
  };
  for (const auto& r : rows) {
    neverAsk(r.on);
    auto t = host->newTab("agent", "claude", "T", "s1", dir);
    {
      std::lock_guard lk(t->mu);
      t->Mode = r.mode;
    }
    auto [allow, taken] = host->noAskHook(t, r.ev);
    EXPECT_EQ(allow, r.allow) << r.name;
    EXPECT_EQ(taken, r.taken) << r.name;
    std::lock_guard lk(t->mu);
    EXPECT_EQ(t->NoAsk, !r.allow.empty()) << r.name;
  }
  // A tab of another kind, or a remote one, never follows.
  neverAsk(true);
  auto job = host->newTab("job", "", "J", "", dir);
  EXPECT_FALSE(host->noAskFollows(job));
  auto remote = host->newTab("agent", "codex", "R", "", dir);
  remote->Remote = true;
  EXPECT_FALSE(host->noAskFollows(remote));
}

TEST_F(NoAskTabs, TheAppsSwitchStoresOnlyForTheOwner) {
  std::ofstream(host->stateDir + "/device-owner") << "a@x\n";
  // Under the host's lock: the switch's background task reads the account while this runs.
  auto signIn = [&](const char* who) {
    std::lock_guard lk(host->mu);
    host->account = who;
  };
  signIn("b@y");
  host->noAskSwitch(json{{"on", true}}, false);
  EXPECT_FALSE(noAskFor(host->stateDir, "b@y").On);
  EXPECT_NE(out->str().find("Agents never ask: only this computer's owner (a@x) can turn it on"), std::string::npos);

  signIn("a@x");
  host->noAskSwitch(json{{"on", true}}, false);
  EXPECT_TRUE(noAskFor(host->stateDir, "a@x").On);
  EXPECT_FALSE(noAskFor(host->stateDir, "a@x").At.empty());
  host->noAskSwitch(json{{"on", "true"}}, false);
  EXPECT_FALSE(noAskFor(host->stateDir, "a@x").On) << "only a JSON true turns it on";

  host->noAskSwitch(json::object(), true);
  EXPECT_TRUE(noAskFor(host->stateDir, "a@x").ProjectsOff);
  host->noAskSwitch(json{{"on", true}}, true);
  EXPECT_FALSE(noAskFor(host->stateDir, "a@x").ProjectsOff);
  EXPECT_NE(out->str().find(R"("t":"h.noask")"), std::string::npos);
}

}  // namespace
}  // namespace vxm
