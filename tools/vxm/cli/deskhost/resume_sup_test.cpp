#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

TEST(ResumeRules, ClassifyTable) {
  const int64_t boot = 1'000'000;
  struct {
    int64_t start, done;
    std::string exit, output;
    bool ready;
    int64_t boot;
    std::string cls, why;
  } cases[] = {
      {10, 20, "0", "", false, boot, "done", "finished (rc 0)"},
      {10, 20, "1", "x", true, boot, "done", "REPORT READY"},
      {10, boot - 600, "143", "", false, boot, "restart", "ended by the restart (rc 143)"},
      {10, boot - 1800, "137", "", false, boot, "restart", "ended by the restart (rc 137)"},
      {10, boot + 5, "130", "", false, boot, "restart", "ended by the restart (rc 130)"},
      {10, boot + 6, "143", "", false, boot, "killed",
       "ended by a signal (rc 143) not at a restart: someone stopped it"},
      {10, 20, "143", "", false, 0, "killed", "ended by a signal (rc 143) not at a restart: someone stopped it"},
      {10, 20, "1", "starting\nread ECONNRESET from api\nbye\n", false, boot, "transient",
       "rc 1: read ECONNRESET from api"},
      {10, 20, "1", "x\nusage LIMIT reached\n", false, boot, "transient", "rc 1: usage LIMIT reached"},
      {10, 20, "1", "first\nboom\n\n", false, boot, "failed", "rc 1: boom"},
      {10, 20, "?", "last words", false, boot, "failed", "rc ?: last words"},
      {boot - 5, 0, "", "", false, boot, "restart", "stopped by a restart"},
      {boot + 5, 0, "", "", false, boot, "restart", "its launcher is gone with no exit line (killed or crashed)"},
  };
  for (const auto& c : cases) {
    auto v = resumeClassify(c.start, c.done, c.exit, c.output, c.ready, c.boot);
    EXPECT_EQ(v.cls, c.cls) << c.exit << " " << c.output;
    EXPECT_EQ(v.why, c.why) << c.exit << " " << c.output;
  }
  EXPECT_EQ(resumeWhyLine(std::string(200, 'w'), ""), std::string(159, 'w') + "...");
}

TEST(ResumeRules, DurationsAndBackoff) {
  EXPECT_EQ(resumeDur(45), "45s");
  EXPECT_EQ(resumeDur(270), "4m30s");
  EXPECT_EQ(resumeDur(3620), "1h0m20s");
  if (!plat::hasEnv("VEXMOOR_RESUME_DELAY")) {
    EXPECT_EQ(resumeDelay(0), std::chrono::seconds(30));
    EXPECT_EQ(resumeDelay(1), std::chrono::seconds(60));
    EXPECT_EQ(resumeDelay(7), std::chrono::seconds(600));
  }
  auto live = resumeLive({"/bin/bash /x/lane_launch.sh w1 BRIEF opus",
                          "claude --resume 0a1b2c3d-0000-4000-8000-00000000000a", "lane_launch.sh"});
  EXPECT_EQ(live.lanes, std::set<std::string>{"w1"});
  EXPECT_TRUE(live.has("other", "0a1b2c3d-0000-4000-8000-00000000000a"));
  EXPECT_FALSE(live.has("other", ""));
}

