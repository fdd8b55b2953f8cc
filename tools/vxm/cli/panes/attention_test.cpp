// The pane socket and `vxm attention` through a real desk host on pipes and the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "harness/agent_home.h"
#include "harness/devservice.h"
#include "harness/test_env.h"
#include "harness/unixline.h"
#include "plat/signals.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "wire.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return holds();
}

class PaneHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    root = env->root();
    sock = root + "/xd/pane.sock";
    env->set("VEXMOOR_XD_DIR", root + "/xd");
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("CLAUDE_CONFIG_DIR", root + "/claude");
    env->set("PATH", root + "/bin:" + plat::getEnv("PATH"));
  }
  void startHost() {
    auto h = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(h) << h.error().text();
    host = std::move(*h);
  }
  // Every message the host wrote so far.
  std::vector<json> msgs() {
    std::vector<json> v;
    for (auto& l : vxmtest::lines(host->out())) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object()) v.push_back(std::move(j));
    }
    return v;
  }
  std::optional<json> waitMsg(const std::function<bool(const json&)>& fits) {
    std::optional<json> got;
    waitUntil([&] {
      for (auto& m : msgs())
        if (fits(m)) {
          got = m;
          return true;
        }
      return false;
    });
    return got;
  }
  // One request on the pane socket and every line of its answer until the host closes it.
  std::vector<std::string> ask(const std::string& line) {
    auto fd = plat::unixConnect(sock, 5000);
    EXPECT_TRUE(fd);
    if (!fd) return {};
    (void)plat::writeAll(fd->get(), line);
    std::string all;
    char buf[4096];
    for (;;) {
      auto w = plat::waitIO(fd->get(), false, -1, 30000);
      if (!w || *w != plat::Wake::ready) break;
      auto n = plat::readSome(fd->get(), buf);
      if (n.err || n.n <= 0) break;
      all.append(buf, static_cast<size_t>(n.n));
    }
    return vxmtest::lines(all);
  }
  vxmtest::RunResult vxm(std::vector<std::string> args, const std::string& tab = "0") {
    env->set("VEXMOOR_PANE_SOCK", sock);
    env->set("VEXMOOR_DESK_TAB", tab);
    return env->vxm(std::move(args), {}, 60s);
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> host;
  std::string root, sock;
};

TEST_F(PaneHost, AnAgentTabAsksThroughItsOwnSocketAndTheAppSeesItEverywhere) {
  // The agent in the tab asks at once, with what the host put into its environment.
  vxmtest::fakeProgram(root + "/bin", "claude",
                       "case \"$1\" in\n"
                       "  auth) echo '{\"loggedIn\": true}'; exit 0 ;;\n"
                       "  --version) echo '2.1.3 (Claude Code)'; exit 0 ;;\n"
                       "esac\n"
                       "\"$VEXMOOR_VXM\" attention --no-wait hello there > '" +
                           root + "/asked.tmp' 2>&1; mv '" + root + "/asked.tmp' '" + root +
                           "/asked'\nexec sleep 600\n");
  fs::create_directories(root + "/work");
  auto svc = env->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  env->set("VEXMOOR_TOKEN", "tok");
  env->set("VEXMOOR_XD", "1");
  startHost();
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(sock) == plat::PathKind::socket; }));
  ASSERT_FALSE(host->write(json{{"t", "h.tab.new"}, {"provider", "claude"}, {"cwd", root + "/work"}}.dump() + "\n"));
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root + "/asked"); })) << host->err();
  EXPECT_EQ(*base::readFile(root + "/asked", 4096), "asked: a1\n");
  auto attn = waitMsg([](const json& m) { return m["t"] == "h.pane.attn"; });
  ASSERT_TRUE(attn);
  EXPECT_EQ((*attn)["id"], "a1");
  EXPECT_EQ((*attn)["tab"], 1);
  EXPECT_EQ((*attn)["reason"], "agent");
  EXPECT_EQ((*attn)["text"], "hello there");
  // The tab's announcement is written by another thread than the banner, so it may come after it.
  auto named =
      waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["tab"] == 1 && m["tab"].contains("title"); });
  ASSERT_TRUE(named);
  std::string title = (*named)["tab"].value("title", "");
  ASSERT_FALSE(title.empty());
  auto notify = waitMsg([](const json& m) { return m["t"] == "native.notify"; });
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["title"], title + " needs you");
  EXPECT_EQ((*notify)["body"], "hello there");
  auto badge = waitMsg([](const json& m) { return m["t"] == "native.badge"; });
  ASSERT_TRUE(badge);
  EXPECT_EQ((*badge)["n"], 1);

  // The person's other devices hear of it as the tab's question: no request number, no tool.
  auto notice = [&](const std::string& kind) -> std::optional<json> {
    auto r = (*svc)->get("/_dev/xd/notices");
    if (!r) return std::nullopt;
    for (auto& n : json::parse(r->body, nullptr, false))
      if (n.is_object() && n.value("kind", "") == kind) return n;
    return std::nullopt;
  };
  ASSERT_TRUE(waitUntil([&] { return notice("ask").has_value(); }));
  auto ask = *notice("ask");
  EXPECT_EQ(ask["session"], "t1");
  EXPECT_EQ(ask["text"], "hello there");
  EXPECT_EQ(ask["tool"], "");
  EXPECT_EQ(ask["req"], 0);
  EXPECT_EQ(ask["provider"], "claude");

  // A newly attached app hears the open request again; Done from it ends the request.
  ASSERT_FALSE(host->write("{\"t\":\"h.pane.hello\"}\n"));
  ASSERT_TRUE(waitUntil([&] {
    int n = 0;
    for (auto& m : msgs()) n += m["t"] == "h.pane.attn";
    return n == 2;
  }));
  ASSERT_FALSE(host->write("{\"t\":\"h.pane.done\",\"id\":\"a1\"}\n"));
  auto off = waitMsg([](const json& m) { return m["t"] == "h.pane.attn.off"; });
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (json{{"t", "h.pane.attn.off"}, {"id", "a1"}, {"why", paneDoneWhy}}));
  EXPECT_TRUE(waitMsg([](const json& m) { return m["t"] == "native.badge" && m["n"] == 0; }));
  ASSERT_TRUE(waitUntil([&] { return notice("answer").has_value(); }));
  EXPECT_EQ((*notice("answer"))["session"], "t1");
}

