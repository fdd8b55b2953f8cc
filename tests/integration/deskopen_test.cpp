// Pages asked for on this computer: `vxm desk-host` on its pipes as the app drives it (the
// test reads "h.open" there: no browser is involved), its "open.sock" reached by a socket
// client and by a command the box's model runs, a desktop chat's command asking through its
// own broker, and the decisions' client events at the devservice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "desk_fixture.h"
#include "harness/harness.h"
#include "harness/world.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "xd_client.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test gets an environment, a devservice and a project folder of its own, drives the desk
// host with JSON lines on its stdin and reads the answers from everything the host has printed so
// far. The steps depend on each other: signIn comes before start, ownerAndSocket after it, and a
// chat needs grant before run. Requests on the socket go past the pipes, so a test checks both the
// answer line there and the "h.open" message the app would get.
class DeskOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = vxmtest::startDevWorld("vxa_test_token");
    ASSERT_TRUE(w.env && w.svc);
    env = std::move(w.env);
    svc = std::move(w.svc);
    folder = env->root() + "/proj";
    fs::create_directories(folder);
    // canonical throws on a path that does not exist, so the folder is made first. Links in the
    // path are resolved here once, and every later use has the same spelling.
    folder = fs::canonical(folder).string();
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
    env->set("VEXMOOR_XD_DIR", env->root() + "/xd");
  }
  void TearDown() override {
    // A test that never called start has no host to end. For the others, closing stdin is the
    // request to quit, also after a failed assertion has left the test early; the exit code is not
    // judged here.
    if (host) {
      host->closeStdin();
      (void)host->wait(20s);
    }
  }
  void start() {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::move(*c);
  }
  // write gives back an error, so false means the line went out. An ASSERT in a helper leaves only
  // the helper: the test itself goes on after a failure here.
  void send(const json& m) { ASSERT_FALSE(host->write(m.dump() + "\n")); }
  // The search covers the whole output from message number `from` on, not just what arrives after
  // the call. With 0, an older message that fits is returned at once, so a test that expects a
  // second message of a kind takes count() before it asks.
  std::optional<json> wait(const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 30s,
                           size_t from = 0) {
    return vxmtest::waitMessage([this] { return host->out(); }, fits, limit, from);
  }
  size_t count() { return vxmtest::jsonMessages(host->out()).size(); }
  bool waitFor(const std::function<bool()>& holds, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (holds()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // There is no last check after the deadline: a condition that comes true during the final
    // sleep counts as missed.
    return false;
  }
  // A stored login of the account through the device code, in place of the fixed token, so
  // client events are taken and the command line's origin has an account.
  void signIn(const std::string& email) {
    env->unset("VEXMOOR_TOKEN");
    auto child = env->start(vxmtest::binPath("vxm"), {"login", "--device", "--json"});
    ASSERT_TRUE(child) << child.error().text();
    vxmtest::Child& c = **child;
    // The first line carries the user code, and the command then stays running until that code is
    // approved. The approval therefore has to come between this wait and the wait for the exit.
    ASSERT_TRUE(c.waitOut("\n", 20s)) << c.err();
    json first = json::parse(vxmtest::lines(c.out()).at(0));
    auto r = svc->post("/_dev/device/approve", json{{"user_code", first["user_code"]}, {"email", email}}.dump());
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_EQ(c.wait(30s).code, 0) << c.err();
  }
  std::string state() const { return env->root() + "/zezaze"; }
  std::string sock() const { return env->root() + "/xd/open.sock"; }
  // The owner is on record and "open.sock" answers.
  void ownerAndSocket() {
    send({{"t", "h.account"}, {"account", "a@x.test"}});
    ASSERT_TRUE(waitFor([&] { return base::readFile(state() + "/device-owner").value_or("") == "a@x.test\n"; }))
        << host->err();
    ASSERT_TRUE(waitFor([&] { return plat::pathKind(sock()) == plat::PathKind::socket; })) << host->err();
  }
  // One request line on "open.sock" and its answer line (none without one).
  std::optional<std::string> askLine(const std::string& line) {
    vxmtest::xdTestConn conn(sock());
    if (!conn.ok() || !conn.send(line + "\n")) return std::nullopt;
    return conn.line();
  }
  std::optional<std::string> ask(const json& req) { return askLine(req.dump()); }
  std::vector<json> logRows() {
    std::vector<json> v;
    std::ifstream in(state() + "/open-log.jsonl");
    // A missing log gives no rows, but a half-written line makes parse throw, so this is read once
    // the request's answer is in.
    for (std::string l; std::getline(in, l);) v.push_back(json::parse(l));
    return v;
  }
  std::vector<json> siteEvents() {
    auto r = svc->get("/_dev/events");
    // An unreachable service counts as no events, which lets a polling caller simply try again.
    if (!r) return {};
    std::vector<json> v;
    const json doc = json::parse(r->body);
    for (auto& e : doc["events"])
      if (e.value("type", "") == "open") v.push_back(e);
    return v;
  }
  // Both waits search from the start of the output, so this serves one grant per host: a second
  // call would match the first one's question and confirmation.
  void grant(const std::string& sid) {
    send({{"t", "h.hx.allow"}, {"sid", sid}, {"on", true}, {"cwd", folder}});
    auto q = wait([](const json& m) { return m["t"] == "native.confirm"; });
    ASSERT_TRUE(q) << host->err();
    send({{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", true}});
    ASSERT_TRUE(wait([](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  }
  // The id must be new for each call on a host, since the wait would otherwise find the earlier
  // result. A function that returns a value cannot use ASSERT, so a timeout is recorded as a
  // failure and an empty object goes back.
  json run(const std::string& id, const std::string& sid, const std::string& command) {
    send({{"t", "h.hx.call"}, {"id", id}, {"sid", sid}, {"call", {{"tool", "run"}, {"command", command}}}});
    auto done = wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == id; }, 60s);
    EXPECT_TRUE(done) << host->err();
    return done ? (*done)["result"] : json::object();
  }

  // Members are destroyed in reverse order: the host goes first, then the service, and the
  // environment they run in last.
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
  std::unique_ptr<vxmtest::Child> host;
  std::string folder;
};

TEST_F(DeskOpen, TheOwnersRequestOnOpenSockOpensLogsAndReachesTheService) {
  signIn("a@x.test");
  start();
  ownerAndSocket();
  send({{"t", "h.account"}, {"account", "b@x.test"}});
  // The pipe is read in order, so a host that answers this has already read the account change
  // before it. The owner file is then checked for b's account not having replaced a's.
  send({{"t", "h.hello"}});
  ASSERT_TRUE(wait([](const json& m) { return m["t"] == "h.state"; }));
  EXPECT_EQ(*base::readFile(state() + "/device-owner"), "a@x.test\n");
  send({{"t", "h.account"}, {"account", "a@x.test"}});

  size_t from = count();
  auto a = ask({{"origin", {{"kind", "own"}, {"session", "s1"}, {"account", "A@x.test"}}},
                {"urls", {"https://e.test/p?q=1"}},
                {"where", ""}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, R"({"opened":["https://e.test/p?q=1"],"in":"the default browser"})");
  auto opened = wait([](const json& m) { return m["t"] == "h.open"; }, 10s, from);
  ASSERT_TRUE(opened);
  // Comparing the whole dump also rules out extra keys. The empty "where" of the request has
  // become "default".
  EXPECT_EQ(opened->dump(), R"({"t":"h.open","url":"https://e.test/p?q=1","where":"default"})");
  auto rows = logRows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["asked"], "pane");
  EXPECT_EQ(rows.back()["target"], "outside");
  EXPECT_EQ(rows.back()["result"], "allowed");
  EXPECT_EQ(rows.back()["host"], "e.test");
  EXPECT_EQ(rows.back().size(), 10u);
  // The log names the host but not the page. The search is for the bare text, so any other path
  // beginning with /p in the file would fail it too.
  EXPECT_EQ(base::readFile(state() + "/open-log.jsonl")->find("/p"), std::string::npos);
  std::vector<json> events;
  // The text after << is built only when the wait fails; it lists the calls the service saw and
  // the events it holds.
  ASSERT_TRUE(waitFor([&] { return !(events = siteEvents()).empty(); })) << host->err() << [&] {
    std::string paths;
    if (auto log = svc->log())
      for (auto& e : *log) paths += e["path"].get<std::string>() + " " + e.value("status", json()).dump() + "\n";
    auto ev = svc->get("/_dev/events");
    return paths + (ev ? ev->body : std::string());
  }();
  EXPECT_EQ(events[0]["session"], "s1");
  EXPECT_EQ(events[0]["detail"],
            "allowed pane->outside own https://e.test sess=s1 acct=A@x.test (device owner (no Vexmoor browser here))");

  // The account is the owner's again and only the kind differs, so the refusal comes from the kind
  // of session.
  a = ask({{"origin", {{"kind", "agent"}, {"account", "a@x.test"}}}, {"urls", {"https://e.test"}}, {"where", ""}});
  ASSERT_TRUE(a);
  EXPECT_EQ(json::parse(*a)["error"],
            "not opened: this is a shared session; Vexmoor has no browser of its own on this computer yet, so a page "
            "from it never opens in another app. The address: https://e.test/");
  // Nine addresses are one over the limit of eight. Leaving out "where" is not what makes the
  // request bad: the one for /two below leaves it out as well and is opened.
  json nine = json::array();
  for (int i = 0; i < 9; i++) nine.push_back("https://e.test/");
  a = ask({{"origin", {{"kind", "own"}, {"account", "a@x.test"}}}, {"urls", nine}});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, R"({"error":"bad request"})");
  EXPECT_EQ(askLine("not json").value_or(""), R"({"error":"bad request"})");

  // A second desk host on the same folders finds the socket in use; the first still answers.
  auto second = env->start(vxmtest::binPath("vxm"), {"desk-host"});
  ASSERT_TRUE(second);
  (void)(*second)->write("{\"t\":\"h.hello\"}\n");
  // The second host's answer shows that it is up and running, so the next request really is made
  // with both hosts alive.
  ASSERT_TRUE(
      vxmtest::waitMessage([&] { return (*second)->out(); }, [](const json& m) { return m["t"] == "h.state"; }, 20s));
  from = count();
  a = ask({{"origin", {{"kind", "own"}, {"account", "a@x.test"}}}, {"urls", {"https://e.test/two"}}});
  ASSERT_TRUE(a);
  // This reads the first host's output, from the count taken before the request, which proves
  // which of the two got it.
  EXPECT_TRUE(wait([](const json& m) { return m["t"] == "h.open" && m["url"] == "https://e.test/two"; }, 10s, from));
  (*second)->closeStdin();
  EXPECT_EQ((*second)->wait(20s).code, 0);
}

TEST_F(DeskOpen, AChatCommandAsksThroughItsOwnBroker) {
  start();
  ownerAndSocket();
  grant("c1");
  size_t from = count();
  json r = run("r1", "c1", "vxm open-url -a Firefox https://e.test/x");
  ASSERT_TRUE(r.contains("output")) << r.dump();
  EXPECT_EQ(r["exit"], 0) << r.dump();
  EXPECT_NE(r.value("output", std::string()).find("opened https://e.test/x in Firefox"), std::string::npos) << r.dump();
  auto opened = wait([](const json& m) { return m["t"] == "h.open"; }, 10s, from);
  ASSERT_TRUE(opened);
  // The app gets the browser's name in lower case, while the command's own output keeps it as
  // typed.
  EXPECT_EQ((*opened)["where"], "firefox");

  // Five and four addresses each fit the limit of eight, but together they make nine. The refusal
  // shows that the count runs over all open-url calls of one command, not over each call.
  std::string five, four;
  for (int i = 0; i < 5; i++) five += " https://e.test/" + std::to_string(i);
  for (int i = 0; i < 4; i++) four += " https://f.test/" + std::to_string(i);
  r = run("r2", "c1", "vxm open-url" + five + " && vxm open-url" + four);
  EXPECT_NE(r["exit"], 0) << r.dump();
  EXPECT_NE(r.value("output", std::string()).find("open-url: one command opens at most 8 pages"), std::string::npos)
      << r.dump();
  // The broker is gone with its command.
  for (auto& e : fs::directory_iterator(env->root() + "/run/vxm-agent"))
    EXPECT_FALSE(e.path().filename().string().starts_with("open-")) << e.path();
}

TEST_F(DeskOpen, OpenURLWithoutABrokerSaysHowToUseIt) {
  auto r = env->vxm({"open-url", "https://e.test"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: open-url: give it http or https addresses\n");
}

// The box's model runs `vxm open-url` through this command line's tools: the request is
// forwarded to the desk host, and refused there when the desk host is gone.
TEST_F(DeskOpen, AModelsCommandIsForwardedOrRefusedHere) {
  const std::string vxm = vxmtest::binPath("vxm");
  // Queues one scripted turn for the model: a text holding the tool call, then the end of the
  // turn. It is used once, so every run of the command line below needs a request before it.
  auto request = [&](const std::string& address) {
    json call = {{"tool", "run"}, {"command", "sh -c '" + vxm + " open-url " + address + "'"}, {"timeout", 60}};
    json steps = {{{"kind", "text"}, {"payload", "On it.\n[TOOLCALL]\n" + call.dump() + "\n[/TOOLCALL]\n"}},
                  {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}};
    auto p = svc->post("/_dev/box/turns", json{{"steps", steps}, {"times", 1}}.dump());
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200) << p->body;
  };
  request("https://e.test/gone");
  auto r = env->vxm({"-p", "--host", "--cwd", folder, "--allow", "command:sh *", "go"}, "", 60s);
  // The refusal is only the output of the model's tool call; the turn itself ends well, hence exit
  // code 0.
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("open-url: not opened: the Vexmoor app is not running on this computer, and a page from a "
                       "command opens only through it. The address: https://e.test/gone"),
            std::string::npos)
      << r.out;
  auto rows = logRows();
  // No desk host has run yet in this test, so the refusing side wrote this row itself, to the same
  // log.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["result"], "refused");

  // Signed in as the owner, the command line's session is the owner's own.
  signIn("a@x.test");
  start();
  ownerAndSocket();
  size_t from = count();
  request("https://e.test/here");
  r = env->vxm({"-p", "--host", "--cwd", folder, "--allow", "command:sh *", "go"}, "", 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("opened https://e.test/here in the default browser"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(wait([](const json& m) { return m["t"] == "h.open" && m["url"] == "https://e.test/here"; }, 10s, from));
  rows = logRows();
  // One row more than before: a forwarded request is logged once, not by the command and the host
  // both.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["origin"], "own");
  EXPECT_EQ(rows[1]["account"], "a@x.test");
}

}  // namespace
