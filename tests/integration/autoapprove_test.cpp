// A join request the service marks as the person's own new computer is let in by A's connector
// on its own; one without the mark waits for the person.
#include "rc_world.h"

namespace {

using namespace rcworld;

class AutoApproveTest : public RemoteTest {
 protected:
  RunResult askToJoin(const Dev& d, const std::string& name) {
    asked.push_back(d);
    env->set("VXM_MACHINE_ID", d.machine);
    return env->run(binPath("vxm"), {"--config-dir", d.dir, "remote", "on", "--no-wait", "--name", name}, {}, 60s);
  }
  // A device let in while its ask still ran has switched on and started its connector, which
  // is detached: it is stopped as a person would, or it outlives the test.
  void TearDown() override {
    for (const Dev& d : asked) {
      env->set("VXM_MACHINE_ID", d.machine);
      env->run(binPath("vxm"), {"--config-dir", d.dir, "remote", "off"}, {}, 30s);
    }
  }
  std::vector<Dev> asked;
  std::string text(const std::string& path) { return base::readFile(path).value_or(""); }
};

TEST_F(AutoApproveTest, OwnNewComputersAreApprovedByAMember) {
  Dev a = device("a"), manual = device("m"), own = device("o");
  ok(a, {"keys", "--new"});
  ok(a, {"genesis", "alpha", "cli"});
  env->set("VEXMOOR_REMOTE_NO_POPUP", "1");
  auto daemon = startDaemon(a);
  ASSERT_TRUE(daemon);
  size_t len = ok(a, {"group"})["len"];

  auto r = askToJoin(manual, "manual-pc");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_TRUE(waitUntil([&] { return text(folder(a) + "/pending.json").find("manual-pc") != std::string::npos; }));

  auto set = svc->post("/_dev/remote/join", nlohmann::json{{"auto_new", true}}.dump());
  ASSERT_TRUE(set && set->status == 200);
  r = askToJoin(own, "auto-pc");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  ASSERT_TRUE(waitUntil(
      [&] { return text(folder(a) + "/daemon.log").find("auto-approved auto-pc") != std::string::npos; }, 60s))
      << text(folder(a) + "/daemon.log");
  EXPECT_NE(text(folder(a) + "/daemon.log").find("Approve my new computers automatically\" is on"), std::string::npos);
  EXPECT_NE(text(folder(a) + "/notify.log").find("Added auto-pc"), std::string::npos)
      << text(folder(a) + "/notify.log");
  auto g = ok(a, {"group"});
  EXPECT_EQ(g["len"].get<size_t>(), len + 1);
  bool manualIn = false;
  for (const auto& d : g["devices"]) manualIn = manualIn || d["name"] == "manual-pc";
  EXPECT_FALSE(manualIn);
  EXPECT_NE(text(folder(a) + "/pending.json").find("manual-pc"), std::string::npos);

  // The connector's "added" list names what came in by the rule, not what the person let in.
  auto added = [&](const std::string& name) {
    auto v = base::jsonParse(text(folder(a) + "/pending.json"));
    if (!v || !v->contains("added")) return false;
    for (const auto& d : (*v)["added"])
      if (d.value("name", "") == name) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil([&] { return added("auto-pc"); }));
  env->set("VXM_MACHINE_ID", a.machine);
  auto approved = env->run(binPath("vxm"), {"--config-dir", a.dir, "remote", "approve", "--all"}, {}, 60s);
  ASSERT_EQ(approved.exit.code, 0) << approved.err;
  ASSERT_TRUE(waitUntil([&] { return text(folder(a) + "/pending.json").find("manual-pc") == std::string::npos; }))
      << text(folder(a) + "/pending.json");
  EXPECT_TRUE(added("auto-pc"));
}

TEST_F(AutoApproveTest, OneMemberApprovesAndTheOtherLeavesIt) {
  Dev a = device("a"), b = device("b"), own = device("o");
  groupOf(a, {&b});
  env->set("VEXMOOR_REMOTE_NO_POPUP", "1");
  auto da = startDaemon(a);
  auto db = startDaemon(b);
  ASSERT_TRUE(da && db);
  size_t len = ok(a, {"group"})["len"];
  auto set = svc->post("/_dev/remote/join", nlohmann::json{{"auto_new", true}}.dump());
  ASSERT_TRUE(set && set->status == 200);
  auto r = askToJoin(own, "auto-pc");
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto approvals = [&] {
    int n = 0;
    for (const Dev* d : {&a, &b}) {
      std::string log = text(folder(*d) + "/daemon.log");
      for (size_t at = log.find("auto-approved auto-pc"); at != std::string::npos;
           at = log.find("auto-approved auto-pc", at + 1))
        n++;
    }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return approvals() >= 1; }, 60s));
  // The member that did not approve it leaves it alone: its own try would find no request
  // waiting and then see the new member in the log.
  ok(a, {"pull"});
  EXPECT_EQ(approvals(), 1);
  EXPECT_EQ(ok(a, {"group"})["len"].get<size_t>(), len + 1);
  int notices = 0;
  for (const Dev* d : {&a, &b})
    if (text(folder(*d) + "/notify.log").find("Added auto-pc") != std::string::npos) notices++;
  EXPECT_EQ(notices, 1);
}

}  // namespace
