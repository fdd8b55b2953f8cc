// The connector end to end: device B runs `vxm remote daemon` in its own folder, device A
// reaches it through the devservice's relay with rc-probe, and the Python peer, written from
// the wire formats with its own Noise, control link and dials, plays a member and a stranger.
#include <thread>

#include "plat/signals.h"
#include "rc_world.h"

namespace {

using namespace rcworld;

class ConnectorTest : public ConnectorWorld {};

TEST_F(ConnectorTest, StartsOnceAndStopsInOrder) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto d = connector(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(base::trimSpace(fileText(folder(b) + "/daemon.pid")), std::to_string(d->pid()));
  EXPECT_TRUE(base::allDigits(base::trimSpace(fileText(folder(b) + "/daemon.build"))));
  EXPECT_TRUE(eventually([&] { return exists(folder(b) + "/active.json"); }));

  auto second = env->run(binPath("vxm"), {"--config-dir", b.dir, "remote", "daemon"}, {}, 30s);
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_NE(second.err.find("already running as process " + std::to_string(d->pid())), std::string::npos) << second.err;
  // Another verb runs beside the connector.
  auto other = env->run(binPath("vxm"), {"--config-dir", b.dir, "remote", "shares"}, {}, 30s);
  EXPECT_EQ(other.exit.code, 0) << other.err;
  EXPECT_EQ(other.out, "Yours, shared with others:\nShared with you:\n");

  d->signal(plat::sigTerm);
  auto x = d->wait(30s);
  EXPECT_EQ(x.code, 0) << d->err();
  auto lines = audit(b);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["ev"], "daemon-start");
  EXPECT_EQ(lines.back()["ev"], "daemon-stop");
  EXPECT_FALSE(exists(folder(b) + "/active.json"));
  EXPECT_FALSE(exists(folder(b) + "/daemon.pid"));

  // A pid file naming a live process that is no connector (pid 1) does not block the next
  // start; switching off stops it.
  std::ofstream(folder(b) + "/daemon.pid") << "1";
  d = connector(b);
  ASSERT_TRUE(d);
  auto state = base::jsonParse(fileText(folder(b) + "/state.json"));
  ASSERT_TRUE(state);
  (*state)["on"] = false;
  std::ofstream(folder(b) + "/state.json") << state->dump();
  auto started = std::chrono::steady_clock::now();
  x = d->wait(30s);
  EXPECT_FALSE(x.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(ConnectorTest, ServesItsOwnServices) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto d = connector(b);
  ASSERT_TRUE(d);
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; i++) big += std::to_string(i) + ",";
  RunResult ping = call(a, {"beta", "ping"}, big);
  EXPECT_EQ(ping.exit.code, 0) << ping.err;
  EXPECT_EQ(replyOf(ping), nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(ping.out == big) << ping.out.size() << " bytes back of " << big.size();
  // An echo far larger than the connector holds in flight comes back whole and in order.
  std::string bulk;
  for (int i = 0; bulk.size() < (6u << 20); i++) bulk += std::to_string(i) + (i % 9 ? "," : "\n");
  RunResult echoed = call(a, {"beta", "ping"}, bulk);
  EXPECT_EQ(echoed.exit.code, 0) << echoed.err;
  EXPECT_TRUE(echoed.out == bulk) << echoed.out.size() << " bytes back of " << bulk.size();

  RunResult status = call(a, {"beta", "status"});
  EXPECT_EQ(status.exit.code, 0) << status.err;
  EXPECT_EQ(base::trimSpace(status.out), R"({"agents":false,"driving":0,"os":"linux"})");

  RunResult logsync = call(a, {"beta", "logsync"});
  auto entries = base::jsonParse(base::trimSpace(logsync.out));
  ASSERT_TRUE(entries) << logsync.out << logsync.err;
  auto mine = base::jsonParse(fileText(folder(a) + "/log.json"));
  EXPECT_EQ((*entries)["entries"], *mine);

  RunResult bogus = call(a, {"beta", "bogus"});
  EXPECT_EQ(bogus.exit.code, 1);
  EXPECT_EQ(replyOf(bogus), nlohmann::json({{"ok", false}, {"error", "unknown service \"bogus\""}}));
  // The look-only services of another device are audited once.
  EXPECT_TRUE(eventually([&] { return audited(b, "end", "alpha"); }));
}

TEST_F(ConnectorTest, NamedServicesRunForThePeer) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string aid = ok(a, {"keys"})["id"];
  std::string services = b.dir + "/remote/services";
  fs::create_directories(services);
  std::ofstream(services + "/echo") << "#!/bin/sh\necho \"peer=$VXM_REMOTE_PEER driven=$VEXMOOR_DRIVEN\"\ncat\n";
  fs::permissions(services + "/echo", fs::perms::owner_all);
  auto d = connector(b);
  ASSERT_TRUE(d);