// A lane world with a fake clock: each start writes the launch.log a real launcher would, for a
// run of `runFor` seconds ending with `rc`.
class ResumeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/resumesweep-").value_or("");
    ASSERT_FALSE(root.empty());
    dir = root + "/resume";
    w.now = [this] { return now; };
    w.liveCmdLines = [this] { return live; };
    w.bootTime = [this] { return boot; };
    w.netOK = [this] {
      netChecks++;
      return net;
    };
    w.start = [this](const resumeEntry& e) {
      starts.push_back(e.Name);
      std::ofstream(e.Dir + "/launch.log", std::ios::app) << stamp(now) << " start on opus\n"
                                                          << stamp(now + runFor) << " done on opus rc=" << rc << "\n";
      std::ofstream(e.Dir + "/run.err") << "boom\n";
      return base::Error{};
    };
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string stamp(int64_t t) { return base::rfc3339UTC(static_cast<std::time_t>(t)); }
  resumeEntry add(const std::string& name) {
    resumeEntry e;
    e.Name = name;
    e.Dir = root + "/" + name;
    fs::create_directories(e.Dir);
    e.Argv = {"/bin/false"};
    e.Want = "running";
    EXPECT_FALSE(resumeSave(dir, e));
    return e;
  }
  std::vector<std::string> eventKinds(const std::string& key) {
    std::vector<std::string> out;
    auto body = base::readFile(dir + "/events.jsonl").value_or("");
    size_t at = 0;
    while (at < body.size()) {
      size_t nl = body.find('\n', at);
      auto j = nlohmann::json::parse(body.substr(at, nl - at));
      if (j["key"] == key) out.push_back(j["kind"]);
      at = nl + 1;
    }
    return out;
  }
  std::string root, dir;
  resumeWorld w;
  int64_t now = 1'700'000'000, boot = 0, runFor = 90;
  int rc = 1;
  bool net = true;
  int netChecks = 0;
  std::vector<std::string> live, starts;
};

TEST_F(ResumeSweep, QuickFailuresGiveUpAfterThreeAndAClearStartsAgain) {
  add("w2");
  resumeSup sup(dir, w);
  for (int i = 0; i < 30; i++, now += 700) sup.sweep();
  EXPECT_EQ(starts.size(), 3u);
  auto st = resumeLoadState(dir);
  EXPECT_EQ(st.Runs["lane:w2"].Failed, "crash loop: 3 quick exits in a row; last rc 1: boom");
  EXPECT_EQ(st.Net, "ok");
  auto report = base::readFile(dir + "/REPORT.txt").value_or("");
  EXPECT_NE(report.find(" resume: lane w2 not restarted: crash loop"), std::string::npos);
  EXPECT_EQ(base::readFile(root + "/w2/RESUME_FAILED.txt").value_or(""), report);

  resumeClearFailed(dir, "lane:w2");
  resumeClearFailed(dir, "lane:nobody");
  sup.sweep();
  EXPECT_EQ(starts.size(), 4u);
  EXPECT_TRUE(fs::is_empty(dir + "/clear"));
  auto kinds = eventKinds("lane:w2");
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "cleared");
  EXPECT_EQ(kinds.back(), "start");
}

TEST_F(ResumeSweep, FinishedLaneIsDoneAndLongRunsResetTheCount) {
  add("w1");
  rc = 0;
  resumeSup sup(dir, w);
  sup.sweep();
  now += 100;
  sup.sweep();
  now += 1000;
  sup.sweep();
  EXPECT_EQ(starts.size(), 1u);
  auto e = resumeEntryNamed(dir, "w1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Want, "done");
  EXPECT_EQ(e->Why, "finished (rc 0)");
  EXPECT_EQ(eventKinds("lane:w1"), (std::vector<std::string>{"ended", "start", "done"}));

  for (int64_t len : {599, 600}) {
    std::string name = "long" + std::to_string(len);
    add(name);
    rc = 1;
    runFor = len;
    resumeSup s2(dir, w);
    s2.sweep();  // first start
    now += 1000;
    s2.sweep();  // its end seen
    auto r = s2.state().Runs["lane:" + name];
    EXPECT_EQ(r.Tries, len >= 600 ? 0 : 1) << len;
    EXPECT_EQ(r.Class, "failed");
    EXPECT_EQ(r.Quick, 0) << len;
  }
}

TEST_F(ResumeSweep, LiveLanesAndAnOfflineNetworkStartNothing) {
  add("a");
  add("b");
  add("c");
  live = {"/bin/bash lane_launch.sh c x opus"};
  net = false;
  resumeSup sup(dir, w);
  sup.sweep();
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(netChecks, 1);
  EXPECT_EQ(resumeLoadState(dir).Net, "waiting");
  net = true;
  // A lane that turns live between the two looks is left alone too.
  int looks = 0;
  w.liveCmdLines = [&] { return ++looks == 2 ? std::vector<std::string>{"lane_launch.sh a"} : live; };
  resumeSup sup2(dir, w);
  sup2.sweep();
  EXPECT_EQ(starts, std::vector<std::string>{"b"});
  EXPECT_EQ(resumeLoadState(dir).Net, "ok");
}

TEST(ResumeStart, LaneRunsDetachedWithItsOwnEnvironmentAndLog) {
  std::string root = plat::makeTempDir(plat::tempDir() + "/resumestart-").value_or("");
  ASSERT_FALSE(root.empty());
  resumeEntry e;
  e.Name = "w9";
  e.Dir = root + "/w9";
  fs::create_directories(e.Dir);
  e.Argv = {"/bin/sh", "-c", "echo sid=$(ps -o sid= -p $$) me=$$; env | sort > env.txt; cat > in.txt; echo out",
            "ignored"};
  e.Cwd = e.Dir;
  e.Env = {{"EXTRA", "1"}};
  base::TaskGroup waiters;
  ASSERT_FALSE(resumeStartLane(root + "/resume", e, waiters));
  std::string log;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    log = base::readFile(e.Dir + "/resume.log").value_or("");
    if (log.find("\nout\n") != std::string::npos) break;
  }
  EXPECT_NE(log.find(" resumed by vxm desk-host " + std::to_string(plat::currentPid()) + "\n"), std::string::npos)
      << log;
  ASSERT_NE(log.find("\nout\n"), std::string::npos) << log;
  // Its own session: the session id is its own pid.
  auto sid = log.substr(log.find("sid=") + 4);
  auto me = sid.substr(sid.find("me=") + 3);
  EXPECT_EQ(std::stol(sid), std::stol(me));
  EXPECT_EQ(base::readFile(e.Dir + "/in.txt").value_or("x"), "");
  auto env = base::readFile(e.Dir + "/env.txt").value_or("");
  EXPECT_NE(env.find("EXTRA=1\n"), std::string::npos);
  EXPECT_NE(env.find("VEXMOOR_ACCOUNT=terminal\n"), std::string::npos);
  EXPECT_EQ(env.find("GTEST"), std::string::npos);
  waiters.stop();
  fs::remove_all(root);
}