TEST_F(PaneHost, AWaitingAskEndsByDoneByTimeOrByTheAskerLeaving) {
  startHost();
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(sock) == plat::PathKind::socket; }));

  auto late = vxm({"attention", "--timeout", "2", "sign", "in"});
  EXPECT_EQ(late.exit.code, 1);
  EXPECT_EQ(late.err, "vxm: no answer in 2 s\n");
  EXPECT_EQ(late.out, "");
  EXPECT_TRUE(waitMsg([](const json& m) { return m["t"] == "h.pane.attn.off" && m["why"] == "timed out"; }));

  env->set("VEXMOOR_PANE_SOCK", sock);
  env->set("VEXMOOR_DESK_TAB", "0");
  auto waiting = env->start(vxmtest::binPath("vxm"), {"attention", "look", "here"});
  ASSERT_TRUE(waiting);
  auto raised = waitMsg([](const json& m) { return m["t"] == "h.pane.attn" && m["text"] == "look here"; });
  ASSERT_TRUE(raised);
  ASSERT_FALSE(host->write(json{{"t", "h.pane.done"}, {"id", (*raised)["id"]}}.dump() + "\n"));
  auto done = (*waiting)->wait(60s);
  EXPECT_EQ(done.code, 0) << (*waiting)->err();
  EXPECT_EQ((*waiting)->out(), std::string(paneDoneWhy) + "\n");

  auto gone = env->start(vxmtest::binPath("vxm"), {"attention", "--timeout=600", "stay"});
  ASSERT_TRUE(gone);
  auto stay = waitMsg([](const json& m) { return m["t"] == "h.pane.attn" && m["text"] == "stay"; });
  ASSERT_TRUE(stay);
  (*gone)->signal(plat::sigKill);
  (void)(*gone)->wait(60s);
  auto off = waitMsg([&](const json& m) { return m["t"] == "h.pane.attn.off" && m["id"] == (*stay)["id"]; });
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["why"], "the agent stopped waiting");
  // The badge's count follows the banner's end: only once it came has the host said all it
  // says of the asker that left.
  ASSERT_TRUE(waitUntil([&] {
    auto all = msgs();
    auto at = std::find(all.begin(), all.end(), *off);
    return std::any_of(at, all.end(), [](const json& m) { return m["t"] == "native.badge" && m["n"] == 0; });
  }));

  // A "done" for an id that is not open is answered and sends nothing.
  size_t before = msgs().size();
  EXPECT_EQ(ask("{\"op\":\"done\",\"text\":\"a99\"}\n"), std::vector<std::string>{"{\"ok\":true}"});
  EXPECT_EQ(msgs().size(), before);
}

