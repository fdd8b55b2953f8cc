// `vxm desk-host` in its in-process role, driven on its pipes as the desktop app drives it:
// hello and state, tabs.json, sign-in and installer tabs on real pseudo terminals, sizes,
// replays, over-long lines, closing a tab with its tree and what left its session, and keys
// for a tab that never reads or whose neighbour is resized.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "desk_fixture.h"
#include "harness/harness.h"
#include "plat/cgroup.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using vxmtest::TestEnv;
using vxmtest::writeExecutable;

class DeskHostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    fakes = env->root() + "/fakes";
    state = env->root() + "/zezaze";
    fs::create_directories(fakes);
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", state);
    env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
    // The installer's package manager: runs the job script the test names.
    writeExecutable(fakes + "/apt-get", "#!/bin/sh\nexec sh \"$DESK_JOB\"\n");
    writeExecutable(fakes + "/sudo", "#!/bin/sh\nexec \"$@\"\n");
  }

  void start() {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::move(*c);
  }
  void sendLine(const std::string& line) { ASSERT_FALSE(host->write(line + "\n")); }

  std::vector<json> msgs() const { return vxmtest::jsonMessages(host->out()); }
  // Waits for a message that fits among those from index `from` on.
  std::optional<json> waitMsg(const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 10s,
                              size_t from = 0) {
    return vxmtest::waitMessage([this] { return host->out(); }, fits, limit, from);
  }
  std::string output(int tab) const {
    std::string s;
    for (auto& m : msgs())
      if (m["t"] == "h.tab.out" && m["tab"] == tab && !m.contains("replay"))
        s += *base::decodeBase64(m["b64"].get<std::string>());
    return s;
  }
  bool waitOutput(int tab, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output(tab).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The script the fake package manager of the next host runs in an installer tab.
  void jobTab(const std::string& script) {
    std::string path = env->root() + "/job" + std::to_string(++jobs) + ".sh";
    std::ofstream(path) << script;
    env->set("DESK_JOB", path);
  }
  // Says yes to the next question and gives the id of the tab that opens.
  int confirmLast() {
    size_t from = asked;
    auto q = waitMsg([](auto& m) { return m["t"] == "native.confirm"; }, 60s, from);
    asked = msgs().size();
    EXPECT_TRUE(q);
    if (!q) return -1;
    sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
    auto t = waitMsg([](auto& m) { return m["t"] == "h.tab" && m.contains("select"); }, 60s, from);
    EXPECT_TRUE(t);
    asked = msgs().size();
    return t ? (*t)["tab"]["tab"].get<int>() : -1;
  }
  void finish() {
    host->closeStdin();
    auto ex = host->wait(20s);
    EXPECT_EQ(ex.code, 0) << host->err();
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::Child> host;
  std::string fakes, state;
  int jobs = 0;
  size_t asked = 0;
};

TEST_F(DeskHostRun, HelloGivesTheStateAndTheSessions) {
  auto r = env->vxm({"desk-host"}, "{\"t\":\"h.hello\"}\n");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto l = vxmtest::lines(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  EXPECT_EQ(l[0].rfind("{\"accounts\":", 0), 0u) << l[0];
  auto st = json::parse(l[0]);
  EXPECT_EQ(st["t"], "h.state");
  EXPECT_EQ(st["draft"], 2);
  EXPECT_EQ(st["hx"], true);
  EXPECT_EQ(st["os"], "linux");
  EXPECT_TRUE(st["vxm"].is_string());
  EXPECT_TRUE(st["device"].is_string());
  std::vector<std::string> ids;
  for (auto& p : st["providers"]) ids.push_back(p["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "grok", "agy", "gemini"}));
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  size_t at = 0;
  for (const auto& k : keys) {  // the line itself holds its members in byte order
    size_t pos = l[0].find("\"" + k + "\":");
    EXPECT_GT(pos + 1, at) << k;
    at = pos;
  }
  EXPECT_EQ(l[1].rfind("{\"ms\":0,\"sessions\":", 0), 0u) << l[1];
}

TEST_F(DeskHostRun, ViewCodeShownAndMadeNewOnlyOnYes) {
  start();
  sendLine(R"({"t":"h.view.code"})");
  auto first = waitMsg([](auto& m) { return m["t"] == "h.view.code"; });
  ASSERT_TRUE(first) << host->out();
  std::string code = (*first)["code"];
  EXPECT_EQ(code.size(), 39u) << code;
  EXPECT_FALSE(first->contains("fresh"));
  size_t from = msgs().size();
  sendLine(R"({"t":"h.view.code"})");
  auto again = waitMsg([](auto& m) { return m["t"] == "h.view.code"; }, 10s, from);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["code"], code);

  // No: nothing changes and nothing is sent.
  sendLine(R"({"t":"h.view.code.new"})");
  auto q = waitMsg([](auto& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["title"], "Make a new code");
  EXPECT_EQ((*q)["text"],
            "The old code stops opening your sessions and credit once your devices sync. Your iPhone gets the new one "
            "by itself; a browser asks for it once.");
  from = msgs().size();
  sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":false})");
  sendLine(R"({"t":"h.view.code"})");
  auto kept = waitMsg([](auto& m) { return m["t"] == "h.view.code"; }, 10s, from);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["code"], code);
  EXPECT_FALSE(kept->contains("fresh"));

  // Yes: a new code one generation up, then a sync (off here: no remote control).
  from = msgs().size();
  sendLine(R"({"t":"h.view.code.new"})");
  auto q2 = waitMsg([](auto& m) { return m["t"] == "native.confirm"; }, 10s, from);
  ASSERT_TRUE(q2);
  sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q2)["rid"].get<int>()) + R"(,"ok":true})");
  auto fresh = waitMsg([](auto& m) { return m["t"] == "h.view.code" && m.value("fresh", false); }, 10s, from);
  ASSERT_TRUE(fresh) << host->out();
  EXPECT_NE((*fresh)["code"], code);
  EXPECT_EQ(base::readFile(state + "/view-gen").value_or(""), "1");
  auto synced = waitMsg([](auto& m) { return m["t"] == "h.sync"; }, 60s, from);
  ASSERT_TRUE(synced) << host->out();
  EXPECT_EQ((*synced)["off"], true);
  finish();
}

