// The browser-pane mirror through a real desk host on pipes, its bridge a bridge end on a
// real socket in the test's runtime folder.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "bridge_end.h"
#include "harness/agent_home.h"
#include "harness/test_env.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/signals.h"
#include "wire.h"

namespace vxm {
namespace {

using namespace bridgetest;
namespace fs = std::filesystem;

// Only Chrome tab 7 carries a pane that names a desk tab used here, "1". The panes "abc" and "0"
// are there because the list is compared whole, so entries of those kinds must reach the app
// unchanged too.
constexpr const char* kTabs =
    R"([{"tab":7,"pane":"1","title":"Sign in","url":"https://example.test/login"},{"tab":8,"pane":"abc"},{"tab":9,"pane":"0"}])";

// Plays the bridge's side of each request. A string is the result as JSON text, a leading "!"
// makes the rest an error message, which the app later sees without the mark, and std::nullopt
// leaves the request unanswered.
std::optional<std::string> bridgeAnswers(const json& r) {
  std::string m = r.value("method", "");
  // The lookup is guarded because the const operator[] needs the key to exist. The conditional
  // yields a temporary, which this reference keeps alive until the function returns.
  const json& p = r.contains("params") ? r["params"] : json();
  if (m == "Browser.getVersion") return R"({"product":"Chrome/140"})";
  if (m == "Target.attachToTarget") {
    std::string target = p.value("targetId", "");
    // The two fixed targets must be tested before the general case below, which would otherwise
    // answer them with sessions "Fwatch" and "F404".
    if (target == "vxm-mirror-watch") return R"({"sessionId":"W"})";
    if (target == "vxm-mirror-404") return "!No target with given id found";
    // The prefix "vxm-mirror-" is 11 characters long, so "vxm-mirror-7" becomes session "F7". A
    // shorter target would make substr throw.
    return json{{"sessionId", "F" + target.substr(11)}}.dump();
  }
  if (m == "Vexmoor.mirror.tabs") return std::string(R"({"tabs":)") + kTabs + "}";
  if (m == "Vexmoor.mirror.raise") return "!no window";
  if (m == "Vexmoor.agent.live" || m == "Page.screencastFrameAck" || m.starts_with("Input.")) return std::nullopt;
  return "{}";
}

// Gives each test its own root folder, runtime folder and environment. The host is not started in
// SetUp, so a test can first change the environment or put up the bridge, and so choose which side
// comes up first.
class PaneMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    root = env->root();
    run = root + "/run";
    fs::create_directories(run);
    // The default option replaces the mode, so the folder ends up open to its owner alone whatever
    // the umask left on it.
    fs::permissions(run, fs::perms::owner_all);
    env->set("VEXMOOR_TERM_RUNTIME_DIR", run);
    env->set("VEXMOOR_XD_DIR", root + "/xd");
    env->set("VEXMOOR_DESK_NO_KEEP", "1");
    env->set("VEXMOOR_NO_WSL", "1");
    env->set("CLAUDE_CONFIG_DIR", root + "/claude");
    // The test's own bin folder comes first so that a fake program there hides an installed one,
    // while the shell tools it calls are still found.
    env->set("PATH", root + "/bin:" + plat::getEnv("PATH"));
  }
  void startHost() {
    auto h = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(h) << h.error().text();
    host = std::move(*h);
  }
  // Parses the host's whole output again on each call, so the result is the full history and not
  // just what is new. Lines that are not JSON objects, a half-written one included, are dropped
  // without an exception.
  std::vector<json> msgs() {
    std::vector<json> v;
    for (auto& l : vxmtest::lines(host->out())) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object()) v.push_back(std::move(j));
    }
    return v;
  }
  // A snapshot that does not wait. To show that something did not happen, first wait for a later
  // message, then count.
  size_t count(const std::function<bool(const json&)>& fits) {
    size_t n = 0;
    for (auto& m : msgs()) n += fits(m);
    return n;
  }
  // The `nth` message (from 1) that fits, once it has come.
  std::optional<json> waitMsg(const std::function<bool(const json&)>& fits, size_t nth = 1) {
    std::optional<json> got;
    waitUntil([&] {
      // Starts from zero on each poll because msgs() returns everything from the beginning. For
      // the same reason a repeated kind has to be asked for by its `nth`, or the old message would
      // match again. On a timeout the result stays empty.
      size_t n = 0;
      for (auto& m : msgs())
        if (fits(m) && ++n == nth) {
          got = m;
          return true;
        }
      return false;
    });
    return got;
  }
  static std::function<bool(const json&)> kind(const std::string& t) {
    // The kind is captured by value, since the returned function outlives the argument.
    return [t](const json& m) { return m.value("t", "") == t; };
  }
  // One message is one line: dump() without an indent writes no raw line breaks, as it escapes
  // those inside strings.
  void toHost(const json& m) { ASSERT_FALSE(host->write(m.dump() + "\n")); }

  // Declared before `host` so that it is destroyed after it: the child goes first, then the
  // environment it ran in.
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::Child> host;
  std::string root, run;
};