// Ctrl-C or SIGTERM ends a waiting ask, with or without a time limit: the asker says so and
// the banner goes.
TEST_F(PaneHost, AnInterruptEndsAWaitingAsk) {
  startHost();
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(sock) == plat::PathKind::socket; }));
  env->set("VEXMOOR_PANE_SOCK", sock);
  env->set("VEXMOOR_DESK_TAB", "0");
  struct Case {
    int sig;
    std::vector<std::string> args;
  } cases[] = {
      {plat::sigInt, {"attention", "wait", "one"}},
      {plat::sigTerm, {"attention", "wait", "two"}},
      {plat::sigInt, {"attention", "--timeout", "600", "wait", "three"}},
      {plat::sigTerm, {"attention", "--timeout=600", "wait", "four"}},
  };
  for (const auto& c : cases) {
    std::string text = c.args.back();
    auto waiting = env->start(vxmtest::binPath("vxm"), c.args);
    ASSERT_TRUE(waiting);
    auto raised = waitMsg([&](const json& m) { return m["t"] == "h.pane.attn" && m["text"] == "wait " + text; });
    ASSERT_TRUE(raised) << text;
    (*waiting)->signal(c.sig);
    auto x = (*waiting)->wait(60s);
    EXPECT_FALSE(x.timedOut) << text;
    EXPECT_NE(x.code, 0) << text;
    EXPECT_EQ((*waiting)->err(), "vxm: the agent stopped waiting\n") << text;
    EXPECT_EQ((*waiting)->out(), "") << text;
    auto off = waitMsg([&](const json& m) { return m["t"] == "h.pane.attn.off" && m["id"] == (*raised)["id"]; });
    ASSERT_TRUE(off) << text;
    EXPECT_EQ((*off)["why"], "the agent stopped waiting") << text;
  }
}

// A helper restart without the keeper starts the new host while the old one still ends: the
// new one's pane and web pane sockets are there once the old host let go, every time.
TEST_F(PaneHost, EachNewHostTakesTheSocketsOnceTheOldOneLetsGo) {
  std::string web = root + "/run/web-pane.sock";
  env->set("VEXMOOR_WEB_PANE_SOCK", web);
  auto serving = [&] {
    return base::hasPrefix(vxmtest::unixAsk(sock, "{\"op\":\"list\"}\n").first, "{\"ok\":true") &&
           vxmtest::unixAsk(web, "{\"op\":\"no-such-op\",\"id\":7}\n").first.find("\"id\":7") != std::string::npos;
  };
  startHost();
  ASSERT_TRUE(waitUntil(serving));
  for (int round = 1; round <= 4; round++) {
    auto old = std::move(host);
    startHost();
    // The new host is up (it answers its app) before the old one is told to go.
    ASSERT_FALSE(host->write("{\"t\":\"h.hello\"}\n"));
    ASSERT_TRUE(waitUntil([&] { return !host->out().empty(); })) << round;
    old->closeStdin();
    auto x = old->wait(60s);
    ASSERT_FALSE(x.timedOut) << round;
    EXPECT_TRUE(waitUntil(serving)) << "restart " << round << ": " << host->err();
  }
}

TEST_F(PaneHost, TheSocketsAnswersAndItsRefusals) {
  startHost();
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(sock) == plat::PathKind::socket; }));
  // A wait that runs out is answered with the request it ends.
  EXPECT_EQ(
      ask("{\"op\":\"attention\",\"text\":\"soon\",\"wait\":true,\"timeout\":1}\n"),
      (std::vector<std::string>{R"({"ok":true,"id":"a1"})", R"({"ok":false,"id":"a1","error":"no answer in 1 s"})"}));
  EXPECT_EQ(ask("{\"op\":\"list\"}\n"), std::vector<std::string>{R"({"ok":true,"connected":false,"attention":[]})"});
  EXPECT_EQ(ask("{\"op\":\"frob\"}\n"), std::vector<std::string>{R"({"ok":false,"error":"unknown op frob"})"});
  // Not JSON, members of the wrong types, no line at all: closed unanswered, and it serves on.
  for (const char* bad : {"not json\n", "[1]\n", "{\"op\":\"list\",\"tab\":\"x\"}\n", "{\"op\":7}\n",
                          "{\"op\":\"attention\",\"wait\":\"yes\"}\n"})
    EXPECT_TRUE(ask(bad).empty()) << bad;
  EXPECT_TRUE(ask(std::string(70000, 'x') + "\n").empty());

  struct textCase {
    std::string sent, shown;
  };
  std::string c239;
  for (int i = 0; i < 239; i++) c239 += "\u00e9";
  const std::vector<textCase> texts = {
      {"   ", "The agent needs you"},
      {c239 + "\u00e9\u00e9", c239 + "\u2026"},
      {c239 + "x", c239 + "x"},
      {"line\none\x1b[2J", "line one [2J"},
  };
  for (auto& tc : texts) {
    auto got = ask(json{{"op", "attention"}, {"text", tc.sent}}.dump() + "\n");
    ASSERT_EQ(got.size(), 1u);
    auto id = json::parse(got[0])["id"];
    auto m = waitMsg([&](const json& x) { return x["t"] == "h.pane.attn" && x["id"] == id; });
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["text"], tc.shown);
  }
  auto listed = ask("{\"op\":\"list\"}\n");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(json::parse(listed[0])["attention"].size(), texts.size());

  // The open requests are bounded.
  for (size_t i = texts.size(); i < 256; i++) ASSERT_EQ(ask("{\"op\":\"attention\",\"text\":\"n\"}\n").size(), 1u);
  EXPECT_EQ(ask("{\"op\":\"attention\",\"text\":\"n\"}\n"),
            std::vector<std::string>{R"({"ok":false,"error":"too many open attention requests"})"});

  auto show = ask("{\"op\":\"show\",\"tab\":2,\"ctab\":5}\n");
  EXPECT_EQ(show, std::vector<std::string>{"{\"ok\":true}"});
}

