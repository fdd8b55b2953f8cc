// Agent sessions of another device: A starts, types into, follows, reads and stops a Claude
// session on B, whose connector runs it (no desktop app there), the session reports through
// B's hook socket, and a Codex sign-in on B is read off its screen and answered from A. With
// B's desk host running, the same calls reach its desktop tabs.
#include <regex>

#include "desk_fixture.h"
#include "harness/agent_home.h"
#include "plat/fs.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/proc.h"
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

  // B's desk host on its pipes, with B's home and agent folder, as B's app starts it; `rule`
  // answers the cards that ask the person there.
  void startDeskHost(vxmtest::deskDriver::confirmRule rule) {
    vxmtest::writeFile(bhome + "/.claude.json", R"({"oauthAccount":{"emailAddress":"me@example.com"}})");
    env->set("HOME", bhome);
    env->set("VEXMOOR_XD_DIR", xdDir);
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_RESUME", "0");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/bzeza");
    env->set("VXM_MACHINE_ID", b.machine);
    auto c = env->start(binPath("vxm"), {"--config-dir", b.dir, "desk-host"});
    env->set("HOME", env->root() + "/ahome");
    env->set("VEXMOOR_XD_DIR", env->root() + "/axd");
    ASSERT_TRUE(c) << c.error().text();
    host = std::make_unique<vxmtest::deskDriver>(std::move(*c), std::move(rule));
    ASSERT_TRUE(eventually([&] { return exists(xdDir + "/xd.sock"); })) << host->child().err();
  }
  // rc-probe calling B's service and held open, its input the test's to write.
  std::unique_ptr<vxmtest::Child> hold(const std::string& svc, const nlohmann::json& req) {
    env->set("VXM_MACHINE_ID", a.machine);
    auto c = env->start(binPath("rc-probe"), {"--config-dir", a.dir, "call", "beta", svc, req.dump()});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::string fakes, logs, bhome, xdDir;
  Dev a, b;
  std::unique_ptr<vxmtest::Child> daemon;
  std::unique_ptr<vxmtest::deskDriver> host;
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

// With B's desktop app open, sessions started from A become its tabs, and every route to a
// tab goes through B's desk host: typing, events, a terminal, the tail, a sign-in, the list.
TEST_F(XdRemoteTest, DesktopTabsThereAreStartedTypedIntoFollowedAndAttached) {
  // The person at B turns the looser mode down.
  startDeskHost([](const nlohmann::json&) { return false; });
  auto started = xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"});
  ASSERT_EQ(started.value("id", ""), "t1") << started;
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  // The tab reports to the desk host, not to the connector's own socket.
  EXPECT_EQ(starts("claude")[0]["env"].value("VEXMOOR_XD_HOOK", ""), xdDir + "/xd.sock");
  EXPECT_TRUE(audited(b, "xd-start", "alpha"));
  const nlohmann::json* t1 = nullptr;
  nlohmann::json ls;
  ASSERT_TRUE(eventually([&] {
    ls = xdJSON({"ls", "beta", "--json"});
    t1 = row(ls, "t1");
    return t1 && !t1->value("sid", "").empty();
  })) << ls;
  std::string sid = t1->value("sid", "");

  RunResult r = xd({"send", "beta", "t1", "hi there"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fileText(logs + "/claude.input").find("hi there") != std::string::npos; }));
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = xd({"events", "beta", "t1", "--tail", "5", "--json"}).out;
    return seen.find("\"t\":\"user\"") != std::string::npos && seen.find("hi there") != std::string::npos;
  })) << seen;
  auto [ok, tail] = callB("xd-tail", {{"id", sid}, {"cwd", bhome + "/w"}, {"meta", {{"provider", "claude"}}}});
  EXPECT_EQ(tail["turns"][0], (nlohmann::json{{"who", "You"}, {"text", "hi there"}})) << tail;

  // A terminal on the tab: the desk host's bytes come out, the keys go in.
  auto term = hold("term", {{"id", "t1"}, {"rows", 30}, {"cols", 100}, {"replay", 4096}});
  ASSERT_TRUE(term);
  EXPECT_TRUE(term->waitErr("{\"ok\":true,\"id\":\"t1\"}", 60s)) << term->err();
  EXPECT_TRUE(eventually([&] { return term->out().find("\u276f") != std::string::npos; })) << term->out();
  // Keys go in as the viewer's typed frames: "d", the length in four bytes, the bytes.
  ASSERT_FALSE(term->write(std::string("d\0\0\0\5", 5) + "typed"));
  EXPECT_TRUE(eventually([&] { return fileText(logs + "/claude.input").find("typed") != std::string::npos; }));
  term->closeStdin();
  EXPECT_EQ(term->wait(60s).code, 0) << term->err();

  // A looser mode asks the person there; turned down, the tab starts in the default mode.
  auto loose = xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--mode", "acceptEdits", "--json"});
  EXPECT_EQ(loose.value("id", ""), "t2") << loose;
  bool asked = false;
  for (const auto& m : host->msgs()) asked = asked || m.value("t", "") == "native.confirm";
  EXPECT_TRUE(asked);
  ASSERT_TRUE(eventually([&] { return starts("claude").size() >= 2; }));
  EXPECT_EQ(starts("claude")[1]["argv"].dump().find("acceptEdits"), std::string::npos) << starts("claude")[1];

  // A sign-in runs in a tab too, read through the desk host's screen and typed into there.
  auto signin = xdJSON({"login", "beta", "codex", "--json"});
  std::string id = signin.value("id", "");
  EXPECT_TRUE(base::hasPrefix(id, "t")) << signin;
  EXPECT_EQ(signin.value("url", ""), "https://auth.example.test/device/long-enough-to-wrap-over-lines") << signin;
  EXPECT_EQ(signin.value("code", ""), "ABCD-EFGH") << signin;
  r = xd({"login", "beta", "codex", "--id", id, "--paste", "7HQ2"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return fileText(logs + "/codex.typed") == "7HQ2\n"; }))
      << fileText(logs + "/codex.typed");
  // A tab this connector did not open for a sign-in takes no pasted code.
  r = xd({"login", "beta", "codex", "--id", "t1", "--paste", "7HQ2"});
  EXPECT_NE(r.err.find("\"t1\" is not a sign-in session started here"), std::string::npos) << r.err;
  auto agents = xdJSON({"agents", "beta", "--json"});
  EXPECT_EQ(agents.value("host", ""), "tab") << agents;
  EXPECT_EQ(agents["agents"].back().value("id", ""), "vxm") << agents;

  // With the app gone the tab routes say so, and sessions start in the connector instead.
  host.reset();
  EXPECT_FALSE(exists(xdDir + "/xd.sock"));
  r = xd({"events", "beta", "t1"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("the desktop app is not running on this device"), std::string::npos) << r.err;
  std::tie(ok, tail) = callB("xd-input", {{"id", "t1"}, {"cmd", "send"}, {"meta", {{"text", "x"}}}});
  EXPECT_EQ(ok.value("error", ""), "the desktop app is not running on this device") << ok;
  std::tie(ok, tail) = callB("term", {{"id", "t1"}});
  EXPECT_EQ(ok.value("error", ""), "the desktop app is not running on this device") << ok;
  ls = xdJSON({"ls", "beta", "--json"});
  EXPECT_EQ(row(ls, "t1"), nullptr) << ls;
  EXPECT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
}

