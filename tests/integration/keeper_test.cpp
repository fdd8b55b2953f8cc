// The desk keeper and its shims as the desktop app meets them: shims on pipes (the tests play
// the apps), the detached keeper, a later build made by copying vxm with other marker digits,
// sign-in tabs on real pseudo terminals, keepers that die or are told to end, and fake apps
// answering the request files of `vxm desk update` and `vxm desk helper`.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "desk_fixture.h"
#include "harness/harness.h"
#include "harness/proctree.h"
#include "harness/unixline.h"
#include "plat/cgroup.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using vxmtest::TestEnv;
using vxmtest::writeExecutable;

std::vector<json> msgsOf(const std::string& out) { return vxmtest::jsonMessages(out); }

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// Where the build-time marker's 20 digits begin in a program's bytes; npos when none.
size_t markerDigits(const std::string& body) {
  const std::string key = "VXM_BUILD_TIME=";
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
    size_t d = at + key.size();
    if (d + 20 <= body.size() &&
        std::all_of(body.begin() + d, body.begin() + d + 20, [](char c) { return c >= '0' && c <= '9'; }))
      return d;
  }
  return std::string::npos;
}

// A copy of the program whose build-time marker says `when`.
void copyWithBuildTime(const std::string& from, const std::string& to, int64_t when) {
  std::string body = *base::readFile(from);
  size_t at = markerDigits(body);
  ASSERT_NE(at, std::string::npos);
  std::string digits = std::to_string(when);
  digits.insert(0, 20 - digits.size(), '0');
  body.replace(at, 20, digits);
  fs::create_directories(fs::path(to).parent_path());
  ASSERT_FALSE(base::writeFileAtomic(to, body, 0755));
}

int64_t builtOf(const std::string& path) {
  std::string body = *base::readFile(path);
  return std::stoll(body.substr(markerDigits(body), 20));
}

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    state = env->root() + "/zezaze";
    fakes = env->root() + "/fakes";
    sock = state + "/host.sock";
    fs::create_directories(fakes);
    env->set("VEXMOOR_ZEZAZE_DIR", state);
    env->set("VEXMOOR_DESK_DIR", env->root() + "/desk");
    env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
    env->set("VEXMOOR_DESK_KEEPER_IDLE", "1s");
    env->set("VEXMOOR_DESK_BG_SETTLE", "500ms");
    env->set("VEXMOOR_DESK_RETIRE_QUIET", "0s");
  }
  void TearDown() override {
    shims.clear();
    // Keepers live in sessions of their own: end any this test left.
    for (const auto& k : keepers) vxmtest::endKnown(k);
    vxmtest::endIfOurs(infoPid(), env->root(), sock + ".info");
  }

  vxmtest::Child& startShim(const std::string& program = vxmtest::binPath("vxm")) {
    auto c = env->start(program, {"desk-host"});
    EXPECT_TRUE(c) << c.error().text();
    shims.push_back(std::move(*c));
    return *shims.back();
  }
  static void send(vxmtest::Child& c, const std::string& line) { ASSERT_FALSE(c.write(line + "\n")); }
  static std::optional<json> waitMsg(vxmtest::Child& c, const std::function<bool(const json&)>& fits,
                                     std::chrono::milliseconds limit = 60s, size_t from = 0) {
    return vxmtest::waitMessage([&c] { return c.out(); }, fits, limit, from);
  }
  int infoPid() {
    auto b = base::readFile(sock + ".info");
    if (!b) return 0;
    auto j = json::parse(*b, nullptr, false);
    return j.is_object() && j.contains("pid") ? j["pid"].get<int>() : 0;
  }
  // Waits for the keeper to be up and attached to this shim, and remembers its pid.
  int attached(vxmtest::Child& c) {
    send(c, R"({"t":"h.hello"})");
    auto st = waitMsg(c, [](auto& m) { return m["t"] == "h.state"; });
    EXPECT_TRUE(st) << c.out() << c.err();
    int pid = infoPid();
    keepers.push_back(vxmtest::knownNow(pid));
    return pid;
  }
  std::string log() { return base::readFile(state + "/keeper.log").value_or(""); }
  // The pids of the processes whose command line is exactly "sleep MARK".
  std::vector<int> sleeps(const std::string& mark) {
    std::vector<int> v;
    for (const auto& l : vxmtest::lines(env->run("pgrep", {"-f", "^sleep " + mark + "$"}).out))
      v.push_back(std::stoi(l));
    return v;
  }
  bool sleepsGone(const std::vector<std::string>& marks, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          for (const auto& m : marks)
            if (!sleeps(m).empty()) return false;
          return true;
        },
        limit);
  }
  // Opens a sign-in tab whose fake program is `script` and waits until it runs.
  void signInTab(vxmtest::Child& c, const std::string& script, const std::string& runs) {
    writeExecutable(fakes + "/claude", "#!/bin/sh\n" + script + "\n");
    size_t from = msgsOf(c.out()).size();
    send(c, R"({"t":"h.login","provider":"claude"})");
    auto q = waitMsg(
        c, [](auto& m) { return m["t"] == "native.confirm"; }, 60s, from);
    ASSERT_TRUE(q) << c.out();
    send(c, R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
    ASSERT_TRUE(eventually([&] { return !sleeps(runs).empty(); }, 5s)) << log();
  }
  // Marks of sleeps that no other test's process has.
  std::string mark(int n) { return std::to_string(5000000 + plat::currentPid() % 100000 * 10 + n); }
  void killedKeeperEndsItsTabs();

  std::unique_ptr<TestEnv> env;
  std::string state, fakes, sock;
  std::vector<std::unique_ptr<vxmtest::Child>> shims;
  std::vector<vxmtest::KnownProcess> keepers;
};

