// vxm social, room, sidebar and usage against the devservice, and replies a hostile service
// would send.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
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

TEST(ServiceSocial, ChatTextReachesTheTerminalWithoutControls) {
  auto w = startDevWorld("vxa_test_token");
  admin(*w.svc, "/_dev/service-cmds",
        {{"chats",
          {{{"id", "C"},
            {"title", "Team\x1b[2J"},
            {"state", "active"},
            {"members", json::array()},
            {"agents", json::array()},
            {"pending_asks", json::array()}}}}});
  admin(*w.svc, "/_dev/social/add",
        {{"chat", "C"}, {"name", "mallory"}, {"body", "hi \x1b]0;pwned\x07 there\xe2\x80\xae"}});
  admin(*w.svc, "/_dev/social/add",
        {{"chat", "C"}, {"kind", "step"}, {"name", "bot"}, {"body", std::string(150, 's')}});
  auto r = w.env->vxm({"social", "chat", "C", "read"});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  EXPECT_EQ(r.out, "mallory: hi ]0;pwned there\n   bot: " + std::string(100, 's') + "...\n");
  auto js = w.env->vxm({"social", "chat", "C", "read", "--json"});
  ASSERT_EQ(js.exit.code, 0) << js.err;
  EXPECT_EQ(js.out.find('\x1b'), std::string::npos);
  json page = json::parse(js.out);
  EXPECT_EQ(page.size(), 4u);
  EXPECT_EQ(page["messages"][0]["body"], "hi \x1b]0;pwned\x07 there\xe2\x80\xae");
  auto chats = w.env->vxm({"social", "chats"});
  EXPECT_EQ(chats.out, "C  Team[2J  active  unread 0\n");

  auto bad = w.env->vxm({"social", "chat", "C", "read", "--limit", "0"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_EQ(bad.err, "vxm: invalid --limit: use --limit 1..500, --before ID, --since ID|UNIX\n");
  auto watch = w.env->vxm({"social", "chat", "C", "read", "--watch", "--before", "9"});
  EXPECT_EQ(watch.err, "vxm: --watch cannot be used with --before\n");
  EXPECT_EQ(logged(*w.svc, "/api/social/chats/C/messages").size(), 2u);  // neither of the bad reads was sent

  // The people listing, a block by name and the usage messages.
  admin(*w.svc, "/_dev/service-cmds",
        {{"people",
          {{"connections", {{{"id", "u_a"}, {"name", "Alice"}, {"email", "a@x"}}}},
           {"incoming", json::array()},
           {"outgoing", json::array()},
           {"blocked", json::array()}}}});
  EXPECT_EQ(w.env->vxm({"social", "people"}).out, "Connections:\n  Alice  a@x\n");
  auto blocked = w.env->vxm({"social", "block", "alice"});
  EXPECT_EQ(blocked.out, "Done.\n") << blocked.err;
  EXPECT_EQ(w.env->vxm({"social", "people"}).out, "Connections:\nBlocked:\n  Alice\n");
  auto two = w.env->vxm({"social", "block", "a", "b"});
  EXPECT_EQ(two.exit.code, 1);
  EXPECT_EQ(two.err, "vxm: usage: vxm social block PERSON\n");
  auto who = w.env->vxm({"social", "remove", "bob"});
  EXPECT_EQ(who.err, "vxm: \"bob\" is not one of your connections\n");
  EXPECT_EQ(w.env->vxm({"social", "remove", "--", "alice"}).err, "vxm: usage: vxm social remove PERSON\n");
  admin(*w.svc, "/_dev/service-cmds", {{"social_on", false}});
  EXPECT_EQ(w.env->vxm({"social", "me"}).err, "vxm: people and sharing are not turned on for this server yet\n");
}

TEST(ServiceSocial, InvitesAndRooms) {
  auto w = startDevWorld("vxa_test_token");
  auto inv = w.env->vxm({"social", "invite", "--json"});
  ASSERT_EQ(inv.exit.code, 0) << inv.err;
  std::string link = json::parse(inv.out)["link"];
  auto acc = w.env->vxm({"social", "accept", link});
  EXPECT_EQ(acc.out, "From Dev dev@vexmoor.test\nDone.\n") << acc.err;
  auto posted = logged(*w.svc, "/api/social/invites/inv_");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["path"], "/api/social/invites/inv_1/accept");
  EXPECT_EQ(w.env->vxm({"social", "decline", "plain/id"}).exit.code, 0);
  EXPECT_EQ(logged(*w.svc, "/api/social/invites/plain").back()["path"], "/api/social/invites/plain%2Fid/decline");

  auto made = w.env->vxm({"room", "new", "team", "--with", "a@x", "--with", "bob:read"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  EXPECT_EQ(made.out.rfind("Room team: repo dev/team, your agent is the builder.\nSend a@x this invite link: ", 0), 0u)
      << made.out;
  json sent = json::parse(logged(*w.svc, "/api/social/rooms").back()["body"].get<std::string>());
  EXPECT_EQ(sent["people"], json::parse(R"([{"role":"write","who":"a@x"},{"role":"read","who":"bob"}])"));
  EXPECT_EQ(w.env->vxm({"room", "team", "add", "Write", "the", "docs"}).out, "#1 open\n");
  EXPECT_EQ(w.env->vxm({"room", "team", "add", "Tests"}).out, "#2 open\n");
  EXPECT_EQ(w.env->vxm({"room", "Team", "done", "#2"}).exit.code, 0);
  EXPECT_EQ(w.env->vxm({"room", "team"}).out,
            "The agents are waiting for someone to say something.\n#1   open    Write the docs (Dev)\n"
            "1 finished or dropped.\n");
  EXPECT_EQ(w.env->vxm({"room", "team", "done"}).err, "vxm: vxm room ROOM done N\n");
  EXPECT_EQ(w.env->vxm({"room", "nope", "frob"}).err, "vxm: no room called \"nope\" among your chats\n");
  EXPECT_EQ(w.env->vxm({"room", "team", "frob"}).err, "vxm: vxm room: no command \"frob\"\n");
  EXPECT_EQ(w.env->vxm({"room", "team", "trust", "1"}).err, "vxm: #1 did not come from a reviewer's note\n");
  EXPECT_EQ(w.env->vxm({"room", "team", "role", "reviewer"}).exit.code, 0);
  EXPECT_EQ(json::parse(logged(*w.svc, "/api/social/rooms/r_").back()["body"].get<std::string>()),
            json::parse(R"({"agent":"ag_me","role":"reviewer"})"));
}

TEST(ServiceSidebarAndUsage, JsonLineTextAndMissingFeatures) {
  auto w = startDevWorld("vxa_test_token");
  auto js = w.env->vxm({"sidebar", "--json", "--all"});
  ASSERT_EQ(js.exit.code, 0) << js.err;
  ASSERT_EQ(std::count(js.out.begin(), js.out.end(), '\n'), 1);
  std::vector<std::string> keys;
  auto line = nlohmann::ordered_json::parse(js.out);
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "counts", "from", "layout", "now", "sources", "v"}));
  EXPECT_EQ(js.out.rfind(R"({"account":"an unknown account",)", 0), 0u) << js.out;
  auto text = w.env->vxm({"sidebar"});
  EXPECT_EQ(text.out,
            "Sidebar as an unknown account (VEXMOOR_TOKEN)\nnothing needs you, nothing running\n\nRecent (0)\n");
  auto bad = w.env->vxm({"sidebar", "-x"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_NE(bad.err.find("vxm sidebar [--json] [--all]\n"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("\nvxm sidebar: unknown argument -x\n"), std::string::npos) << bad.err;
  admin(*w.svc, "/_dev/service-cmds", {{"conversations", {{"now", 5}, {"layout", nullptr}}}});
  for (bool asJSON : {false, true}) {
    auto old = w.env->vxm(asJSON ? std::vector<std::string>{"sidebar", "--json"} : std::vector<std::string>{"sidebar"});
    EXPECT_EQ(old.exit.code, 4);
    EXPECT_EQ(old.err, "vxm sidebar: the site's answer has no sidebar layout (an older site?)\n");
  }

  auto usage = w.env->vxm({"usage"});
  EXPECT_EQ(usage.exit.code, 0) << usage.err;
  EXPECT_EQ(usage.out.rfind("This month\nFree plan\n\nCredits      0 of 100 used\n", 0), 0u) << usage.out;
  admin(*w.svc, "/_dev/fail", {{"path", "/api/usage"}, {"status", 404}, {"times", -1}});
  auto none = w.env->vxm({"usage"});
  EXPECT_EQ(none.exit.code, 0);
  EXPECT_EQ(none.out, "Usage is not measured on this server.\n");
  admin(*w.svc, "/_dev/fail", {{"clear", true}});
  admin(*w.svc, "/_dev/fail", {{"path", "/api/usage"}, {"status", 500}, {"times", -1}});
  EXPECT_EQ(w.env->vxm({"usage"}).exit.code, 1);
  EXPECT_EQ(w.env->vxm({"usage", "--help"}).out, "vxm usage [--json]   this month's use on your account\n");
}

// Replies no real service would send: each command fails with its own error and exit code.
TEST(ServiceHostile, BadRepliesAreErrors) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string huge(100u << 20, ' ');
  auto srv = RawServer::start([&](const RawConn& c, std::stop_token) {
    std::string p = c.path();
    if (p.find("kind=text") != std::string::npos || p.rfind("/api/usage", 0) == 0)
      c.reply(200, "<html>not json</html>");
    else if (p.rfind("/api/social/connections", 0) == 0) c.reply(200, R"({"connections":"everyone"})");
    else if (p.rfind("/api/conversations", 0) == 0) c.reply(200, "{\"layout\":" + deep + "}");
    else if (p.rfind("/api/approvals", 0) == 0) c.reply(200, "{\"id\":\"x\",\"pad\":\"" + huge + "\"}");
    else if (p.rfind("/api/social/chats", 0) == 0) c.reply(200, R"({"messages":[{"id":"one"}]})");
    else c.reply(200, R"({"state":"ok","message":"","retry_in":0})");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_URL", (*srv)->url());
  (*env)->set("VEXMOOR_TOKEN", "vxa_fixed");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of the error line
  } cases[] = {
      {{"usage"}, 1, "decode"},
      {{"social", "people"}, 1, "\"connections\" is not a list"},
      {{"sidebar"}, 3, "the service's answer is not JSON"},
      {{"ask", "show", "x"}, 1, "is larger than 1 MiB"},
      {{"social", "chat", "C", "read"}, 1, "\"id\" is not a whole number"},
  };
  for (const auto& c : cases) {
    auto r = (*env)->vxm(c.args, "", 20s);
    EXPECT_FALSE(r.exit.timedOut) << c.args[0];
    EXPECT_EQ(r.exit.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

// People as their fixed shape, a row's agents in the order they take turns, and failures that
// say what happened: a reply that is no JSON, a "now" that is no number, an interruption.
TEST(ServiceHostile, PeopleAgentsAndFailuresInTheirOwnWords) {
  std::atomic<bool> slow{false}, agents{false}, bad{false};
  std::atomic<int> asked{0};
  auto srv = RawServer::start([&](const RawConn& c, std::stop_token stop) {
    std::string p = c.path();
    asked++;
    if (slow.load()) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(20ms);
      return;
    }
    if (p.rfind("/api/social/connections", 0) == 0 && !bad.load())
      c.reply(200,
              R"({"connections":[{"email":"a@x","zz":1,"name":"Alice","id":"u_a"}],)"
              R"("incoming":[{"from":{"name":"Bob","id":"u_b","email":"b@x","extra":true},"id":"i1","more":2}],)"
              R"("outgoing":[{"to_email":"c@x","id":"o1","x":0}],"blocked":[{"name":"Eve","id":"u_e"}],"extra":1})");
    else if (p.rfind("/api/conversations", 0) == 0 && agents.load())
      c.reply(200, R"({"now":100,"layout":{"chips":[],"sections":[{"id":"s","label":"S","n":1,"items":[)"
                   R"({"type":"chat","id":"r1","label":"R","agents":["a","b"],"agent":"a"}]}]}})");
    else if (p.rfind("/api/conversations", 0) == 0) c.reply(200, R"({"now":"x","layout":{"chips":[]}})");
    else c.reply(200, "<html>not json</html>");
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_URL", (*srv)->url());
  (*env)->set("VEXMOOR_TOKEN", "vxa_fixed");

  auto people = (*env)->vxm({"social", "people", "--json"}, "", 20s);
  ASSERT_EQ(people.exit.code, 0) << people.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(people.out).dump(),
            R"({"connections":[{"id":"u_a","name":"Alice","email":"a@x"}],)"
            R"("incoming":[{"id":"i1","from":{"id":"u_b","name":"Bob","email":"b@x"}}],)"
            R"("outgoing":[{"id":"o1","to_email":"c@x"}],"blocked":[{"id":"u_e","name":"Eve","email":""}]})")
      << "each person is id, name and email, in that order, and nothing else";

  auto old = (*env)->vxm({"sidebar"}, "", 20s);
  EXPECT_EQ(old.exit.code, 4);
  EXPECT_EQ(old.err, "vxm sidebar: the site's answer has no sidebar layout (an older site?)\n");
  agents = true;
  auto rows = (*env)->vxm({"sidebar"}, "", 20s);
  ASSERT_EQ(rows.exit.code, 0) << rows.err;
  EXPECT_NE(rows.out.find("  R  [a, then b]  r1\n"), std::string::npos) << rows.out;

  bad = true;
  auto notJSON = (*env)->vxm({"social", "people"}, "", 20s);
  EXPECT_EQ(notJSON.exit.code, 1);
  EXPECT_EQ(notJSON.err, "vxm: the service's answer is not JSON\n");

  slow = true;
  auto c = (*env)->start(binPath("vxm"), {"social", "people"});
  ASSERT_TRUE(c) << c.error().text();
  auto end = std::chrono::steady_clock::now() + 60s;
  int before = asked.load();
  while (asked.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  (*c)->signal(plat::sigInt);
  auto x = (*c)->wait(60s);
  EXPECT_EQ(x.code, 130);
  EXPECT_EQ((*c)->err(), "vxm: interrupted\n");
}

// A reply that never ends is cut off by the command's own limit.
TEST(ServiceHostile, AReplyThatNeverEndsMeetsTheLimit) {
  auto srv = RawServer::start([](const RawConn& c, std::stop_token stop) {
    if (c.path().rfind("/api/usage", 0) != 0) {
      c.reply(200, R"({"state":"ok","message":"","retry_in":0})");
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"card_title\":");
    while (!stop.stop_requested()) std::this_thread::sleep_for(50ms);
  });
  ASSERT_TRUE(srv) << srv.error().text();
  auto env = TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_URL", (*srv)->url());
  (*env)->set("VEXMOOR_TOKEN", "vxa_fixed");
  auto r = (*env)->vxm({"usage"}, "", 45s);
  EXPECT_FALSE(r.exit.timedOut);
  EXPECT_EQ(r.exit.code, 1) << r.err;
  EXPECT_EQ(r.err.rfind("vxm: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vxmtest