TEST_F(DeskHostRun, TabsFileIsRestoredAndWrittenBack) {
  fs::create_directories(state);
  std::ofstream(state + "/tabs.json")
      << R"([{"Provider":"claude","Title":"x","Sid":"s1","Cwd":"/w","Last":100,"Started":1},
{"Provider":"claude","Title":"y","Sid":"s1","Cwd":"/w","Last":200,"Started":2},
{"Provider":"codex","Title":"c","Sid":"","Cwd":"/w","Last":5,"Started":3},
{"Provider":"nope","Title":"n","Sid":"s2","Cwd":"/w","Last":9,"Started":4}])";
  auto r = env->vxm({"desk-host"}, "{\"t\":\"h.hello\"}\n");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto st = json::parse(vxmtest::lines(r.out).at(0));
  ASSERT_EQ(st["tabs"].size(), 2u) << st.dump();
  EXPECT_EQ(st["tabs"][0]["tab"], 1);
  EXPECT_EQ(st["tabs"][0]["provider"], "claude");
  EXPECT_EQ(st["tabs"][0]["last"], 200);
  EXPECT_EQ(st["tabs"][0]["state"], "closed");
  EXPECT_EQ(st["tabs"][1]["tab"], 2);
  EXPECT_EQ(st["tabs"][1]["provider"], "codex");
  EXPECT_EQ(st["tabs"][1]["state"], "closed");
  auto saved = json::parse(*base::readFile(state + "/tabs.json"));
  ASSERT_EQ(saved.size(), 2u) << saved.dump();
  EXPECT_EQ(saved[0]["Provider"], "claude");
  EXPECT_EQ(saved[0]["Last"], 200);
  EXPECT_EQ(saved[1]["Provider"], "codex");
}