// A keeper killed outright ends its tabs' programs with it (they ignore SIGHUP, so the closed
// terminal does not end them), and what those left running ends when the next keeper starts.
void Keeper::killedKeeperEndsItsTabs() {
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0);
  std::string left = mark(1), program = mark(2);
  signInTab(a, "trap '' HUP; sleep " + left + " & exec sleep " + program, program);
  ASSERT_FALSE(sleeps(left).empty());
  size_t seen = msgsOf(a.out()).size();
  plat::killPid(k, plat::sigKill);
  EXPECT_TRUE(sleepsGone({program}, 30s)) << "the tab's program outlived its keeper";
  ASSERT_TRUE(waitMsg(
      a, [](auto& m) { return m["t"] == "swap.resync"; }, 60s, seen))
      << a.err() << log();
  ASSERT_TRUE(eventually([&] { return infoPid() > 0 && infoPid() != k; }, 30s));
  keepers.push_back(vxmtest::knownNow(infoPid()));
  // Whichever host starts next on this computer ends them (another test's keeper may be first),
  // so only their end is checked here, not which log says so.
  EXPECT_TRUE(sleepsGone({left}, 5s)) << log();
}

TEST_F(Keeper, AKilledKeepersTabsEndWithItInCgroups) {
  std::string own = plat::cgroupOwnFolder(), probe = own + "/vxm-test-" + std::to_string(plat::currentPid());
  std::error_code ec;
  if (own.empty() || !fs::create_directory(probe, ec)) GTEST_SKIP() << "this system gives no cgroup v2 folder to write";
  fs::remove(probe, ec);
  killedKeeperEndsItsTabs();
  EXPECT_NE(log().find("tabs run in cgroups beneath "), std::string::npos) << log();
}

TEST_F(Keeper, AKilledKeepersTabsEndWithItByTheirMark) {
  env->set("VEXMOOR_DESK_NO_CGROUP", "1");
  killedKeeperEndsItsTabs();
  EXPECT_NE(log().find("tabs are held by their sessions and the VXM_DESK_TAB mark (VEXMOOR_DESK_NO_CGROUP is set)"),
            std::string::npos)
      << log();
}

TEST_F(Keeper, SigtermAndSighupEndTheKeeperAndItsTabs) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{plat::sigTerm, "SIGTERM"}, {plat::sigHup, "SIGHUP"}};
  int n = 10;
  for (const auto& c : cases) {
    auto& a = startShim();
    int k = attached(a);
    ASSERT_GT(k, 0) << c.name;
    std::string m = mark(++n);
    signInTab(a, "trap '' HUP TERM; exec sleep " + m, m);
    plat::killPid(k, c.sig);
    EXPECT_TRUE(eventually([&] { return !plat::pidRunning(k); }, 5s)) << c.name << log();
    EXPECT_TRUE(sleepsGone({m}, 30s)) << c.name;
    EXPECT_NE(log().find(fmt::format("keeper {}: {}: ending 1 live tabs", k, c.name)), std::string::npos) << log();
    a.closeStdin();  // the shim may have started the next keeper meanwhile: it ends too
    EXPECT_FALSE(a.wait(60s).timedOut) << c.name << a.err();
    shims.clear();
    if (int pid = infoPid(); pid > 0) keepers.push_back(vxmtest::knownNow(pid));
    for (const auto& k : keepers) vxmtest::endKnown(k);
    ASSERT_TRUE(eventually([&] { return infoPid() == 0 || !plat::pidRunning(infoPid()); }, 5s));
  }
}