TEST_F(PaneMirror, TheBridgesTabsPicturesAndInputPassThroughTheHub) {
  // The fake answers the two short queries and otherwise sleeps, which keeps the tab live for the
  // whole test. With exec the sleep takes over the shell's process, leaving no extra child behind.
  vxmtest::fakeProgram(root + "/bin", "claude",
                       "case \"$1\" in\n"
                       "  auth) echo '{\"loggedIn\": true}'; exit 0 ;;\n"
                       "  --version) echo '2.1.3 (Claude Code)'; exit 0 ;;\n"
                       "esac\nexec sleep 600\n");
  fs::create_directories(root + "/work");
  startHost();
  toHost(json{{"t", "h.tab.new"}, {"provider", "claude"}, {"cwd", root + "/work"}});
  // The tab has to be live before the bridge appears, because the live message checked further
  // down is expected to name pane "1".
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.tab" && m["tab"].value("live", false); }))
      << host->err();

  bridgeEnd bridge(run + "/chrome-ext.sock", bridgeAnswers);
  ASSERT_TRUE(bridge.listening());
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.state" && m["connected"] == true; }))
      << host->err();
  auto tabs = waitMsg(kind("h.pane.tabs"));
  ASSERT_TRUE(tabs);
  EXPECT_EQ((*tabs)["tabs"], json::parse(kTabs));
  auto live = bridge.waitMethod("Vexmoor.agent.live");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["params"], (json{{"host", std::to_string(host->pid())}, {"panes", {"1"}}}));
  auto order = bridge.got();
  // Guards the indexes below. The live message already waited for is the fourth request; the three
  // before it are the version, the watch attach and the tab list.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0]["method"], "Browser.getVersion");
  EXPECT_EQ(order[1]["params"], (json{{"targetId", "vxm-mirror-watch"}}));
  EXPECT_EQ(order[2]["method"], "Vexmoor.mirror.tabs");

  // A newly attached app hears the state with "on" and the known list.
  toHost(json{{"t", "h.pane.hello"}});
  // The search begins at the host's first line, so the test for "on" is what skips the state sent
  // when the bridge connected.
  auto hello = waitMsg([](const json& m) { return m.value("t", "") == "h.pane.state" && m.contains("on"); });
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (json{{"t", "h.pane.state"}, {"connected", true}, {"on", true}}));
  ASSERT_TRUE(waitMsg(kind("h.pane.tabs"), 2));

  // Watching: one attach, the screencast at the app's size; the same tab again only resizes.
  toHost(json{{"t", "h.pane.watch"}, {"ctab", 7}, {"w", 800}, {"h", 600}, {"term", 1}});
  auto cast = bridge.waitMethod("Vexmoor.mirror.screencast");
  ASSERT_TRUE(cast);
  EXPECT_EQ((*cast)["sessionId"], "F7");
  EXPECT_EQ((*cast)["params"], (json{{"maxWidth", 800}, {"maxHeight", 600}, {"quality", 80}}));
  toHost(json{{"t", "h.pane.watch"}, {"ctab", 7}, {"w", 640}, {"h", 480}});
  ASSERT_TRUE(bridge.waitFor([](const json& r) {
    return r.value("method", "") == "Vexmoor.mirror.screencast" && r["params"]["maxWidth"] == 640;
  }));
  // Counted only after the resize has arrived, so a second attach for tab 7 would already be on
  // record. The two expected are the watch session and F7.
  size_t attaches = 0;
  for (auto& r : bridge.got()) attaches += r.value("method", "") == "Target.attachToTarget";
  EXPECT_EQ(attaches, 2u);

  // Pictures, marks and pages pass as they came; the same kinds on the watch session do not.
  std::string picture(200000, 'Q');
  // Built as text because the bytes themselves are compared later. "metadata" stands before
  // "frame", so parsing and dumping with sorted keys would swap them and the search for `want`
  // would fail.
  std::string raw = R"({"data":")" + picture + R"(","metadata":{"deviceWidth":800},"frame":3})";
  // The events that must be dropped go out before the page event. Once the page has come through,
  // the counts below can tell that they were not passed on.
  ASSERT_TRUE(bridge.send(json{{"method", "Vexmoor.mirror.frame"}, {"sessionId", "W"}, {"params", {{"frame", 1}}}}));
  ASSERT_TRUE(bridge.sendRaw(frame(R"({"method":"Vexmoor.mirror.frame","sessionId":"F7","params":)" + raw + "}")));
  ASSERT_TRUE(
      bridge.send(json{{"method", "Vexmoor.mirror.tabs"}, {"sessionId", "F7"}, {"params", {{"tabs", json::array()}}}}));
  ASSERT_TRUE(bridge.send(json{{"method", "Vexmoor.mirror.page"},
                               {"sessionId", "F7"},
                               {"params", {{"url", "https://example.test/"}, {"title", "Home"}}}}));
  auto page = waitMsg(kind("h.pane.page"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            (json{{"t", "h.pane.page"}, {"ctab", 7}, {"p", {{"url", "https://example.test/"}, {"title", "Home"}}}}));
  EXPECT_EQ(count(kind("h.pane.frame")), 1u);
  // The two lists are the one sent on connecting and the one sent for the hello; the list on F7
  // must not add a third.
  EXPECT_EQ(count(kind("h.pane.tabs")), 2u);
  std::string want = R"({"t":"h.pane.frame","ctab":7,"p":)" + raw + "}";
  EXPECT_NE(host->out().find(want + "\n"), std::string::npos);

  // The app's acknowledgement and input go out as posts on the frame session; other methods
  // never reach the bridge.
  toHost(json{{"t", "h.pane.ack"}, {"frame", 3}});
  json mouse = {{"type", "mousePressed"}, {"x", 10.5}, {"y", 20}, {"button", "left"}, {"clickCount", 1}};
  // Sent ahead of the mouse event on purpose: when the mouse event has reached the bridge, this
  // one would have too, so a 1 ms wait is enough to show its absence.
  toHost(json{{"t", "h.pane.input"}, {"method", "Runtime.evaluate"}, {"params", {{"expression", "1"}}}});
  toHost(json{{"t", "h.pane.input"}, {"method", "Input.dispatchMouseEvent"}, {"params", mouse}});
  auto ack = bridge.waitMethod("Page.screencastFrameAck");
  ASSERT_TRUE(ack);
  // Two different values share a name here: inside the params "sessionId" is the number of the
  // frame, 3, while the outer one is the session, "F7".
  EXPECT_EQ((*ack)["params"], (json{{"sessionId", 3}}));
  EXPECT_EQ((*ack)["sessionId"], "F7");
  auto input = bridge.waitMethod("Input.dispatchMouseEvent");
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)["params"], mouse);
  EXPECT_EQ((*input)["sessionId"], "F7");
  EXPECT_FALSE(bridge.waitMethod("Runtime.evaluate", 1ms));

  // Failures the app asked for come back as "h.pane.err".
  toHost(json{{"t", "h.pane.raise"}});
  auto err = waitMsg(kind("h.pane.err"));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, (json{{"t", "h.pane.err"}, {"error", "no window"}}));

  // The bridge's target going away ends the watching; a detach of another session does not.
  ASSERT_TRUE(bridge.send(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "F8"}}}}));
  ASSERT_TRUE(bridge.send(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "F7"}}}}));
  // The detach of F8 was sent first, so if it wrongly ended the watching, its message would be in
  // the output by now and the count below would show it.
  auto gone = waitMsg(kind("h.pane.gone"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (json{{"t", "h.pane.gone"}, {"ctab", 7}}));
  EXPECT_EQ(count(kind("h.pane.gone")), 1u);

  // A failed attach is reported with its tab; closing a tab asks the bridge as the person.
  toHost(json{{"t", "h.pane.watch"}, {"ctab", 404}, {"w", 800}, {"h", 600}});
  // The second error, as the failed raise gave the first. Unlike that one it carries the tab it
  // concerns.
  auto bad = waitMsg(kind("h.pane.err"), 2);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, (json{{"t", "h.pane.err"}, {"ctab", 404}, {"error", "No target with given id found"}}));
  toHost(json{{"t", "h.pane.close"}, {"ctab", 8}});
  auto closed = bridge.waitFor([](const json& r) { return r.value("method", "") == "Vexmoor.agent"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["params"], json::parse(R"({"tool":"tabs_close","args":{"tab":8},"agent":"person"})"));

  // A burst of layouts: the last one is what tabs.json keeps.
  for (int i = 1; i <= 20; i++)
    toHost(json{{"t", "h.pane.layout"}, {"tab", 1}, {"open", i % 2 == 0}, {"frac", i / 40.0}, {"ctab", 7}});
  // Finds the file by name anywhere under the root and returns null while it is absent, not yet
  // readable as JSON or without a "Pane", so it can be polled while the host is writing.
  auto kept = [&]() -> json {
    for (auto& f : fs::recursive_directory_iterator(root))
      if (f.path().filename() == "tabs.json") {
        auto j = json::parse(base::readFile(f.path().string(), 1 << 20).value_or(""), nullptr, false);
        if (j.is_array() && !j.empty() && j[0].contains("Pane")) return j[0]["Pane"];
      }
    return json();
  };
  ASSERT_TRUE(waitUntil([&] { return kept() == json{{"open", true}, {"frac", 0.5}, {"ctab", 7}}; })) << kept();

  // An oversize frame ends the session; the hub dials again.
  ASSERT_TRUE(bridge.sendRaw(std::string("\x04\x00\x00\x01", 4)));
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.state" && m["connected"] == false; }));
  ASSERT_TRUE(waitUntil([&] { return bridge.accepted() == 2; }));
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.state" && m["connected"] == true; }, 2));
}