// What decides whether a connector's session shows a setup screen is its screen as it stands,
// not its last bytes replayed on a screen of another size: here a login choice drawn over a
// prompt line on a 60-row terminal, which a 40-row replay would show as the login screen.
TEST_F(XdRemoteTest, ABrokerSessionIsJudgedByItsOwnScreen) {
  std::string own = env->root() + "/drawer";
  vxmtest::writeExecutable(own + "/claude", R"(#!/usr/bin/env python3
import os, sys, termios, tty
tty.setraw(0)
sys.stdout.write("\x1b[2J\x1b[50;1H? for shortcuts\x1b[45;1HSelect login method")
sys.stdout.flush()
with open(os.path.join(os.environ["FAKE_AGENT_LOG"], "drawer.input"), "ab") as f:
    while True:
        b = os.read(0, 1024)
        if not b:
            break
        f.write(b)
        f.flush()
)");
  daemon.reset();
  env->set("HOME", bhome);
  env->set("VEXMOOR_XD_DIR", xdDir);
  env->set("PATH", own + ":" + plat::getEnv("PATH"));
  daemon = connector(b);
  ASSERT_TRUE(daemon);
  env->set("HOME", env->root() + "/ahome");
  env->set("VEXMOOR_XD_DIR", env->root() + "/axd");

  auto [ok, got] =
      callB("xd-start", {{"cwd", bhome + "/w"}, {"rows", 60}, {"cols", 120}, {"meta", {{"provider", "claude"}}}});
  ASSERT_EQ(got.value("id", ""), "p1") << ok;
  // Once the drawing is there, the session is at its prompt, not at a login screen.
  auto term = hold("term", {{"id", "p1"}, {"replay", 4096}});
  ASSERT_TRUE(term);
  EXPECT_TRUE(eventually([&] { return term->out().find("Select login method") != std::string::npos; })) << term->out();
  term->closeStdin();
  (void)term->wait(60s);
  auto ls = xdJSON({"ls", "beta", "--json"});
  const nlohmann::json* p1 = row(ls, "p1");
  ASSERT_TRUE(p1) << ls;
  EXPECT_EQ(p1->dump().find("setup"), std::string::npos) << *p1;
  std::tie(ok, got) = callB("xd-input", {{"id", "p1"}, {"cmd", "keys"}, {"meta", {{"text", "hello"}}}});
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_TRUE(eventually([&] { return fileText(logs + "/drawer.input").find("hello") != std::string::npos; }));
}

