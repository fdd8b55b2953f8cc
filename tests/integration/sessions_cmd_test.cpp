// `vxm sessions` against the devservice: the request each verb makes, the answer printed as it
// came, and the exit codes of a usage error, a refused request and a missing token.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/json.h"
#include "harness/harness.h"
#include "harness/world.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class SessionsCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    w = vxmtest::startDevWorld("tok-sessions");
    ASSERT_TRUE(w.env && w.svc);
  }
  void answer(int status, const std::string& body) {
    auto r = w.svc->post("/_dev/sessions", json{{"status", status}, {"body_b64", base::encodeBase64(body)}}.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  // The last request the sessions endpoint got.
  json last() {
    auto log = w.svc->log();
    EXPECT_TRUE(log);
    json got;
    for (const auto& e : *log)
      if (e["path"].get<std::string>().rfind("/api/sessions", 0) == 0) got = e;
    return got;
  }
  vxmtest::DevWorld w;
};

TEST_F(SessionsCmd, EachVerbsRequestAndTheAnswerAsItCame) {
  const std::string body = "{\"rows\":[1]}\n\x01 raw \xff";
  answer(200, body);
  auto r = w.env->vxm({"sessions", "read", "a b", "3", "--x"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, body);
  json got = last();
  EXPECT_EQ(got["method"], "GET");
  EXPECT_EQ(got["headers"].value("user-agent", "").rfind("vxm/", 0), 0u) << got;
  EXPECT_EQ(got["headers"].value("authorization", ""), "Bearer tok-sessions");
  EXPECT_TRUE(got.dump().find("read=a+b&n=3") != std::string::npos ||
              got.dump().find("read=a%20b&n=3") != std::string::npos)
      << got;
  EXPECT_EQ(w.env->vxm({"sessions"}).exit.code, 0);
  EXPECT_EQ(last()["method"], "GET");

  struct {
    std::vector<std::string> args;
    json want;
  } cases[] = {
      {{"new", "--prompt", " do it ", "--on", "pc"}, {{"op", "create"}, {"text", "do it"}, {"where", "pc"}}},
      {{"update", "s1", "--archive", "--unarchive", "--tags", " a , ,b"},
       {{"op", "update"}, {"id", "s1"}, {"archived", true}, {"tags", {"a", "b"}}}},
      {{"stop", "s1", "--", "--why", "because"}, {{"op", "stop"}, {"id", "s1"}}},
      {{"send", "s1", "hello", "there", "--why", "w"},
       {{"op", "send"}, {"id", "s1"}, {"text", "hello there"}, {"why", "w"}}},
      {{"move", "--project", "P", "a", "b"}, {{"op", "move"}, {"project", "P"}, {"ids", {"a", "b"}}}},
      {{"project", "My", "app"}, {{"op", "project"}, {"project", "My app"}}},
  };
  for (const auto& c : cases) {
    auto run = w.env->vxm([&] {
      std::vector<std::string> a{"sessions"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(run.exit.code, 0) << c.args[0] << ": " << run.err;
    json sent = last();
    EXPECT_EQ(sent["method"], "POST");
    auto b = base::jsonParse(sent["body"].get<std::string>());
    ASSERT_TRUE(b) << sent;
    EXPECT_EQ(*b, c.want) << c.args[0];
  }
}

TEST_F(SessionsCmd, RefusalsAndUsageErrors) {
  answer(404, "  \n");
  auto r = w.env->vxm({"sessions", "list"});
  EXPECT_EQ(r.exit.code, 4);
  EXPECT_EQ(r.err, "vxm sessions: the site does not have sessions yet\n");
  answer(500, " the box is down \n");
  r = w.env->vxm({"sessions", "status", "s1"});
  EXPECT_EQ(r.exit.code, 4);
  EXPECT_EQ(r.err, "vxm sessions: the box is down\n");
  r = w.env->vxm({"sessions", "send", "s1"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm sessions: vxm sessions send: the words to send\n");
  EXPECT_EQ(w.env->vxm({"sessions", "read"}).err, "vxm sessions: usage: vxm sessions read ID [N]\n");
  EXPECT_EQ(w.env->vxm({"sessions", "bogus"}).exit.code, 1);
  EXPECT_EQ(w.env->vxm({"sessions", "--help"}).exit.code, 0);
  // An answer past 4 MiB is cut there, and says so.
  answer(200, std::string(5 << 20, 'x'));
  r = w.env->vxm({"sessions", "list"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out.size(), size_t(4) << 20);
  EXPECT_EQ(r.err, "vxm sessions: the answer was longer than 4 MiB; only its start is shown\n");
  w.env->unset("VEXMOOR_TOKEN");
  EXPECT_EQ(w.env->vxm({"sessions"}).exit.code, 3);
}

}  // namespace
