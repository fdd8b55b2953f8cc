// vxm server keep against the devservice, whose servers stop when nobody visits them within
// their idle time unless their owner keeps them running.
#include "harness/wait.h"
#include "publish_fixture.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class Servers : public vxmtest::PublishWorld {
 protected:
  void SetUp() override {
    PublishWorld::SetUp();
    if (HasFatalFailure()) return;
    signIn("bob");
    signIn("alice");
  }
  std::string state(const std::string& owner, const std::string& name) {
    const json all = adminGet("/_dev/servers");
    for (const auto& s : all["servers"])
      if (s["owner"] == owner && s["name"] == name) return s["state"];
    return "";
  }
};

TEST_F(Servers, AKeptServerOutlivesItsIdleTimeAndStopsOnceLetGo) {
  admin("/_dev/servers", {{"name", "api"}, {"owner", "alice"}, {"idle_stop_s", 1}});
  admin("/_dev/servers", {{"name", "web"}, {"owner", "alice"}, {"idle_stop_s", 1}});
  auto r = vxm({"server", "keep", "api", "on"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "api: Keep running is on\nIdle stop is off: api keeps running until you stop it.\n");
  auto sent = vxmtest::PublishWorld::svc->log();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->back()["path"], "/api/servers/api/keep");
  EXPECT_EQ(sent->back()["body"], "{\"keep\":true,\"owner\":\"\"}");

  // Once the server nobody kept has stopped, the kept one is past its idle time too.
  EXPECT_TRUE(vxmtest::waitCondition([&] { return state("alice", "web") == "stopped"; }, 30s));
  EXPECT_EQ(state("alice", "api"), "running");
  auto visit = svc->get("/s/alice/api/");
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 200);

  r = vxm({"server", "keep", "alice/api", "off", "--json"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["keep"], false);
  EXPECT_EQ(svc->log()->back()["body"], "{\"keep\":false,\"owner\":\"alice\"}");
  EXPECT_TRUE(vxmtest::waitCondition([&] { return state("alice", "api") == "stopped"; }, 30s));

  // Someone else's server: only its owner may change it.
  as("bob");
  r = vxm({"server", "keep", "alice/api", "on"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: only the owner of api can change this\n");
  r = vxm({"server", "keep", "nosuch", "on"});
  EXPECT_EQ(r.exit.code, 9);
}

TEST_F(Servers, WrongWordsNeverReachTheService) {
  const size_t before = svc->log()->size();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"server", "keep", "api", "yes"}, "vxm: usage: vxm server keep NAME on|off [--json]\n"},
      {{"server", "keep", "api"}, "vxm: usage: vxm server keep NAME on|off [--json]\n"},
      {{"server", "keep", "/api", "on"}, "vxm: NAME must be a server name or USER/NAME\n"},
      {{"server", "keep", "-api", "on"}, "vxm: a server name is 1-40 lower-case letters, digits and dashes\n"},
      {{"server", "keep", "api-", "on"}, "vxm: a server name is 1-40 lower-case letters, digits and dashes\n"},
      {{"server", "keep", std::string(41, 'a'), "on"},
       "vxm: a server name is 1-40 lower-case letters, digits and dashes\n"},
  };
  for (const auto& c : cases) {
    auto r = vxm(c.args);
    EXPECT_EQ(r.exit.code, 2) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
  auto j = vxm({"server", "keep", "Api", "on", "--json"});
  EXPECT_EQ(j.exit.code, 2);
  EXPECT_EQ(json::parse(j.out)["error"]["message"], "a server name is 1-40 lower-case letters, digits and dashes");
  EXPECT_EQ(svc->log()->size(), before);
  for (const auto& args : {std::vector<std::string>{"server"}, {"server", "keep", "-h"}}) {
    auto h = vxm(args);
    EXPECT_EQ(h.exit.code, 0);
    EXPECT_EQ(h.out.rfind("vxm server keep NAME on|off [--json]\n  Keep a published server running", 0), 0u) << h.out;
  }
  auto ok40 = vxm({"server", "keep", std::string(40, 'a'), "on"});
  EXPECT_EQ(ok40.exit.code, 9) << ok40.err;  // a valid name, unknown to the service
}

}  // namespace
