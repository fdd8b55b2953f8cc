// Reaching another device from the command line: A's vxm runs one command on B, measures the
// relay and lists and ends B's sessions, with B's connector a real process on the devservice.
#include "rc_world.h"

namespace {

using namespace rcworld;

class DeviceVerbsTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
    daemon = connector(b);
    ASSERT_TRUE(daemon);
  }

  RunResult remote(const Dev& d, std::vector<std::string> args, const std::string& input = "") {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir, "remote"});
    return env->run(binPath("vxm"), args, input, 120s);
  }

  // A's vxm on a pseudo terminal of its own.
  std::unique_ptr<vxmtest::Child> onConsole(const Dev& d, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir, "remote"});
    auto c = env->startPty(binPath("vxm"), args, 100, 30);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  RunResult xd(const Dev& d, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir, "xd"});
    return env->run(binPath("vxm"), args, {}, 120s);
  }

  // The ids of B's sessions as A lists them.
  std::vector<std::string> betaSessions() {
    std::vector<std::string> ids;
    RunResult r = remote(a, {"sessions", "--json"});
    auto v = base::jsonParse(r.out);
    if (!v) return ids;
    for (const auto& d : (*v)["devices"])
      if (d["name"] == "beta")
        for (const auto& s : d["sessions"])
          if (s.value("state", "") != "exited") ids.push_back(s.value("id", ""));
    return ids;
  }

  Dev a, b;
  std::unique_ptr<vxmtest::Child> daemon;
};