TEST_F(DeskHostRun, ATabsFileThatIsNoRegularFileIsSetAside) {
  fs::create_directories(state);
  std::string good = env->root() + "/good.json";
  std::ofstream(good) << R"([{"Provider":"claude","Title":"x","Sid":"s1","Cwd":"/w","Last":100}])";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    fs::file_type type;
  } cases[] = {
      {"a pipe", [&](const std::string& p) { ASSERT_EQ(env->run("mkfifo", {p}).exit.code, 0); }, fs::file_type::fifo},
      {"a link", [&](const std::string& p) { fs::create_symlink(good, p); }, fs::file_type::symlink},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    for (auto& e : fs::directory_iterator(state)) fs::remove_all(e.path());
    std::string path = state + "/tabs.json";
    c.make(path);
    auto r = env->vxm({"desk-host"}, "{\"t\":\"h.hello\"}\n", 5s);
    EXPECT_FALSE(r.exit.timedOut) << c.name;
    ASSERT_EQ(r.exit.code, 0) << c.name << r.err;
    auto st = json::parse(vxmtest::lines(r.out).at(0));
    EXPECT_TRUE(st["tabs"].empty()) << c.name << st.dump();
    int aside = 0;
    for (auto& e : fs::directory_iterator(state))
      if (e.path().filename().string().rfind("tabs.json.bad-", 0) == 0) {
        aside++;
        EXPECT_EQ(fs::symlink_status(e.path()).type(), c.type) << c.name;
      }
    EXPECT_EQ(aside, 1) << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << c.name << ": written anew at the end";
    EXPECT_TRUE(fs::exists(good));
  }
}

TEST_F(DeskHostRun, SignInRunsAfterYesAndReportsItsExit) {
  writeExecutable(fakes + "/claude", "#!/bin/sh\necho hello; stty size; exit 3\n");
  start();
  sendLine(R"({"t":"h.login","provider":"claude"})");
  auto q = waitMsg([](auto& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  EXPECT_EQ((*q)["title"], "Sign in to Claude");
  EXPECT_EQ(
      (*q)["text"],
      "This runs Anthropic's own sign-in, in a tab you can watch:\n\nclaude auth login\n\nVexmoor does not see or "
      "keep the sign-in.");
  sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  auto t = waitMsg([](auto& m) { return m["t"] == "h.tab"; });
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["select"], true);
  EXPECT_EQ((*t)["tab"]["kind"], "job");
  EXPECT_EQ((*t)["tab"]["provider"], "claude");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.exit"; }));
  std::string out = host->out();
  EXPECT_NE(out.find("{\"code\":3,\"t\":\"h.tab.exit\",\"tab\":1}\n"), std::string::npos) << out;
  EXPECT_GT(out.find("h.tab.exit"), out.rfind("h.tab.out"));
  EXPECT_NE(output(1).find("hello"), std::string::npos);
  EXPECT_NE(output(1).find("30 100"), std::string::npos) << output(1);

  sendLine(R"({"t":"h.login","provider":"claude"})");
  auto q2 = waitMsg([&](auto& m) { return m["t"] == "native.confirm" && m["rid"] != (*q)["rid"]; });
  ASSERT_TRUE(q2);
  sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q2)["rid"].get<int>()) + R"(,"ok":false})");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.declined"; }));
  EXPECT_NE(host->out().find("{\"id\":\"claude\",\"t\":\"h.declined\"}\n"), std::string::npos);
  finish();
}

