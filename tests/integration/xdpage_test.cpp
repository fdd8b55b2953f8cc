// The Agents page's calls to another device, made through A's desk host on its pipes as the
// app makes them: the checks every call passes, B's sessions read, followed, started and typed
// into through B's connector, B's screen and a live terminal of it, and a far side that
// misbehaves.
#include "base/codec.h"
#include "desk_fixture.h"
#include "harness/agent_home.h"
#include "plat/fs.h"
#include "rc_world.h"

namespace {

using namespace rcworld;
using json = nlohmann::json;

class XdPageTest : public ConnectorWorld {
 protected:
  void SetUp() override {
    ConnectorWorld::SetUp();
    fakes = env->root() + "/fakes";
    logs = env->root() + "/agentlog";
    bhome = env->root() + "/bhome";
    fs::create_directories(logs);
    fs::create_directories(bhome + "/w");
    vxmtest::fakeAgent(fakes, "claude");
    a = device("a");
    b = device("b");
    env->set("VEXMOOR_XD_PUSH", "0");
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("VEXMOOR_RESUME", "0");
    // A's desk host in the process on its pipes, as the app starts it.
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/azeza");
    env->set("VEXMOOR_XD_DIR", env->root() + "/axd");
    env->set("VXM_MACHINE_ID", a.machine);
    auto c = env->start(binPath("vxm"), {"--config-dir", a.dir, "desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    host = std::make_unique<vxmtest::deskDriver>(std::move(*c), [](const json&) { return std::nullopt; });
  }

  // B in A's group with its connector running, agent sessions on and the fake Claude there.
  void groupWithB() {
    groupOf(a, {&b});
    bid = ok(b, {"keys"})["id"];
    env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
    env->set("FAKE_AGENT_LOG", logs);
    env->set("VEXMOOR_XD", "1");
    env->set("VEXMOOR_XD_DIR", env->root() + "/bxd");
    env->set("HOME", bhome);
    daemon = connector(b);
    ASSERT_TRUE(daemon);
    env->set("HOME", env->root() + "/home");
  }

  // Sends one call, its id filled in, and gives the id.
  std::string post(json m) {
    std::string id = "c" + std::to_string(++calls);
    m["t"] = "h.xd.call";
    m["id"] = id;
    host->send(m.dump());
    return id;
  }
  // The reply to that call, or null when none came in time.
  json reply(const std::string& id, std::chrono::milliseconds limit = 60s) {
    auto r = host->waitMsg([&](const json& x) { return x.value("t", "") == "h.xd.reply" && x.value("id", "") == id; },
                           limit);
    return r ? *r : json();
  }
  json call(json m, std::chrono::milliseconds limit = 60s) { return reply(post(std::move(m)), limit); }
  json data(json m) {
    json r = call(std::move(m));
    EXPECT_EQ(r.value("ok", false), true) << r;
    return r.value("data", json());
  }
  // A refusal: its status (0 when none) and text.
  std::pair<int, std::string> refused(json m) {
    json r = call(std::move(m));
    EXPECT_EQ(r.value("ok", true), false) << r;
    return {r.value("status", 0), r.value("error", "")};
  }

  RunResult remote(const Dev& d, std::vector<std::string> args) {
    env->set("VXM_MACHINE_ID", d.machine);
    args.insert(args.begin(), {"--config-dir", d.dir, "remote"});
    return env->run(binPath("vxm"), args, {}, 120s);
  }

  // Everything a view brought from `gen` on as one text, read until it holds `want`.
  bool termHolds(const std::string& sid, int64_t& gen, int64_t& next, std::string& seen, const std::string& want) {
    return eventually(
        [&] {
          json d = data({{"op", "term"}, {"dev", bid}, {"sid", sid}, {"gen", gen}, {"next", next}, {"wait", 2}});
          if (!d.is_object()) return false;
          if (d.value("gen", int64_t(0)) != gen) seen.clear();
          gen = d.value("gen", int64_t(0));
          next = d.value("next", int64_t(0));
          for (const auto& it : d["items"])
            if (it.contains("b")) seen += base::decodeBase64(it["b"].get<std::string>()).value_or("");
          return seen.find(want) != std::string::npos;
        },
        60s);
  }

  std::string fakes, logs, bhome, bid;
  Dev a, b;
  std::unique_ptr<vxmtest::deskDriver> host;
  std::unique_ptr<vxmtest::Child> daemon;
  int calls = 0;
};

TEST_F(XdPageTest, CallsAreCheckedInOrderAndAnsweredByID) {
  json hello = call({{"op", "hello"}});
  EXPECT_EQ(hello["ok"], true) << hello;
  EXPECT_EQ(hello["data"]["v"], 1);
  EXPECT_EQ(hello["data"]["screen"], true);
  EXPECT_EQ(hello["data"]["term"], true);
  EXPECT_GT(hello["data"].value("built", int64_t(0)), 1600000000) << hello;

  // Ids the page could not have made get no answer; the next call still does.
  host->send(R"({"t":"h.xd.call","id":")" + std::string(41, 'i') + R"(","op":"hello"})");
  host->send(R"({"t":"h.xd.call","id":"a b","op":"hello"})");
  host->send(R"({"t":"h.xd.call","id":7,"op":"hello"})");
  host->send(R"({"t":"h.xd.other","id":"o1","op":"hello"})");
  EXPECT_EQ(call({{"op", "hello"}})["ok"], true);
  int replies = 0;
  for (const auto& m : host->msgs()) replies += m.value("t", "") == "h.xd.reply";
  EXPECT_EQ(replies, 2);

  const std::string someone = "abcdefgh-0123456789_xyzXYZabcdefgh0123456";
  const std::string offText =
      "Remote control is off in this app. Turn it on in Settings > Remote control, then open the session again.";
  EXPECT_EQ(refused({{"op", "screen"}, {"dev", someone}, {"sid", "p1"}}), std::make_pair(409, offText));

  groupWithB();
  struct {
    json call;
    int status;
    std::string text;
  } cases[] = {
      {{{"op", "screen"}, {"dev", "x"}, {"sid", "p1"}}, 400, "That is not a device of your group."},
      {{{"op", "screen"}, {"dev", 12345678901}, {"sid", "p1"}}, 400, "That is not a device of your group."},
      {{{"op", "screen"}, {"dev", bid}, {"sid", "a/b"}}, 400, "That is not a session id."},
      {{{"op", "screen"}, {"dev", bid}}, 400, "That is not a session id."},
      {{{"op", "start"}, {"dev", bid}, {"sid", "a/b"}, {"provider", "claude"}}, 400, "That is not a session id."},
      {{{"op", "tail"}, {"dev", bid}, {"sid", "s1"}, {"provider", "vim"}}, 400, "unknown agent"},
      {{{"op", "start"}, {"dev", bid}, {"provider", "vim"}}, 400, "unknown agent"},
      {{{"op", "input"}, {"dev", bid}, {"sid", "p1"}, {"kind", "msg"}}, 400, "nothing to send"},
      {{{"op", "input"}, {"dev", bid}, {"sid", "p1"}, {"kind", "answer"}, {"text", 5}}, 400, "nothing to send"},
      {{{"op", "input"}, {"dev", bid}, {"sid", "p1"}, {"kind", "bogus"}},
       400,
       "That cannot be done on another computer's session from here yet."},
      {{{"op", "input"}, {"dev", bid}, {"sid", "p1"}, {"kind", "msg"}, {"text", std::string(262145, 'x')}},
       400,
       "That is too long to send in one go."},
      {{{"op", "bogus"}, {"dev", bid}, {"sid", "p1"}}, 400, "unknown op"},
      {{{"op", "term-in"}, {"dev", bid}, {"sid", "p1"}, {"b64", "not base64!"}}, 400, "bad keys"},
      {{{"op", "term-in"}, {"dev", bid}, {"sid", "p1"}, {"b64", ""}}, 400, "bad keys"},
      {{{"op", "term-in"}, {"dev", bid}, {"sid", "p1"}, {"b64", base::encodeBase64(std::string(65537, 'k'))}},
       400,
       "bad keys"},
      {{{"op", "term-in"}, {"dev", bid}, {"sid", "p1"}, {"b64", base::encodeBase64("ls\r")}},
       409,
       "The terminal is not open here; open it again."},
      {{{"op", "term-size"}, {"dev", bid}, {"sid", "p1"}, {"rows", 30}, {"cols", 90}},
       409,
       "The terminal is not open here; open it again."},
      {{{"op", "screen"}, {"dev", someone}, {"sid", "p1"}}, 404, "That computer is not in your device group any more."},
      {{{"op", "input"}, {"dev", bid}, {"sid", "p9"}, {"kind", "stop"}}, 404, "no agent session \"p9\" on this device"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.call), std::make_pair(c.status, c.text)) << c.call;
  EXPECT_EQ(data({{"op", "term-close"}, {"dev", bid}, {"sid", "p1"}}), json::object());
}

TEST_F(XdPageTest, BsScreenAndALiveTerminalOfIt) {
  groupWithB();
  RunResult made = remote(a, {"new", "beta", "--detached", "--", "sh", "-c", "echo MARK; exec sh"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  std::string sid(base::trimSpace(made.out));
  ASSERT_FALSE(sid.empty());

  json screen;
  ASSERT_TRUE(eventually([&] {
    screen = data({{"op", "screen"}, {"dev", bid}, {"sid", sid}, {"after", -1}});
    return screen.dump().find("MARK") != std::string::npos;
  })) << screen;
  EXPECT_GE(screen.value("cols", 0), 40);
  EXPECT_FALSE(screen.contains("ended"));

  // The first read of a view starts from its generation's first item; text for "gen" is 0.
  int64_t gen = 0, next = 0;
  std::string seen;
  json first = data({{"op", "term"}, {"dev", bid}, {"sid", sid}, {"gen", "5"}, {"rows", 0}, {"cols", 1000}});
  EXPECT_GE(first.value("gen", int64_t(0)), 1) << first;
  ASSERT_TRUE(termHolds(sid, gen, next, seen, "MARK")) << seen;

  EXPECT_EQ(data({{"op", "term-size"}, {"dev", bid}, {"sid", sid}, {"rows", 0}, {"cols", 90}, {"claim", true}}),
            json::object());
  EXPECT_EQ(data({{"op", "term-in"}, {"dev", bid}, {"sid", sid}, {"b64", base::encodeBase64("echo typed-$((2+3))\r")}}),
            json::object());
  EXPECT_TRUE(termHolds(sid, gen, next, seen, "typed-5")) << seen;
  // A position past the end reads the view again from its start.
  json again = data({{"op", "term"}, {"dev", bid}, {"sid", sid}, {"gen", gen}, {"next", next + 100}, {"wait", 0}});
  ASSERT_FALSE(again["items"].empty()) << again;
  // Nothing new: the poll waits, then answers with the same position (once the shell is quiet).
  json quiet;
  EXPECT_TRUE(eventually([&] {
    int64_t at = again.value("next", int64_t(0));
    quiet = data({{"op", "term"}, {"dev", bid}, {"sid", sid}, {"gen", gen}, {"next", at}, {"wait", 1}});
    again["next"] = quiet["next"];
    return quiet.value("next", int64_t(-1)) == at && quiet["items"].empty();
  })) << quiet;

  EXPECT_EQ(
      refused({{"op", "term-in"}, {"dev", bid}, {"sid", sid}, {"b64", base::encodeBase64(std::string(65537, 'k'))}}),
      std::make_pair(400, std::string("bad keys")));
  EXPECT_EQ(data({{"op", "term-in"}, {"dev", bid}, {"sid", sid}, {"b64", base::encodeBase64(std::string(65536, ' '))}}),
            json::object());
  EXPECT_EQ(data({{"op", "term-close"}, {"dev", bid}, {"sid", sid}}), json::object());
  EXPECT_EQ(refused({{"op", "term-in"}, {"dev", bid}, {"sid", sid}, {"b64", base::encodeBase64("x")}}),
            std::make_pair(409, std::string("The terminal is not open here; open it again.")));
  // The next view is a new generation.
  json fresh = data({{"op", "term"}, {"dev", bid}, {"sid", sid}, {"gen", gen}, {"wait", 0}});
  EXPECT_GT(fresh.value("gen", int64_t(0)), gen) << fresh;

  // A poll that waits while the far session ends hears of the end.
  int64_t v = screen.value("v", int64_t(0));
  ASSERT_TRUE(eventually([&] {
    json now = data({{"op", "screen"}, {"dev", bid}, {"sid", sid}, {"after", v}, {"wait", 1}});
    bool same = now.value("v", int64_t(-1)) == v;
    v = now.value("v", int64_t(0));
    return same;
  }));
  std::string waiting = post({{"op", "screen"}, {"dev", bid}, {"sid", sid}, {"after", v}, {"wait", 25}});
  RunResult killed = remote(a, {"kill", "beta", sid});
  ASSERT_EQ(killed.exit.code, 0) << killed.err;
  json ended = reply(waiting);
  screen = ended.value("data", json());
  EXPECT_EQ(screen.value("ended", false), true) << ended;
  EXPECT_EQ(screen.value("error", ""), "The session on beta has ended.");
}

TEST_F(XdPageTest, AnAgentSessionThereIsStartedTypedIntoAndFollowed) {
  groupWithB();
  json started = data({{"op", "start"}, {"dev", bid}, {"provider", "claude"}, {"cwd", bhome + "/w"}, {"title", "t"}});
  std::string id = started.value("id", "");
  ASSERT_TRUE(base::hasPrefix(id, bid + "/")) << started;
  std::string sid = id.substr(bid.size() + 1);

  json sent = call({{"op", "input"}, {"dev", bid}, {"sid", sid}, {"kind", "msg"}, {"text", "hello"}});
  EXPECT_EQ(sent["ok"], true) << sent;
  EXPECT_TRUE(sent.contains("data") && sent["data"].is_null()) << sent;
  ASSERT_TRUE(eventually([&] { return fileText(logs + "/claude.input").find("hello") != std::string::npos; }));

  json events;
  EXPECT_TRUE(eventually([&] {
    events = data({{"op", "events"}, {"dev", bid}, {"sid", sid}, {"after", -1}});
    return events.dump().find("hello") != std::string::npos;
  })) << events;
  ASSERT_TRUE(events["events"].is_array()) << events;
  EXPECT_LE(events["events"].size(), 50u);
  // Following from the newest number: nothing new within the wait.
  int64_t seq = events["session"].value("seq", int64_t(0));
  json later = data({{"op", "events"}, {"dev", bid}, {"sid", sid}, {"after", seq}, {"wait", 1}});
  EXPECT_EQ(later["session"]["seq"], seq) << later;

  json tail = data({{"op", "tail"}, {"dev", bid}, {"sid", "s1"}, {"provider", "grok"}, {"cwd", "rel/dir"}});
  EXPECT_EQ(tail, (json{{"missing", true}, {"turns", json::array()}}));
}

}  // namespace
