// What keeps one connector fair and tidy: one busy member leaves room for the others, a
// connector whose folder went away ends by itself, and it keeps nothing its starter handed it.
#include <algorithm>

#include "harness/proctree.h"
#include "plat/signals.h"
#include "rc_world.h"

namespace {

using namespace rcworld;
using json = nlohmann::json;

class ConnectorLimitsTest : public ConnectorWorld {
 protected:
  RunResult vxmOn(const Dev& dev, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", dev.machine);
    args.insert(args.begin(), {"--config-dir", dev.dir});
    return env->run(binPath("vxm"), args, {}, 120s);
  }

  // The children of a process that have ended and wait to be reaped.
  static std::vector<int> zombiesOf(int pid) { return vxmtest::childrenOf(pid, true); }
};

TEST_F(ConnectorLimitsTest, OneBusyMemberLeavesRoomForTheOthers) {
  Dev a = device("a"), b = device("b"), c = device("c");
  groupOf(a, {&b, &c});
  auto daemon = connector(b);
  ASSERT_TRUE(daemon);
  // Alpha opens more streams than its share and holds them; each is answered at once, the
  // ones past its share with the reason.
  env->set("VXM_MACHINE_ID", a.machine);
  std::vector<std::unique_ptr<vxmtest::Child>> held;
  const std::string busy = "beta is busy with other requests from this device; try again";
  int served = 0, refused = 0;
  for (int i = 0; i < 12; i++) {
    auto p = env->start(binPath("rc-probe"), {"--config-dir", a.dir, "call", "beta", "ping"});
    ASSERT_TRUE(p) << p.error().text();
    vxmtest::Child& c = **p;
    ASSERT_TRUE(eventually([&] { return c.err().find('\n') != std::string::npos; }, 120s)) << c.err();
    served += c.err().find("\"ok\":true") != std::string::npos;
    refused += c.err().find(busy) != std::string::npos;
    held.push_back(std::move(*p));
  }
  EXPECT_EQ(served, 8);
  EXPECT_EQ(refused, 4);
  // Gamma still gets through while alpha's streams stay open.
  RunResult run = vxmOn(c, {"remote", "run", "beta", "--", "echo", "ok"});
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out, "ok\n");
  for (auto& p : held) p->closeStdin();
  for (auto& p : held) (void)p->wait(60s);
  // With alpha's streams closed, alpha is served again.
  EXPECT_TRUE(eventually([&] { return call(a, {"beta", "ping"}).exit.code == 0; }, 60s));
}

// Through a relay that vouches for no sign-in and no share, every caller comes by one path
// that is no caller's: its failed handshakes count only towards the limit of all, so junk by
// it never locks the others out as one caller would be; past that limit nobody gets in by it,
// not even a key that came that way before.
TEST_F(ConnectorLimitsTest, ARelayThatVouchesForNothingGivesNoPathOfItsOwn) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  auto daemon = connector(b);
  ASSERT_TRUE(daemon);
  std::string betaID = ok(b, {"keys"})["id"];
  relay({{"device", betaID}, {"vouch", false}, {"accept_wait_ms", 5000}});
  auto ping = [&](const std::string& text) {
    RunResult r = call(a, {"beta", "ping"}, text);
    return r.exit.code == 0 && r.out == text;
  };
  ASSERT_TRUE(ping("first"));
  // Junk handshakes by a new sign-in each time: how many of them were let in.
  auto junk = [&](int n) {
    RunResult r = peer({"junk", svc->url(), "dev@vexmoor.test", betaID, "", "random", std::to_string(n)});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto got = base::jsonParse(base::trimSpace(r.out));
    return got && got->is_array() ? static_cast<int>(std::count(got->begin(), got->end(), json(101))) : -1;
  };
  // More than one caller's five: every dial is still let in, and so is alpha.
  EXPECT_EQ(junk(6), 6) << fileText(folder(b) + "/audit.log");
  EXPECT_TRUE(ping("after six")) << fileText(folder(b) + "/audit.log");
  // Twenty of all: alpha's key came this way, and still it is kept out.
  EXPECT_EQ(junk(14), 14) << fileText(folder(b) + "/audit.log");
  EXPECT_FALSE(ping("after twenty"));
  bool said = false;
  for (const auto& l : audit(b))
    said = said || (l["ev"] == "refused" && l["detail"] == "too many failed handshakes in the last minute" &&
                    l["peer_name"] == "a caller the relay did not name");
  EXPECT_TRUE(said) << fileText(folder(b) + "/audit.log");
}

TEST_F(ConnectorLimitsTest, AConnectorWhoseFolderIsRemovedEnds) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  // Started with a descriptor its starter did not mark close-on-exec.
  std::string handed = env->root() + "/handed";
  std::ofstream(handed) << "x";
  env->set("VXM_MACHINE_ID", b.machine);
  auto child = env->start(
      "sh", {"-c", "exec 7<\"$0\"; exec \"$@\"", handed, binPath("vxm"), "--config-dir", b.dir, "remote", "daemon"});
  ASSERT_TRUE(child) << child.error().text();
  std::string id = ok(b, {"keys"})["id"];
  ASSERT_TRUE(eventually([&] {
    auto r = svc->get("/_dev/remote/relay");
    if (!r || r->status != 200) return false;
    auto v = base::jsonParse(r->body);
    return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
  })) << (*child)->err();
  int pid = (*child)->pid();
  // None of its descriptors is the file it was handed (the number itself may be used again).
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    EXPECT_NE(fs::read_symlink(e.path(), ec).string(), handed) << e.path();

  // A job's orphans are reaped once they end.
  RunResult run = call(a, {"beta", "job", json{{"cmd", "sleep 30 & echo started"}}.dump()});
  EXPECT_EQ(replyOf(run)["ok"], true) << run.err;
  EXPECT_TRUE(eventually([&] { return zombiesOf(pid).empty(); }, 30s));

  fs::remove_all(b.dir);
  auto x = (*child)->wait(60s);
  EXPECT_FALSE(x.timedOut) << "the connector outlived its folder";
}

}  // namespace
