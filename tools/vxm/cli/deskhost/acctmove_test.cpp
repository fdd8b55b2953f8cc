// Balancing in the host's own process: the watch's stamps of a tab's last output and input are
// set back here instead of waiting the two minutes of quiet the move needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "agents/claudeslots.h"
#include "agents/providers.h"
#include "base/files.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two sign-ins, work and spare, and a "claude" that answers its status as signed in and
// otherwise records the sign-in it runs on and waits, quiet.
class AcctBalance : public vxmtest::HomeWorld {
 protected:
  AcctBalance()
      : HomeWorld("vxm-balance-", {"AI_STATE_DIR", "VEXMOOR_XD_DIR", "VEXMOOR_ZEZAZE_DIR", "CLAUDE_CONFIG_DIR",
                                   "VEXMOOR_ACCT_BALANCE", "VEXMOOR_NO_WSL", "VEXMOOR_DESK_NO_KEEP"}) {}
  void SetUp() override {
    oldPath = plat::getEnv("PATH");
    HomeWorld::SetUp();
    ai = root + "/ai";
    accts = root + "/home/.claude-accounts";
    work = root + "/work";
    runs = root + "/claude.runs";
    fs::create_directories(work);
    plat::setEnv("AI_STATE_DIR", ai);
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
    plat::setEnv("VEXMOOR_ZEZAZE_DIR", root + "/zezaze");
    plat::setEnv("VEXMOOR_NO_WSL", "1");
    plat::setEnv("VEXMOOR_DESK_NO_KEEP", "1");
    plat::setEnv("PATH", root + "/bin:" + oldPath);
    vxmtest::fakeProgram(
        root + "/bin", "claude",
        "case \"$1\" in\n"
        "  auth) echo 'Claude Code status'; echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}';"
        " exit 0 ;;\n"
        "  --version) echo '2.1.3 (Claude Code)'; exit 0 ;;\n"
        "esac\n"
        "echo \"${CLAUDE_CONFIG_DIR:-default}\" >> '" +
            runs + "'\nexec sleep 600\n");
    vxmtest::writeFile(ai + "/ACCOUNTS", "work\nspare\n");
    for (const char* n : {"work", "spare"})
      vxmtest::writeFile(accts + "/" + n + "/.claude.json",
                         json{{"oauthAccount", {{"emailAddress", std::string(n) + "@x.test"}}}}.dump());
  }
  void TearDown() override {
    plat::setEnv("PATH", oldPath);
    HomeWorld::TearDown();
  }
  void reading(const std::string& name, std::optional<double> used) {
    std::string path = ai + "/acct-usage/" + name + ".json";
    if (!used) {
      fs::remove(path);
      return;
    }
    vxmtest::writeFile(path, json{{"status", "allowed"},
                                  {"five_hour", {{"utilization", *used}, {"status", "allowed"}}},
                                  {"seven_day", {{"utilization", *used / 2}, {"status", "allowed"}}}}
                                 .dump());
  }
  std::string lastRun() {
    std::ifstream f(runs);
    std::string line, last;
    while (std::getline(f, line)) last = line;
    return last;
  }
  bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string oldPath, ai, accts, work, runs;
};

TEST_F(AcctBalance, AQuietSessionNearItsLimitMovesToASignInWithMuchMoreRoom) {
  struct Case {
    const char* name;
    double here;
    std::optional<double> there;
    int outAgo = 130, inAgo = 130;  // seconds
    bool idle = true;
    int balancedAgo = 0;  // seconds; 0: never balanced
    bool off = false;
    const char* note = nullptr;  // the move's note; none: it stays
  } cases[] = {
      {"quiet, 95% here, 10% there", 0.95, 0.1, 130, 130, true, 0, false,
       "moved to spare@x.test: work@x.test is near its limit (95% used)"},
      {"exactly 90% here", 0.9, 0.1, 130, 130, true, 0, false,
       "moved to spare@x.test: work@x.test is near its limit (90% used)"},
      {"89% here", 0.89, 0.1},
      {"60% there", 0.95, 0.6},
      {"no reading there", 0.95, std::nullopt},
      {"output 100 s back", 0.95, 0.1, 100, 130},
      {"input 100 s back", 0.95, 0.1, 130, 100},
      {"not idle", 0.95, 0.1, 130, 130, false},
      {"balanced 29 minutes ago", 0.95, 0.1, 130, 130, true, 29 * 60},
      {"balanced 31 minutes ago", 0.95, 0.1, 130, 130, true, 31 * 60, false,
       "moved to spare@x.test: work@x.test is near its limit (95% used)"},
      {"balancing off", 0.95, 0.1, 130, 130, true, 0, true},
  };
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e73";
  std::string key = work;
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  vxmtest::writeFile(accts + "/work/projects/" + key + "/" + sid + ".jsonl",
                     vxmtest::claudeUserLine("fix it", work, "2026-01-02T10:00:00Z") + "\n");
  const vxm::provider* row = providerByID(std::string_view("claude"));
  ASSERT_TRUE(row);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reading("work", c.here);
    reading("spare", c.there);
    if (c.off) plat::setEnv("VEXMOOR_ACCT_BALANCE", "0");
    else plat::unsetEnv("VEXMOOR_ACCT_BALANCE");
    fs::remove(runs);
    fs::remove_all(accts + "/spare/projects");

    auto out = std::make_shared<base::BufferWriter>();
    auto cl = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    auto host = std::make_unique<deskHost>(*cl, out);
    host->stateDir = root + "/state";
    host->home = root + "/home";
    auto t = host->newTab("agent", "claude", "Fix it", sid, work);
    {
      std::lock_guard lk(t->mu);
      t->Cfg = accts + "/work";
      t->acctFixed = true;
    }
    host->startAgentTab(t, *row);
    ASSERT_TRUE(eventually([&] { return lastRun() == accts + "/work"; })) << out->str();
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
    }
    ASSERT_TRUE(ag);
    if (c.idle) ag->hook(json{{"hook_event_name", "Stop"}, {"session_id", sid}}, xdClock::now());
    else ag->hook(json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", sid}}, xdClock::now());
    host->acctWatchTab(t);  // the first look notes the program
    {
      std::lock_guard lk(host->acctMu);
      if (c.balancedAgo) host->acctWatched[t->ID].balanced = nowMs() / 1000 - c.balancedAgo;
    }
    t->lastOut.store(nowMs() - c.outAgo * 1000);
    t->lastIn.store(nowMs() - c.inAgo * 1000);
    host->acctWatchTab(t);

    std::string note, cfg;
    {
      std::lock_guard lk(t->mu);
      note = t->AcctNote;
      cfg = t->Cfg;
    }
    if (c.note) {
      EXPECT_EQ(note, c.note) << out->str();
      EXPECT_EQ(cfg, accts + "/spare");
      EXPECT_TRUE(eventually([&] { return lastRun() == accts + "/spare"; })) << out->str();
      EXPECT_TRUE(fs::exists(accts + "/spare/projects/" + key + "/" + sid + ".jsonl"));
    } else {
      EXPECT_EQ(note, "") << out->str();
      EXPECT_EQ(cfg, accts + "/work");
      EXPECT_EQ(lastRun(), accts + "/work");
    }
    host->shutdown();
  }
}

}  // namespace
}  // namespace vxm
