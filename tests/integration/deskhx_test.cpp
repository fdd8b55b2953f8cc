// `vxm desk-host` running a desktop chat's commands, driven on its pipes as the app drives it,
// on a computer enrolled in remote control: the commands run contained, stream their output,
// and Stop ends everything they started.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "desk_fixture.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

class DeskHx : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    folder = env->root() + "/proj";
    cfg = env->root() + "/config";
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
    // Enrolled: the config folder holds device keys, so chat commands run in the sandbox.
    fs::create_directories(cfg + "/remote/ab12cd34");
    std::ofstream(cfg + "/remote/ab12cd34/sealed.bin") << "device keys";
  }
  bool sandboxHere() {
    if (plat::landlockAbi() < 1) return false;
    auto r = env->vxm({"__contain", "--", "true"});
    return r.exit.code == 0;
  }
  void start() {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::move(*c);
  }
  void send(const json& m) { ASSERT_FALSE(host->write(m.dump() + "\n")); }
  std::optional<json> wait(const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 20s) {
    return vxmtest::waitMessage([this] { return host->out(); }, fits, limit, 0);
  }
  // Each grant's question and answer are the ones after what came before it.
  void grant(const std::string& sid = "c1") {
    const size_t from = vxmtest::jsonMessages(host->out()).size();
    auto after = [&](const std::function<bool(const json&)>& fits) {
      return vxmtest::waitMessage([this] { return host->out(); }, fits, 20s, from);
    };
    send({{"t", "h.hx.allow"}, {"sid", sid}, {"on", true}, {"cwd", folder}});
    auto q = after([](const json& m) { return m["t"] == "native.confirm"; });
    ASSERT_TRUE(q) << host->err();
    send({{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", true}});
    ASSERT_TRUE(after([](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  }
  std::string streamed(const std::string& id) {
    std::string s;
    for (auto& m : vxmtest::jsonMessages(host->out()))
      if (m["t"] == "h.hx.out" && m["id"] == id) s += *base::decodeBase64(m["b64"].get<std::string>());
    return s;
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> host;
  std::string folder, cfg;
};

TEST_F(DeskHx, AContainedRunStreamsAndStopEndsItsWholeTree) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  grant();
  send({{"t", "h.hx.call"},
        {"id", "r1"},
        {"sid", "c1"},
        {"call", {{"tool", "run"}, {"command", "printf 'a\\nb\\n'; echo GITHUB_TOKEN=abc123; touch made-here"}}}});
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "r1"; });
  ASSERT_TRUE(done) << host->err();
  EXPECT_EQ((*done)["result"]["exit"], 0) << (*done)["result"].dump();
  EXPECT_EQ(streamed("r1"), "a\nb\nGITHUB_TOKEN=[hidden]\n");
  EXPECT_TRUE(fs::exists(folder + "/made-here"));  // the project folder was opened to the sandbox
  // Inside, the device keys are out of sight.
  send({{"t", "h.hx.call"},
        {"id", "k1"},
        {"sid", "c1"},
        {"call", {{"tool", "run"}, {"command", "cat " + cfg + "/remote/ab12cd34/sealed.bin"}}}});
  auto keys = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "k1"; });
  ASSERT_TRUE(keys);
  EXPECT_EQ((*keys)["result"]["ok"], false);
  EXPECT_EQ((*keys)["result"]["output"].get<std::string>().find("device keys"), std::string::npos);

  send({{"t", "h.hx.call"},
        {"id", "s1"},
        {"sid", "c1"},
        {"call", {{"tool", "run"}, {"command", "sleep 300 & sleep 300"}}}});
  std::vector<std::pair<int, uint64_t>> sleeps;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (sleeps.size() < 2 && std::chrono::steady_clock::now() < end) {
    sleeps = vxmtest::processesBelow(host->pid(), {"sleep", "300"});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(sleeps.size(), 2u);
  auto asked = std::chrono::steady_clock::now();
  send({{"t", "h.hx.stop"}, {"id", "s1"}});
  auto stopped = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "s1"; }, 60s);
  ASSERT_TRUE(stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_EQ((*stopped)["result"]["stopped"], true);
  // Nothing of the run is left: the two sleeps are gone (a reused pid has another start).
  auto gone = std::chrono::steady_clock::now() + 5s;
  for (auto [pid, start] : sleeps) {
    while (vxmtest::stillRuns(pid, start) && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(vxmtest::stillRuns(pid, start)) << pid;
  }
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

// A host killed outright (a crash, the out-of-memory killer) takes its chat's running command
// with it, contained or not: nothing the command started is left running under init.
TEST_F(DeskHx, AKilledHostLeavesNothingOfItsRunningCommand) {
  struct Case {
    bool contained;
    std::string command;
  } cases[] = {
      // Inside the sandbox even a process that left the command's session goes with it.
      {true, "setsid sleep 321 & sh -c 'sleep 321'"},
      {false, "sleep 321 & sh -c 'sleep 321'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contained ? "contained" : "not contained");
    if (c.contained && !sandboxHere()) continue;
    if (!c.contained) fs::remove_all(cfg + "/remote");
    start();
    grant();
    send({{"t", "h.hx.call"}, {"id", "k1"}, {"sid", "c1"}, {"call", {{"tool", "run"}, {"command", c.command}}}});
    auto end = std::chrono::steady_clock::now() + 30s;
    while (vxmtest::processesBelow(host->pid(), {"sleep", "321"}).size() < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(vxmtest::processesBelow(host->pid(), {"sleep", "321"}).size(), 2u) << host->err();
    auto procs = vxmtest::commandTree(host->pid(), "321");
    host->signal(plat::sigKill);
    (void)host->wait(20s);
    auto left = vxmtest::stillRunning(procs, 30s);
    for (const auto& k : left) {
      ADD_FAILURE() << "still running: " << k.pid << " " << fmt::format("{}", fmt::join(plat::procArgv(k.pid), " "));
      vxmtest::endKnown(k);
    }
    host.reset();
  }
}

// A contained command reaches its page-open broker from inside the sandbox (the test reads
// "h.open": no browser is involved).
TEST_F(DeskHx, AContainedCommandAsksForAPageThroughItsBroker) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  send({{"t", "h.account"}, {"account", "a@x.test"}});
  grant();
  send({{"t", "h.hx.call"},
        {"id", "o1"},
        {"sid", "c1"},
        {"call", {{"tool", "run"}, {"command", "vxm open-url https://e.test/inside"}}}});
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "o1"; });
  ASSERT_TRUE(done) << host->err();
  EXPECT_EQ((*done)["result"]["exit"], 0) << (*done)["result"].dump();
  EXPECT_NE((*done)["result"]["output"].get<std::string>().find("opened https://e.test/inside in the default browser"),
            std::string::npos)
      << (*done)["result"].dump();
  EXPECT_TRUE(wait([](const json& m) { return m["t"] == "h.open" && m["url"] == "https://e.test/inside"; }, 5s));
}

// A chat's first contained result says which home places its commands see; the next ones
// leave it out.
TEST_F(DeskHx, AChatsFirstContainedResultSaysWhatOfTheHomesShows) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  send({{"t", "h.account"}, {"account", "a@x.test"}});
  grant();
  std::vector<json> results;
  for (const char* id : {"n1", "n2"}) {
    send({{"t", "h.hx.call"}, {"id", id}, {"sid", "c1"}, {"call", {{"tool", "run"}, {"command", "true"}}}});
    auto done = wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == id; });
    ASSERT_TRUE(done) << host->err();
    results.push_back((*done)["result"]);
  }
  ASSERT_TRUE(results[0].contains("note_home")) << results[0].dump();
  EXPECT_NE(results[0]["note_home"].get<std::string>().find("home"), std::string::npos) << results[0].dump();
  EXPECT_FALSE(results[1].contains("note_home")) << results[1].dump();
}