// Clients of the hook socket that misbehave, each in its own way, get nothing and are closed;
// a report from a program of another user is not heard at all, and the socket keeps answering.
TEST_F(XdRemoteTest, EachBadHookClientIsClosedUnanswered) {
  ASSERT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  std::string key = starts("claude")[0]["env"].value("VEXMOOR_XD_KEY", "");
  auto status = [&](const std::string& model) {
    return nlohmann::json{{"op", "status"}, {"key", key}, {"model", model}}.dump() + "\n";
  };
  // Another user's program: the same request from a process of uid 65534, which may still
  // reach the socket file (it keeps the right to pass the folder's and the file's modes).
  auto asOther = [&](const std::string& line) -> std::optional<std::string> {
    if (plat::ownUid() != 0 || !exists("/usr/bin/setpriv")) return std::nullopt;
    RunResult r = env->run("/usr/bin/setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                            "--ambient-caps=+dac_override", "python3", "-c",
                            "import socket, sys\n"
                            "c = socket.socket(socket.AF_UNIX)\n"
                            "c.connect(sys.argv[1])\n"
                            "got = b''\n"
                            "try:\n"
                            "    c.sendall(sys.argv[2].encode())\n"
                            "    while True:\n"
                            "        b = c.recv(4096)\n"
                            "        if not b: break\n"
                            "        got += b\n"
                            "except (BrokenPipeError, ConnectionResetError):\n"
                            "    pass\n"
                            "sys.stdout.write('connected ' + got.decode())\n",
                            xdDir + "/conn.sock", line},
                           {}, 60s);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return r.out;
  };
  struct {
    const char* what;
    std::string send;
    bool asAnotherUser;
  } cases[] = {
      {"a line of 2 MiB", std::string(2 << 20, 'x') + "\n", false},
      {"bad JSON", "{\"op\":\n", false},
      {"an op it does not serve", "{\"op\":\"list\"}\n", false},
      {"half a line, then nothing", "{\"op\":\"status\",", false},
      {"nothing at all", "", false},
      {"a good report from another user", status("m-other"), true},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    if (c.asAnotherUser) {
      auto got = asOther(c.send);
      if (!got) {
        std::cout << "not root here: another user's connection is not tried\n";
        continue;
      }
      EXPECT_EQ(*got, "connected ") << c.what;
    } else {
      EXPECT_EQ(hookSay(c.send), "") << c.what;
    }
    // A client that says nothing has its 3 s, and no more than a loaded machine adds.
    if (c.send.empty() || c.send.back() != '\n') EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms) << c.what;
  }
  EXPECT_EQ(hookSay(status("m1")), "{\"ok\":true}\n");
  auto ls = xdJSON({"ls", "beta", "--json"});
  const nlohmann::json* p1 = row(ls, "p1");
  ASSERT_TRUE(p1) << ls;
  EXPECT_NE(p1->dump().find("\"m1\""), std::string::npos) << *p1;
  EXPECT_EQ(p1->dump().find("m-other"), std::string::npos) << *p1;
}

