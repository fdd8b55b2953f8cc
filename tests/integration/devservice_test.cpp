// The devservice as a program: started by the harness, driven over real loopback HTTP.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "harness/harness.h"

namespace vxmtest {
namespace {

using namespace std::chrono_literals;

class DevServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
  }

  std::string serviceBody() {
    auto r = svc->get("/api/service");
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    return r->body;
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;
};

TEST_F(DevServiceTest, StartsOnAFreePortAndAnswersTheDefaultState) {
  EXPECT_GT(svc->port(), 0);
  EXPECT_EQ(svc->url(), fmt::format("http://127.0.0.1:{}", svc->port()));
  EXPECT_EQ(svc->process().out(), fmt::format("listening {}\n", svc->url()));
  // The harness pointed the clients at it.
  RunResult r = env->run("/bin/sh", {"-c", "echo $VEXMOOR_URL"});
  EXPECT_EQ(r.out, svc->url() + "\n");
  EXPECT_EQ(serviceBody(), "{\"state\":\"ok\",\"message\":\"\",\"retry_in\":0}\n");
  // The state folder exists, private.
  auto st = std::filesystem::status(svc->stateDir());
  EXPECT_TRUE(std::filesystem::is_directory(st));
  EXPECT_EQ(st.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(DevServiceTest, StateSetThroughTheAdminRouteIsAnswered) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"state":"updating"})", R"({"state":"updating","message":"","retry_in":0})"},
      {R"({"retry_in":300,"message":"Back at 10:00 <UTC> & later","state":"down"})",
       R"({"state":"down","message":"Back at 10:00 \u003cUTC\u003e \u0026 later","retry_in":300})"},
      {R"({"state":"restarting","message":"  ","retry_in":5})",
       R"({"state":"restarting","message":"  ","retry_in":5})"},
      {R"({"state":"mystery","message":"x"})", R"({"state":"mystery","message":"x","retry_in":0})"},
      // Every call sets the whole record: what it leaves out is back to its default.
      {R"({})", R"({"state":"ok","message":"","retry_in":0})"},
      {R"({"state":""})", R"({"state":"","message":"","retry_in":0})"},
  };
  for (const Case& c : cases) {
    auto set = svc->post("/_dev/state", c.body);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->status, 200) << c.body;
    EXPECT_EQ(set->body, c.want + "\n") << c.body;
    EXPECT_EQ(serviceBody(), c.want + "\n") << c.body;
  }
}

