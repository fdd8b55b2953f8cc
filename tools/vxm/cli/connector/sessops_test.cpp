// The session-ops worker against the devservice and a desk host's socket that this test
// answers: a claim and a result that verify, the switch and the never-ask refusals, a card
// used once, and nothing typed for a refused operation.
#include "connector/sessops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "harness/harness.h"
#include "harness/http_client.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "remote/remote.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A desk host's socket with one running Claude tab "t1" ("Fix build", session "s1"), which
// records the input it is sent.
class fakeDesk {
 public:
  explicit fakeDesk(const std::string& path) {
    auto l = plat::unixListen(path);
    EXPECT_TRUE(l);
    if (!l) return;
    fd_ = std::move(*l);
    (void)plat::setNonBlocking(fd_.get(), true);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  std::vector<json> inputs() {
    std::lock_guard lk(mu_);
    return inputs_;
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto w = plat::waitIO(fd_.get(), false, -1, 50);
      if (!w || *w != plat::Wake::ready) continue;
      auto c = plat::unixAccept(fd_.get());
      if (!c) continue;
      std::string line;
      char ch;
      while (line.size() < (1 << 20)) {
        auto r = plat::recvSome(c->get(), &ch, 1);
        if (r.n <= 0 || ch == '\n') break;
        line += ch;
      }
      auto req = base::jsonParse(line);
      json reply = {{"ok", true}};
      if (req && (*req)["op"] == "list") {
        reply["sessions"] = json::array({{{"id", "t1"},
                                          {"provider", "claude"},
                                          {"sid", "s1"},
                                          {"title", "Fix build"},
                                          {"state", "running"},
                                          {"agent", {{"state", "idle"}, {"events", false}}}}});
      } else if (req && (*req)["op"] == "start") {
        std::lock_guard lk(mu_);
        inputs_.push_back(*req);
        reply["id"] = "t2";
        reply["sid"] = "s2";
        reply["prompted"] = true;
      } else if (req && (*req)["op"] == "input") {
        std::lock_guard lk(mu_);
        inputs_.push_back(*req);
        reply["id"] = "submitted";
      }
      std::string out = base::jsonEncode(reply) + "\n";
      (void)plat::sendSome(c->get(), out.data(), out.size());
    }
  }
  plat::Fd fd_;
  std::mutex mu_;
  std::vector<json> inputs_;
  std::jthread thread_;
};

class SessOpsWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    dev = env->root() + "/a";
    env->set("VXM_LOGIN_NO_READY", "1");
    env->set("VXM_NO_GIT_SETUP", "1");
    env->set("VXM_NO_BROWSER", "1");
    env->set("VXM_MACHINE_ID", "machine-a");
    login();
    for (std::vector<std::string> args : {std::vector<std::string>{"keys", "--new"}, {"genesis", "alpha", "cli"}}) {
      args.insert(args.begin(), {"--config-dir", dev});
      auto r = env->run(vxmtest::binPath("rc-probe"), args, {}, 60s);
      ASSERT_EQ(r.exit.code, 0) << r.err;
    }
    home = env->home();
    for (auto& [k, v] :
         std::vector<std::pair<std::string, std::string>>{{"VEXMOOR_CONFIG_DIR", dev},
                                                          {"VEXMOOR_URL", svc->url()},
                                                          {"VXM_MACHINE_ID", "machine-a"},
                                                          {"VEXMOOR_XD", "1"},
                                                          {"VEXMOOR_XD_DIR", env->root() + "/xd"},
                                                          {"VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze"},
                                                          {"HOME", home}}) {
      saved.emplace_back(k, plat::getEnv(k.c_str()));
      plat::setEnv(k.c_str(), v);
    }
    fs::create_directories(env->root() + "/xd");
    fs::create_directories(env->root() + "/zezaze");
    desk = std::make_unique<fakeDesk>(env->root() + "/xd/xd.sock");
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    c->fixedToken.clear();
    auto local = openLocal(*c);
    ASSERT_TRUE(local) << local.error().text();
    ASSERT_FALSE((*local)->loadKeys());
    devID = (*local)->keys->id();
  }
  void TearDown() override {
    desk.reset();
    for (auto& [k, v] : saved) {
      if (v.empty()) plat::unsetEnv(k.c_str());
      else plat::setEnv(k.c_str(), v);
    }
  }
  void login() {
    auto child =
        env->start(vxmtest::binPath("vxm"), {"--config-dir", dev, "login", "--device", "--json", "--no-remote"});
    ASSERT_TRUE(child) << child.error().text();
    vxmtest::Child& ch = **child;
    ASSERT_TRUE(ch.waitOut("\n", 20s)) << ch.err();
    auto first = base::jsonParse(ch.out().substr(0, ch.out().find('\n')));
    ASSERT_TRUE(first && first->contains("user_code")) << ch.out();
    auto r = svc->post("/_dev/device/approve", json{{"user_code", (*first)["user_code"]}}.dump());
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_EQ(ch.wait(30s).code, 0) << ch.err();
  }
  void agentsSwitch(bool on) {
    auto local = openLocal(*c);
    ASSERT_TRUE(local);
    ASSERT_FALSE((*local)->changeState([&](rcState& s) {
      s.Agents = on;
      s.Name = "alpha";
    }));
  }
  void queue(json op) {
    op["dev"] = devID;
    auto r = svc->post("/_dev/sessops", op.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  json ops() {
    auto r = svc->get("/_dev/sessops");
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return json();
    auto v = base::jsonParse(r->body);
    return v ? (*v)["ops"] : json();
  }
  // The text of the operation's result post.
  std::string result(const json& op) {
    for (const auto& p : op["posts"])
      if (p.value("phase", "") == "result") return p.value("text", "");
    return "";
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
  std::string dev, home, devID;
  std::vector<std::pair<std::string, std::string>> saved;
  std::unique_ptr<fakeDesk> desk;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
};

TEST_F(SessOpsWorker, AReadIsClaimedRunAndAnsweredWithSignatures) {
  vxmtest::writeFile(home + "/.claude/projects/-work/s1.jsonl",
                     R"({"type":"user","message":{"role":"user","content":"hi"}})"
                     "\n");
  agentsSwitch(true);
  queue({{"id", "op1"}, {"op", "read"}, {"ref", "t1"}, {"text", "5"}});
  auto pass = sessOpsPass(*c, base::Context::background(), true);
  ASSERT_TRUE(pass) << pass.error().text();
  EXPECT_TRUE(*pass);
  json got = ops();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["verified"]) << got;
  ASSERT_EQ(got[0]["posts"].size(), 2u) << got;
  EXPECT_EQ(got[0]["posts"][0]["phase"], "claim");
  EXPECT_EQ(got[0]["posts"][1]["ok"], true);
  EXPECT_EQ(result(got[0]), "person: hi\nFiles it changed: none seen.\n");
  EXPECT_EQ(out->str(), "") << "a read is not logged";

  // With the switch off the read is refused; nothing else runs.
  agentsSwitch(false);
  queue({{"id", "op2"}, {"op", "read"}, {"ref", "t1"}});
  ASSERT_TRUE(sessOpsPass(*c, base::Context::background(), true));
  EXPECT_TRUE(base::hasPrefix(result(ops()[1]), "alpha does not let agents read its sessions (")) << ops()[1];
  // An id with "/" goes into the path escaped and is signed as it is.
  queue({{"id", "op/3"}, {"op", "read"}, {"ref", "t1"}});
  ASSERT_TRUE(sessOpsPass(*c, base::Context::background(), true));
  EXPECT_TRUE(ops()[2]["verified"]) << ops()[2];
  EXPECT_EQ(ops()[2]["posts"].size(), 2u);
}

TEST_F(SessOpsWorker, RefusedSendsTypeNothingAndACardAllowsOneOperation) {
  queue({{"id", "op2"}, {"op", "send"}, {"ref", "t1"}, {"text", "hello"}, {"from", "[assistant\x1b] "}});
  ASSERT_TRUE(sessOpsPass(*c, base::Context::background(), true));
  EXPECT_TRUE(base::hasPrefix(result(ops()[0]), "Not done: \"Agents never ask\" is not on")) << ops()[0];
  EXPECT_TRUE(desk->inputs().empty());
  EXPECT_TRUE(base::hasPrefix(out->str(), "sessions: op2 send t1: Not done: ")) << out->str();

  vxmtest::HttpClient http(svc->port());
  auto card =
      http.request("POST", "/api/approvals", json{{"head", "Send to Fix build"}, {"card_kind", "session"}}.dump(),
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer any"}});
  ASSERT_TRUE(card && card->status == 200);
  std::string id = base::jsonParse(card->body).value()["id"];
  ASSERT_TRUE(svc->post("/_dev/approvals/" + id, json{{"state", "approved"}}.dump()));
  queue({{"id", "op3"},
         {"op", "send"},
         {"ref", "claude:s1"},
         {"text", "hello"},
         {"card", id},
         {"from", "[assistant\x1b] "}});
  queue({{"id", "op4"}, {"op", "send"}, {"ref", "t1"}, {"text", "again"}, {"card", id}});
  queue({{"id", "op5"}, {"op", "teleport"}, {"ref", "t1"}, {"card", "../x"}});
  ASSERT_TRUE(sessOpsPass(*c, base::Context::background(), true));
  json got = ops();
  EXPECT_EQ(result(got[1]), "Sent to Fix build (t1), marked as from your assistant.") << got[1];
  EXPECT_EQ(result(got[2]), "Its card is not approved; nothing was done on alpha.") << got[2];
  EXPECT_EQ(result(got[3]), "Could not read its card from the site; nothing was done.") << got[3];
  auto inputs = desk->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0]["text"], "[assistant?] hello");
}