TEST_F(PaneMirror, ABridgeSignInEndingAnswersTheAgentsOnItsTab) {
  bridgeEnd bridge(run + "/chrome-ext.sock", bridgeAnswers);
  startHost();
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.state" && m["connected"] == true; }))
      << host->err();
  // The list must be in before the attention request, since it is what ties Chrome tab 7 to desk
  // tab 1.
  ASSERT_TRUE(waitMsg(kind("h.pane.tabs")));
  std::string sock = root + "/xd/pane.sock";
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(sock) == plat::PathKind::socket; }));
  env->set("VEXMOOR_PANE_SOCK", sock);

  // Tab 1's agent waits; an agent of tab 2 waits too.
  env->set("VEXMOOR_DESK_TAB", "1");
  auto one = env->start(vxmtest::binPath("vxm"), {"attention", "sign", "in", "please"});
  ASSERT_TRUE(one);
  // Waiting here before starting the second agent fixes the ids: the first is "a1" and the second
  // "a2".
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.attn" && m["id"] == "a1"; }));
  // Affects only programs started from here on; the first agent keeps the "1" it was started with.
  env->set("VEXMOOR_DESK_TAB", "2");
  auto two = env->start(vxmtest::binPath("vxm"), {"attention", "other"});
  ASSERT_TRUE(two);
  ASSERT_TRUE(waitMsg([](const json& m) { return m.value("t", "") == "h.pane.attn" && m["id"] == "a2"; }));

  // The bridge's own request: Chrome tab 7 belongs to desk tab 1 by its list.
  ASSERT_TRUE(bridge.send(json{
      {"method", "Vexmoor.mirror.attention"},
      {"sessionId", "W"},
      {"params", {{"id", "pw-1"}, {"tab", 7}, {"reason", "signin"}, {"text", "Sign in to go on"}, {"on", true}}}}));
  auto x = waitMsg([](const json& m) { return m.value("t", "") == "h.pane.attn" && m["id"] == "x-pw-1"; });
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, (json{{"t", "h.pane.attn"},
                      {"id", "x-pw-1"},
                      {"tab", 1},
                      {"ctab", 7},
                      {"reason", "signin"},
                      {"text", "Sign in to go on"}}));
  // Events of the wrong types or of another session change nothing.
  ASSERT_TRUE(bridge.send(
      json{{"method", "Vexmoor.mirror.attention"}, {"sessionId", "W"}, {"params", {{"id", 5}, {"on", true}}}}));
  ASSERT_TRUE(bridge.send(
      json{{"method", "Vexmoor.mirror.attention"}, {"sessionId", "X"}, {"params", {{"id", "pw-2"}, {"on", true}}}}));
  // The end names only the id. It must finish both the bridge's own request and the agent waiting
  // on the same desk tab, and its reason becomes that agent's output.
  ASSERT_TRUE(
      bridge.send(json{{"method", "Vexmoor.mirror.attention"},
                       {"sessionId", "W"},
                       {"params", {{"id", "pw-1"}, {"on", false}, {"why", "the page moved past the sign-in"}}}}));
  auto done = (*one)->wait(60s);
  EXPECT_EQ(done.code, 0) << (*one)->err();
  EXPECT_EQ((*one)->out(), "resumed: the page moved past the sign-in\n");
  auto offs = [&] { return count(kind("h.pane.attn.off")); };
  // One for "a1" and one for "x-pw-1".
  ASSERT_TRUE(waitUntil([&] { return offs() == 2; }));
  // These are "a1", "a2" and "x-pw-1"; the two malformed or foreign events added none.
  EXPECT_EQ(count(kind("h.pane.attn")), 3u);

  // Tab 2's agent still waits; the list says so, and that the bridge is up.
  auto fd = plat::unixConnect(sock, 5000);
  ASSERT_TRUE(fd);
  ASSERT_FALSE(plat::writeAll(fd->get(), "{\"op\":\"list\"}\n").err);
  std::string got;
  // The reply may come in pieces, so it is gathered up to the line break. A closed or failed read
  // also ends the wait, and the parse below then fails on what is missing.
  ASSERT_TRUE(waitUntil([&] {
    char b[4096];
    auto n = plat::readSome(fd->get(), b);
    if (n.n > 0) got.append(b, static_cast<size_t>(n.n));
    return got.find('\n') != std::string::npos || n.n <= 0;
  }));
  auto listed = json::parse(got);
  EXPECT_EQ(listed["connected"], true);
  ASSERT_EQ(listed["attention"].size(), 1u);
  EXPECT_EQ(listed["attention"][0]["id"], "a2");
  (*two)->signal(plat::sigKill);
  (void)(*two)->wait(60s);
}

TEST_F(PaneMirror, OffMeansNoBridgeAndNoSocket) {
  // Must be set before the host starts, as a running process does not see later changes. The
  // bridge still listens, so zero accepted connections means the host never dialled it.
  env->set("VEXMOOR_DESK_PANE", "0");
  bridgeEnd bridge(run + "/chrome-ext.sock", bridgeAnswers);
  startHost();
  toHost(json{{"t", "h.pane.hello"}});
  auto st = waitMsg(kind("h.pane.state"));
  ASSERT_TRUE(st) << host->err();
  EXPECT_EQ(*st, (json{{"t", "h.pane.state"}, {"connected", false}, {"on", false}}));
  // Waiting for the other socket gives a sign that the host has got as far as making sockets;
  // without it, the missing pane socket could just mean the check came too early.
  ASSERT_TRUE(waitUntil([&] { return plat::pathKind(root + "/xd/open.sock") == plat::PathKind::socket; }));
  EXPECT_EQ(plat::pathKind(root + "/xd/pane.sock"), plat::PathKind::missing);
  EXPECT_EQ(bridge.accepted(), 0);
}

}  // namespace
}  // namespace vxm