TEST_F(Keeper, ASocketFolderSomeoneElseMadeFirstIsNotUsed) {
  // A state folder whose socket path is too long for an address, no runtime folder, and the
  // temporary folder's socket folder made by someone else first (open to all: not ours alone).
  state = env->root() + "/" + std::string(90, 's') + "/zezaze";
  sock = state + "/host.sock";
  ASSERT_GE(sock.size(), 100u);
  env->set("VEXMOOR_ZEZAZE_DIR", state);
  env->unset("XDG_RUNTIME_DIR");
  std::string tmp = env->root() + "/shared-tmp";
  env->set("TMPDIR", tmp);
  std::string taken = tmp + "/vxm-desk-" + base::encodeHex(base::sha256(sock).substr(0, 5));
  fs::create_directories(taken);
  fs::permissions(taken, fs::perms::all);
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0) << a.err() << log();
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_TRUE(fs::is_empty(taken));
  EXPECT_NE(log().find(taken + " is not this user's own private folder: the socket is " + sock), std::string::npos)
      << log();
  auto st = json::parse(env->vxm({"desk", "status", "--json"}).out, nullptr, false);
  ASSERT_FALSE(st.is_discarded());
  EXPECT_EQ(st["sock"], sock);
  EXPECT_EQ(st["up"], true);
}

TEST_F(Keeper, StatusReadsNoPipeInPlaceOfItsFiles) {
  fs::create_directories(state);
  for (const char* f : {"/host.sock.info", "/host.sock.wait"}) ASSERT_EQ(env->run("mkfifo", {state + f}).exit.code, 0);
  auto r = env->vxm({"desk", "status", "--json"}, {}, 5s);
  for (const char* f : {"/host.sock.info", "/host.sock.wait"}) fs::remove(state + f);  // the fixture reads them
  EXPECT_FALSE(r.exit.timedOut);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto st = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(st.is_discarded()) << r.out;
  EXPECT_EQ(st["has_keeper"], false);
}

