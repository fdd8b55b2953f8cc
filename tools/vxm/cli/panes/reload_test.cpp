// `vxm desk reload` against app sockets served here, in the test's own runtime folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <functional>
#include <thread>

#include "harness/test_env.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// One app socket: answers each request line with `answer(line)`; an empty answer is silence
/// until the client leaves.
class FakeApp {
 public:
  // The thread starts in the body, when all members are built, including `mu_` and `seen_`, which
  // are declared after `th_`. The listener is in place before `serve` waits on it.
  FakeApp(const std::string& path, std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    auto l = plat::unixListen(path);
    EXPECT_TRUE(l);
    if (l) listener_ = std::move(*l);
    th_ = std::thread([this] { serve(); });
  }
  // The signal has to come before the join: `serve` waits without a time limit and would otherwise
  // not return.
  ~FakeApp() {
    stop_.signal();
    th_.join();
  }
  // Hands out a copy under the lock, since the server thread may be adding a line at the same
  // time.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // Serves one connection at a time and reads one line from each, so a silent answer holds up
  // later clients of the same socket.
  void serve() {
    for (;;) {
      auto w = plat::waitIO(listener_.get(), false, stop_.fd(), -1);
      if (!w || *w != plat::Wake::ready) return;
      auto c = plat::unixAccept(listener_.get());
      if (!c) continue;
      std::string line;
      char ch;
      // Reads byte by byte up to the newline, which is not kept. A client that leaves early still
      // has its partial line recorded.
      while (line.size() < 65536) {
        auto n = plat::readSome(c->get(), std::span<char>(&ch, 1));
        if (n.err || n.n <= 0 || ch == '\n') break;
        line.push_back(ch);
      }
      {
        std::lock_guard lk(mu_);
        seen_.push_back(line);
      }
      // Runs on the server thread, outside the lock. A callback that touches data of the test must
      // do its own locking.
      std::string a = answer_(line);
      // The connection stays open without a byte until the client leaves, the destructor signals
      // or the wait of 30000 runs out.
      if (a.empty()) {
        (void)plat::waitIO(c->get(), false, stop_.fd(), 30000);
        continue;
      }
      (void)plat::writeAll(c->get(), a);
    }
  }
  std::function<std::string(const std::string&)> answer_;
  plat::Fd listener_;
  plat::Event stop_;
  std::thread th_;
  // Guards `seen_`, which the server thread fills and the test reads.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Builds the answers of one app: its identity for "info", and `reload` for every other line.
std::function<std::string(const std::string&)> app(int pid, const std::string& reload,
                                                   const std::string& kind = "desk") {
  // Captures by copy, because the callback outlives the references passed in.
  return [=](const std::string& line) -> std::string {
    if (line == "info")
      return "{\"pid\":" + std::to_string(pid) + ",\"exe\":\"/x\",\"app\":\"" + kind + "\"}" + std::string(1, '\0');
    // Two NULs end this answer and one ends "info", so both endings are run through the client.
    // They are built with a count because a NUL inside a literal would end the string there.
    return reload + std::string(2, '\0');
  };
}

class DeskReload : public ::testing::Test {
 protected:
  // Every test gets its own environment and an empty runtime folder, so no app running on the
  // machine is found.
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    run = env->root() + "/run";
    fs::create_directories(run);
    env->set("VEXMOOR_TERM_RUNTIME_DIR", run);
  }
  std::unique_ptr<vxmtest::TestEnv> env;
  std::string run;
};