  env->set("VXM_MACHINE_ID", a.machine);
  auto live = env->start(binPath("rc-probe"), {"--config-dir", a.dir, "call", "beta", "x/echo"});
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->waitOut("driven=1\n", 30s)) << (*live)->err();
  EXPECT_NE((*live)->out().find("peer=" + aid), std::string::npos);
  // While it runs, B lists who drives it.
  EXPECT_TRUE(eventually([&] {
    auto v = base::jsonParse(fileText(folder(b) + "/active.json"));
    return v && (*v)["driving"].size() == 1 && (*v)["driving"][0]["svc"] == "x/echo" &&
           (*v)["driving"][0]["peer_name"] == "alpha";
  }));
  ASSERT_FALSE((*live)->write("round trip\n"));
  ASSERT_TRUE((*live)->waitOut("round trip\n", 30s));
  (*live)->closeStdin();
  auto x = (*live)->wait(30s);
  EXPECT_EQ(x.code, 0) << (*live)->err();
  EXPECT_TRUE(eventually([&] { return audited(b, "end", "alpha"); }));
  bool started = false;
  for (const auto& l : audit(b))
    started = started || (l["ev"] == "start" && l["svc"] == "x/echo" && l["detail"] == "echo");
  EXPECT_TRUE(started);
  EXPECT_NE(fileText(folder(b) + "/notify.log").find("Vexmoor: being driven: alpha is using this computer (x/echo)"),
            std::string::npos);

  struct {
    const char* svc;
    const char* error;
  } refusals[] = {
      {"x/a.b", "bad service name"},
      {"x/", "bad service name"},
      {"x/nope", "this device has no service nope"},
  };
  for (const auto& rc : refusals) {
    RunResult r = call(a, {"beta", rc.svc});
    EXPECT_EQ(r.exit.code, 1) << rc.svc;
    EXPECT_EQ(replyOf(r)["error"], rc.error) << rc.svc;
  }
  env->set("VXM_AGENT_CONTEXT", "1");
  RunResult agent = call(a, {"beta", "x/echo"});
  env->unset("VXM_AGENT_CONTEXT");
  EXPECT_EQ(replyOf(agent)["error"],
            "agents may not run jobs on this device; turn on \"Let agents run jobs here\" on it");
}