TEST_F(Keeper, TheNewestAppTakesTheKeeperOver) {
  auto& a = startShim();
  auto first = waitMsg(a, [](auto&) { return true; });
  ASSERT_TRUE(first) << a.err();
  EXPECT_EQ((*first)["t"], "h.shim");
  EXPECT_EQ((*first)["pid"], a.pid());
  EXPECT_GT((*first)["built"].get<int64_t>(), 1600000000);
  int keeper = attached(a);
  ASSERT_GT(keeper, 0);
  EXPECT_TRUE(plat::pidRunning(keeper));
  // The app's hello gets the shim's own line before the keeper's answer.
  auto all = msgsOf(a.out());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1]["t"], "h.shim");
  EXPECT_EQ(all[2]["t"], "h.state");

  auto& b = startShim();
  auto bfirst = waitMsg(b, [](auto&) { return true; });
  ASSERT_TRUE(bfirst);
  EXPECT_EQ((*bfirst)["t"], "h.shim");
  auto ex = a.wait(60s);  // its input is still open
  EXPECT_EQ(ex.code, 0) << a.err();
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(attached(b), keeper);

  ASSERT_TRUE(eventually(
      [&] { return log().find(fmt::format("app {} attached; 0 live tabs", b.pid())) != std::string::npos; }, 5s))
      << log();
  std::regex line(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} (keeper|shim) [0-9]+: .*)");
  for (const auto& l : vxmtest::lines(log())) EXPECT_TRUE(std::regex_match(l, line)) << l;

  // `vxm desk status --json` sees the keeper and both processes.
  auto r = env->vxm({"desk", "status", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto lines = vxmtest::lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  auto st = json::parse(lines[0]);
  EXPECT_EQ(st["has_keeper"], true);
  EXPECT_EQ(st["up"], true);
  EXPECT_EQ(st["keeper"]["bgwait"], 1);
  EXPECT_EQ(st["keeper"]["pid"], keeper);
  EXPECT_EQ(st["sock"], sock);
  bool sawKeeper = false;
  for (auto& h : st["desk_hosts"])
    if (h["keeper"] == true) sawKeeper = h["pid"] == keeper;
  EXPECT_TRUE(sawKeeper) << lines[0];

  auto text = env->vxm({"desk", "status"});
  EXPECT_NE(text.out.find(fmt::format("keeper: pid {}, vxm ", keeper)), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(fmt::format("  pid {}, started ", b.pid())), std::string::npos) << text.out;
}

TEST_F(Keeper, AKilledKeeperIsReplacedAndTheAppResynchronises) {
  fs::create_directories(state);
  std::ofstream(state + "/tabs.json") << R"([{"Provider":"claude","Title":"x","Sid":"s1","Cwd":"/w","Last":100}])";
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0);
  send(a, R"({"t":"h.account","account":"me@example.com"})");
  for (int round = 1; round <= 5; round++) {
    size_t seen = msgsOf(a.out()).size();
    plat::killPid(k, plat::sigKill);
    if (round == 5) break;
    auto resync = waitMsg(
        a, [](auto& m) { return m["t"] == "swap.resync"; }, 30s, seen);
    ASSERT_TRUE(resync) << round << a.out() << a.err();
    ASSERT_TRUE(eventually([&] { return infoPid() > 0 && infoPid() != k; }, 30s));
    k = infoPid();
    keepers.push_back(vxmtest::knownNow(k));
    if (round == 1) {
      size_t from = msgsOf(a.out()).size();
      send(a, R"({"t":"h.hello"})");
      auto st = waitMsg(
          a, [](auto& m) { return m["t"] == "h.state"; }, 60s, from);
      ASSERT_TRUE(st);
      ASSERT_EQ((*st)["tabs"].size(), 1u) << st->dump();
      EXPECT_EQ((*st)["tabs"][0]["provider"], "claude");
      EXPECT_EQ((*st)["tabs"][0]["state"], "closed");
    }
  }
  auto ex = a.wait(60s);
  EXPECT_EQ(ex.code, 1);
  EXPECT_NE(a.err().find("the session keeper keeps ending; see " + state + "/keeper.log"), std::string::npos)
      << a.err();
  // The very first connection had no resync: exactly four came.
  int resyncs = 0;
  for (auto& m : msgsOf(a.out())) resyncs += m["t"] == "swap.resync";
  EXPECT_EQ(resyncs, 4);
}

TEST_F(Keeper, AnIdleKeeperEndsAndCleansUp) {
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0);
  a.closeStdin();
  EXPECT_EQ(a.wait(60s).code, 0) << a.err();
  EXPECT_TRUE(eventually([&] { return !plat::pidRunning(k); }, 30s));
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(sock + ".info"));
  EXPECT_NE(log().find(fmt::format("app {} left; 0 live tabs kept", a.pid())), std::string::npos) << log();
}

// The keeper adopts what ends below it, a browser's helpers as much as a tab's leftovers: the
// agent browser outlives a session of the web pane, so each one here ends as a crash ends it
// (its leader killed, its helpers left to the keeper), and after three such browsers nothing
// defunct stays under the keeper.
TEST_F(Keeper, BrowserSessionsLeaveNothingDefunctUnderTheKeeper) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh brings it)";
  std::string web = env->root() + "/run/web-pane.sock";
  env->set("VEXMOOR_WEB_PANE_SOCK", web);
  env->set("VEXMOOR_XD_DIR", env->root() + "/xd");
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0);
  // A session of the web pane: a connection whose first ask starts the browser.
  auto session = [&]() -> std::optional<plat::Fd> {
    auto a = vxmtest::unixAsk(web, "{\"id\":1,\"op\":\"tabs\"}\n", 60000);
    if (a.first.find("\"tabs\"") == std::string::npos) return std::nullopt;
    return std::move(a.fd);
  };
  // The running browser: a chromium below the keeper that leads its own process group.
  auto browser = [&] {
    for (int c : plat::descendants(k)) {
      plat::ProcStat st;
      plat::ProcIds ids;
      if (plat::readProcStat(c, st) && st.state != 'Z' && st.comm.rfind("chromium", 0) == 0 && plat::procIds(c, ids) &&
          ids.pgrp == c)
        return c;
    }
    return 0;
  };
  std::optional<plat::Fd> open;
  for (int n = 1; n <= 3; n++) {
    // Until the host has seen the last browser's pipe close (its crash handler may hold it a
    // while), an ask still lands on that browser: ask again until one starts a new one.
    int b = 0;
    ASSERT_TRUE(eventually([&] { return (open = session()).has_value() && (b = browser()) > 0; }, 60s)) << n << log();
    open.reset();
    plat::killPid(b, plat::sigKill);
    ASSERT_TRUE(eventually([&] { return !plat::pidRunning(b); }, 30s)) << "session " << n << "'s browser stays";
    // The browser itself waits for the web pane's next start to be reaped; nothing else does.
    auto others = [&] {
      auto z = vxmtest::childrenOf(k, true);
      std::erase(z, b);
      return z;
    };
    EXPECT_TRUE(eventually([&] { return others().empty(); }, 30s))
        << "session " << n << ": " << others().size() << " defunct children of the keeper";
  }
}

