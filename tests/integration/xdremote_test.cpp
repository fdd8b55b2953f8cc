// Agent sessions of another device: A starts, types into, follows, reads and stops a Claude
// session on B, whose connector runs it (no desktop app there), the session reports through
// B's hook socket, and a Codex sign-in on B is read off its screen and answered from A.
#include <regex>

#include "harness/agent_home.h"
#include "plat/fs.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

// A Codex whose device sign-in prints a long address wrapped over three lines and a code, asks
// for a code back and records what is typed; anything else waits like a session.
const char kFakeCodex[] = R"(#!/usr/bin/env python3
import os, sys
log = os.environ.get("FAKE_AGENT_LOG", "")
if sys.argv[1:] == ["login", "status"]:
    print("Not logged in")
    sys.exit(0)
if sys.argv[1:] == ["login", "--device-auth"]:
    url = "https://auth.example.test/device/long-enough-to-wrap-over-lines"
    head = "Open this address to sign in: " + url[:36]
    sys.stdout.write("Welcome to Codex\r\n" + head + "\r\n" + url[36:50] + "\r\n" + url[50:] + "\r\n")
    sys.stdout.write("and enter the code \x1b[1mABCD-EFGH\x1b[0m\r\n")
    sys.stdout.write("callback: http://localhost:1455/auth/callback\r\n")
    sys.stdout.write("Paste code here: ")
    sys.stdout.flush()
    line = sys.stdin.readline()
    with open(os.path.join(log, "codex.typed"), "a") as f:
        f.write(line)
    print("Signed in.")
    sys.exit(0)
sys.stdin.readline()
)";

class XdRemoteTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    fakes = env->root() + "/fakes";
    logs = env->root() + "/agentlog";
    bhome = env->root() + "/bhome";
    xdDir = env->root() + "/bxd";
    fs::create_directories(logs);
    fs::create_directories(bhome + "/w");
    fs::create_directories(fakes);
    vxmtest::fakeAgent(fakes, "claude");
    std::ofstream(fakes + "/codex") << kFakeCodex;
    fs::permissions(fakes + "/codex", fs::perms::owner_all);
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
    // B's connector has its own home and agent folder, the fakes on its path, agent sessions
    // on and no desktop app.
    env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
    env->set("FAKE_AGENT_LOG", logs);
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("VEXMOOR_XD_PUSH", "0");
    env->set("VEXMOOR_XD", "1");
    env->set("VEXMOOR_XD_DIR", xdDir);
    env->set("HOME", bhome);
    daemon = connector(b);
    ASSERT_TRUE(daemon);
    // A's own commands do not share B's folders.
    env->set("HOME", env->root() + "/ahome");
    env->set("VEXMOOR_XD_DIR", env->root() + "/axd");
  }

  RunResult xd(std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", a.machine);
    args.insert(args.begin(), {"--config-dir", a.dir, "xd"});
    return env->run(binPath("vxm"), args, {}, 120s);
  }
  nlohmann::json xdJSON(std::vector<std::string> args) {
    RunResult r = xd(std::move(args));
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto v = base::jsonParse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : nlohmann::json();
  }
  // One rc-probe call to B: the reply line and the result line.
  std::pair<nlohmann::json, nlohmann::json> callB(const std::string& svc, const nlohmann::json& req) {
    RunResult r = call(a, {"beta", svc, req.dump()});
    auto reply = replyOf(r);
    auto line = r.out.substr(0, r.out.find('\n'));
    auto v = base::jsonParse(line);
    return {reply, v ? *v : nlohmann::json()};
  }
  std::vector<nlohmann::json> starts(const std::string& name) {
    std::vector<nlohmann::json> v;
    std::istringstream in(fileText(logs + "/" + name + ".starts"));
    for (std::string l; std::getline(in, l);)
      if (auto j = base::jsonParse(l)) v.push_back(*j);
    return v;
  }
  // One exchange on B's hook socket: what came back before it closed (empty: nothing).
  std::string hookSay(const std::string& line) {
    auto fd = plat::unixConnect(xdDir + "/conn.sock", 5000);
    EXPECT_TRUE(fd) << fd.error().text();
    if (!fd) return "";
    (void)plat::writeAll(fd->get(), line);
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = plat::readSome(fd->get(), buf);
      if (n.err || n.n <= 0) break;
      got.append(buf, static_cast<size_t>(n.n));
    }
    return got;
  }
  const nlohmann::json* row(const nlohmann::json& ls, const std::string& id) {
    for (const auto& d : ls["devices"])
      for (const auto& s : d["sessions"])
        if (s.value("id", "") == id) return &s;
    return nullptr;
  }

  std::string fakes, logs, bhome, xdDir;
  Dev a, b;
  std::unique_ptr<vxmtest::Child> daemon;
};