TEST_F(DeskHostRun, ATabsProgramStartsFromTheRunsSettings) {
  // The login folder named on the command line, not the one the host's environment names; a
  // handover note of the keeper's never reaches a tab.
  std::string cfg = env->root() + "/other-config";
  env->set("VXM_DESK_HANDOVER", env->root() + "/no-such-handover");
  writeExecutable(fakes + "/claude",
                  "#!/bin/sh\necho \"cfg=[$VEXMOOR_CONFIG_DIR] handover=[${VXM_DESK_HANDOVER-unset}]\"\n");
  auto c = env->start(vxmtest::binPath("vxm"), {"--config-dir", cfg, "desk-host"});
  ASSERT_TRUE(c) << c.error().text();
  host = std::move(*c);
  sendLine(R"({"t":"h.login","provider":"claude"})");
  auto q = waitMsg([](auto& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  sendLine(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.exit"; })) << host->out();
  EXPECT_NE(output(1).find("cfg=[" + cfg + "] handover=[unset]"), std::string::npos) << output(1);
  finish();
}

TEST_F(DeskHostRun, RefusalsAreSaid) {
  start();
  sendLine(R"({"t":"h.login","provider":"nope"})");
  sendLine(R"({"t":"h.login","provider":"codex"})");
  sendLine(R"({"t":"h.install","id":"nope"})");
  sendLine(R"({"t":"h.install","id":"brew"})");
  sendLine(R"({"t":"h.tab.new","provider":"bogus"})");
  sendLine("not json at all");
  sendLine(R"({"t":"h.pane.whatever"})");
  for (const char* text : {"unknown provider \"nope\"", "Codex is not installed here yet", "unknown tool \"nope\"",
                           "Homebrew has no installer on this system: https://brew.sh/", "unknown provider \"bogus\""})
    EXPECT_TRUE(waitMsg([&](auto& m) { return m["t"] == "h.error" && m["error"] == text; })) << text;
  finish();
}

TEST_F(DeskHostRun, SizesReachTheProgramAndAttachReplays) {
  jobTab("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done\n");
  start();
  sendLine(R"({"t":"h.install","id":"jq"})");
  auto q = waitMsg([](auto& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["title"], "Install jq");
  EXPECT_NE((*q)["text"].get<std::string>().find("apt-get install -y jq"), std::string::npos);
  int id = confirmLast();
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(waitOutput(1, "ready"));
  sendLine(R"({"t":"h.tab.size","tab":1,"rows":40,"cols":120})");
  ASSERT_TRUE(waitOutput(1, "40 120")) << output(1);
  auto rs = waitMsg([](auto& m) { return m["t"] == "h.tab.resized"; });
  ASSERT_TRUE(rs);
  EXPECT_EQ((*rs)["cols"], 120);
  EXPECT_EQ((*rs)["rows"], 40);
  sendLine(R"({"t":"h.tab.size","tab":1,"rows":65535,"cols":65535})");
  ASSERT_TRUE(waitOutput(1, "1000 2000")) << output(1);
  sendLine(R"({"t":"h.tab.attach","tab":1})");
  auto rep = waitMsg([](auto& m) { return m["t"] == "h.tab.out" && m.contains("replay"); });
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["replay"], true);
  EXPECT_EQ((*rep)["snap"], true);
  finish();
}

TEST_F(DeskHostRun, RawReplayRestoresTheModesOfWhatTheRingDropped) {
  env->set("VEXMOOR_DESK_RAW_REPLAY", "1");
  jobTab("printf '\\033[?1049h'; i=0; while [ $i -lt 56000 ]; do echo " + std::string(92, 'r') +
         " $i; i=$((i+1)); done; echo finished; sleep 60\n");
  start();
  sendLine(R"({"t":"h.install","id":"git"})");
  ASSERT_EQ(confirmLast(), 1);
  ASSERT_TRUE(waitOutput(1, "finished", 30s));
  ASSERT_GT(output(1).size(), 5u << 20);
  sendLine(R"({"t":"h.tab.attach","tab":1})");
  auto rep = waitMsg([](auto& m) { return m["t"] == "h.tab.out" && m.contains("replay"); }, 20s);
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["snap"], false);
  std::string bytes = *base::decodeBase64((*rep)["b64"].get<std::string>());
  EXPECT_EQ(bytes.rfind("\x1b[?1049h", 0), 0u);
  EXPECT_LE(bytes.size(), (4u << 20) + 8);
  EXPECT_NE(bytes.find("finished"), std::string::npos);
  finish();
}

TEST_F(DeskHostRun, AnOverLongCallIsAnsweredAndReadingGoesOn) {
  start();
  std::string line = R"({"t":"h.hx.call","id":"a1","args":{"data":")";
  line.append((161u << 20) - line.size(), 'A');
  line += "\"}}\n";
  ASSERT_FALSE(host->write(line));
  sendLine(R"({"t":"h.hello"})");
  auto done = waitMsg([](auto& m) { return m["t"] == "h.hx.done"; }, 20s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["id"], "a1");
  EXPECT_EQ((*done)["result"]["ok"], false);
  EXPECT_EQ(
      (*done)["result"]["error"],
      "the call was over 160 MiB and was not run; nothing was written. Write a big file in parts with \"append\": "
      "true");
  EXPECT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.state"; }));
  finish();
}

TEST_F(DeskHostRun, ClosingATabEndsItsWholeTree) {
  std::string mark = std::to_string(7000000 + plat::currentPid() % 1000000);
  writeExecutable(fakes + "/claude", "#!/bin/sh\nsleep " + mark + " & sleep " + mark + "\n");
  start();
  sendLine(R"({"t":"h.login","provider":"claude"})");
  ASSERT_EQ(confirmLast(), 1);
  auto pgrep = [&] { return env->run("pgrep", {"-f", "sleep " + mark}).exit.code; };
  (void)vxmtest::waitCondition([&] { return pgrep() == 0; });
  ASSERT_EQ(pgrep(), 0);
  sendLine(R"({"t":"h.tab.close","tab":1})");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.gone"; }));
  int code = 0;
  (void)vxmtest::waitCondition([&] { return (code = pgrep()) != 0; });
  EXPECT_EQ(code, 1) << "a sleep of the closed tab is left";
  // A pause, not a wait: a message about the gone tab that should not come leaves nothing to
  // wait for.
  std::this_thread::sleep_for(300ms);
  std::string out = host->out();
  auto gone = out.find("{\"t\":\"h.tab.gone\",\"tab\":1}\n");
  ASSERT_NE(gone, std::string::npos);
  EXPECT_EQ(out.find("\"tab\":1", gone + 20), std::string::npos) << out.substr(gone);
  writeExecutable(fakes + "/claude", "#!/bin/sh\nexit 0\n");
  sendLine(R"({"t":"h.login","provider":"claude"})");
  EXPECT_EQ(confirmLast(), 2);
  finish();
}

// Closing a tab ends what its program started outside its session too: a double fork into a
// session of its own, whether the host holds tabs in cgroups or by their sessions and mark.
class DeskHostHold : public DeskHostRun, public ::testing::WithParamInterface<bool> {};

TEST_P(DeskHostHold, ClosingATabEndsWhatLeftItsSession) {
  bool cgroups = GetParam();
  if (!cgroups) env->set("VEXMOOR_DESK_NO_CGROUP", "1");
  std::string own = plat::cgroupOwnFolder(), probe = own + "/vxm-test-" + std::to_string(plat::currentPid());
  std::error_code ec;
  bool canCgroup = !own.empty() && fs::create_directory(probe, ec);
  if (canCgroup) fs::remove(probe, ec);
  if (cgroups && !canCgroup) GTEST_SKIP() << "this system gives no cgroup v2 folder to write";
  int base = 6000000 + plat::currentPid() % 1000000 * 4 + (cgroups ? 2 : 0);
  std::string a = std::to_string(base), b = std::to_string(base + 1);
  // The setsid'd sleep leaves the program's session and, once its subshell ends, its tree.
  writeExecutable(fakes + "/claude", "#!/bin/sh\n(setsid sleep " + a + " &); sleep " + b + "\n");
  start();
  sendLine(R"({"t":"h.login","provider":"claude"})");
  ASSERT_EQ(confirmLast(), 1);
  auto pids = [&](const std::string& mark) {
    auto r = env->run("pgrep", {"-f", "^sleep " + mark + "$"});
    std::vector<int> v;
    for (const auto& l : vxmtest::lines(r.out)) v.push_back(std::stoi(l));
    return v;
  };
  std::vector<int> left;
  (void)vxmtest::waitCondition([&] { return !(left = pids(a)).empty(); });
  ASSERT_EQ(left.size(), 1u);
  ASSERT_FALSE(pids(b).empty());
  // The subshell (a fork of the script, named as it is) has ended: the sleep is an orphan now.
  auto parentName = [](int pid) {
    plat::ProcStat me, parent;
    return plat::readProcStat(pid, me) && plat::readProcStat(me.ppid, parent) ? parent.comm : std::string();
  };
  ASSERT_TRUE(vxmtest::waitCondition([&] { return parentName(left[0]) != "claude"; }));
  std::string cg = *base::readFile("/proc/" + std::to_string(left[0]) + "/cgroup");
  if (cgroups) EXPECT_NE(cg.find("/vxm-desk-"), std::string::npos) << cg;
  sendLine(R"({"t":"h.tab.close","tab":1})");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.gone"; }));
  (void)vxmtest::waitCondition([&] { return pids(a).empty() && pids(b).empty(); });
  EXPECT_TRUE(pids(a).empty()) << "the setsid'd sleep outlived its tab";
  EXPECT_TRUE(pids(b).empty());
  finish();
}

INSTANTIATE_TEST_SUITE_P(Ways, DeskHostHold, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Cgroups" : "SessionsAndMark"; });

TEST_F(DeskHostRun, ResizingABigScreenDoesNotHoldUpKeysForOtherTabs) {
  jobTab("echo ready; cat\n");
  start();
  sendLine(R"({"t":"h.install","id":"jq"})");
  ASSERT_EQ(confirmLast(), 1);
  sendLine(R"({"t":"h.install","id":"git"})");
  ASSERT_EQ(confirmLast(), 2);
  ASSERT_TRUE(waitOutput(1, "ready"));
  ASSERT_TRUE(waitOutput(2, "ready"));
  // One round: tab 1 resized to the largest screen with keys for tab 2 right behind it; true
  // when tab 2's echo came out before tab 1's resize was done. Keys held up behind the resize
  // never can; keys that are not can still lose the race to a busy machine's scheduler now and
  // then, so a round that loses is tried again.
  auto round = [&](int k) {
    const std::string word = "typed" + std::to_string(k);
    const size_t outFrom = host->out().size();
    size_t from = msgs().size();
    sendLine(R"({"t":"h.tab.size","tab":1,"rows":65535,"cols":65535})"
             "\n"
             R"({"t":"h.tab.in","tab":2,"b64":")" +
             base::encodeBase64(word + "\r") + "\"}");
    EXPECT_TRUE(waitOutput(2, word, 30s));
    auto rs = waitMsg([](auto& m) { return m["t"] == "h.tab.resized" && m["tab"] == 1; }, 30s, from);
    EXPECT_TRUE(rs);
    if (!rs) return false;
    EXPECT_EQ((*rs)["rows"], 1000);
    EXPECT_EQ((*rs)["cols"], 2000);
    std::string out = host->out().substr(outFrom);
    size_t resized = out.find("\"t\":\"h.tab.resized\"");
    size_t echoed = std::string::npos;
    for (size_t at = out.find("\"t\":\"h.tab.out\""); at != std::string::npos;
         at = out.find("\"t\":\"h.tab.out\"", at + 1)) {
      size_t begin = out.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      auto m = json::parse(out.substr(begin, out.find('\n', at) - begin));
      if (m["tab"] == 2 && base::decodeBase64(m["b64"].get<std::string>())->find(word) != std::string::npos) {
        echoed = at;
        break;
      }
    }
    EXPECT_NE(echoed, std::string::npos);
    bool beat = echoed < resized;
    // Back to a small screen, so the next round's resize is a big one again.
    from = msgs().size();
    sendLine(R"({"t":"h.tab.size","tab":1,"rows":24,"cols":80})");
    EXPECT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.tab.resized" && m["tab"] == 1; }, 30s, from));
    return beat;
  };
  bool beat = false;
  for (int k = 0; k < 5 && !beat && !HasFailure(); k++) beat = round(k);
  EXPECT_TRUE(beat) << "in five rounds, tab 2's keys were never typed while tab 1's screen was being resized";
  finish();
}

TEST_F(DeskHostRun, ASignalEndsTheHostAndItsTabs) {
  std::string mark = std::to_string(8000000 + plat::currentPid() % 1000000);
  jobTab("sleep " + mark + "\n");
  start();
  sendLine(R"({"t":"h.install","id":"jq"})");
  ASSERT_EQ(confirmLast(), 1);
  auto pgrep = [&] { return env->run("pgrep", {"-f", "sleep " + mark}).exit.code; };
  (void)vxmtest::waitCondition([&] { return pgrep() == 0; });
  ASSERT_EQ(pgrep(), 0);
  host->signal(plat::sigTerm);
  auto ex = host->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  int code = 0;
  (void)vxmtest::waitCondition([&] { return (code = pgrep()) != 0; });
  EXPECT_EQ(code, 1) << "the tab's program outlived the host";
}

TEST_F(DeskHostRun, KeysForATabThatNeverReadsDoNotHoldUpTheHost) {
  jobTab("stty raw -echo; echo ready; sleep 60\n");
  start();
  sendLine(R"({"t":"h.install","id":"ripgrep"})");
  ASSERT_EQ(confirmLast(), 1);
  ASSERT_TRUE(waitOutput(1, "ready"));
  std::string chunk = base::encodeBase64(std::string(65536, 'k'));
  std::string all;
  for (int i = 0; i < 128; i++) all += R"({"t":"h.tab.in","tab":1,"b64":")" + chunk + "\"}\n";
  ASSERT_FALSE(host->write(all));
  auto sent = std::chrono::steady_clock::now();
  sendLine(R"({"t":"h.hello"})");
  ASSERT_TRUE(waitMsg([](auto& m) { return m["t"] == "h.state"; }, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  int errors = 0;
  for (auto& m : msgs()) errors += m["t"] == "h.error";
  EXPECT_EQ(errors, 1);
  finish();
}

}  // namespace