TEST_F(Keeper, ANewerAppWaitsForBackgroundCommandsThenTakesOver) {
  // The background command runs until the test lets it end, however slow the machine is.
  std::string go = env->root() + "/bg-go";
  writeExecutable(fakes + "/claude", "#!/bin/sh\nbash -c 'echo up > " + go + ".up; while [ ! -e " + go +
                                         " ]; do sleep 0.05; done; true' &\nsleep 30\n");
  std::string vxm = vxmtest::binPath("vxm");
  std::string newer = env->root() + "/new/vxm";
  int64_t newBuilt = builtOf(vxm) + 1000;
  copyWithBuildTime(vxm, newer, newBuilt);

  auto& old = startShim();
  ASSERT_GT(attached(old), 0);
  send(old, R"({"t":"h.login","provider":"claude"})");
  auto q = waitMsg(old, [](auto& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << old.out();
  send(old, R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  ASSERT_TRUE(waitMsg(old, [](auto& m) { return m["t"] == "h.tab" && m.contains("select"); }));
  ASSERT_TRUE(eventually([&] { return fs::exists(go + ".up"); }, 30s));

  auto& app = startShim(newer);
  auto w = waitMsg(
      app, [](auto& m) { return m["t"] == "h.update.wait" && m["n"] == 1; }, 60s);
  ASSERT_TRUE(w) << app.out() << log();
  EXPECT_EQ((*w)["line"], "Update waits for 1 background command in Sign in to Claude");
  EXPECT_TRUE(w->contains("since"));
  EXPECT_EQ((*w)["tabs"][0]["cmds"][0]["name"], "bash");
  EXPECT_TRUE(eventually([&] { return fs::exists(sock + ".wait"); }, 60s));  // written right after the message
  // The command ends: the new build takes over.
  std::ofstream(go).put('\n');
  EXPECT_EQ(old.wait(30s).code, 0) << old.err();  // taken over

  auto cleared = waitMsg(
      app,
      [](auto& m) { return m["t"] == "h.update.wait" && m["n"] == 0 && m["tabs"].is_array() && m["tabs"].empty(); },
      15s);
  ASSERT_TRUE(cleared) << app.out() << log();
  EXPECT_FALSE(cleared->contains("since"));
  ASSERT_TRUE(waitMsg(
      app, [](auto& m) { return m["t"] == "swap.resync"; }, 60s))
      << app.out() << log();
  ASSERT_TRUE(eventually(
      [&] {
        auto r = env->vxm({"desk", "status", "--json"});
        auto j = json::parse(r.out, nullptr, false);
        return !j.is_discarded() && j["has_keeper"] == true && j["keeper"]["built"] == newBuilt;
      },
      5s))
      << log();
  keepers.push_back(vxmtest::knownNow(infoPid()));
  EXPECT_FALSE(fs::exists(sock + ".wait"));
}

// A keeper of a build from before build records: it answers "k.ok" without "built".
const char* const kOldKeeper = R"(#!/usr/bin/python3
import json, os, socket, sys
live = int(os.environ.get("OLD_LIVE", "0"))
path = os.environ["VEXMOOR_ZEZAZE_DIR"] + "/host.sock"
os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
try:
    os.unlink(path)
except FileNotFoundError:
    pass
srv = socket.socket(socket.AF_UNIX)
srv.bind(path)
srv.listen(8)
print("listening", flush=True)
while True:
    c, _ = srv.accept()
    f = c.makefile("rb")
    f.readline()
    c.sendall((json.dumps({"t": "k.ok", "pid": os.getpid(), "live": live}, separators=(",", ":")) + "\n").encode())
    for line in f:
        m = json.loads(line)
        if m.get("t") == "h.hello":
            tabs = [{"tab": 1, "kind": "agent", "provider": "claude", "sid": "s-old", "title": "Old", "live": True}]
            st = {"t": "h.state", "tabs": tabs, "old": True}
            c.sendall((json.dumps(st, separators=(",", ":")) + "\n").encode())
    c.close()
)";

TEST_F(Keeper, AnOldKeeperWithoutLiveTabsIsStopped) {
  writeExecutable(fakes + "/vxm-old", kOldKeeper);
  auto old = env->start(fakes + "/vxm-old", {"desk-host"});
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->waitOut("listening", 60s));
  auto& a = startShim();
  int k = attached(a);
  ASSERT_GT(k, 0);
  EXPECT_NE(k, (*old)->pid());
  EXPECT_TRUE(eventually([&] { return !plat::pidRunning((*old)->pid()); }, 30s));
  EXPECT_NE(log().find(fmt::format("stopping keeper {} ({}", (*old)->pid(), "/usr/bin/python3")), std::string::npos)
      << log();
}

TEST_F(Keeper, AnOldKeeperWithLiveTabsStaysUntilThePersonAsks) {
  writeExecutable(fakes + "/vxm-old", kOldKeeper);
  env->set("OLD_LIVE", "2");
  auto old = env->start(fakes + "/vxm-old", {"desk-host"});
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->waitOut("listening", 60s));
  auto& a = startShim();
  auto note = waitMsg(a, [](auto& m) { return m["t"] == "h.shim" && m.contains("keeper_old"); });
  ASSERT_TRUE(note) << a.out() << log();
  EXPECT_EQ((*note)["keeper_pid"], (*old)->pid());
  EXPECT_EQ((*note)["live"], 2);
  send(a, R"({"t":"h.hello"})");
  ASSERT_TRUE(waitMsg(a, [](auto& m) { return m["t"] == "h.state" && m.contains("old"); }));
  send(a, R"({"t":"k.replace"})");
  ASSERT_TRUE(waitMsg(
      a, [](auto& m) { return m["t"] == "swap.resync"; }, 60s))
      << a.out() << log();
  EXPECT_FALSE(plat::pidRunning((*old)->pid()));
  keepers.push_back(vxmtest::knownNow(infoPid()));
  auto body = base::readFile(state + "/tabs.json");
  ASSERT_TRUE(body);
  auto tabs = json::parse(*body);
  ASSERT_TRUE(tabs.is_array()) << tabs.dump();
  ASSERT_EQ(tabs.size(), 1u) << tabs.dump();
  EXPECT_EQ(tabs[0]["Sid"], "s-old");
  EXPECT_EQ(tabs[0]["Want"], "running");
}