// The polls for this device's operations the service has been sent so far.
static int sessopsPolls(vxmtest::DevService& svc) {
  auto log = svc.log();
  int n = 0;
  if (log)
    for (const auto& e : *log)
      if (e["method"] == "GET" && base::hasPrefix(e.value("path", ""), "/vxm/v1/sessops?")) n++;
  return n;
}

// The one pass of the watcher, as the app runs it, claims and answers what waits.
TEST_F(SessOpsWorker, TheWatchersOnePassDoesTheOperations) {
  agentsSwitch(false);
  queue({{"id", "op1"}, {"op", "read"}, {"ref", "t1"}});
  auto r = env->run(vxmtest::binPath("vxm"), {"--config-dir", dev, "device", "watch", "--once"}, {}, 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  json got = ops();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]["verified"]) << got;
  ASSERT_EQ(got[0]["posts"].size(), 2u) << got;
  EXPECT_EQ(got[0]["posts"][0]["phase"], "claim");
  EXPECT_TRUE(base::hasPrefix(result(got[0]), "alpha does not let agents read its sessions (")) << got[0];
  EXPECT_EQ(sessopsPolls(*svc), 1);
}

// A switch turned off while the worker's poll is held refuses what arrives after it.
TEST_F(SessOpsWorker, TheSwitchIsReadWhenAnOperationArrives) {
  agentsSwitch(true);
  int before = sessopsPolls(*svc);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread worker([&cl = *c, w = ctx] { sessOpsWatch(cl, w); });
  auto until = std::chrono::steady_clock::now() + 60s;
  while (sessopsPolls(*svc) == before && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GT(sessopsPolls(*svc), before) << "the worker never polled";
  agentsSwitch(false);
  queue({{"id", "late"}, {"op", "read"}, {"ref", "t1"}});
  until = std::chrono::steady_clock::now() + 60s;
  while (result(ops()[0]).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  cancel();
  worker.join();
  EXPECT_TRUE(base::hasPrefix(result(ops()[0]), "alpha does not let agents read its sessions (")) << ops()[0];
}

TEST_F(SessOpsWorker, APollPastTheReplyLimitFailsItsPassAndTheNextGoesOn) {
  agentsSwitch(true);
  queue({{"id", "big"}, {"op", "send"}, {"ref", "t1"}, {"text", std::string(4 << 20, 'x')}});
  auto pass = sessOpsPass(*c, base::Context::background(), true);
  ASSERT_FALSE(pass);
  EXPECT_NE(pass.error().text().find("larger than 1 MiB"), std::string::npos) << pass.error().text();
  EXPECT_TRUE(desk->inputs().empty());
  EXPECT_TRUE(ops()[0]["posts"].empty()) << "nothing claimed from a cut poll";
  queue({{"id", "small"}, {"op", "read"}, {"ref", "t1"}});
  pass = sessOpsPass(*c, base::Context::background(), true);
  ASSERT_TRUE(pass) << pass.error().text();
  EXPECT_TRUE(*pass);
  EXPECT_EQ(ops()[1]["posts"].size(), 2u) << ops()[1];
}

TEST_F(SessOpsWorker, StopAndCreateOnTheTabsHere) {
  const base::Context ctx = base::Context::background();
  const deskSessEnv e = deskSessEnvOf(*c);
  auto run = [&](json op) { return sessOpRun(ctx, e, sessOpDue::from(op)); };
  EXPECT_EQ(run({{"op", "stop"}, {"ref", "claude:s1"}}),
            std::pair(true, std::string("Stopped Fix build (t1); it can be picked up again with resume.")));
  EXPECT_EQ(run({{"op", "send"}, {"ref", "t9"}}),
            std::pair(false, std::string("No session t9 in Vexmoor Desktop here now (it may have closed).")));
  EXPECT_EQ(run({{"op", "teleport"}, {"ref", "x-s1"}}), std::pair(false, std::string("unknown op teleport")));
  EXPECT_EQ(run({{"op", "create"}, {"cwd", home + "/nowhere"}}),
            std::pair(false, "No folder " + home + "/nowhere on this computer."));
  const std::string text(61, 'x');
  auto made = run({{"op", "create"}, {"cwd", home}, {"text", text}, {"from", "[a] "}});
  EXPECT_EQ(made, std::pair(true, "Started \"" + std::string(59, 'x') + "\u2026\" as t2 in " + home +
                                      " with the task. key=claude:s2"));
  auto sent = desk->inputs();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["prompt"], "[a] " + text);
  EXPECT_EQ(sent.back()["top"], true);
  run({{"op", "create"}, {"cwd", home}, {"text", std::string(60, 'y')}});
  EXPECT_EQ(desk->inputs().back()["title"], std::string(60, 'y'));
  run({{"op", "create"}, {"cwd", home}, {"text", "  "}});
  EXPECT_FALSE(desk->inputs().back().contains("prompt"));
}

}  // namespace
}  // namespace vxm
