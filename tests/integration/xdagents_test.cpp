// Agent tabs seen through the agent-session socket: a Claude tab's session row once its hooks
// have reported, its events after a turn typed in the app, a live view in frames that ends with
// the program's exit code, frames and snapshots that replay into the terminal's engine, and the
// turn notices the service gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "agent_fixture.h"
#include "plat/signals.h"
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
    EXPECT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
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
  // Whether the process has ended (a zombie that no one reaped yet counts as ended).
  static bool ended(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  // Sends an attach in frames and checks the reply: the size the first frame gives, or null.
  json frameView(vxmtest::xdTestConn& view, const std::string& request) {
    if (!view.send(request + "\n")) return json();
    auto reply = view.line();
    EXPECT_EQ(reply.value_or(""), R"({"ok":true,"id":"t1"})");
    auto w = view.next();
    if (!reply || !w || w->type != 'w') return json();
    return json::parse(w->payload, nullptr, false);
  }
  // A process that stands for a Claude Code running in another terminal.
  std::unique_ptr<vxmtest::Child> other() {
    auto c = env->start("/bin/sleep", {"60"});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::string sock;
};

// Permission bits of a file or folder.
unsigned modeOf(const std::string& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

TEST_F(XdAgentRun, ARowEventsAndAFrameViewOfAClaudeTab) {
  int id = claudeTab();
  ASSERT_EQ(id, 1);
  // The program reports through the socket: its hooks settings file and the socket's path.
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); }));
  json start = starts("claude")[0];
  const std::string hooks = env->root() + "/xd/claude-hooks.json";
  EXPECT_EQ(start["argv"], json::array({fakes + "/claude", "--session-id", start["argv"][2], "--settings", hooks}));
  EXPECT_EQ(start["env"].value("VEXMOOR_XD_HOOK", ""), sock);
  ASSERT_TRUE(std::filesystem::exists(hooks));
  EXPECT_NE(std::ifstream(hooks).peek(), EOF);
  EXPECT_EQ(modeOf(hooks), 0600u);
  EXPECT_EQ(modeOf(sock), 0600u);
  EXPECT_EQ(modeOf(env->root() + "/xd"), 0700u);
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
  json size = frameView(view, R"({"op":"attach","id":"t1","rows":24,"cols":80,"frames":true})");
  ASSERT_TRUE(size.is_object());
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