TEST_F(PaneHost, AnAskerGivesUpOnAHostThatStopsAnswering) {
  // A host that takes the request and then says nothing more: the asker ends on its own, a
  // while after its limit, with the host's own words.
  auto l = plat::unixListen(root + "/silent.sock");
  ASSERT_TRUE(l);
  plat::Event stop;
  std::thread server([&] {
    auto w = plat::waitIO(l->get(), false, stop.fd(), 60000);
    if (!w || *w != plat::Wake::ready) return;
    auto c = plat::unixAccept(l->get());
    if (!c) return;
    std::string line;
    char ch;
    while (plat::readSome(c->get(), std::span<char>(&ch, 1)).n == 1 && ch != '\n') line.push_back(ch);
    (void)plat::writeAll(c->get(), "{\"ok\":true,\"id\":\"a1\"}\n");
    (void)plat::waitIO(c->get(), false, stop.fd(), 120000);
  });
  env->set("VEXMOOR_DESK_TAB", "0");
  env->set("VEXMOOR_PANE_SOCK", root + "/silent.sock");
  auto began = std::chrono::steady_clock::now();
  auto r = env->vxm({"attention", "--timeout", "1", "look"}, {}, 120s);
  auto took = std::chrono::steady_clock::now() - began;
  stop.signal();
  server.join();
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: no answer in 1 s\n");
  EXPECT_GE(took, 15s);
}

TEST_F(PaneHost, TheCommandsOwnErrors) {
  auto none = vxm({"attention", "hello"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_EQ(none.err, "vxm: Vexmoor Desktop is not running here (no pane socket); attention needs its browser pane\n");
  for (auto args : {std::vector<std::string>{"attention"}, {"attention", "  ", "--no-wait"}}) {
    auto r = vxm(args);
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, "vxm: usage: vxm attention [--no-wait] [--timeout SECS] TEXT\n");
  }
  for (auto args : {std::vector<std::string>{"attention", "--help"}, {"attention", "x", "-h"}, {"help", "attention"}}) {
    auto r = vxm(args);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage: vxm attention [--no-wait] [--timeout SECS] TEXT\n  Asks the person to look:", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("the app's badge"), std::string::npos);
  }

  env->set("VEXMOOR_DESK_PANE", "0");
  startHost();
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(root + "/xd/open.sock") == plat::PathKind::socket; }));
  EXPECT_EQ(plat::pathKind(sock), plat::PathKind::missing);
}

// What reaches the app (an attention text, a page's title as where it is) shows no control and
// no mark that turns its line around: each becomes a blank.
TEST(PaneTexts, ControlsAndBidiMarksBecomeBlanks) {
  struct textCase {
    std::string sent, shown;
  };
  const std::vector<textCase> cases = {
      {"esc\x1b[2Jx", "esc [2Jx"},
      {"cr\rx", "cr x"},
      {"csi\u009b2Jx", "csi 2Jx"},
      {"nel\u0085x", "nel x"},
      {"rlo\u202ex\u202cy", "rlo x y"},
      {"lre\u202ax\u202dy", "lre x y"},
      {"isolate\u2066x\u2069y", "isolate x y"},
      {"fsi\u2067\u2068x", "fsi  x"},
      {"rlm\u200fx", "rlm x"},
      {"caf\u00e9 \u05d0\u05d1", "caf\u00e9 \u05d0\u05d1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paneCleanText(c.sent), c.shown) << c.shown;
    EXPECT_EQ(paneCleanWhere("Tab: " + c.sent), "Tab: " + c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace vxm