TEST_F(Keeper, AnotherUsersHelloGetsNoAnswer) {
  if (plat::ownUid() != 0 || !fs::exists("/usr/bin/python3") || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root, setpriv and the system's python3 to connect as another user";
  auto& a = startShim();
  ASSERT_GT(attached(a), 0);
  // Open the folder and the socket to everyone for this test; the keeper still refuses.
  fs::permissions(env->root(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(state, fs::perms::all);
  fs::permissions(sock, fs::perms::all);
  std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.settimeout(3)
try:
    s.sendall(b'{"t":"k.hello","exe":"","pid":1,"handover":1,"built":0,"ver":"x"}\n')
    print("answer:" + repr(s.recv(100)))
except (BrokenPipeError, ConnectionResetError):
    print("answer:b''")
except Exception as e:
    print("error:" + str(e))
)";
  auto r = env->run("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", script, sock});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The keeper closes the connection unread: an end of stream, or a reset for the unread hello.
  EXPECT_TRUE(r.out == "answer:b''\n" || r.out.find("reset") != std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("k.ok"), std::string::npos) << r.out;
}

// ---- the request files of `vxm desk update` and `vxm desk helper`

class DeskRequests : public Keeper {
 protected:
  // A fake app: answers each request file that appears with `answer` (req id, word).
  void fakeApp(const std::string& reqName, std::function<void(const std::string&, const std::string&)> answer) {
    app = std::jthread([this, reqName, answer](std::stop_token st) {
      std::string req = env->root() + "/desk/" + reqName;
      while (!st.stop_requested()) {
        if (auto b = base::readFile(req)) {
          fs::remove(req);
          auto w = vxmtest::lines(*b);
          if (!w.empty()) {
            auto sp = w[0].find(' ');
            answer(w[0].substr(sp + 1), w[0].substr(0, sp));
          }
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void put(const std::string& name, const json& j) {
    ASSERT_FALSE(base::writeFileAtomic(env->root() + "/desk/" + name, j.dump()));
  }
  std::jthread app;
};

TEST_F(DeskRequests, UpdateStatusPrintsTheAppsAnswer) {
  fs::create_directories(env->root() + "/desk");
  fakeApp("update-now.req", [&](const std::string& id, const std::string& word) {
    EXPECT_EQ(word, "status");
    put("update-now.json", {{"phase", "uptodate"},
                            {"line", "up to date"},
                            {"req", id},
                            {"version", "1.2.3.4567"},
                            {"latest", "1.2.3.4567"},
                            {"verdict", "uptodate"},
                            {"pid", 77}});
  });
  auto r = env->vxm({"desk", "update", "status"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "uptodate: up to date\nThis computer: 1.2.3\nLatest: 1.2.3.4567\nUp to date\n");
}

TEST_F(DeskRequests, HelperStatusPrintsEveryMemberOfTheAppsState) {
  fs::create_directories(env->root() + "/desk");
  fakeApp("helper.req", [&](const std::string& id, const std::string&) {
    put("helper.json", {{"req", id}, {"pid", 5}, {"version", "1.2.3"}, {"live", 2}});
  });
  auto s = env->vxm({"desk", "helper", "status", "--json"});
  EXPECT_EQ(s.exit.code, 0) << s.err;
  auto j = json::parse(s.out);
  std::vector<std::string> keys;
  for (auto it = j["app"].begin(); it != j["app"].end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"req",        "pid",          "version",    "app_vxm",    "helper", "shim_pid",
                                   "shim_built", "shim_mine",    "shim_since", "keeper_old", "live",   "ends",
                                   "ends_names", "running_cmds", "asking",     "local_tools"};
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want) << s.out;
  EXPECT_EQ(j["app"]["live"], 2);
  EXPECT_EQ(j["app"]["version"], "1.2.3");
  EXPECT_EQ(j["app"]["shim_pid"], 0);
  EXPECT_EQ(j["app"]["helper"], false);
  EXPECT_EQ(j["app"]["ends_names"], "");
}

TEST_F(DeskRequests, UpdateWithoutAnAppGivesUpAfterEightSeconds) {
  auto began = std::chrono::steady_clock::now();
  auto r = env->vxm({"desk", "update", "check"});
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err,
            "vxm desk update: Vexmoor Desktop did not answer (not running, or a build from before Update now: quit "
            "and reopen it once, or use Help, Updates)\n");
  EXPECT_GE(took, 7500ms);
  EXPECT_FALSE(fs::exists(env->root() + "/desk/update-now.req"));
  auto bad = env->vxm({"desk", "update", "now", "--wait", "0"});
  EXPECT_EQ(bad.err, "vxm desk update: --wait wants seconds\n");
}

TEST_F(DeskRequests, HelperRestartDeclinedOnTheScreen) {
  fs::create_directories(env->root() + "/desk");
  fakeApp("helper.req", [&](const std::string& id, const std::string& word) {
    put("helper.json", {{"req", id}, {"pid", 5}, {"version", "1.2.3"}, {"helper", true}, {"live", 1}, {"ends", 1}});
    if (word == "restart")
      put("helper-restart.json", {{"req", id}, {"phase", "declined"}, {"src", "cli"}, {"line", "No, thanks"}});
  });
  auto r = env->vxm({"desk", "helper", "restart"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, "vxm desk helper: declined on this computer's screen; nothing was restarted\n");
  EXPECT_EQ(r.out, "declined: No, thanks\n");

  auto s = env->vxm({"desk", "helper", "status", "--json"});
  EXPECT_EQ(s.exit.code, 0) << s.err;
  auto j = json::parse(s.out);
  EXPECT_EQ(j["app"]["version"], "1.2.3");
  EXPECT_EQ(j["restart_ends"], "1 live session(s): ");
  EXPECT_EQ(j["last_restart"]["phase"], "declined");
  EXPECT_TRUE(j["keeper"].is_null());
}

}  // namespace