// What vt-dump (the terminal's engine) shows for the bytes at the size, and the snapshot it
// makes of them; empty on failure.
std::pair<std::string, std::string> engineShows(const vxmtest::TestEnv& env, const std::string& bytes, int cols,
                                                int rows) {
  static int n = 0;
  const std::string in = env.root() + "/replay" + std::to_string(++n) + ".vt", snap = in + ".snap";
  std::ofstream(in, std::ios::binary) << bytes;
  auto r = env.run(vxmtest::binPath("vt-dump"), {"--snapshot", snap, std::to_string(cols), std::to_string(rows), in},
                   {}, 60s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::ifstream f(snap, std::ios::binary);
  return {r.out, std::string(std::istreambuf_iterator<char>(f), {})};
}

TEST_F(XdAgentRun, FramesOfColonColoursAndCutWideCharactersReplayIntoTheEngine) {
  // The tab's program draws, on every line typed, an underline colour in the colon form before
  // a bold X, then a wide character cut by an erase of characters, by an erase to the start of
  // the line and by an insert on its right half, then the line typed.
  vxmtest::writeExecutable(fakes + "/claude",
                           "#!/bin/sh\n"
                           "stty -echo\n"
                           "printf '\\342\\235\\257 ready\\r\\n'\n"
                           "while read typed; do\n"
                           "  printf '\\033[H\\033[2J\\033[58:5:1;1mX\\033[0m\\r\\n'\n"
                           "  printf 'ab\\344\\270\\255de\\033[2;3H\\033[X\\r\\n'\n"
                           "  printf 'ab\\344\\270\\255de\\033[3;3H\\033[1K\\r\\n'\n"
                           "  printf 'ab\\344\\270\\255de\\033[4;4H\\033[@\\r\\n'\n"
                           "  printf 'done %s' \"$typed\"\n"
                           "done\n");
  int id = claudeTab();
  ASSERT_EQ(id, 1);
  for (int cols : {20, 80}) {
    const std::string done = "done " + std::to_string(cols);
    send(R"({"t":"h.tab.size","tab":1,"rows":6,"cols":)" + std::to_string(cols) + "}");
    ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.resized" && m["cols"] == cols; })) << host->out();
    vxmtest::xdTestConn view(sock);
    ASSERT_EQ(frameView(view, R"({"op":"attach","id":"t1","frames":true})"),
              json::parse(R"({"rows":6,"cols":)" + std::to_string(cols) + "}"));
    ASSERT_TRUE(view.sendFrame('d', std::to_string(cols) + "\r"));
    // The snapshot the view starts with, then the frames up to the one that shows the end.
    std::string replay;
    int acked = 0;
    while (replay.find(done) == std::string::npos) {
      auto f = view.next();
      ASSERT_TRUE(f) << "the frames end before the drawing: " << replay;
      ASSERT_EQ(f->type, 'd');
      replay += f->payload;
      view.sendFrame('a', std::to_string(++acked));
    }
    const std::string rows =
        "X\nab  de\n    de\nab   de\n" + done + "\n\ncursor 4 " + std::to_string(done.size()) + "\n";
    auto [text, snap] = engineShows(*env, replay, cols, 6);
    EXPECT_EQ(text, rows) << cols << " columns, frames";
    EXPECT_NE(snap.find("\x1b[0;1mX"), std::string::npos) << cols << " columns, frames";

    // The desk host's own replay is the screen model's snapshot.
    const size_t from = msgs().size();
    send(R"({"t":"h.tab.attach","tab":1})");
    auto rep = waitMsg([](const json& m) { return m["t"] == "h.tab.out" && m.contains("replay"); },
                       vxmtest::kLoadedWait, from);
    ASSERT_TRUE(rep);
    EXPECT_EQ((*rep)["snap"], true);
    std::tie(text, snap) = engineShows(*env, *base::decodeBase64((*rep)["b64"].get<std::string>()), cols, 6);
    EXPECT_EQ(text, rows) << cols << " columns, snapshot";
    EXPECT_NE(snap.find("\x1b[0;1mX"), std::string::npos) << cols << " columns, snapshot";
  }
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
  // A pause, not a wait: a turn not sent leaves nothing to wait for, and the notices reach the
  // service on their own path, after the events that prove the turn ended.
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

TEST_F(XdAgentRun, AStoppedSessionsProgramIsGoneAndAResumeBringsItsConversationBack) {
  int id = claudeTab();
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(waitCall(R"({"op":"list"})", [](const json& r) {
    return r.value("ok", false) && r["sessions"].size() == 1 && r["sessions"][0]["agent"]["state"] == "idle";
  }));
  ASSERT_EQ(call(R"({"op":"input","id":"t1","cmd":"send","text":"remember this"})")["id"], "submitted");
  json first = starts("claude").at(0);
  std::string sid = first["argv"][2];
  int pid = first["pid"];

  json stopped = call(R"({"op":"stop","id":"t1"})");
  EXPECT_EQ(stopped.value("ok", false), true) << stopped;
  EXPECT_EQ(stopped["provider"], "claude");
  EXPECT_EQ(stopped["sid"], sid);
  EXPECT_EQ(stopped["cwd"], work);
  EXPECT_TRUE(stopped["children"].is_array()) << stopped;
  EXPECT_TRUE(ended(pid)) << "the program runs on after the stop";
  // It went the way a person ends it: two interrupts, no kill.
  EXPECT_NE(input("claude").find("\x03\x03"), std::string::npos);
  ASSERT_TRUE(waitMsg([](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["state"] == "exited" && m["tab"].value("want", "") == "moving";
  })) << host->out();
  // Nothing runs now: a second stop finds no children, and the input's stop has nothing to do.
  EXPECT_TRUE(call(R"({"op":"stop","id":"t1"})")["children"].is_null());
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"stop"})"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"send","text":"hi"})"),
            json::parse(R"({"ok":false,"error":"the session is not running"})"));

  EXPECT_EQ(call(R"({"op":"resume","id":"t1"})"), json::parse(R"({"ok":true})"));
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 2; }));
  json again = starts("claude")[1];
  EXPECT_EQ(again["argv"][1], "--resume");
  EXPECT_EQ(again["argv"][2], sid);
  EXPECT_NE(again["pid"], pid);
  ASSERT_TRUE(waitOutput(id, sid));
  bool remembered = false;
  for (auto& e : events(R"({"op":"events","id":"t1","tail":10})")) remembered |= e.value("text", "") == "remember this";
  EXPECT_TRUE(remembered);
  EXPECT_TRUE(waitMsg([](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["state"] == "working" && m["tab"].value("want", "") == "running";
  }));
  // The input's stop ends it too.
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"stop"})"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(ended(again["pid"]));
}

