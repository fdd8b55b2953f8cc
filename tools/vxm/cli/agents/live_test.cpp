// Running Claude Code sessions, from the files real processes leave in the config folders
// here and in a fake WSL distribution whose probe runs on this computer.
#include "agents/live.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "harness/process.h"
#include "internal.h"
#include "plat/proc.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using vxmtest::writeFile;

class ClaudeLive : public vxmtest::HomeWorld {
 protected:
  ClaudeLive()
      : HomeWorld("vxm-live-", {"CLAUDE_CONFIG_DIR", "VEXMOOR_WSL_EXE", "VEXMOOR_WSL_ROOT", "VEXMOOR_NO_WSL"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    savedHomes = wslHomesSource;
    wslHomesSource = [] { return std::vector<wslHome>{}; };
  }
  void TearDown() override {
    wslHomesSource = savedHomes;
    procs.clear();
    HomeWorld::TearDown();
  }
  // A real process whose command line is `name` (a copy of sleep under that name).
  int64_t run(const std::string& name) {
    std::string bin = root + "/bin/" + name;
    std::error_code ec;
    fs::create_directories(root + "/bin", ec);
    fs::copy_file("/bin/sleep", bin, fs::copy_options::skip_existing, ec);
    auto c = vxmtest::Child::start({bin, {"60"}, {}, ""});
    EXPECT_TRUE(c);
    if (!c) return 0;
    int64_t pid = (*c)->pid();
    procs.push_back(std::move(*c));
    return pid;
  }
  static std::string sessionFile(int64_t pid, const std::string& sid, const std::string& more = "") {
    return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + sid + R"(","status":"busy","cwd":"/src")" + more +
           "}";
  }
  std::string home() const { return root + "/home"; }

  std::function<std::vector<wslHome>()> savedHomes;
  std::vector<std::unique_ptr<vxmtest::Child>> procs;
};

TEST_F(ClaudeLive, OnlyFilesOfLiveProcessesWithGoodIdsCount) {
  int64_t a = run("claude"), b = run("claude");
  ASSERT_GT(a, 0);
  std::string dir = home() + "/.claude/sessions/";
  writeFile(dir + std::to_string(a) + ".json", sessionFile(a, "good-1_A"));
  writeFile(dir + std::to_string(b) + ".json", R"({"pid":0,"sessionId":"second"})");
  writeFile(dir + "999999999.json", sessionFile(999999999, "ended"));
  writeFile(dir + "abc.json", sessionFile(a, "no-number"));
  writeFile(dir + "0.json", sessionFile(a, "zero"));
  int64_t c = run("claude"), d = run("claude"), e = run("claude");
  writeFile(dir + std::to_string(c) + ".json", sessionFile(c, "has.dot"));
  writeFile(dir + std::to_string(d) + ".json", sessionFile(d, std::string(81, 'x')));
  writeFile(dir + std::to_string(e) + ".json", sessionFile(e, "big", R"(,"name":")" + std::string(70000, 'n') + "\""));

  auto all = claudeLiveAll();
  std::vector<std::string> sids;
  for (const auto& p : all) sids.push_back(p.Sid);
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"good-1_A", "second"}));
  auto first = claudeLiveFor("good-1_A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Pid, a);
  EXPECT_EQ(first->Status, "busy");
  EXPECT_EQ(first->Cwd, "/src");
  EXPECT_TRUE(first->Distro.empty());
  auto second = claudeLiveFor("second");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Pid, b);  // a file without a pid is named by it
  EXPECT_FALSE(claudeLiveFor("ended"));

  // A second sign-in that is a link to the first is read once; a skip test passes a process over.
  fs::create_directories(home() + "/.claude-accounts");
  fs::create_directory_symlink(home() + "/.claude", home() + "/.claude-accounts/work");
  EXPECT_EQ(claudeLiveAll().size(), 2u);
  int64_t f = run("claude");
  writeFile(home() + "/.claude-accounts/other/sessions/" + std::to_string(f) + ".json", sessionFile(f, "good-1_A"));
  auto next = claudeLiveFor("good-1_A", [&](const claudeProc& p) { return p.Pid == a; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Pid, f);

  // Once its process has ended, its file means nothing.
  procs.front().reset();
  EXPECT_FALSE(claudeLiveFor("good-1_A", [&](const claudeProc& p) { return p.Pid == f; }));
}

TEST_F(ClaudeLive, InsideWSLOnlyClaudeProcessesThatStartedThenCount) {
  std::string wslRoot = root + "/wsl";
  plat::setEnv("VEXMOOR_WSL_ROOT", wslRoot);
  plat::setEnv("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(root + "/wslbin"));
  std::string local = vxmtest::wslDistro(wslRoot, "Deb");
  wslHomesSource = [] { return std::vector<wslHome>{{"Deb", R"(\\wsl.localhost\Deb\home\me)", "/home/me"}}; };

  int64_t claude = run("claude"), other = run("sleep"), reused = run("claude"), acct = run("claude");
  auto startOf = [](int64_t pid) {
    std::string stat = base::readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    auto f = base::fields(stat.substr(stat.rfind(") ") + 2));
    return f.size() > 19 ? f[19] : std::string();
  };
  std::string dir = local + "/.claude/sessions/";
  writeFile(dir + std::to_string(claude) + ".json",
            sessionFile(claude, "in-wsl", R"(,"procStart":")" + startOf(claude) + "\""));
  writeFile(dir + std::to_string(other) + ".json", sessionFile(other, "not-claude"));
  writeFile(dir + std::to_string(reused) + ".json", sessionFile(reused, "reused", R"(,"procStart":"1")"));
  writeFile(local + "/.claude-accounts/work/sessions/" + std::to_string(acct) + ".json", sessionFile(acct, "acct"));

  auto all = claudeLiveAll();
  std::vector<std::string> sids;
  for (const auto& p : all) sids.push_back(p.Sid);
  EXPECT_EQ(sids, (std::vector<std::string>{"in-wsl", "acct"}));
  auto p = claudeLiveFor("acct");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Distro, "Deb");
  EXPECT_EQ(p->CfgIn, "/home/me/.claude-accounts/work");
  EXPECT_EQ(p->Cfg, R"(\\wsl.localhost\Deb\home\me\.claude-accounts\work)");
}