TEST_F(XdRemoteTest, AClaudeSessionThereIsStartedDrivenReadAndStopped) {
  auto started = xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--mode", "plan", "--json"});
  std::string id = started.value("id", "");
  ASSERT_EQ(id, "p1") << started;
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  auto first = starts("claude")[0];
  std::string argv = first["argv"].dump();
  EXPECT_NE(argv.find(R"("--permission-mode","plan")"), std::string::npos) << argv;
  EXPECT_EQ(first["env"].value("VEXMOOR_XD_HOOK", ""), xdDir + "/conn.sock");
  EXPECT_EQ(modeOf(xdDir + "/conn.sock"), 0600u);
  std::string key = first["env"].value("VEXMOOR_XD_KEY", "");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{24}"))) << key;
  EXPECT_TRUE(audited(b, "xd-start", "alpha"));

  // A looser mode needs the person at B, and nobody is there to say yes.
  RunResult r = xd({"start", "beta", "claude", "--cwd", bhome + "/w", "--mode", "bypassPermissions"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("skip all permission prompts for a new session needs the person's OK in Vexmoor Desktop on "
                       "this computer, and the app is not open"),
            std::string::npos)
      << r.err;

  // The hook socket binds a report to its session by key; other requests get nothing.
  EXPECT_EQ(
      hookSay(
          nlohmann::json{{"op", "status"}, {"key", key}, {"model", "m1"}, {"line", "ctx 12%"}, {"cost", 0.5}}.dump() +
          "\n"),
      "{\"ok\":true}\n");
  EXPECT_EQ(hookSay("{\"op\":\"list\"}\n"), "");
  EXPECT_EQ(hookSay("not json\n"), "");
  EXPECT_EQ(hookSay(nlohmann::json{{"op", "status"}, {"key", std::string(24, '0')}, {"model", "m9"}}.dump() + "\n"),
            "{\"ok\":true}\n");
  auto ls = xdJSON({"ls", "beta", "--json"});
  const nlohmann::json* p1 = row(ls, "p1");
  ASSERT_TRUE(p1) << ls;
  EXPECT_NE(p1->dump().find("\"m1\""), std::string::npos) << *p1;
  EXPECT_NE(p1->dump().find("0.5"), std::string::npos) << *p1;
  EXPECT_EQ(p1->dump().find("m9"), std::string::npos) << *p1;

  r = xd({"send", "beta", "p1", "hello"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fileText(logs + "/claude.input").find("hello") != std::string::npos; }));
  bool userTurn = eventually([&] {
    RunResult ev = xd({"events", "beta", "p1", "--tail", "5", "--json"});
    return ev.out.find("\"t\":\"user\"") != std::string::npos && ev.out.find("hello") != std::string::npos;
  });
  EXPECT_TRUE(userTurn);

  std::string sid = p1->value("sid", "");
  ASSERT_FALSE(sid.empty()) << *p1;
  auto [ok, tail] = callB("xd-tail", {{"id", sid}, {"cwd", bhome + "/w"}, {"meta", {{"provider", "claude"}}}});
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(tail["missing"], false) << tail;
  ASSERT_TRUE(tail["turns"].is_array()) << tail;
  EXPECT_EQ(tail["turns"][0], (nlohmann::json{{"who", "You"}, {"text", "hello"}})) << tail;
  std::tie(ok, tail) = callB("xd-tail", {{"id", sid}, {"meta", {{"provider", "grok"}}}});
  EXPECT_EQ(tail, (nlohmann::json{{"ok", true}, {"turns", nullptr}, {"missing", true}}));
  // An id that could climb out of the transcript folders touches no file.
  std::tie(ok, tail) = callB("xd-tail", {{"id", "../../etc/passwd"}, {"meta", {{"provider", "claude"}}}});
  EXPECT_EQ(tail.value("missing", false), true) << tail;
  std::tie(ok, tail) = callB("xd-tail", {{"id", sid}, {"meta", {{"provider", "vim"}}}});
  EXPECT_EQ(ok.value("error", ""), "unknown provider \"vim\"");

  // Wrong types in the meta count as empty; unknown ids are said plainly.
  std::tie(ok, tail) = callB("xd-input", {{"id", "p9"}, {"cmd", "send"}, {"meta", {{"text", 5}, {"req", "x"}}}});
  EXPECT_EQ(ok.value("error", ""), "no agent session \"p9\" on this device");
  std::tie(ok, tail) = callB("xd-input", {{"id", "claude:" + sid}, {"cmd", "keys"}, {"meta", {{"text", "x"}}}});
  EXPECT_EQ(ok["ok"], true) << ok;

  r = xd({"stop", "beta", "p1"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::string after;
  EXPECT_TRUE(eventually([&] {
    auto now = xdJSON({"ls", "beta", "--json"});
    const nlohmann::json* s = row(now, "p1");
    after = s ? s->dump() : "";
    return !s || after.find("exited") != std::string::npos;
  })) << after;
  // Once its program ended the conversation's id finds the ended copy.
  std::tie(ok, tail) = callB("xd-input", {{"id", "claude:" + sid}, {"cmd", "send"}, {"meta", {{"text", "x"}}}});
  EXPECT_EQ(ok.value("error", ""), "the session is not running");
}

TEST_F(XdRemoteTest, ACodexSignInIsReadOffItsScreenAndAnswered) {
  auto seen = xdJSON({"login", "beta", "codex", "--json"});
  EXPECT_EQ(seen.value("url", ""), "https://auth.example.test/device/long-enough-to-wrap-over-lines") << seen;
  EXPECT_EQ(seen.value("code", ""), "ABCD-EFGH") << seen;
  EXPECT_EQ(seen["paste"], true) << seen;
  std::string id = seen.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(audited(b, "xd-login", "alpha"));

  RunResult r = xd({"login", "beta", "codex", "--id", id, "--paste", "7HQ2"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return fileText(logs + "/codex.typed") == "7HQ2\n"; }))
      << fileText(logs + "/codex.typed");

  // Keys go only into a sign-in this connector opened, and only a short code.
  auto started = xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"});
  std::string other = started.value("id", "");
  r = xd({"login", "beta", "codex", "--id", other, "--paste", "7HQ2"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("\"" + other + "\" is not a sign-in session started here"), std::string::npos) << r.err;
  auto [ok, out] =
      callB("xd-login", {{"id", id}, {"meta", {{"provider", "codex"}, {"paste", std::string(10240, 'A')}}}});
  EXPECT_EQ(ok["ok"], false) << ok;
  std::tie(ok, out) = callB("xd-login", {{"meta", {{"provider", "vim"}}}});
  EXPECT_EQ(ok.value("error", ""), "vim has no sign-in here") << ok;

  // Desktop tabs need the app, which B does not run.
  std::tie(ok, out) = callB("term", {{"id", "t3"}});
  EXPECT_EQ(ok.value("error", ""), "the desktop app is not running on this device") << ok;
  std::tie(ok, out) = callB("xd-events", {{"id", "t3"}});
  EXPECT_EQ(ok.value("error", ""), "the desktop app is not running on this device") << ok;

  auto agents = xdJSON({"agents", "beta", "--json"});
  EXPECT_EQ(agents.value("host", ""), "pty") << agents;
  ASSERT_TRUE(agents["agents"].is_array() && !agents["agents"].empty()) << agents;
  EXPECT_EQ(agents["agents"].back().value("id", ""), "vxm");
  EXPECT_EQ(agents["agents"][0].value("id", ""), "claude");
}

// Clients of the hook socket that misbehave are closed and the socket keeps answering.
TEST_F(XdRemoteTest, TheHookSocketOutlastsBadClients) {
  ASSERT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  std::string key = starts("claude")[0]["env"].value("VEXMOOR_XD_KEY", "");
  EXPECT_EQ(hookSay(std::string(2 << 20, 'x') + "\n"), "");
  // Many silent clients at once: the socket takes a few and closes the rest.
  std::vector<plat::Fd> silent;
  for (int i = 0; i < 200; i++)
    if (auto fd = plat::unixConnect(xdDir + "/conn.sock", 2000)) silent.push_back(std::move(*fd));
  silent.clear();
  bool answers = eventually([&] {
    return hookSay(nlohmann::json{{"op", "status"}, {"key", key}, {"model", "m2"}}.dump() + "\n") == "{\"ok\":true}\n";
  });
  EXPECT_TRUE(answers);
}

}  // namespace