TEST_F(XdAgentRun, AStartOpensATabNamesPinsAndPromptsIt) {
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  struct {
    std::string req, error;
  } refused[] = {
      {R"({"op":"start","provider":"bogus"})", "unknown provider \"bogus\""},
      {R"({"op":"start","provider":"grok"})", "Grok is not installed on this device"},
      {R"({"op":"start","provider":"codex","cwd":"/no/such/folder"})",
       "no such folder on this device: /no/such/folder"},
      {R"({"op":"start","provider":"codex","after":7})", "--after-pid needs --resume SID"},
      {R"({"op":"promote","id":"t5"})", "no session \"t5\" on this device"},
      {R"({"op":"resume","id":"t5"})", "no session \"t5\" on this device"},
      {R"({"op":"account","id":"t5"})", "no Claude session \"t5\" on this device"},
      {R"({"op":"name","provider":"claude","sid":"a/b","title":"x"})", "no such session"},
  };
  for (const auto& r : refused) EXPECT_EQ(call(r.req), json({{"ok", false}, {"error", r.error}})) << r.req;

  json got = call(R"({"op":"start","provider":"claude","cwd":")" + work +
                  R"(","title":"Tidy the build","pin":true,"prompt":"hello there","parent":"claude:abc"})");
  EXPECT_EQ(got.value("ok", false), true) << got;
  EXPECT_EQ(got["id"], "t1");
  EXPECT_TRUE(std::regex_match(got.value("sid", ""), std::regex("[0-9a-f-]{36}"))) << got;
  EXPECT_EQ(got["titled"], true);
  EXPECT_EQ(got["pinned"], true);
  EXPECT_EQ(got["prompted"], true);
  EXPECT_FALSE(got.contains("mode"));
  ASSERT_TRUE(waitFile([&] { return input("claude").find("hello there\r") != std::string::npos; })) << input("claude");
  auto row = waitMsg([](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["title"] == "Tidy the build" && m["tab"].contains("parent");
  });
  ASSERT_TRUE(row) << host->out();
  EXPECT_EQ((*row)["tab"]["parent"], "claude:abc");
  // The link outlives the tab: the session list reads it from the parents file.
  std::ifstream pf(env->root() + "/zezaze/session-parents.json");
  json parents = json::parse(pf, nullptr, false);
  ASSERT_TRUE(parents.contains("claude:" + got["sid"].get<std::string>())) << parents.dump();
  EXPECT_EQ(parents["claude:" + got["sid"].get<std::string>()]["parent"], "claude:abc");
  EXPECT_EQ(parents["claude:" + got["sid"].get<std::string>()]["how"], "tab");
  // The first prompt went in once: its turn began. A pause, not a wait: a second typing of it
  // would leave nothing before it to wait for.
  std::this_thread::sleep_for(300ms);
  size_t typed = 0;
  for (size_t at = input("claude").find("hello there"); at != std::string::npos;
       at = input("claude").find("hello there", at + 1))
    typed++;
  EXPECT_EQ(typed, 1u);

  // A name, a pin and the top level through the socket.
  std::string sid = got["sid"];
  EXPECT_EQ(call(R"({"op":"name","provider":"claude","sid":")" + sid + R"(","title":"Renamed"})"),
            json::parse(R"({"ok":true})"));
  EXPECT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["title"] == "Renamed"; }));
  EXPECT_EQ(call(R"({"op":"pin","provider":"claude","sid":")" + sid + R"("})"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(call(R"({"op":"promote","id":"t1"})"), json::parse(R"({"ok":true})"));
  EXPECT_TRUE(waitMsg([](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["title"] == "Renamed" && !m["tab"].contains("parent");
  }));

  json acct = call(R"({"op":"account","id":"t1"})");
  EXPECT_EQ(acct.value("ok", false), true) << acct;
  EXPECT_EQ(acct["account"], "me@example.com");
  ASSERT_TRUE(acct["accounts"].is_array());
  ASSERT_FALSE(acct["accounts"].empty());
  EXPECT_EQ(acct["accounts"][0]["label"], "me@example.com");
  EXPECT_EQ(acct["accounts"][0]["current"], true);
  EXPECT_EQ(call(R"({"op":"account","id":"t1","to":"work"})").value("ok", true), false);

  json logins = call(R"({"op":"logins"})");
  ASSERT_TRUE(logins["agents"].is_array()) << logins;
  EXPECT_EQ(logins["agents"][0]["id"], "claude");
  EXPECT_EQ(logins["agents"][0]["installed"], true);
}

TEST_F(XdAgentRun, ASignInTabNeedsNoSignIn) {
  signOut();
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  json got = call(R"({"op":"start","provider":"claude","mode":"login","cwd":")" + work + "\"}");
  EXPECT_EQ(got.value("ok", false), true) << got;
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  EXPECT_EQ(starts("claude")[0]["argv"], json::array({fakes + "/claude", "auth", "login"}));
  EXPECT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["title"] == "Sign in: Claude"; }));
}