TEST_F(ClaudeLive, AStopInsideWSLGoesThroughTheDistributionNeverByTheNumberHere) {
  std::string wslRoot = root + "/wsl";
  plat::setEnv("VEXMOOR_WSL_ROOT", wslRoot);
  std::string fake = vxmtest::fakeWslLauncher(root + "/wslbin");
  // The launcher passes every call on to the fake, except a kill while the hold file exists:
  // a distribution that does not act on it.
  std::string calls = root + "/wsl-calls", hold = root + "/hold";
  plat::setEnv("VEXMOOR_WSL_EXE", vxmtest::fakeProgram(root + "/wrapbin", "wsl.exe",
                                                       "printf '%s\\n' \"$*\" >> '" + calls +
                                                           "'\n"
                                                           "case \"$*\" in *'kill -TERM'*) [ -e '" +
                                                           hold +
                                                           "' ] && exit 0;; esac\n"
                                                           "exec '" +
                                                           fake + "' \"$@\"\n"));
  // A distribution of its own, so no earlier probe of another test is reused.
  std::string local = vxmtest::wslDistro(wslRoot, "Far");
  wslHomesSource = [] { return std::vector<wslHome>{{"Far", R"(\\wsl.localhost\Far\home\me)", "/home/me"}}; };
  int64_t pid = run("claude");
  ASSERT_GT(pid, 0);
  writeFile(local + "/.claude/sessions/" + std::to_string(pid) + ".json", sessionFile(pid, "held"));
  auto p = claudeLiveFor("held");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Distro, "Far");

  // The distribution does not stop it: nothing here signals the number, and the stop fails.
  writeFile(hold, "");
  EXPECT_FALSE(claudeStop(*p, std::chrono::milliseconds(900)));
  EXPECT_TRUE(plat::pidRunning(pid));
  EXPECT_NE(base::readFile(calls).value_or("").find("-d Far --cd ~ --exec sh -c p=$1"), std::string::npos)
      << "the stop went to the distribution";

  // A session that names another session's number there is not that process: left alone.
  claudeProc other = *p;
  other.Sid = "someone-else";
  fs::remove(hold);
  EXPECT_TRUE(claudeStop(other, std::chrono::milliseconds(600))) << "that session has no live process";
  EXPECT_TRUE(plat::pidRunning(pid));

  // Through the distribution it ends, and the session is no longer live.
  // Generous: each look into the distribution runs its launcher, slow on a loaded machine.
  EXPECT_TRUE(claudeStop(*p, std::chrono::seconds(60)));
  auto ended = procs.front()->wait(std::chrono::seconds(60));
  EXPECT_EQ(ended.signal, 15);
  EXPECT_FALSE(claudeLiveFor("held"));

  // Without a launcher a process inside WSL cannot be reached, so it is not stopped.
  int64_t again = run("claude");
  claudeProc far = *p;
  far.Pid = again;
  plat::setEnv("VEXMOOR_WSL_EXE", "");
  plat::setEnv("VEXMOOR_NO_WSL", "1");
  EXPECT_FALSE(claudeStop(far, std::chrono::milliseconds(300)));
  EXPECT_TRUE(plat::pidRunning(again));
}

// A look into a distribution whose launcher failed says nothing of what runs there: the next
// look asks again at once instead of reporting no Claude Code there for a while.
TEST_F(ClaudeLive, ALookIntoWSLThatFailedIsNotRemembered) {
  std::string wslRoot = root + "/wsl";
  plat::setEnv("VEXMOOR_WSL_ROOT", wslRoot);
  std::string fake = vxmtest::fakeWslLauncher(root + "/wslbin"), down = root + "/down";
  plat::setEnv("VEXMOOR_WSL_EXE",
               vxmtest::fakeProgram(root + "/wrapbin", "wsl.exe",
                                    "[ -e '" + down + "' ] && exit 1\nexec '" + fake + "' \"$@\"\n"));
  // A distribution of its own, so no earlier probe of another test is reused.
  std::string local = vxmtest::wslDistro(wslRoot, "Flaky");
  wslHomesSource = [] { return std::vector<wslHome>{{"Flaky", R"(\\wsl.localhost\Flaky\home\me)", "/home/me"}}; };
  int64_t pid = run("claude");
  ASSERT_GT(pid, 0);
  writeFile(local + "/.claude/sessions/" + std::to_string(pid) + ".json", sessionFile(pid, "flaky"));

  writeFile(down, "");
  EXPECT_FALSE(claudeLiveFor("flaky")) << "the launcher failed";
  fs::remove(down);
  auto p = claudeLiveFor("flaky");
  ASSERT_TRUE(p) << "asked again, well within the time an answer is remembered";
  EXPECT_EQ(p->Pid, pid);
  EXPECT_EQ(p->Distro, "Flaky");
}

}  // namespace
}  // namespace vxm