// A group chat's contained command listens on loopback only, however the text hides the
// address: the sandbox refuses the bind itself, with the guard's sentence.
TEST_F(DeskHx, AGroupChatsContainedCommandBindsLoopbackOnly) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  grant("gc-team");
  struct tc {
    std::string id, command, said;
  };
  const tc cases[] = {
      {"b1", "a=0.0.0; eval \"python3 -c \\\"import socket;s=socket.socket();s.bind(('$a.0',0))\\\"\"",
       "a server on `0.0.0.0:0` would listen on all of this computer's network interfaces"},
      {"b2", "python3 -c \"import socket;s=socket.socket(socket.AF_INET6);s.bind(('::',0))\"",
       "a server on `[::]:0` would listen on all"},
      {"b3", "python3 -c \"import socket;s=socket.socket();s.listen()\"", "a server on `0.0.0.0:0` would listen"},
      {"b4",
       "python3 -c \"import socket;s=socket.socket();s.bind(('127.0.0.1',0));s.listen();"
       "u=socket.socket(socket.AF_UNIX);u.bind('here.sock');u.listen();print('bound')\"",
       ""},
  };
  for (const auto& c : cases) {
    send({{"t", "h.hx.call"}, {"id", c.id}, {"sid", "gc-team"}, {"call", {{"tool", "run"}, {"command", c.command}}}});
    auto done = wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == c.id; }, 30s);
    ASSERT_TRUE(done) << c.id << host->err();
    const json& r = (*done)["result"];
    std::string out = r.value("output", "");
    if (c.said.empty()) {
      EXPECT_EQ(r["exit"], 0) << c.id << " " << r.dump();
      EXPECT_EQ(out, "bound\n") << c.id;
      EXPECT_TRUE(fs::exists(folder + "/here.sock")) << c.id;
      continue;
    }
    EXPECT_NE(r["exit"], 0) << c.id << " " << r.dump();
    EXPECT_NE(out.find("PermissionError"), std::string::npos) << c.id << " " << out;
    EXPECT_NE(out.find("vxm: not run: " + c.said), std::string::npos) << c.id << " " << out;
  }
  // Its temporary folder is the chat's, under all three names.
  send({{"t", "h.hx.call"},
        {"id", "t1"},
        {"sid", "gc-team"},
        {"call", {{"tool", "run"}, {"command", "echo \"$TMPDIR|$TEMP|$TMP\""}}}});
  auto tmp = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "t1"; }, 30s);
  ASSERT_TRUE(tmp) << host->err();
  std::string t = fs::canonical(folder).string() + "/.vxm-tmp";
  std::string said = (*tmp)["result"].value("output", "");
  EXPECT_TRUE(said == t + "|" + t + "|" + t + "\n" ||
              said == folder + "/.vxm-tmp|" + folder + "/.vxm-tmp|" + folder + "/.vxm-tmp\n")
      << said;
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