TEST_F(ConnectorTest, ThePythonPeerSpeaksTheSameChannel) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto [pkey, pjoin] = pyMember(a, "py");
  ok(b, {"pull"});
  auto bk = ok(b, {"keys"});
  std::string bid = bk["id"], bnoise = bk["noise"];
  auto d = connector(b);
  ASSERT_TRUE(d);
  auto group = ok(b, {"group"});

  // The peer dials B: B's hello carries its log, and the service answers.
  RunResult p = peer({"dial", svc->url(), pkey, bid, bnoise, "ping"});
  ASSERT_EQ(p.exit.code, 0) << p.err;
  auto v = base::jsonParse(base::trimSpace(p.out));
  ASSERT_TRUE(v) << p.out;
  EXPECT_EQ((*v)["key_ok"], true);
  EXPECT_EQ((*v)["hello"]["len"], group["len"]);
  EXPECT_EQ((*v)["hello"]["head"], group["head"]);
  EXPECT_EQ((*v)["reply"], nlohmann::json({{"ok", true}}));
  EXPECT_EQ((*v)["echo"], "hello through the relay");

  // The peer as a connector that answers with a key the group does not give it.
  std::string other = env->root() + "/other.key";
  ASSERT_EQ(peer({"new", other, "other", "cli"}).exit.code, 0);
  auto served = pyStart({"serve", svc->url(), pkey, other});
  ASSERT_TRUE(served && served->waitOut("ready", 30s)) << (served ? served->err() : "");
  RunResult wrong = call(a, {"py", "ping"});
  EXPECT_EQ(wrong.exit.code, 1);
  EXPECT_NE(wrong.err.find("the device that answered is not py; refusing it"), std::string::npos) << wrong.err;
}

TEST_F(ConnectorTest, UnknownKeysAreRefusedAndThenDropped) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto [pkey, pjoin] = pyMember(a, "py");
  auto bk = ok(b, {"keys"});
  std::string bid = bk["id"], bnoise = bk["noise"];
  std::string other = env->root() + "/other.key";
  ASSERT_EQ(peer({"new", other, "other", "cli"}).exit.code, 0);
  auto d = connector(b);
  ASSERT_TRUE(d);
  for (int i = 0; i < 5; i++) {
    RunResult p = peer({"dial", svc->url(), pkey, bid, bnoise, "ping", "--key", other});
    auto v = base::jsonParse(base::trimSpace(p.out));
    ASSERT_TRUE(v) << p.out << p.err;
    EXPECT_EQ((*v)["status"], 101) << p.out;
    EXPECT_FALSE(v->contains("echo")) << p.out;
  }
  EXPECT_TRUE(eventually([&] {
    int n = 0;
    for (const auto& l : audit(b)) n += l["ev"] == "refused" && l["peer_name"] == "unknown key";
    return n == 5;
  }));
  // That caller's next dial is not even accepted; another device's still is. The relay's wait
  // is shortened only now: a loaded machine may take seconds to accept the five before.
  relay({{"accept_wait_ms", 3000}});
  RunResult sixth = peer({"dial", svc->url(), pkey, bid, bnoise, "ping", "--key", other});
  EXPECT_EQ(base::jsonParse(base::trimSpace(sixth.out)).value_or(nlohmann::json())["status"], 503) << sixth.out;
  RunResult fromA = call(a, {"beta", "ping"}, "still here");
  EXPECT_EQ(fromA.out, "still here") << fromA.err;
}