// Four sockets that must not count stand beside one real app: two with names that are not numbers,
// one with another app name and one that stays silent.
TEST_F(DeskReload, OneAppReloadsAndTheOthersAreNoApps) {
  FakeApp chrome(run + "/chrome-ext.sock", app(1, "{}"));
  FakeApp web(run + "/web-pane.sock", app(2, "{}"));
  FakeApp other(run + "/30.sock", app(30, "{}", "desk2"));
  FakeApp silent(run + "/31.sock", [](const std::string&) { return std::string(); });
  FakeApp live(
      run + "/10.sock",
      app(10, R"({"ok":true,"old_pid":10,"new_pid":11,"ms":{"ready":119.6,"cut_to_shown":8.2},"keys_forwarded":3})"));
  // `--app` comes last without a value and is passed over, so the request carries an empty path.
  auto r = env->vxm({"desk", "reload", "--app"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Vexmoor Desktop reloaded: pid 10 -> 11; ready 120 ms, swap 8 ms, 3 keys passed across\n");
  auto seen = live.seen();
  // The live app is asked twice, "info" first and the reload second, each over its own connection.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], R"(browser {"app":"","op":"reload"})");
  // A name that is not a number is sorted out before dialling, so this socket saw no line.
  EXPECT_TRUE(chrome.seen().empty());
}

TEST_F(DeskReload, SilentSocketsAreAskedAtOnce) {
  // Terminal windows' sockets in the same folder never answer "info": each is asked while the
  // others still wait, so together they cost one probe's time, not one each.
  std::mutex mu;
  // Declared before the apps and therefore destroyed after them: their threads are joined while
  // the captured references are still valid.
  std::vector<std::chrono::steady_clock::time_point> asked;
  // Called from three server threads, hence the lock. The empty string it returns makes the socket
  // silent.
  auto silence = [&](const std::string&) {
    std::lock_guard lk(mu);
    asked.push_back(std::chrono::steady_clock::now());
    return std::string();
  };
  FakeApp a(run + "/41.sock", silence), b(run + "/42.sock", silence), c(run + "/43.sock", silence);
  FakeApp live(run + "/10.sock", app(10, R"({"ok":true,"old_pid":10,"new_pid":11})"));
  auto r = env->vxm({"desk", "reload"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Vexmoor Desktop reloaded: pid 10 -> 11; ready 0 ms, swap 0 ms, 0 keys passed across\n");
  std::lock_guard lk(mu);
  ASSERT_EQ(asked.size(), 3u);
  // Only the spread between the first and last probe is measured, not the whole run, so a slow
  // start of the command does not matter.
  auto [first, last] = std::minmax_element(asked.begin(), asked.end());
  // One probe waits 2 s for its answer: asked one after another, they would stand 2 s apart.
  EXPECT_LT(*last - *first, 1900ms);
}

// Runs each answer through the whole command, then checks the choice between no app, two apps and
// a pid.
TEST_F(DeskReload, TheAnswersAndTheChoices) {
  struct answerCase {
    std::string answer;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Shared by two cases: an "unknown op" error, and an answer that is no JSON and has no "old_pid"
  // in its text.
  const std::string old =
      "vxm: vxm desk reload: the running Vexmoor Desktop (pid 10) is a build without live reload. Quit and reopen it "
      "once; from then on reloads keep every tab (docs/desk-hotswap.md)\n";
  // RUN stands for the runtime folder, whose path is known only when the test runs. The two cases
  // with "{}" fail before a reload is sent, so that answer goes unused.
  const std::vector<answerCase> cases = {
      {R"({"ok":false,"error":"unknown op"})", {"--json"}, 1, "{\"ok\":false,\"error\":\"unknown op\"}\n", old},
      {R"({"ok":false,"old_pid":10})", {}, 1, "", "vxm: vxm desk reload:  (nothing changed)\n"},
      {R"({"ok":false,"error":"busy","old_pid":10})", {}, 1, "", "vxm: vxm desk reload: busy (nothing changed)\n"},
      {R"({"ok":false,"error":"crashed","rolled_back":true,"old_pid":10})",
       {},
       1,
       "",
       "vxm: vxm desk reload: the new build failed after the handover and the old one took the window back: crashed\n"},
      {R"({"ok":true,"old_pid":10,"new_pid":12})",
       {},
       0,
       "Vexmoor Desktop reloaded: pid 10 -> 12; ready 0 ms, swap 0 ms, 0 keys passed across\n",
       ""},
      {"junk", {}, 1, "", old},
      {"{}", {"--help"}, 1, "", "vxm: vxm desk reload: unknown argument \"--help\"\n"},
      {"{}", {"--pid", "99"}, 1, "", "vxm: vxm desk reload: no running Vexmoor Desktop with pid 99 in RUN\n"},
  };
  for (auto& tc : cases) {
    // A new app per case on the same path, destroyed at the end of each pass.
    FakeApp live(run + "/10.sock", app(10, tc.answer));
    std::vector<std::string> args = {"desk", "reload"};
    args.insert(args.end(), tc.args.begin(), tc.args.end());
    auto r = env->vxm(args);
    std::string err = tc.err;
    // Replaces just the three letters of RUN and keeps the newline behind them.
    if (auto at = err.find("RUN\n"); at != std::string::npos) err.replace(at, 3, run);
    EXPECT_EQ(r.exit.code, tc.code) << tc.answer;
    EXPECT_EQ(r.out, tc.out) << tc.answer;
    EXPECT_EQ(r.err, err) << tc.answer;
    // Frees the path for the next case's listener and, after the last one, leaves the folder
    // without sockets for the check that no app is found.
    fs::remove(run + "/10.sock");
  }

  auto none = env->vxm({"desk", "reload"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_EQ(none.err, "vxm: vxm desk reload: no running Vexmoor Desktop found in " + run + "\n");

  FakeApp a(run + "/10.sock", app(10, R"({"ok":true,"old_pid":10,"new_pid":11})"));
  FakeApp b(run + "/20.sock", app(20, R"({"ok":true,"old_pid":20,"new_pid":21})"));
  auto two = env->vxm({"desk", "reload"});
  EXPECT_EQ(two.exit.code, 1);
  // The pids follow the directory listing, whose order is not fixed, so both orders are right.
  EXPECT_TRUE(two.err == "vxm: vxm desk reload: more than one Vexmoor Desktop is running (10, 20): pass --pid\n" ||
              two.err == "vxm: vxm desk reload: more than one Vexmoor Desktop is running (20, 10): pass --pid\n")
      << two.err;
  auto picked = env->vxm({"desk", "reload", "--pid", "20"});
  EXPECT_EQ(picked.out, "Vexmoor Desktop reloaded: pid 20 -> 21; ready 0 ms, swap 0 ms, 0 keys passed across\n");
  // Two apps are still running and no pid is given, yet the path error is the one reported,
  // because the path is checked before apps are looked for.
  auto missing = env->vxm({"desk", "reload", "--app", env->root() + "/nope"});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_EQ(missing.err, "vxm: vxm desk reload: " + env->root() + "/nope: No such file or directory\n");
}

TEST_F(DeskReload, TheDeskWordsUsage) {
  const std::string usage =
      "vxm: usage: vxm desk status [--json] | vxm desk helper status|restart [--json] | vxm desk sidebar [--json] | "
      "vxm desk log [--tail N] | vxm desk reload [--app PATH] [--pid PID] [--json] | vxm desk parent CHILD "
      "PARENT|- [how] | vxm desk session new|send|promote|ls | vxm desk never-ask on|off|status | vxm desk resume "
      "status|add|adopt|stop|start|done|prompt|wake | vxm desk update now|check|status\n";
  // A missing word and an unknown word both fail with the same usage text on stderr.
  for (auto args : {std::vector<std::string>{"desk"}, {"desk", "frob"}}) {
    auto r = env->vxm(args);
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, usage);
  }
  const std::string line =
      "vxm desk reload [--app PATH] [--pid PID] [--json] | vxm desk parent CHILD PARENT|- | vxm desk session ... | "
      "vxm desk update now|check|status | vxm desk helper status|restart | vxm desk sidebar [--json] | vxm desk log "
      "[--tail N]\n  the running Vexmoor Desktop (sidebar, log: what it draws and why, its logs; read only)\n";
  // Help in place of the desk word succeeds and prints to stdout, even with another word behind
  // it.
  for (auto word : {"-h", "--help", "help"}) {
    auto r = env->vxm({"desk", word, "reload"});
    EXPECT_EQ(r.exit.code, 0) << word;
    EXPECT_EQ(r.out, line) << word;
  }
  // The general help keeps the whole list of the desk words.
  auto whole = env->vxm({"help", "desk"});
  EXPECT_EQ(whole.exit.code, 0);
  // "never-ask" is absent from the short text above, so finding it shows that the longer list was
  // printed.
  EXPECT_NE(whole.out, line);
  EXPECT_NE(whole.out.find("vxm desk never-ask"), std::string::npos) << whole.out;
}

}  // namespace
}  // namespace vxm
