// vxm ask against the devservice: cards, the long poll, outages and Ctrl-C.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "harness/harness.h"
#include "plat/signals.h"
#include "service_fixture.h"

namespace vxmtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServiceAsk, CardIsMadeWithItsOptions) {
  auto w = startDevWorld("vxa_test_token");
  auto r = w.env->vxm({"ask", "Deploy 1.2?", "--do", "run deploy", "--choice", "env=Where:prod:prod=Production|stage",
                       "--expires", "7d"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "ap_1  waiting for your yes: Deploy 1.2?\n  vxm ask wait ap_1\n");
  json sent = cmdsDoc(*w.svc)["card_requests"]["ap_1"];
  EXPECT_EQ(sent["expires_in"], 604800);
  EXPECT_EQ(sent["head"], "Deploy 1.2?");
  EXPECT_EQ(sent["do"], json::array({"run deploy"}));
  EXPECT_EQ(sent["choices"][0]["options"],
            json::parse(R"([{"v":"prod","label":"Production"},{"v":"stage","label":"stage"}])"));

  // The same key and words are the same card.
  auto again = w.env->vxm({"ask", "Same?", "--key", "k1"});
  auto same = w.env->vxm({"ask", "Same?", "--key", "k1"});
  EXPECT_EQ(same.out, "ap_2  waiting for your yes (the same card, already waiting): Same?\n  vxm ask wait ap_2\n");

  struct Bad {
    std::vector<std::string> args;
    std::string err;
  } bad[] = {
      {{"ask", "Q?", "--choice", "env=Where"}, "vxm ask: --choice \"env=Where\": KEY=LABEL:REC:v1=Label|v2=Label\n"},
      {{"ask", "Q?", "--expires", "soon"}, ""},
      {{"ask", "Q?", "--do"}, "vxm ask: --do needs a value\n"},
      {{"ask", "Q?", "Second?"}, ""},
      {{"ask", "Q?", "--frobnicate"}, ""},
      {{"ask", "wait"}, "vxm ask: vxm ask wait ID\n"},
      {{"ask", "admin"}, "vxm ask: vxm ask admin ACTION [--param K=V]...\n"},
  };
  for (const auto& b : bad) {
    auto br = w.env->vxm(b.args);
    EXPECT_EQ(br.exit.code, 2) << b.args.back() << br.err;
    if (!b.err.empty()) EXPECT_EQ(br.err, b.err);
  }
  EXPECT_EQ(cmdsDoc(*w.svc)["cards"].size(), 2u);  // none of the bad ones reached the service
  auto help = w.env->vxm({"ask", "--json"});
  EXPECT_EQ(help.exit.code, 0);
  EXPECT_EQ(help.out.rfind("Usage:\n", 0), 0u);
}

TEST(ServiceAsk, WaitTimesOutThenSeesTheYesBehindTwoOutages) {
  auto w = startDevWorld("vxa_test_token");
  ASSERT_EQ(w.env->vxm({"ask", "Ship it?"}).exit.code, 0);
  auto start = std::chrono::steady_clock::now();
  auto open = w.env->vxm({"ask", "wait", "ap_1", "3"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(open.exit.code, 4) << open.err;
  EXPECT_EQ(open.out, "ap_1  open  Ship it?\n");
  EXPECT_GE(took, 2500ms);
  // Each poll asks the service to hold it no longer than the time left.
  auto polls = logged(*w.svc, "/api/approvals/ap_1");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0]["path"], "/api/approvals/ap_1?wait=2&while=open");  // 3 s less the moment it took

  admin(*w.svc, "/_dev/fail", {{"path", "/api/approvals/ap_1"}, {"method", "GET"}, {"status", 503}, {"times", 2}});
  admin(*w.svc, "/_dev/approvals/ap_1", {{"answer", {{"choices", {{"env", "stage"}}}, {"changed", {"env"}}}}});
  auto yes = w.env->vxm({"ask", "wait", "ap_1", "60"});
  EXPECT_EQ(yes.exit.code, 0) << yes.err;
  EXPECT_EQ(yes.out, "ap_1  approved  Ship it?\n  env=stage (changed)\n");
  EXPECT_EQ(logged(*w.svc, "/api/approvals/ap_1").size(), polls.size() + 3);

  auto json1 = w.env->vxm({"ask", "show", "ap_1", "--json"});
  EXPECT_EQ(json1.exit.code, 0);
  EXPECT_EQ(json::parse(json1.out)["state"], "approved");
  admin(*w.svc, "/_dev/fail", {{"path", "/api/approvals/"}, {"status", 404}, {"times", 1}});
  EXPECT_EQ(w.env->vxm({"ask", "wait", "ap_1", "60"}).exit.code, 1);
  auto listed = w.env->vxm({"ask", "list"});
  EXPECT_EQ(listed.out, "nothing is waiting\n");
}

TEST(ServiceAsk, CtrlCEndsALongPollAtOnce) {
  auto w = startDevWorld("vxa_test_token");
  ASSERT_EQ(w.env->vxm({"ask", "Wait for me?"}).exit.code, 0);
  auto ch = w.env->start(binPath("vxm"), {"ask", "wait", "ap_1", "60"});
  ASSERT_TRUE(ch);
  // Once the service has the poll, it holds it for 25 s.
  ASSERT_TRUE(waitCondition([&] { return !logged(*w.svc, "/api/approvals/ap_1").empty(); }));
  (*ch)->signal(plat::sigInt);
  // The interrupt ends it long before the service would have answered.
  auto ex = (*ch)->wait(15s);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, 130) << (*ch)->err();
}

}  // namespace
}  // namespace vxmtest