// A desktop chat's credential relay is reached by the command it was made for alone: another
// chat's command and a group chat's find nothing where it listens, while its own git asks it.
TEST_F(DeskHx, ACredentialRelayIsReachedByItsOwnCommandAlone) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  send({{"t", "h.account"}, {"account", "a@x.test"}});
  grant();
  grant("c2");
  grant("gc-team");
  send({{"t", "h.hx.call"},
        {"id", "r1"},
        {"sid", "c1"},
        {"call",
         {{"tool", "run"},
          {"command", "echo \"sock=$VXM_GITCRED_SOCK\"; [ -S \"$VXM_GITCRED_SOCK\" ] && echo OWN-RELAY; sleep 60"}}}});
  std::string own;
  ASSERT_TRUE(
      vxmtest::waitCondition([&] { return (own = streamed("r1")).find("OWN-RELAY\n") != std::string::npos; }, 30s))
      << own << host->err();
  const std::string sock = own.substr(5, own.find('\n') - 5);
  ASSERT_FALSE(sock.empty()) << own;
  const std::string relay = fs::path(sock).parent_path().string();
  const std::string around = fs::path(relay).parent_path().string();
  const std::string look = "[ -e '" + sock + "' ] && echo SEEN; ls -A '" + relay +
                           "' 2>/dev/null && echo LISTED; ls -A '" + around + "' 2>/dev/null | grep -c '" +
                           fs::path(relay).filename().string() + "'; true";
  for (const char* sid : {"c2", "gc-team"}) {
    const std::string id = std::string("l-") + sid;
    send({{"t", "h.hx.call"}, {"id", id}, {"sid", sid}, {"call", {{"tool", "run"}, {"command", look}}}});
    auto done = wait([&](const json& m) { return m["t"] == "h.hx.done" && m["id"] == id; }, 30s);
    ASSERT_TRUE(done) << sid << host->err();
    EXPECT_EQ((*done)["result"].value("output", ""), "0\n") << sid << " " << (*done)["result"].dump();
  }
  send({{"t", "h.hx.stop"}, {"id", "r1"}});
  EXPECT_TRUE(wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "r1"; }, 60s));
  EXPECT_TRUE(vxmtest::waitCondition([&] { return !fs::exists(relay); }, 20s)) << "the relay's folder goes with it";
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