// A thousand clients at once: at most 64 are heard at a time, the rest closed at once, and
// when they are gone the connector holds as many descriptors and threads as before.
TEST_F(XdRemoteTest, AThousandHookClientsLeaveNothingBehind) {
  // The test holds a thousand descriptors at once, more than the usual soft limit of 1024.
  auto limit = plat::raiseOpenFileLimit();
  ASSERT_TRUE(limit) << limit.error().text();
  if (*limit < 2200) GTEST_SKIP() << "this process may open only " << *limit << " descriptors, its hard limit";
  ASSERT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  std::string key = starts("claude")[0]["env"].value("VEXMOOR_XD_KEY", "");
  std::string good = nlohmann::json{{"op", "status"}, {"key", key}, {"model", "m2"}}.dump() + "\n";
  ASSERT_EQ(hookSay(good), "{\"ok\":true}\n");
  std::string proc = "/proc/" + std::to_string(daemon->pid());
  auto count = [](const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
  };
  size_t fds = count(proc + "/fd"), threads = count(proc + "/task");

  std::vector<plat::Fd> conns;
  for (int i = 0; i < 1000; i++)
    if (auto fd = plat::unixConnect(xdDir + "/conn.sock", 5000)) conns.push_back(std::move(*fd));
  EXPECT_GT(conns.size(), 64u);
  for (size_t i = 0; i < conns.size(); i += 2) (void)plat::writeAll(conns[i].get(), good);
  int answered = 0, closed = 0;
  for (size_t i = 0; i < conns.size(); i += 2) {
    std::string got;
    char buf[256];
    for (;;) {
      auto n = plat::readSome(conns[i].get(), buf);
      if (n.err || n.n <= 0) break;
      got.append(buf, static_cast<size_t>(n.n));
    }
    if (got == "{\"ok\":true}\n") answered++;
    else if (got.empty()) closed++;
  }
  EXPECT_EQ(answered + closed, static_cast<int>((conns.size() + 1) / 2));
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
  conns.clear();
  // The connector has other work of its own (its relay link), so a few come and go.
  EXPECT_TRUE(eventually([&] { return count(proc + "/fd") <= fds + 2 && count(proc + "/task") <= threads + 2; }))
      << count(proc + "/fd") << " descriptors (were " << fds << "), " << count(proc + "/task") << " threads (were "
      << threads << ")";
  EXPECT_EQ(hookSay(good), "{\"ok\":true}\n");
}

