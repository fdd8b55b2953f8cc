// Agent tabs seen through the agent-session socket: a Claude tab's session row once its hooks
// have reported, its events after a turn typed in the app, a live view in frames that ends with
// the program's exit code, and the turn notices the service gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent_fixture.h"
#include "xd_client.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class XdAgentRun : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    env->set("VEXMOOR_XD", "1");
    sock = env->root() + "/xd/xd.sock";
  }
  // Starts the host with a Claude tab whose program shows its input box; the tab's id.
  int claudeTab() {
    start();
    EXPECT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 3s));
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    auto t = waitTab("working");
    EXPECT_TRUE(t) << host->err();
    if (!t) return -1;
    int id = (*t)["tab"]["tab"];
    EXPECT_TRUE(waitOutput(id, "\u276f")) << output(id);
    return id;
  }
  json call(const std::string& line) {
    vxmtest::xdTestConn c(sock);
    EXPECT_TRUE(c.ok());
    if (!c.ok() || !c.send(line + "\n")) return json();
    auto reply = c.line();
    return reply ? json::parse(*reply, nullptr, false) : json();
  }
  // Repeats the request until its reply fits.
  std::optional<json> waitCall(const std::string& line, const std::function<bool(const json&)>& fits,
                               std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      json r = call(line);
      if (fits(r)) return r;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
  }
  // The event lines of a stream request that does not follow.
  std::vector<json> events(const std::string& line) {
    vxmtest::xdTestConn c(sock);
    std::vector<json> out;
    if (!c.ok() || !c.send(line + "\n")) return out;
    while (auto l = c.line()) out.push_back(json::parse(*l, nullptr, false));
    return out;
  }
  std::string sock;
};

TEST_F(XdAgentRun, ARowEventsAndAFrameViewOfAClaudeTab) {
  int id = claudeTab();
  ASSERT_EQ(id, 1);
  // The row shows the agent's state once its SessionStart hook came through the socket.
  auto list = waitCall(R"({"op":"list"})", [](const json& r) {
    return r.value("ok", false) && r["sessions"].size() == 1 && r["sessions"][0]["agent"]["state"] == "idle";
  });
  ASSERT_TRUE(list) << call(R"({"op":"list"})");
  const json& row = (*list)["sessions"][0];
  EXPECT_EQ(row["id"], "t1");
  EXPECT_EQ(row["kind"], "claude");
  EXPECT_EQ(row["provider"], "claude");
  EXPECT_EQ(row["state"], "running");
  EXPECT_EQ(row["host"], "tab");
  EXPECT_EQ(row["cwd"], work);
  EXPECT_EQ(row["sid"], starts("claude")[0]["argv"][2]);
  EXPECT_EQ(call(R"({"op":"bogus"})"), json::parse(R"({"ok":false,"error":"unknown op \"bogus\""})"));

  // A turn sent through the socket is typed, submitted and seen taken; it shows in the events.
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"send","text":"hello"})"),
            json::parse(R"({"ok":true,"id":"submitted"})"));
  EXPECT_NE(input("claude").find("hello\r"), std::string::npos) << input("claude");
  std::vector<json> evs;
  ASSERT_TRUE(waitFile(
      [&] {
        evs = events(R"({"op":"events","id":"t1","tail":5})");
        for (auto& e : evs)
          if (e.value("t", "") == "user") return true;
        return false;
      },
      10s));
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs[0], json::parse(R"({"ok":true})"));
  EXPECT_EQ(evs[1], json::parse(R"({"seq":1,"t":"user","text":"hello"})"));
  EXPECT_EQ(evs[2]["t"], "assistant");
  EXPECT_EQ(evs[3], json::parse(R"({"t":"hist"})"));
  EXPECT_EQ(evs.back()["t"], "state");

  // A permission prompt is the session's ask; an answer to an earlier prompt is refused.
  keys(id, "/ask\r");
  auto asked = waitCall(R"({"op":"list"})", [](const json& r) {
    return r.value("ok", false) && r["sessions"].size() == 1 && r["sessions"][0]["agent"]["state"] == "ask" &&
           r["sessions"][0]["agent"].contains("ask");
  });
  ASSERT_TRUE(asked) << call(R"({"op":"list"})");
  int64_t req = (*asked)["sessions"][0]["agent"]["ask"]["id"];
  EXPECT_EQ((*asked)["sessions"][0]["agent"]["ask"]["tool"], "Bash");
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"allow","req":)" + std::to_string(req + 7) + "}"),
            json::parse(R"({"ok":false,"error":"changed: the prompt on screen is a different one now"})"));
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"allow","req":)" + std::to_string(req) + "}"),
            json::parse(R"({"ok":true})"));
  ASSERT_TRUE(waitFile([&] {
    std::ifstream f(logs + "/claude.answers");
    std::string a((std::istreambuf_iterator<char>(f)), {});
    return a == "allowed\n";
  }));

  // A frame view: the reply, the screen's size, differences, and the exit code last.
  vxmtest::xdTestConn view(sock);
  ASSERT_TRUE(view.send(R"({"op":"attach","id":"t1","rows":24,"cols":80,"frames":true})"
                        "\n"));
  auto reply = view.line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"ok":true,"id":"t1"})");
  auto w = view.next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->type, 'w');
  auto size = json::parse(w->payload);
  EXPECT_GT(size["rows"].get<int>(), 0);
  EXPECT_GT(size["cols"].get<int>(), 0);
  ASSERT_TRUE(view.sendFrame('d', "/exit 3\r"));
  int n = 0, diffs = 0;
  std::optional<vxmtest::xdTestConn::frame> f;
  while ((f = view.next()) && f->type != 'x') {
    EXPECT_TRUE(f->type == 'd' || f->type == 'w') << f->type;
    if (f->type == 'd') diffs++;
    view.sendFrame('a', std::to_string(++n));
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "3");
  EXPECT_GT(diffs, 0);
  EXPECT_FALSE(view.next());
}