TEST_F(XdAgentRun, AModeThatSkipsAsksWaitsForThePersonsYes) {
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  auto asked = std::async(std::launch::async, [&] {
    return call(R"({"op":"start","provider":"claude","mode":"acceptEdits","cwd":")" + work + "\"}");
  });
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  EXPECT_EQ((*q)["title"], "Allow Claude to accept file edits without asking?");
  EXPECT_EQ((*q)["yes"], "Allow for this session");
  EXPECT_EQ((*q)["no"], "Keep asking me");
  EXPECT_EQ((*q)["text"].get<std::string>().rfind("An agent wants to start a new Claude session on this computer in " +
                                                      work + ", set to accept file edits without asking.\n\nIt will",
                                                  0),
            0u)
      << (*q)["text"];
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":false})");
  json got = asked.get();
  EXPECT_EQ(got.value("ok", false), true) << got;
  EXPECT_FALSE(got.contains("mode"));
  EXPECT_EQ(got["note"],
            "The person kept asking before each step: started in the default permission mode, not accept file edits "
            "without asking.");
  ASSERT_TRUE(waitFile([&] { return !starts("claude").empty(); }));
  auto argv = starts("claude")[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--permission-mode"), argv.end());
}

// The question shows the agent's own words escaped and cut, so no control reaches the sheet
// and a long title cannot push the question's meaning out of sight.
TEST_F(XdAgentRun, TheModeQuestionShowsTheAgentsWordsEscapedAndCut) {
  std::string folder = work + "/odd\x1b[31mname";
  std::filesystem::create_directories(folder);
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  std::string title = "\x1b]0;pwned\x07" + std::string(300, 't');
  auto asked = std::async(std::launch::async, [&] {
    return call(
        json({{"op", "start"}, {"provider", "claude"}, {"mode", "acceptEdits"}, {"cwd", folder}, {"title", title}})
            .dump());
  });
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  std::string text = (*q)["text"];
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
  std::string shown = "\"\\x1b]0;pwned\\a" + std::string(190, 't') + "\u2026\"";
  EXPECT_EQ(text.rfind("An agent wants to start " + shown + " on this computer in " + work +
                           "/odd\\x1b[31mname, set to accept file edits without asking.",
                       0),
            0u)
      << text;
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":false})");
  EXPECT_EQ(asked.get().value("ok", false), true);
}

// Under Agents never ask, a declined mode leaves the tab skipping every prompt: the note says
// so rather than promising asks.
TEST_F(XdAgentRun, UnderNeverAskADeclinedModeSaysWhatTheTabRunsWith) {
  vxmtest::writeFile(env->root() + "/zezaze/device-owner", "a@x\n");
  ASSERT_EQ(env->vxm({"desk", "never-ask", "on"}).exit.code, 0);
  start();
  send(R"({"t":"h.account","account":"a@x"})");
  ASSERT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.noask" && m["noask"]["on"] == true; })) << host->out();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  auto asked = std::async(std::launch::async, [&] {
    return call(R"({"op":"start","provider":"claude","mode":"auto","cwd":")" + work + "\"}");
  });
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":false})");
  json got = asked.get();
  EXPECT_EQ(got.value("ok", false), true) << got;
  EXPECT_EQ(got["note"],
            "The person did not allow auto mode (Claude Code decides what to ask): started with skip all permission "
            "prompts, as Agents never ask starts every session.");
  EXPECT_EQ(got.value("mode", ""), "bypassPermissions") << got;
}

TEST_F(XdAgentRun, AHandOverStartsOnceTheHoldingProgramEnds) {
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  auto holder = other();
  ASSERT_TRUE(holder);
  std::string pid = std::to_string(holder->pid());
  EXPECT_EQ(call(R"({"op":"start","provider":"codex","sid":"c0ffee","cwd":")" + work + R"(","after":)" + pid + "}"),
            json({{"ok", true}, {"id", "after:" + pid}}));
  // A pause, not a wait: a start held back says nothing while it waits.
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(starts("codex").empty()) << "it started while the other program held the session";
  holder->signal(plat::sigTerm);
  (void)holder->wait(5s);
  ASSERT_TRUE(waitFile([&] { return !starts("codex").empty(); }));
  EXPECT_EQ(starts("codex")[0]["argv"], json::array({fakes + "/codex", "resume", "c0ffee"}));
}