TEST_F(DevServiceTest, BadStateBodiesAreRefusedAndChangeNothing) {
  ASSERT_FALSE(svc->setState("down", "planned", 60));
  const std::string before = serviceBody();
  for (const char* body :
       {"not json", "[1,2]", R"({"state":1})", R"({"retry_in":"5"})", R"({"retry_in":1.5})", R"({"stat":"ok"})", ""}) {
    auto r = svc->post("/_dev/state", body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400) << body;
    auto v = base::jsonParse(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ((*v)["error"], "bad_request") << body;
    EXPECT_FALSE((*v)["message"].get<std::string>().empty()) << body;
  }
  EXPECT_EQ(serviceBody(), before);
}

TEST_F(DevServiceTest, ScriptsWithAWrongCountOrShapeAreRefused) {
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/_dev/box/turns", R"({"steps":[],"times":"texu"})"},
      {"/_dev/box/turns", R"({"steps":[],"times":0})"},
      {"/_dev/box/turns", R"({"steps":[],"times":2000000000})"},
      {"/_dev/box/turns", R"({"steps":[],"chat":5})"},
      {"/_dev/box", R"({"upgrade":[{"status":503,"times":-3}]})"},
      {"/_dev/fail", R"({"path":"/x","times":"many"})"},
      {"/_dev/fail", R"({"path":7})"},
  };
  for (const Case& c : cases) {
    auto r = svc->post(c.target, c.body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 400) << c.target << " " << c.body << ": " << r->body;
  }
  // Two copies of a turn are still taken.
  auto ok = svc->post("/_dev/box/turns", R"({"steps":[],"times":2})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

TEST_F(DevServiceTest, UnknownRoutesAndMethodsGetTheErrorForm) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* code;
    const char* allow;
  };
  for (const Case& c : {Case{"GET", "/api/nothing", 404, "not_found", nullptr},
                        Case{"GET", "/api/service/extra", 404, "not_found", nullptr},
                        Case{"POST", "/api/service", 405, "method_not_allowed", "GET"},
                        Case{"GET", "/_dev/state", 405, "method_not_allowed", "POST"}}) {
    auto r = HttpClient(svc->port()).request(c.method, c.target);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.target;
    auto v = base::jsonParse(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ((*v)["error"], c.code);
    EXPECT_TRUE((*v)["message"].is_string());
    EXPECT_EQ(r->header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
  }
}

TEST_F(DevServiceTest, LogShowsClientRequestsButNotAdminCalls) {
  HttpClient http(svc->port());
  ASSERT_TRUE(http.request("GET", "/api/service?probe=1", "", {{"X-Probe", "one"}, {"X-Probe", "two"}}));
  ASSERT_FALSE(svc->setState("updating"));  // no error
  ASSERT_TRUE(http.request("POST", "/api/somewhere", R"({"k":"v <>"})", {{"Content-Type", "application/json"}}));
  auto log = svc->log();
  ASSERT_TRUE(log) << log.error().text();
  ASSERT_EQ(log->size(), 2u);
  const nlohmann::json& a = (*log)[0];
  EXPECT_EQ(a["method"], "GET");
  EXPECT_EQ(a["path"], "/api/service?probe=1");
  EXPECT_EQ(a["headers"]["x-probe"], "one, two");
  EXPECT_EQ(a["headers"]["host"], fmt::format("127.0.0.1:{}", svc->port()));
  EXPECT_EQ(a["body"], "");
  const nlohmann::json& b = (*log)[1];
  EXPECT_EQ(b["method"], "POST");
  EXPECT_EQ(b["path"], "/api/somewhere");
  EXPECT_EQ(b["headers"]["content-type"], "application/json");
  EXPECT_EQ(b["body"], R"({"k":"v <>"})");
  // The raw form is one compact object per line with the fields in this order.
  auto raw = svc->get("/_dev/log");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(base::hasPrefix(raw->body, R"({"method":"GET","path":"/api/service?probe=1","headers":{)"));
  EXPECT_EQ(std::count(raw->body.begin(), raw->body.end(), '\n'), 2);
}

TEST_F(DevServiceTest, BodyAfterExpectContinueArrives) {
  std::string big(100000, 'z');
  auto r = HttpClient(svc->port()).request("POST", "/api/upload", big, {{"Expect", "100-continue"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  auto log = svc->log();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0]["body"].get<std::string>().size(), big.size());
}

TEST_F(DevServiceTest, ConcurrentClientsAreAllAnsweredAndLogged) {
  constexpr int kThreads = 8, kEach = 40;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back([&] {
        HttpClient http(svc->port());
        for (int i = 0; i < kEach; i++) {
          auto r = http.get("/api/service");
          auto v = r ? base::jsonParse(r->body) : base::Result<nlohmann::json>();
          if (r && r->status == 200 && v && v->contains("state")) good++;
        }
      });
    std::jthread setter([&] {
      for (int i = 0; i < 20; i++) (void)svc->setState(i % 2 ? "down" : "ok");
    });
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  auto log = svc->log();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(DevServiceTest, SigtermStopsItCleanlyWithAConnectionOpen) {
  HttpClient http(svc->port());
  ASSERT_TRUE(http.get("/api/service"));
  ASSERT_TRUE(http.get("/api/service"));
  EXPECT_TRUE(http.connected());  // kept alive, idle now
  auto t0 = std::chrono::steady_clock::now();
  ExitInfo e = svc->stop(5s);
  EXPECT_FALSE(e.timedOut);
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.signal, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(svc->process().err(), "");
}

TEST(DevServiceArgs, RefusesWhatIsNotALoopbackListenAddress) {
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  for (const char* addr : {"0.0.0.0:0", "192.168.1.1:80", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x"}) {
    RunResult r = (*env)->run(binPath("vxm-devservice"), {"--listen", addr}, "", 10s);
    EXPECT_EQ(r.exit.code, 2) << addr;
    EXPECT_EQ(r.out, "") << addr;
    EXPECT_TRUE(base::hasPrefix(r.err, "vxm-devservice: --listen")) << r.err;
  }
  RunResult r = (*env)->run(binPath("vxm-devservice"), {"--bogus"}, "", 10s);
  EXPECT_EQ(r.exit.code, 2);
}

}  // namespace
}  // namespace vxmtest