TEST_F(DeviceVerbsTest, ACommandKeepsItsStreamsAndExitCode) {
  RunResult r = remote(a, {"run", "beta", "--", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.exit.code, 3) << r.err;
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  // The words after "--" are one command line, joined as a shell would read them.
  r = remote(a, {"run", "beta", "--", "printf", "%s-%s", "x", "y"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "x-y");

  r = remote(a, {"run", "beta", "--", "false"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "");

  // A job ended at its time limit says so, and keeps the code of the kill.
  r = remote(a, {"run", "beta", "--timeout", "1", "--", "sleep 30"});
  EXPECT_EQ(r.exit.code, 137) << r.err;
  EXPECT_EQ(r.err, "vxm: the job was ended at its time limit (1 s)\n");
}

TEST_F(DeviceVerbsTest, BadArgumentsGiveTheUsage) {
  struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"run", "beta", "echo", "hi"}, "usage: vxm remote run DEVICE [--cwd DIR] [--timeout S] -- COMMAND"},
      {{"run", "--"}, "usage: vxm remote run DEVICE [--cwd DIR] [--timeout S] -- COMMAND"},
      {{"ping"}, "usage: vxm remote ping DEVICE [--n N] [--size BYTES]"},
      {{"kill", "beta"}, "usage: vxm remote kill DEVICE ID"},
      {{"vxmd-relay"}, "usage: vxm remote vxmd-relay DEVICE [--sock PATH]"},
      {{"vxmd-relay", "beta", "--sock", "/tmp/x"}, "--sock is not supported; omit it and use stdin and stdout"},
      {{"proxy"}, "usage: vxm remote proxy DEVICE"},
      {{"lift", "beta", "p1"}, "usage: vxm remote lift DEVICE ID --to DEVICE [--files] [--keep]"},
      {{"lift", "beta", "p1", "--to", "nobody"}, "no device called \"nobody\""},
      {{"lift", "beta", "p1", "--to", "alpha"}, "no session \"p1\" on this device"},
  };
  for (const auto& c : cases) {
    RunResult r = remote(a, c.args);
    EXPECT_EQ(r.exit.code, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << r.err;
  }
  RunResult r = remote(a, {"run", "nobody", "--", "true"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("no device called \"nobody\""), std::string::npos) << r.err;
}

TEST_F(DeviceVerbsTest, PingEchoesTheBlocks) {
  RunResult r = remote(a, {"ping", "beta", "--n", "5"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["n"], 5);
  EXPECT_EQ((*v)["size"], 32);
  EXPECT_GE((*v)["rtt_max_ms"].get<double>(), (*v)["rtt_p50_ms"].get<double>());
  EXPECT_GT((*v)["open_ms"].get<double>(), 0);

  r = remote(a, {"ping", "beta", "--n", "0", "--size", "4096"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["n"], 20);
  EXPECT_EQ((*v)["size"], 4096);
}

TEST_F(DeviceVerbsTest, CapsSaysWhatTheDeviceIs) {
  RunResult r = remote(a, {"caps", "beta"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["os"], "linux");
  EXPECT_TRUE((*v)["tools"].is_array()) << r.out;
  r = remote(a, {"caps"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("usage: vxm remote caps DEVICE [--json]"), std::string::npos) << r.err;
}

TEST_F(DeviceVerbsTest, SessionsAreListedAndEnded) {
  RunResult r = remote(a, {"sessions"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "alpha: off or offline\nbeta: no sessions\n");

  // A detached terminal on B, opened through the channel as another device would.
  env->set("VXM_MACHINE_ID", a.machine);
  RunResult opened = env->run(
      binPath("rc-probe"),
      {"--config-dir", a.dir, "call", "beta", "term", nlohmann::json{{"new", true}, {"cmd", "shell"}}.dump()}, "", 60s);
  auto reply = replyOf(opened);
  std::string id = reply.value("id", "");
  ASSERT_FALSE(id.empty()) << opened.err;

  r = remote(a, {"sessions", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  const nlohmann::json* beta = nullptr;
  for (const auto& d : (*v)["devices"])
    if (d["name"] == "beta") beta = &d;
  ASSERT_TRUE(beta) << r.out;
  EXPECT_EQ((*beta)["online"], true);
  bool listed = false;
  for (const auto& s : (*beta)["sessions"]) listed = listed || s["id"] == id;
  EXPECT_TRUE(listed) << r.out;

  r = remote(a, {"kill", "beta", id});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(eventually([&] {
    RunResult l = remote(a, {"sessions"});
    return l.out.find("  " + id + " ") == std::string::npos || l.out.find("exited") != std::string::npos;
  }));
  r = remote(a, {"kill", "beta", "no-such-session"});
  EXPECT_EQ(r.exit.code, 1);
}

TEST_F(DeviceVerbsTest, ADrivenShellKeepsRunningWhenLeft) {
  auto c = onConsole(a, {"new", "beta", "--shell"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->waitOut("ctrl-] leaves it running", 60s)) << c->out();
  ASSERT_FALSE(c->write("echo $((6*7))\r"));
  // The answer, whether the shell's prompt came before the typed line's echo or after it.
  EXPECT_TRUE(c->waitOut("42\r\n", 60s)) << c->out();
  // ctrl-] in the middle of a paste: what came before it still goes out.
  ASSERT_FALSE(
      c->write("echo mark-$((5*5))\r\x1d"
               "exit 9\r"));
  auto x = c->wait(60s);
  EXPECT_EQ(x.code, 0) << c->out();
  EXPECT_NE(c->out().find("vxm: left the session; it keeps running on beta"), std::string::npos) << c->out();

  auto ids = betaSessions();
  ASSERT_EQ(ids.size(), 1u);
  auto again = onConsole(a, {"attach", "beta", ids[0]});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->waitOut("mark-25", 60s)) << again->out();
  ASSERT_FALSE(again->write("exit 3\r"));
  x = again->wait(60s);
  EXPECT_EQ(x.code, 3) << again->out();
  EXPECT_EQ(again->out().find("left the session"), std::string::npos) << again->out();
}

TEST_F(DeviceVerbsTest, PipedInputLeavesTheSessionToEndByItself) {
  RunResult made = remote(a, {"new", "beta", "--detached", "--", "sh", "-c", "read line; echo got-$line; exit 4"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  std::string id(base::trimSpace(made.out));
  ASSERT_FALSE(id.empty());
  RunResult r = remote(a, {"attach", "beta", id}, "hello\n");
  EXPECT_EQ(r.exit.code, 4) << r.err;
  EXPECT_NE(r.out.find("got-hello"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("vxm: session " + id + " on beta\n"), std::string::npos) << r.err;

  r = remote(a, {"attach", "beta"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("usage: vxm remote attach DEVICE ID"), std::string::npos) << r.err;
}

// Help asked for anywhere before a command's own words prints the help and reaches no device:
// B runs no new session and keeps the one it has.
TEST_F(DeviceVerbsTest, HelpAnywhereStartsNothing) {
  RunResult made = remote(a, {"new", "beta", "--detached", "--", "sh", "-c", "exec sleep 600"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  std::string id(base::trimSpace(made.out));
  ASSERT_EQ(betaSessions(), std::vector<std::string>{id});
  RunResult help = remote(a, {"--help"});
  ASSERT_EQ(help.exit.code, 0) << help.err;
  ASSERT_NE(help.out.find("vxm remote new DEVICE"), std::string::npos) << help.out;
  const std::vector<std::vector<std::string>> asks = {
      {"new", "beta", "--help"},
      {"new", "beta", "--detached", "-h", "--", "sh", "-c", "exec sleep 600"},
      {"new", "--title", "t", "--help", "beta", "--detached"},
      {"kill", "beta", id, "--help"},
      {"run", "beta", "-h", "--", "touch made"},
  };
  for (const auto& args : asks) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    RunResult r = remote(a, args);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, help.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(betaSessions(), std::vector<std::string>{id});
  // A help word after "--" is the command's own.
  RunResult own = remote(a, {"run", "beta", "--", "echo", "--help"});
  EXPECT_EQ(own.exit.code, 0) << own.err;
  EXPECT_EQ(own.out, "--help\n");
  EXPECT_EQ(remote(a, {"kill", "beta", id}).exit.code, 0);
}

TEST_F(DeviceVerbsTest, SealedMessagesReachOneDeviceOnce) {
  RunResult r = remote(a, {"seal", "--topic", "t1", "--to", "beta"}, "hello");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sealed for 1 devices.\n");

  r = remote(b, {"inbox", "--topic", "t1", "--take"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_EQ((*v)["messages"].size(), 1u) << r.out;
  const auto& m = (*v)["messages"][0];
  EXPECT_EQ(m["topic"], "t1");
  EXPECT_EQ(m["from_name"], "alpha");
  EXPECT_EQ(m["data"], "aGVsbG8=");
  EXPECT_EQ(m["from"], ok(a, {"keys"})["id"]);

  r = remote(b, {"inbox", "--topic", "t1"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_TRUE((*v)["messages"].empty()) << r.out;

  struct {
    std::vector<std::string> args;
    std::string input, error;
  } refused[] = {
      {{"seal", "--topic", "t1", "--to", "nobody"}, "x", "no device called \"nobody\""},
      {{"seal", "--topic", "t1", "--to", "beta"},
       std::string(61441, 'z'),
       "a sealed message holds at most 61440 bytes"},
      {{"seal", "--to", "beta"}, "x", "usage: vxm remote seal --topic T [--to DEVICE|all] < data"},
  };
  for (const auto& c : refused) {
    r = remote(a, c.args, c.input);
    EXPECT_EQ(r.exit.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Nothing of the refused ones arrived.
  r = remote(b, {"inbox"});
  v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_TRUE((*v)["messages"].empty()) << r.out;
}

TEST_F(DeviceVerbsTest, TheInboxOpensWhatArrivedWhileOffline) {
  ASSERT_EQ(remote(a, {"seal", "--topic", "t2", "--to", "beta"}, "kept").exit.code, 0);
  RunResult r = remote(b, {"inbox"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_NE(r.out.find("\"topic\": \"t2\""), std::string::npos) << r.out;

  fail("/vxm/v1/remote", "", 503, -1);
  r = remote(b, {"inbox", "--topic", "t2"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("vxm: reading what already arrived: "), std::string::npos) << r.err;
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  ASSERT_EQ((*v)["messages"].size(), 1u) << r.out;
  EXPECT_EQ((*v)["messages"][0]["data"], "a2VwdA==");
}

TEST_F(DeviceVerbsTest, AModelCannotSealOrCall) {
  env->set("VXM_AGENT_CONTEXT", "1");
  for (const auto& verb : {"seal", "inbox", "call"}) {
    RunResult r = remote(a, {verb, "--topic", "t", "beta", "x"}, "data");
    EXPECT_EQ(r.exit.code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
  }
  env->unset("VXM_AGENT_CONTEXT");
  RunResult r = remote(b, {"inbox"});
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_TRUE((*v)["messages"].empty()) << r.out;
}

TEST_F(DeviceVerbsTest, ACallCarriesBytesBothWays) {
  std::string services = b.dir + "/remote/services";
  fs::create_directories(services);
  auto install = [&](const std::string& name, const std::string& body) {
    std::ofstream(services + "/" + name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(services + "/" + name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
  };
  install("upper", "tr a-z A-Z");
  install("hello", "echo hi there");

  RunResult r = remote(a, {"call", "beta", "upper"}, "quiet words\n");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "QUIET WORDS\n");

  // The service's own end ends the call, though this side's input is still open.
  env->set("VXM_MACHINE_ID", a.machine);
  auto c = env->start(binPath("vxm"), {"--config-dir", a.dir, "remote", "call", "beta", "hello"});
  ASSERT_TRUE(c);
  auto x = (*c)->wait(60s);
  EXPECT_EQ(x.code, 0) << (*c)->err();
  EXPECT_EQ((*c)->out(), "hi there\n");

  r = remote(a, {"call", "beta", "missing"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("this device has no service missing"), std::string::npos) << r.err;
  r = remote(a, {"call", "beta"});
  EXPECT_NE(r.err.find("usage: vxm remote call DEVICE NAME"), std::string::npos) << r.err;
}

TEST_F(DeviceVerbsTest, TheSystemSshReachesTheDevice) {
  env->set("VXM_MACHINE_ID", a.machine);
  RunResult r = env->run(binPath("vxm"), {"--config-dir", a.dir, "ssh", "beta", "echo hi; exit 7"}, "", 120s);
  EXPECT_EQ(r.exit.code, 7) << r.err;
  EXPECT_EQ(r.out, "hi\n");
  std::string known = ConnectorWorld::fileText(folder(a) + "/known_hosts");
  EXPECT_NE(known.find("vxm-beta"), std::string::npos) << known;
  EXPECT_NE(known.find(" ssh-ed25519 "), std::string::npos) << known;

  r = remote(a, {"ssh-config"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.out.find("Host vxm-beta\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  StrictHostKeyChecking yes\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Host vxm-alpha"), std::string::npos) << r.out;

  // Plain ssh with that block and nothing else.
  std::string config = env->root() + "/ssh_config";
  std::ofstream(config) << r.out;
  r = env->run("ssh", {"-F", config, "-o", "GlobalKnownHostsFile=/dev/null", "vxm-beta", "echo", "plain"}, "", 120s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "plain\n");

  r = env->run(binPath("vxm"), {"--config-dir", a.dir, "ssh"}, "", 60s);
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("usage: vxm ssh DEVICE [ssh args]"), std::string::npos) << r.err;
}

// `vxm xd` toward B: its agent sessions (none), a wait and a move refused before anything moves.
TEST_F(DeviceVerbsTest, XdOfADeviceWithoutAgentSessions) {
  // A shell on B is a session, but no agent session.
  env->set("VXM_MACHINE_ID", a.machine);
  RunResult opened = env->run(
      binPath("rc-probe"),
      {"--config-dir", a.dir, "call", "beta", "term", nlohmann::json{{"new", true}, {"cmd", "shell"}}.dump()}, "", 60s);
  ASSERT_FALSE(replyOf(opened).value("id", "").empty()) << opened.err;
  ASSERT_EQ(betaSessions().size(), 1u);

  RunResult r = xd(a, {"ls", "beta"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "beta: no agent sessions\n");
  r = xd(a, {"ls"});
  EXPECT_EQ(r.out, "alpha: off or offline\nbeta: no agent sessions\n");
  r = xd(a, {"ls", "beta", "--json"});
  auto v = base::jsonParse(r.out);
  ASSERT_TRUE(v) << r.out;
  EXPECT_EQ((*v)["devices"][0]["name"], "beta");
  EXPECT_EQ((*v)["devices"][0]["sessions"], nlohmann::json::array());

  r = xd(a, {"wait", "beta", "nosuch", "--until", "idle"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: no session \"nosuch\" there (vxm xd ls)\n");
  r = xd(a, {"move", "beta", "--to", "alpha"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.err.starts_with("vxm: usage: vxm xd move DEVICE ID --to DEVICE2")) << r.err;
  // B's refusal (or the failed lift of a session it does not have) ends the move.
  r = xd(a, {"move", "beta", "t1", "--to", "alpha"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.err.starts_with("vxm: ")) << r.err;
  r = xd(a, {"move", "nowhere", "t1", "--to", "alpha"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err.find("not available"), std::string::npos) << "an unknown device is said first: " << r.err;
  r = xd(a, {"send", "beta", "t1"});
  EXPECT_EQ(r.err, "vxm: usage: vxm xd send DEVICE ID TEXT\n");
  // B has no desktop app, or has agent sessions off: its refusal is the error.
  r = xd(a, {"stop", "beta", "t1"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_FALSE(r.err.empty());
}

// B's list is read with staggered tries: a dial the relay loses does not hold the answer up,
// and when every dial is lost the answer is the last try's error. The relay keeps a held dial
// longer than the list's 10 s, so a lone try could not have answered.
TEST_F(DeviceVerbsTest, ListsOfADeviceRaceStaggeredTries) {
  std::string bid = ok(b, {"keys"})["id"];
  relay({{"accept_wait_ms", 30000}, {"device", bid}, {"hold", 1}});
  RunResult r = xd(a, {"ls", "beta"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "beta: no agent sessions\n");

  relay({{"device", bid}, {"hold", 1000}});
  r = xd(a, {"ls", "beta"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The last try ran out of its opening time, seen by the relay stream or by its context first.
  EXPECT_TRUE(r.out == "beta: relay: i/o timeout\n" || r.out == "beta: context deadline exceeded\n") << r.out;
  relay({{"device", bid}, {"hold", 0}, {"accept_wait_ms", 10000}});
}

}  // namespace
