// Balancing in the host's own process: the watch's stamps of a tab's last output and input are
// set back here instead of waiting the two minutes of quiet the move needs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agents/claudeaccts.h"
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

// Wall-clock time, as the test sets lastOut and lastIn in milliseconds and, divided by 1000, the
// balanced stamp in seconds.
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
    // PATH is not among the variables named to HomeWorld above, so it is kept here and put back in
    // TearDown.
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
    // Status calls add their sign-in to auth.runs and session starts add theirs to claude.runs, so
    // the tests can count each apart. A version call adds to neither. The final exec turns the
    // shell into the sleep, leaving one process for the host to end.
    vxmtest::fakeProgram(root + "/bin", "claude",
                         "case \"$1\" in\n"
                         "  auth) echo \"${CLAUDE_CONFIG_DIR:-default}\" >> '" +
                             root +
                             "/auth.runs'; echo 'Claude Code status';"
                             " echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}'; exit 0 ;;\n"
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
  // The weekly share is written as half of the five-hour one, so the value given is always the
  // larger: 0.95 gives 0.95 and 0.475. Without a value the file is removed, which leaves the
  // sign-in with no reading.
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
  /// How many lines of the file under the root are `line`.
  size_t lines(const std::string& file, const std::string& line) {
    std::ifstream f(root + "/" + file);
    size_t n = 0;
    for (std::string l; std::getline(f, l);) n += l == line;
    return n;
  }
  // Empty while the file does not exist, so it can be polled before the program has run.
  std::string lastRun() {
    std::ifstream f(runs);
    std::string line, last;
    while (std::getline(f, line)) last = line;
    return last;
  }
  // The condition is tested before the time, so it is tried at least once even with a limit of
  // zero.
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
    // The default of 130 s lies just past the two minutes of quiet the watch asks for, and 100 s
    // in the cases below lies just short of it.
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
  // The project folder's name is the work path with each character other than a letter or digit
  // turned into a dash: /tmp/a.b/work becomes -tmp-a-b-work.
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
    // Both traces of the case before are removed, so that the last run and the transcript found
    // under spare can only come from this case.
    fs::remove(runs);
    fs::remove_all(accts + "/spare/projects");

    auto out = std::make_shared<base::BufferWriter>();
    auto cl = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    // Each case has a host of its own, so no watch state, such as an earlier balancing time,
    // carries over.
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
    // The program writes its line some time after the start returns. Waiting for it makes sure
    // that the script is running on work before the watch looks.
    ASSERT_TRUE(eventually([&] { return lastRun() == accts + "/work"; })) << out->str();
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
    }
    ASSERT_TRUE(ag);
    // The hooks set the agent's state: a Stop leaves it idle, while a submitted prompt makes it
    // busy, which must hold the move back.
    if (c.idle) ag->hook(json{{"hook_event_name", "Stop"}, {"session_id", sid}}, xdClock::now());
    else ag->hook(json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", sid}}, xdClock::now());
    host->acctWatchTab(t);  // the first look notes the program
    {
      std::lock_guard lk(host->acctMu);
      // Set after the first look, which made the entry for this program. 29 minutes are 1740 s,
      // under the 1800 s the watch waits, so the session stays; 31 minutes are 1860 s, so it
      // moves.
      if (c.balancedAgo) host->acctWatched[t->ID].balanced = nowMs() / 1000 - c.balancedAgo;
    }
    t->lastOut.store(nowMs() - c.outAgo * 1000);
    t->lastIn.store(nowMs() - c.inAgo * 1000);
    // The move runs within this call, so its note and the new folder can be read as soon as it
    // returns. Only the line the new program writes has to be waited for.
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
      // A session that stays has no note, keeps its folder, and no later start has been recorded
      // on another sign-in.
      EXPECT_EQ(note, "") << out->str();
      EXPECT_EQ(cfg, accts + "/work");
      EXPECT_EQ(lastRun(), accts + "/work");
    }
    host->shutdown();
  }
}

// A Claude start reads the chosen sign-in's status: a reading the sign-in watch keeps for a
// live tab is taken as it is, while a sign-in the watch does not look at is asked again once
// its reading is over two minutes old. The readings' clock is moved on instead of waiting.
TEST_F(AcctBalance, AStartTakesTheWatchsReadingOfALiveTabsSignIn) {
  // Atomic because the clock may be read on the host's other threads while the test moves it on.
  std::atomic<std::chrono::system_clock::duration> shift{std::chrono::system_clock::duration::zero()};
  claudeAuthClockSet([&] { return std::chrono::system_clock::now() + shift.load(); });
  // Declared after shift and before the host, so it is destroyed between them: the clock goes back
  // to normal once the host is gone and before the value it refers to is.
  struct resetClock {
    ~resetClock() { claudeAuthClockSet(nullptr); }
  } reset;
  // A tab fixed on the sign-in, started; true once its program runs.
  auto startOn = [&](deskHost& host, const std::string& name) {
    const vxm::provider* row = providerByID(std::string_view("claude"));
    if (!row) return false;
    std::string cfg = accts + "/" + name;
    // Counted before the start, because the file keeps the lines of earlier starts. Success is
    // exactly one line more for this sign-in.
    size_t before = lines("claude.runs", cfg);
    // The empty session id makes this a new conversation, so there is no transcript to find and no
    // other sign-in's copy to bring.
    auto t = host.newTab("agent", "claude", "Fix it", "", work);
    {
      std::lock_guard lk(t->mu);
      t->Cfg = cfg;
      t->acctFixed = true;
    }
    host.startAgentTab(t, *row);
    return eventually([&] { return lines("claude.runs", cfg) == before + 1; });
  };
  auto out = std::make_shared<base::BufferWriter>();
  auto cl = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
  auto host = std::make_unique<deskHost>(*cl, out);
  host->stateDir = root + "/state";
  host->home = root + "/home";
  const std::string workCfg = accts + "/work", spareCfg = accts + "/spare";

  ASSERT_TRUE(startOn(*host, "work")) << out->str();
  EXPECT_EQ(lines("auth.runs", workCfg), 1u) << "the first start asks";
  host->signTick(5s);  // the watch looks at the live tab's sign-in
  // The age a start accepts depends on the watch: up to 900 s or more for work, which it keeps
  // fresh, but 120 s for spare.
  EXPECT_GE(host->claudeStatusAge(workCfg), 900s);
  EXPECT_EQ(host->claudeStatusAge(spareCfg), 120s) << "no live tab runs on it";
  // Spare's status is read once too, with no tab on it.
  EXPECT_TRUE(claudeAuthRead(findExe("claude"), spareCfg, 120s).ok);
  // The count must be exactly one here, as the check at the end takes a second line as proof of a
  // new question.
  ASSERT_EQ(lines("auth.runs", spareCfg), 1u);

  // Five minutes on: past a start's own two minutes, within the watch's fifteen.
  shift.store(300s);
  host->signTick(5s);
  EXPECT_EQ(lines("auth.runs", workCfg), 1u) << "the watch itself takes its reading";
  // A second tab on work starts without a new status call, which shows that the age allowed by the
  // watch is what the start uses.
  ASSERT_TRUE(startOn(*host, "work")) << out->str();
  EXPECT_EQ(lines("auth.runs", workCfg), 1u) << "the watch's reading was taken";
  ASSERT_TRUE(startOn(*host, "spare")) << out->str();
  EXPECT_EQ(lines("auth.runs", spareCfg), 2u) << "a sign-in the watch does not look at is asked again";

  host->shutdown();
}

}  // namespace
}  // namespace vxm
