// The service stopped or killed and started again on the same state folder while devices are
// signed in and their connectors linked: the logins and the group are still there, the
// connectors find the relay again by themselves, and a job sent after the restart runs.
#include "rc_world.h"

namespace {

using namespace rcworld;

class ServiceRestartTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    a = device("a");
    b = device("b");
    groupOf(a, {&b});
    daemon = connector(b);
    ASSERT_TRUE(daemon);
    bID = ok(b, {"keys"})["id"];
  }

  RunResult vxm(const Dev& d, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir});
    return env->run(binPath("vxm"), args, {}, 120s);
  }

  bool linked(const std::string& id) {
    auto r = svc->get("/_dev/remote/relay");
    if (!r || r->status != 200) return false;
    auto v = base::jsonParse(r->body);
    return v && (*v)["devices"].contains(id) && (*v)["devices"][id]["connected"] == true;
  }

  // Every byte the service keeps in its state folder.
  std::string kept() {
    std::string all;
    for (const auto& e : fs::directory_iterator(svc->stateDir()))
      if (e.is_regular_file()) all += fileText(e.path().string());
    return all;
  }

  Dev a, b;
  std::string bID;
  std::unique_ptr<vxmtest::Child> daemon;
};

TEST_F(ServiceRestartTest, SignedInDevicesAndTheirGroupCarryOnAfterAStopAndACrash) {
  RunResult before = vxm(a, {"whoami"});
  ASSERT_EQ(before.exit.code, 0) << before.err;
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "killed" : "stopped");
    ASSERT_FALSE(svc->restart(kill));

    RunResult who = vxm(a, {"whoami"});
    EXPECT_EQ(who.exit.code, 0) << who.err;
    EXPECT_EQ(who.out, before.out);
    RunResult st = vxm(a, {"remote", "status", "--json"});
    ASSERT_EQ(st.exit.code, 0) << st.err;
    auto status = base::jsonParse(st.out);
    ASSERT_TRUE(status) << st.out;
    EXPECT_EQ((*status)["member"], true) << st.out;

    // Nobody restarts the connector: it comes back to the relay on its own.
    EXPECT_TRUE(eventually([&] { return linked(bID); }, 180s)) << daemon->err();
    RunResult job = vxm(a, {"remote", "run", "beta", "--", "echo", "ok"});
    EXPECT_EQ(job.exit.code, 0) << job.err;
    EXPECT_EQ(job.out, "ok\n");
  }
  // What the folder keeps lets no one sign in with it: only the tokens' digests are there.
  std::string folder = kept();
  EXPECT_FALSE(folder.empty());
  for (const char* prefix : {"vxa_", "vxr_"}) EXPECT_EQ(folder.find(prefix), std::string::npos) << prefix;
  EXPECT_EQ(modeOf(svc->stateDir() + "/service.db"), 0600u);
}

// A login the service answered is kept even when the service is killed right after: each
// answer comes only once its change is written.
TEST_F(ServiceRestartTest, ASignInAnsweredBeforeACrashIsKept) {
  Dev c = device("c");
  ASSERT_FALSE(svc->restart(true));
  RunResult who = vxm(c, {"whoami"});
  EXPECT_EQ(who.exit.code, 0) << who.err;
  // A token the service never gave out is still refused after the restart.
  auto r = svc->get("/api/me");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

}  // namespace
