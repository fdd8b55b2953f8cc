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

}  // namespace