TEST_F(XdAgentRun, AConversationRunningElsewhereIsMirroredAndTakesMessagesThroughItsPeer) {
  std::string sid = "5b1f0c2e-0000-4000-8000-00000000abcd";
  std::string key = std::regex_replace(work, std::regex("[^A-Za-z0-9]"), "-");
  std::string transcript = env->home() + "/.claude/projects/" + key + "/" + sid + ".jsonl";
  std::filesystem::create_directories(env->home() + "/.claude/projects/" + key);
  std::filesystem::create_directories(env->home() + "/.claude/sessions");
  {
    std::ofstream t(transcript);
    t << R"({"type":"user","cwd":")" << work
      << R"(","timestamp":"2026-12-16T10:00:00.000Z","message":{"role":"user","content":"plan the garden"}})"
      << "\n";
  }
  auto holder = other();
  ASSERT_TRUE(holder);
  {
    std::ofstream f(env->home() + "/.claude/sessions/" + std::to_string(holder->pid()) + ".json");
    f << json({{"pid", holder->pid()},
               {"sessionId", sid},
               {"status", "busy"},
               {"cwd", work},
               {"peerProtocol", 1},
               {"messagingSocketPath", env->root() + "/peer.sock"}})
             .dump();
  }
  env->set("FAKE_AGENT_PEER_TRANSCRIPT", transcript);
  start();
  ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + R"(","cwd":")" + work + "\"}");
  auto t = waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"].value("mirror", false); });
  ASSERT_TRUE(t) << host->out();
  EXPECT_EQ((*t)["tab"]["readonly"], true);
  EXPECT_EQ((*t)["tab"]["state"], "working");
  auto lock = waitMsg([](const json& m) { return m["t"] == "h.tab.lock" && m.contains("holder"); });
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["holder"],
            json({{"pid", holder->pid()}, {"where", "another terminal on this computer"}, {"server", false}}));
  EXPECT_TRUE(waitOutput(1, "plan the garden"));
  EXPECT_TRUE(starts("claude").empty()) << "a second program was started on the conversation";

  // Text for it goes through a relay run, and its transcript shows it arrived.
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"send","text":"water the roses\n"})"),
            json::parse(R"({"ok":true,"id":"delivered"})"));
  std::ifstream relays(logs + "/claude.relays");
  std::string line;
  ASSERT_TRUE(std::getline(relays, line));
  json relay = json::parse(line);
  auto argv = relay["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 4),
            (std::vector<std::string>{"-p", "--model", "haiku"}));
  EXPECT_NE(relay["prompt"].get<std::string>().find("to=\"uds:" + env->root() + "/peer.sock\""), std::string::npos);
  EXPECT_NE(relay["prompt"].get<std::string>().find(
                "water the roses\n\n(Sent through Vexmoor by a session or device through Vexmoor Desktop on this "
                "computer, who reads"),
            std::string::npos)
      << relay["prompt"];
  // The app's own text for it takes the same way.
  send(R"({"t":"h.tab.peersend","tab":1,"text":"tend the beans"})");
  auto sent = waitMsg([](const json& m) { return m["t"] == "h.tab.peersent"; });
  ASSERT_TRUE(sent) << host->out();
  EXPECT_EQ(*sent, json({{"t", "h.tab.peersent"}, {"tab", 1}, {"status", "delivered"}, {"pid", holder->pid()}}));
  send(R"({"t":"h.tab.peersend","tab":9,"text":"x"})");
  EXPECT_TRUE(waitMsg([](const json& m) {
    return m["t"] == "h.tab.peersent" && m["tab"] == 9 &&
           m["err"] == "This tab is not showing a session that runs elsewhere.";
  }));
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"send","text":"\n\n"})"),
            json::parse(R"({"ok":false,"error":"nothing to send"})"));
  EXPECT_EQ(call(R"({"op":"input","id":"t1","cmd":"keys","text":"x"})"),
            json::parse(R"({"ok":false,"error":"the session is not running"})"));

  // The other program ends: the tab says so and may be opened again.
  holder->signal(plat::sigTerm);
  (void)holder->wait(5s);
  auto done = waitMsg([](const json& m) { return m["t"] == "h.tab.lock" && m.value("done", false); }, 10s);
  ASSERT_TRUE(done) << host->out();
  auto last = waitMsg([](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["state"] == "exited" &&
           m["tab"].value("why", "") == "It stopped in the other terminal. Open it again to continue it here.";
  });
  ASSERT_TRUE(last);
  EXPECT_FALSE((*last)["tab"].contains("mirror"));
  EXPECT_EQ((*last)["tab"]["readonly"], false);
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