TEST_F(XdAgentRun, TwoTurnsOfThePersonMakeOneTurnNotice) {
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  env->set("VEXMOOR_TOKEN", "tok");
  int id = claudeTab();
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitCall(R"({"op":"list"})", [](const json& r) {
    return r.value("ok", false) && r["sessions"].size() == 1 && r["sessions"][0]["agent"]["state"] == "idle";
  }));
  auto turns = [&] {
    int n = 0;
    auto r = (*svc)->get("/_dev/xd/notices");
    if (!r) return -1;
    for (auto& e : json::parse(r->body))
      if (e["kind"] == "turn") n++;
    return n;
  };
  keys(id, "first\r");
  ASSERT_TRUE(waitFile([&] { return turns() == 1; })) << turns();
  keys(id, "second\r");
  // The second turn has ended (its reply is in the events) and sent nothing more.
  ASSERT_TRUE(waitFile([&] {
    for (auto& e : events(R"({"op":"events","id":"t1","tail":10})"))
      if (e.value("text", "") == "ok: second") return true;
    return false;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(turns(), 1);
  auto r = (*svc)->get("/_dev/xd/notices");
  ASSERT_TRUE(r);
  json first = json::parse(r->body)[0];
  EXPECT_EQ(first["session"], "t1");
  EXPECT_EQ(first["provider"], "claude");
  EXPECT_EQ(first["project"], "work");
  EXPECT_EQ(first["text"], "ok: first");
}

TEST_F(XdAgentRun, AMovedTabLeavesARowSayingWhereItWent) {
  int id = claudeTab();
  ASSERT_EQ(id, 1);
  auto list = waitCall(R"({"op":"list"})", [](const json& r) {
    return r.value("ok", false) && r["sessions"].size() == 1 && r["sessions"][0]["agent"]["state"] == "idle";
  });
  ASSERT_TRUE(list);
  std::string sid = (*list)["sessions"][0]["sid"];
  EXPECT_EQ(call(R"({"op":"moved","id":"t1","to":"laptop"})"), json::parse(R"({"ok":true})"));
  ASSERT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.tab.gone" && m["tab"] == 1; }));

  // The tab is gone; its session shows as moved, and the catalogue says where to.
  json moved = call(R"({"op":"list"})");
  ASSERT_EQ(moved["sessions"].size(), 1u) << moved.dump();
  const json& row = moved["sessions"][0];
  EXPECT_EQ(row["id"], "t1");
  EXPECT_EQ(row["state"], "moved");
  EXPECT_EQ(row["sid"], sid);
  EXPECT_EQ(row["agent"]["to"], "laptop");
  std::string title = row["title"];
  EXPECT_TRUE(title.size() > 8 && title.substr(title.size() - 8) == " (moved)") << title;
  EXPECT_EQ(title.find(" (moved) (moved)"), std::string::npos);
  std::ifstream f(env->root() + "/zezaze/session-closed.json");
  json closed = json::parse(f, nullptr, false);
  EXPECT_EQ(closed["claude:" + sid]["to"], "laptop") << closed.dump();
  EXPECT_EQ(closed["claude:" + sid]["tab"], 1);
}

}  // namespace