// The size a session starts with: rows 0 take the agent's own 40 by 120, sizes no terminal has
// the broker's 24 by 80, a sign-in its wide 40 by 300.
TEST_F(XdRemoteTest, ASessionStartsWithASizeItCanUse) {
  vxmtest::writeExecutable(fakes + "/gemini", R"(#!/usr/bin/env python3
import os, sys
size = os.get_terminal_size(0)
with open(os.path.join(os.environ["FAKE_AGENT_LOG"], "gemini.sizes"), "a") as f:
    f.write("%d %d\n" % (size.lines, size.columns))
sys.stdin.readline()
)");
  struct {
    nlohmann::json req;
    std::string size;
  } cases[] = {
      {{{"rows", 0}, {"cols", 200}, {"meta", {{"provider", "gemini"}}}}, "40 120"},
      {{{"rows", 100000}, {"cols", 200}, {"meta", {{"provider", "gemini"}}}}, "24 80"},
      {{{"rows", 30}, {"cols", -5}, {"meta", {{"provider", "gemini"}}}}, "24 80"},
      {{{"rows", 33}, {"cols", 133}, {"meta", {{"provider", "gemini"}}}}, "33 133"},
      {{{"rows", 100000}, {"meta", {{"provider", "gemini"}, {"mode", "login"}}}}, "40 300"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    nlohmann::json req = c.req;
    req["cwd"] = bhome + "/w";
    std::string svc = req["meta"].value("mode", "") == "login" ? "xd-login" : "xd-start";
    auto [ok, got] = callB(svc, req);
    EXPECT_EQ(ok["ok"], true) << req << ok;
    n++;
    std::vector<std::string> sizes;
    EXPECT_TRUE(eventually([&] {
      sizes = vxmtest::lines(fileText(logs + "/gemini.sizes"));
      return sizes.size() >= n;
    }));
    if (sizes.size() >= n) EXPECT_EQ(sizes[n - 1], c.size) << req;
  }
}

// A device that follows a session's events and never reads them: the stream waits on it alone.
// The session, its other callers and the hook socket go on, and once that device is gone the
// connector holds what it held before.
TEST_F(XdRemoteTest, AFollowerThatNeverReadsHoldsNothingElseUp) {
  ASSERT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
  ASSERT_TRUE(eventually([&] { return !starts("claude").empty(); }));
  std::string key = starts("claude")[0]["env"].value("VEXMOOR_XD_KEY", "");
  RunResult r = xd({"send", "beta", "p1", "first"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  std::string sid;
  ASSERT_TRUE(eventually([&] {
    auto ls = xdJSON({"ls", "beta", "--json"});
    const nlohmann::json* p1 = row(ls, "p1");
    sid = p1 ? p1->value("sid", "") : "";
    return !sid.empty();
  }));
  std::string transcript = bhome + "/.claude/projects/" +
                           std::regex_replace(bhome + "/w", std::regex("[^A-Za-z0-9]"), "-") + "/" + sid + ".jsonl";
  ASSERT_TRUE(eventually([&] { return exists(transcript); }));
  std::string proc = "/proc/" + std::to_string(daemon->pid()) + "/task";
  auto threads = [&] {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
  };
  size_t before = threads();

  // The follower's output goes into a pipe nobody reads.
  env->set("VXM_MACHINE_ID", a.machine);
  nlohmann::json req{{"id", "p1"}, {"follow", true}, {"tail", 10}};
  auto stuck = env->start("/bin/sh", {"-c", "\"$0\" --config-dir \"$1\" call beta xd-events \"$2\" | sleep 600",
                                      binPath("rc-probe"), a.dir, req.dump()});
  ASSERT_TRUE(stuck) << stuck.error().text();
  // Far more events than any buffer on the way holds.
  {
    std::ofstream f(transcript, std::ios::app);
    std::string text(2000, 'w');
    for (int i = 0; i < 8000; i++)
      f << nlohmann::json{{"type", "assistant"},
                          {"timestamp", "2026-12-16T10:00:00.000Z"},
                          {"message", {{"role", "assistant"}, {"content", text + std::to_string(i)}}}}
               .dump()
        << "\n";
  }
  auto t0 = std::chrono::steady_clock::now();
  r = xd({"send", "beta", "p1", "second"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return fileText(logs + "/claude.input").find("second") != std::string::npos; }));
  EXPECT_NE(row(xdJSON({"ls", "beta", "--json"}), "p1"), nullptr);
  EXPECT_EQ(hookSay(nlohmann::json{{"op", "status"}, {"key", key}, {"model", "m3"}}.dump() + "\n"), "{\"ok\":true}\n");
  RunResult ev = xd({"events", "beta", "p1", "--tail", "3", "--json"});
  EXPECT_EQ(ev.exit.code, 0) << ev.err;
  std::cout << "others served in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms beside the stuck follower\n";

  (void)(*stuck)->wait(100ms);
  EXPECT_TRUE(eventually([&] { return threads() <= before + 2; }, 60s))
      << threads() << " threads (were " << before << ")";
}

// Ids no session here has, with a slash or control characters in them, are answered in words
// that show them safely, and the connector goes on serving.
TEST_F(XdRemoteTest, IdsOfNoSessionAreAnsweredPlainly) {
  struct {
    std::string svc, id, error;
  } cases[] = {
      {"xd-input", "p1/../p2", "no agent session \"p1/../p2\" on this device"},
      {"xd-input", "p\x1b[31m1\n", "no agent session \"p\\x1b[31m1\\n\" on this device"},
      {"xd-events", "p\x07", "no agent session \"p\\a\" on this device"},
      {"xd-events", "a:../../x", "no agent session \"a:../../x\" on this device"},
      {"xd-input", "a:5b1f0c2e-0000-4000-8000-00000000abcd/agent-x",
       "a subagent takes no messages: send to its session, a:5b1f0c2e-0000-4000-8000-00000000abcd"},
  };
  for (const auto& c : cases) {
    auto [ok, got] = callB(c.svc, {{"id", c.id}, {"cmd", "send"}, {"meta", {{"text", "x"}}}});
    EXPECT_EQ(ok.value("error", ""), c.error) << c.svc << " " << c.id;
  }
  EXPECT_EQ(xdJSON({"start", "beta", "claude", "--cwd", bhome + "/w", "--json"}).value("id", ""), "p1");
}

}  // namespace