// A lane started once its owner has stopped runs on unwaited for: no thread of ours stays
// behind to reap it.
TEST(ResumeStart, AStoppedOwnerLeavesNoThreadWaiting) {
  std::string root = plat::makeTempDir(plat::tempDir() + "/resumestart-").value_or("");
  ASSERT_FALSE(root.empty());
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) n++;
    return n;
  };
  resumeEntry e;
  e.Name = "w8";
  e.Dir = root + "/w8";
  fs::create_directories(e.Dir);
  e.Argv = {"/bin/sh", "-c", "echo $$ > pid.txt; exec sleep 60"};
  e.Cwd = e.Dir;
  base::TaskGroup waiters;
  waiters.stop();
  size_t before = threads();
  ASSERT_FALSE(resumeStartLane(root + "/resume", e, waiters));
  EXPECT_EQ(threads(), before);
  std::string pid;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       pid.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(20)))
    pid = std::string(base::trimSpace(base::readFile(e.Dir + "/pid.txt").value_or("")));
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(threads(), before);
  plat::killPid(std::stoi(pid), plat::sigKill);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vxm

namespace vxm {
namespace {

TEST(ResumeTranscript, CutTurnsAndNetworkErrors) {
  std::string root = plat::makeTempDir(plat::tempDir() + "/resumetx-").value_or("");
  ASSERT_FALSE(root.empty());
  const std::string p = root + "/t.jsonl";
  const std::string prompt = R"({"type":"user","message":{"content":"do it"}})";
  const std::string meta = R"({"type":"user","isMeta":true,"message":{"content":"meta"}})";
  struct {
    std::string body;
    bool cut;
    std::string why;
  } cases[] = {
      {prompt + "\n" + meta + "\nnot json\n{bad\n" + R"({"type":"summary"})" + "\n", true,
       "the last entry is a prompt or tool result with no answer"},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", false, ""},
      {R"({"type":"assistant","message":{"model":"m","stop_reason":"end_turn","content":[]}})", false, ""},
      {R"({"type":"assistant","message":{"model":"m","stop_reason":"tool_use","content":[]}})", true,
       "the last tool call has no result"},
      {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"text":"API Error: 529 overloaded"}]}})",
       true, "the last turn ended on a network or server error"},
      {R"({"type":"assistant","isApiErrorMessage":true,"message":{"model":"m","content":"prompt too long"}})", false,
       ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(p, std::ios::trunc) << c.body << "\n";
    auto [cut, why] = claudeTurnCut(p);
    EXPECT_EQ(cut, c.cut) << c.body;
    EXPECT_EQ(why, c.why) << c.body;
  }
  EXPECT_FALSE(claudeTurnCut("").first);

  std::ofstream(p, std::ios::trunc)
      << R"({"type":"assistant","uuid":"u1","timestamp":"2026-01-02T03:04:05.5Z","message":{"model":"<synthetic>","content":"fetch failed"}})"
      << "\n"
      << meta << "\n";
  auto e = claudeLastNetError(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "u1");
  EXPECT_EQ(e->second, 1767323045);
  std::ofstream(p, std::ios::app) << prompt << "\n";
  EXPECT_FALSE(claudeLastNetError(p));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vxm