// The status file of a contained command lies where the command can write: a failed `vxm fw`
// step inside a pipe that ends well still fails the run, and the file is gone afterwards.
TEST_F(DeskHx, AContainedRunReportsAFailedStepInsideAPipe) {
  if (!sandboxHere()) GTEST_SKIP() << "this kernel offers no user namespaces or Landlock";
  start();
  grant();
  send({{"t", "h.hx.call"},
        {"id", "f1"},
        {"sid", "c1"},
        {"call",
         {{"tool", "run"},
          {"command", "echo \"$VXM_HX_STATUS\"; echo 'vxm fw build 3' >> \"$VXM_HX_STATUS\" | cat; true"}}}});
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "f1"; });
  ASSERT_TRUE(done) << host->err();
  const json& r = (*done)["result"];
  EXPECT_EQ(r["exit"], 3) << r.dump();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["note"],
            "`vxm fw build` failed (exit 3) inside this command; the pipe after it reported 0. Run it again without | "
            "tail or | head to see why.");
  std::string status = streamed("f1");
  ASSERT_TRUE(status.ends_with("\n")) << status;
  status.pop_back();
  EXPECT_TRUE(status.starts_with(fs::canonical(folder).string() + "/.vxm-tmp/vxm-hx-status-")) << status;
  EXPECT_FALSE(fs::exists(status));
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

TEST_F(DeskHx, ACallLineThatIsNoJsonIsAnswered) {
  start();
  grant();
  // A command whose text is no UTF-8 cannot be read as JSON; its call still gets an answer.
  ASSERT_FALSE(
      host->write("{\"t\":\"h.hx.call\",\"id\":\"u1\",\"sid\":\"c1\",\"call\":{\"tool\":\"run\","
                  "\"command\":\"echo \xff\xfe\"}}\n"));
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "u1"; });
  ASSERT_TRUE(done) << host->err();
  EXPECT_EQ((*done)["result"]["ok"], false);
  host->closeStdin();
  EXPECT_EQ(host->wait(20s).code, 0) << host->err();
}

