// `vxm remote check` and the connector's own check after connecting, against the devservice's
// self-check answer.
#include "rc_world.h"

namespace {

using namespace rcworld;

class SelfcheckTest : public RemoteTest {
 protected:
  void answer(const nlohmann::json& v) {
    auto r = svc->post("/_dev/remote/selfcheck", v.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  RunResult check(const Dev& d, std::vector<std::string> words) {
    env->set("VXM_MACHINE_ID", d.machine);
    words.insert(words.begin(), {"--config-dir", d.dir, "remote", "check"});
    return env->run(binPath("vxm"), words, {}, 60s);
  }
  std::vector<nlohmann::json> asked() {
    std::vector<nlohmann::json> out;
    auto log = svc->log();
    EXPECT_TRUE(log);
    for (const auto& e : *log)
      if (e["method"] == "POST" && e["path"] == "/vxm/v1/xd/selfcheck")
        out.push_back(nlohmann::json::parse(e["body"].get<std::string>(), nullptr, false));
    return out;
  }
};

TEST_F(SelfcheckTest, SaysWhetherThePhoneSeesThisComputer) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  struct row {
    nlohmann::json answer;
    std::vector<std::string> words;
    std::string out;
  } rows[] = {
      {{{"name", "beta\033[31m"}, {"why", "no phone has signed in"}},
       {},
       "Your phone does not see beta?[31m yet: no phone has signed in.\n"},
      {{{"name", "beta"}, {"sessions", 1}, {"why", ""}},
       {},
       "beta is connected and your phone sees it (1 session listed).\n"},
      {{{"name", ""}, {"sessions", 0}, {"why", "already told the phone today"}},
       {},
       "This computer is connected and your phone sees it (no sessions listed).\n"},
      {{{"name", "beta"}, {"sessions", 3}, {"why", "already told the phone today"}},
       {"--push"},
       "beta is connected and your phone sees it (3 sessions listed).\nYour phone was already told today.\n"},
      {{{"name", "beta"}, {"sessions", 2}, {"pushed", true}, {"why", "x"}},
       {"--push"},
       "beta is connected and your phone sees it (2 sessions listed).\nTold your phone.\n"},
  };
  for (const auto& r : rows) {
    answer(r.answer);
    auto got = check(b, r.words);
    EXPECT_EQ(got.exit.code, 0) << got.err;
    EXPECT_EQ(got.out, r.out) << r.answer.dump();
  }
  auto list = asked();
  ASSERT_EQ(list.size(), 5u);
  std::string id = ok(b, {"keys"})["id"];
  EXPECT_EQ(list[0].dump(),
            nlohmann::json({{"device", id}, {"device_name", "beta"}, {"force", false}, {"push", false}}).dump());
  EXPECT_EQ(list[3]["push"], true);
  EXPECT_EQ(list[3]["force"], true);

  answer({{"in_group", true}, {"name", "beta"}, {"sessions", 1}, {"why", ""}});
  auto j = check(b, {"--json"});
  EXPECT_EQ(j.exit.code, 0);
  EXPECT_EQ(j.out,
            "{\n \"in_group\": true,\n \"online\": false,\n \"listed\": false,\n \"sessions\": 1,\n \"phones\": 0,\n"
            " \"group\": false,\n \"pushed\": false,\n \"name\": \"beta\",\n \"why\": \"\"\n}\n");

  fail("/vxm/v1/xd/selfcheck", "POST", 500, 1);
  auto bad = check(b, {});
  EXPECT_NE(bad.exit.code, 0);
  EXPECT_TRUE(bad.out.empty()) << bad.out;
}

TEST_F(SelfcheckTest, TheConnectorTellsThePhoneAfterConnecting) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  answer({{"name", "beta"}, {"sessions", 0}, {"pushed", true}});
  auto d = startDaemon(b);
  ASSERT_TRUE(d);
  EXPECT_TRUE(waitUntil([&] { return !asked().empty(); }, 90s));
  auto list = asked();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["push"], true);
  EXPECT_EQ(list[0]["force"], false);
  EXPECT_TRUE(waitUntil([&] {
    return base::readFile(folder(b) + "/daemon.log")
               .value_or("")
               .find("selfcheck: the phone sees this computer (0 sessions); told it") != std::string::npos;
  }));
}

}  // namespace
