// The devservice's routes for the desktop app, over real loopback HTTP: the sign-in page's
// redirect, the PKCE check of the token exchange, tickets spent once, web sessions and the
// page-test queues.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "harness/harness.h"

namespace vxmtest {
namespace {

class DeskService : public testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
  }

  // The redirect of /signin/app for this verifier; its query parameters.
  std::string signin(const std::string& verifier, const std::string& state = "st_1") {
    std::string cc = base::encodeBase64URL(base::sha256(verifier));
    auto r = svc->get("/signin/app?state=" + state + "&cc=" + cc + "&loop=4567");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 302);
    return r->header("Location").value_or("");
  }

  static std::string param(const std::string& url, const std::string& name) {
    size_t p = url.find(name + "=");
    if (p == std::string::npos) return {};
    size_t e = url.find('&', p);
    return base::percentDecode(
        url.substr(p + name.size() + 1, e == std::string::npos ? std::string::npos : e - p - name.size() - 1));
  }

  std::unique_ptr<TestEnv> env;
  std::unique_ptr<DevService> svc;
};

const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

TEST_F(DeskService, SignInCodeIsBoundToItsChallenge) {
  std::string to = signin(kVerifier);
  ASSERT_EQ(to.rfind("http://127.0.0.1:4567/signin?state=st_1&code=vxc_", 0), 0u) << to;
  EXPECT_EQ(param(to, "email"), "dev@vexmoor.test");
  std::string code = param(to, "code");

  auto body = [&](const std::string& verifier) {
    return nlohmann::json{{"code", code}, {"verifier", verifier}, {"label", "Vexmoor for Linux"}, {"web", true}}.dump();
  };
  auto wrong = svc->post("/api/app/token", body(kVerifier.substr(0, 42) + "x"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_NE(wrong->body.find("invalid_grant"), std::string::npos);

  auto good = svc->post("/api/app/token", body(kVerifier));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->status, 200) << good->body;
  auto g = base::jsonParse(good->body);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)["access_token"].get<std::string>().rfind("vxa_", 0), 0u);
  std::string ticket = (*g)["web_ticket"].get<std::string>();

  auto again = svc->post("/api/app/token", body(kVerifier));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400) << "a code is good once";

  HttpClient http(svc->port());
  auto redeem = http.post("/signin/ticket", nlohmann::json{{"ticket", ticket}}.dump());
  ASSERT_TRUE(redeem);
  ASSERT_EQ(redeem->status, 200);
  std::string cookie = redeem->header("Set-Cookie").value_or("");
  ASSERT_EQ(cookie.rfind("vxm_web=vxs_", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  auto twice = http.post("/signin/ticket", nlohmann::json{{"ticket", ticket}}.dump());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 401) << "a ticket is spent once";

  std::string session = cookie.substr(0, cookie.find(';'));
  auto app = http.request("GET", "/app/", {}, {{"Cookie", session}});
  ASSERT_TRUE(app);
  EXPECT_NE(app->body.find("Signed in as dev@vexmoor.test"), std::string::npos);
  EXPECT_EQ(app->body.find("member-login"), std::string::npos);
  ASSERT_TRUE(svc->post("/_dev/web/end", "{}"));
  app = http.request("GET", "/app/", {}, {{"Cookie", session}});
  ASSERT_TRUE(app);
  EXPECT_NE(app->body.find("id=\"member-login\""), std::string::npos) << "an ended session shows the sign-in form";
}

TEST_F(DeskService, SignInPageRefusesBadLinksAndReportsErrors) {
  for (const char* q : {"state=&cc="
                        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&loop=1",
                        "state=s&cc=short&loop=1", "state=s&cc=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&loop=0",
                        "state=s&cc=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&loop=99999",
                        "state=s&cc=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&loop=evil.example",
                        "state=a%2Fb&cc=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&loop=1"}) {
    auto r = svc->get(std::string("/signin/app?") + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << q;
  }
  ASSERT_TRUE(svc->post("/_dev/signin", R"({"error":"not_invited","email":"p@q.r"})"));
  std::string to = signin(kVerifier);
  EXPECT_EQ(param(to, "error"), "not_invited");
  EXPECT_EQ(param(to, "email"), "p@q.r");
  EXPECT_EQ(param(to, "code"), "");
  to = signin(kVerifier);
  EXPECT_NE(param(to, "code"), "") << "an error is used once";
}

TEST_F(DeskService, TestQueuesAndLog) {
  HttpClient http(svc->port());
  auto none = http.get("/test/next?to=page");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  ASSERT_TRUE(svc->post("/_dev/test/queue", R"({"to":"page","n":1})"));
  ASSERT_TRUE(svc->post("/_dev/test/queue", R"({"to":"page","n":2})"));
  auto a = http.get("/test/next?to=page");
  auto b = http.get("/test/next?to=page");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(base::jsonParse(a->body)->at("n"), 1);
  EXPECT_EQ(base::jsonParse(b->body)->at("n"), 2);
  EXPECT_EQ(a->header("Access-Control-Allow-Origin"), "*");
  auto pre = http.request("OPTIONS", "/test/log");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  ASSERT_TRUE(http.post("/test/log", R"({"x":[1,2]})"));
  auto log = svc->get("/_dev/test/log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->body.find(R"({"entries":[{"x":[1,2]}]})"), 0u) << log->body;
}

}  // namespace
}  // namespace vxmtest