// A group chat granted with a project nobody published: the clone needs the account's git
// token, which git gets from this program's credential helper, which asks the service for it.
// The service's git is served over HTTPS: the helper gives no token to a plain-HTTP git that
// the service has not named.
TEST(DeskHxSync, AnUnpublishedProjectIsClonedThroughTheCredentialHelper) {
  if (plat::lookPath("git").empty()) GTEST_SKIP() << "git is not installed";
  auto made = vxmtest::TestEnv::create();
  ASSERT_TRUE(made) << made.error().text();
  auto& env = **made;
  const std::string certDir = vxmtest::makeCert(env, "cert");
  ASSERT_FALSE(certDir.empty());
  const std::string cert = certDir + "/cert.pem";
  auto svc = env.start(vxmtest::binPath("vxm-devservice"),
                       {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0", "--tls-cert", cert, "--tls-key",
                        certDir + "/key.pem", "--auto-approve"});
  ASSERT_TRUE(svc) << svc.error().text();
  ASSERT_TRUE((*svc)->waitOut("listening https://", 60s)) << (*svc)->err();
  ASSERT_TRUE((*svc)->waitOut("\n", 1s));
  std::string out = (*svc)->out();
  const std::string first = out.substr(0, out.find('\n'));
  const int port = std::stoi(first.substr(first.rfind(':') + 1));
  // The service's API over plain HTTP; its git, as the service names it, over HTTPS.
  env.set("VEXMOOR_URL", first.substr(10));
  env.set("SSL_CERT_FILE", cert);
  env.set("GIT_SSL_CAINFO", cert);
  env.set("VXM_NO_GIT_SETUP", "1");
  env.set("VEXMOOR_DESK_NO_KEEP", "1");
  env.set("VEXMOOR_ZEZAZE_DIR", env.root() + "/zezaze");
  auto login = env.vxm({"login", "--device"});
  ASSERT_EQ(login.exit.code, 0) << login.out << login.err;
  vxmtest::HttpClient admin(port);
  auto repo =
      admin.post("/_dev/git/repos", R"({"owner":"dev","name":"proj","public":false,"files":{"README.md":"hi\n"}})");
  ASSERT_TRUE(repo && repo->status == 200) << (repo ? repo->body : repo.error().text());

  auto started = env.start(vxmtest::binPath("vxm"), {"desk-host"});
  ASSERT_TRUE(started) << started.error().text();
  auto& host = **started;
  auto wait = [&](const std::function<bool(const json&)>& fits, std::chrono::milliseconds limit = 60s) {
    return vxmtest::waitMessage([&] { return host.out(); }, fits, limit, 0);
  };
  const std::string folder = env.root() + "/proj";
  ASSERT_FALSE(host.write(
      json({{"t", "h.hx.allow"}, {"sid", "gc-team"}, {"on", true}, {"cwd", folder}, {"repo", "dev/proj"}}).dump() +
      "\n"));
  auto q = wait([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host.err();
  ASSERT_FALSE(host.write(json({{"t", "native.confirmed"}, {"rid", (*q)["rid"]}, {"ok", true}}).dump() + "\n"));
  ASSERT_TRUE(wait([](const json& m) { return m["t"] == "h.hx.grant" && m["on"] == true; }));
  ASSERT_FALSE(host.write(json({{"t", "h.hx.call"},
                                {"id", "p1"},
                                {"sid", "gc-team"},
                                {"repo", "dev/proj"},
                                {"call", {{"tool", "run"}, {"command", "cat README.md"}}}})
                              .dump() +
                          "\n"));
  auto done = wait([](const json& m) { return m["t"] == "h.hx.done" && m["id"] == "p1"; });
  ASSERT_TRUE(done) << host.err();
  std::string got = (*done)["result"].value("output", "");
  const std::string prefix = "project folder: " + folder + " is now a checkout of dev/proj at ";
  ASSERT_TRUE(got.starts_with(prefix)) << got << host.err();
  std::string rest = got.substr(prefix.size());
  ASSERT_GE(rest.size(), 8u);
  EXPECT_EQ(rest.substr(0, 7).find_first_not_of("0123456789abcdef"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(7), "\nhi\n");
  // git had to ask: the helper fetched the account's git credential once.
  auto log = admin.get("/_dev/log");
  ASSERT_TRUE(log && log->status == 200);
  int asks = 0;
  for (size_t p = 0; (p = log->body.find("\"path\":\"/api/cli/git-credential\"", p)) != std::string::npos; p++) asks++;
  EXPECT_EQ(asks, 1) << log->body.substr(0, 2000);
  // The token git was given is kept for the next runs, sealed: the file never holds it.
  auto kept = base::readFile(env.configDir() + "/git-credential.json");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->find("vxg_"), std::string::npos) << *kept;
  EXPECT_NE(kept->find("\"host\":\"127.0.0.1:"), std::string::npos) << *kept;
  host.closeStdin();
  EXPECT_EQ(host.wait(20s).code, 0) << host.err();
}

}  // namespace