TEST_F(ConnectorTest, HeldDialsGoUnansweredAndTheNextOneIsServed) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto [pkey, pjoin] = pyMember(a, "py");
  ok(b, {"pull"});
  auto bk = ok(b, {"keys"});
  std::string bid = bk["id"], bnoise = bk["noise"];
  auto d = connector(b);
  ASSERT_TRUE(d);
  for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json("2"), nlohmann::json(1.5)}) {
    auto r = svc->post("/_dev/remote/relay", nlohmann::json{{"device", bid}, {"hold", bad}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad << r->body;
  }
  relay({{"accept_wait_ms", 1500}, {"device", bid}, {"hold", 2}});
  for (int i = 0; i < 2; i++) {
    RunResult held = peer({"dial", svc->url(), pkey, bid, bnoise, "ping"});
    EXPECT_EQ(base::jsonParse(base::trimSpace(held.out)).value_or(nlohmann::json())["status"], 503) << held.out;
  }
  RunResult p = peer({"dial", svc->url(), pkey, bid, bnoise, "ping"});
  auto v = base::jsonParse(base::trimSpace(p.out));
  ASSERT_TRUE(v) << p.out << p.err;
  EXPECT_EQ((*v)["status"], 101) << p.out;
  EXPECT_EQ((*v)["reply"], nlohmann::json({{"ok", true}}));
}

TEST_F(ConnectorTest, RevocationCutsThePeerAndEndsTheRevokedDevice) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto [pkey, pjoin] = pyMember(a, "py");
  ok(b, {"pull"});
  auto bk = ok(b, {"keys"});
  std::string bid = bk["id"], bnoise = bk["noise"];
  auto d = connector(b);
  ASSERT_TRUE(d);

  auto held = pyStart({"dial", svc->url(), pkey, bid, bnoise, "ping", "--hold"});
  ASSERT_TRUE(held && held->waitOut("\"reply\"", 30s)) << (held ? held->err() : "");
  ok(a, {"revoke", pjoin["subject"]});
  EXPECT_TRUE(held->waitOut("closed", 30s)) << held->out();

  ok(a, {"revoke", bid});
  auto x = d->wait(60s);
  EXPECT_FALSE(x.timedOut);
  EXPECT_EQ(x.code, 0) << d->err();
  EXPECT_TRUE(audited(b, "revoked"));
  EXPECT_FALSE(exists(folder(b) + "/sealed.bin"));
  EXPECT_FALSE(exists(folder(b) + "/log.json"));
  EXPECT_FALSE(exists(folder(b) + "/log.json.1"));
  auto state = base::jsonParse(fileText(folder(b) + "/state.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["on"], false);
  EXPECT_FALSE(state->contains("device"));
  EXPECT_NE(fileText(folder(b) + "/daemon.log").find("this device was revoked; removing its keys"), std::string::npos);
}

TEST_F(ConnectorTest, JoinRequestsAndRelayLines) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string bid = ok(b, {"keys"})["id"];
  std::string joiner = ok(a, {"keys"})["id"];  // any valid id stands for the joining device
  nlohmann::json joins = {{"pending",
                           {{{"req", "rq1"},
                             {"id", joiner},
                             {"name", "new\x1b[31mone"},
                             {"kind", "cli"},
                             {"created", 10},
                             {"expires", 20}}}},
                          {"added", {{{"id", bid}, {"name", "beta"}, {"kind", "cli"}, {"at", 5}}}},
                          {"auto_own", false}};
  auto r = svc->post("/_dev/remote/joins", joins.dump());
  ASSERT_TRUE(r && r->status == 200);
  // The relay's first line is not a challenge: the connector says so and tries again.
  relay({{"first", {{"t", "ok"}}}});
  auto d = connector(b);
  ASSERT_TRUE(d);
  EXPECT_NE(fileText(folder(b) + "/daemon.log").find("control: relay said \"ok\"; retrying in"), std::string::npos);

  relay({{"device", bid}, {"send", {{"t", "join"}, {"req", "rq1"}, {"name", "new\x1b[31mone"}}}});
  ASSERT_TRUE(eventually(
      [&] { return fileText(folder(b) + "/notify.log").find("A device wants to join") != std::string::npos; }));
  auto pending = base::jsonParse(fileText(folder(b) + "/pending.json"));
  ASSERT_TRUE(pending);
  ASSERT_EQ((*pending)["pending"].size(), 1u);
  EXPECT_EQ((*pending)["pending"][0]["fingerprint"], ok(a, {"keys"})["fingerprint"]);
  EXPECT_EQ((*pending)["pending"][0]["name"], "new?[31mone");
  EXPECT_EQ((*pending)["added"], nlohmann::json::array());
  EXPECT_EQ(modeOf(folder(b) + "/pending.json"), 0600u);
  EXPECT_NE(fileText(folder(b) + "/notify.log")
                .find("A device wants to join: new?[31mone is waiting. Open Vexmoor on any of your devices and tap "
                      "Approve."),
            std::string::npos);
}

}  // namespace