namespace vxm {
namespace {

// The tab half against a fake desk host: its tabs, and what it reopened and typed.
TEST_F(ResumeSweep, TabsAreRestoredInOrderAndGivenUpAfterThreeQuickEnds) {
  const std::string s1 = "0a1b2c3d-0000-4000-8000-000000000001", s2 = "0a1b2c3d-0000-4000-8000-000000000002",
                    s3 = "0a1b2c3d-0000-4000-8000-000000000003", s4 = "0a1b2c3d-0000-4000-8000-000000000004";
  const std::string cut = root + "/cut.jsonl";
  std::ofstream(cut) << R"({"type":"user","message":{"content":"go"}})"
                     << "\n";
  std::vector<resumeTab> tabs;
  auto tabOf = [&](int id, const std::string& sid) {
    resumeTab t;
    t.id = id;
    t.kind = "agent";
    t.provider = "claude";
    t.title = "t" + std::to_string(id);
    t.sid = sid;
    t.want = "running";
    return t;
  };
  tabs = {tabOf(1, s1), tabOf(2, s2), tabOf(3, s3), tabOf(4, s4), tabOf(5, "")};
  tabs[1].transcript = cut;
  tabs[2].readOnly = true;
  std::ofstream(root + "/x") << "";
  fs::create_directories(dir + "/stopped");
  std::ofstream(resumeStoppedFile(dir, "claude", s4)) << "t\n";
  fs::create_directories(dir + "/onresume");
  std::ofstream(dir + "/onresume/" + s1 + ".txt") << "your note\n";
  std::vector<int> reopened;
  std::vector<std::pair<int, std::string>> typed;
  int pauses = 0;
  w.tabs.list = [&] { return tabs; };
  w.tabs.reopen = [&](int id) {
    reopened.push_back(id);
    for (auto& t : tabs)
      if (t.id == id) {
        t.running = true;
        t.exit.reset();
      }
    return true;
  };
  w.tabs.type = [&](int id, const std::string& text) { typed.emplace_back(id, text); };
  w.tabs.pause = [&](std::chrono::nanoseconds) { pauses++; };
  resumeSup sup(dir, w);
  sup.resumeTabs();
  EXPECT_EQ(reopened, (std::vector<int>{1, 2}));
  EXPECT_EQ(pauses, 1);
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[0], (std::pair<int, std::string>{1, "your note"}));
  EXPECT_EQ(typed[1].second, kResumeContinue);

  // Tab 1 keeps ending within seconds of each start: restarted twice, then given up.
  reopened.clear();
  tabs = {tabOf(1, s1)};
  tabs[0].running = true;
  w.tabs.list = [&] { return tabs; };
  for (int i = 0; i < 6; i++) {
    now += 5;
    if (!tabs[0].running && i > 0) break;
    tabs[0].running = false;
    tabs[0].exit = 1;
    tabs[0].last = now;
    sup.sweep();
    sup.sweep();  // the same end seen again is handled once
    now += 700;   // past any backoff
    sup.sweep();
  }
  EXPECT_EQ(reopened, (std::vector<int>{1, 1}));
  EXPECT_EQ(sup.state().Runs["tab:claude:" + s1].Failed.rfind(
                "crash loop: 3 quick exits in a row; last ended with code 1", 0),
            0u);
}

}  // namespace
}  // namespace vxm
