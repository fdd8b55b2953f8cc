// `vxm desk session` against the desk host with fake agent programs: starting a named session
// with its first prompt, listing and picking it, typing turns with and without the envelope,
// waking an ended tab, and the preference words.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "agent_fixture.h"
#include "base/json.h"
#include "base/text.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class DeskSession : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    env->set("VEXMOOR_XD", "1");
    sock = env->root() + "/xd/xd.sock";
  }
  void startHost() {
    start();
    ASSERT_TRUE(waitFile([&] { return std::filesystem::exists(sock); }, 60s));
  }
  vxmtest::RunResult ds(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), {"desk", "session"});
    return env->run(vxmtest::binPath("vxm"), args, {}, limit);
  }
  // How often the text reached the fake's terminal.
  size_t typed(const std::string& name, const std::string& text) const {
    std::string in = input(name);
    size_t n = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) n++;
    return n;
  }
  // Starts "Fix build" with its first prompt and waits until the fake took it.
  json fixBuild() {
    auto r = ds({"new", "--title", "Fix build", "--cwd", work, "--prompt", "hi", "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto v = base::jsonParse(r.out);
    EXPECT_TRUE(v) << r.out;
    EXPECT_TRUE(waitFile([&] { return typed("claude", "hi\r") == 1; })) << input("claude");
    return v ? *v : json();
  }
  std::string sock;
};

TEST_F(DeskSession, WithoutAHostItSaysWhy) {
  auto r = ds({"ls"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(base::hasPrefix(r.err, "Vexmoor Desktop is not serving agent tabs here (is it open?)")) << r.err;
  env->set("VEXMOOR_XD", "0");
  r = ds({"ls"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "agent sessions are off on this computer: vxm xd on, then restart Vexmoor Desktop\n");
  r = ds({});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_TRUE(base::hasPrefix(r.out, "vxm desk session: start, wake and lift agent sessions")) << r.out;
  r = ds({"bogus"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(base::hasPrefix(r.err, "unknown: vxm desk session bogus\nvxm desk session: start")) << r.err;
  EXPECT_EQ(ds({"send", "t1"}).exit.code, 1);
  EXPECT_EQ(ds({"pin"}).err,
            "usage: vxm desk session pin NAME|PROVIDER:SID [--off] | vxm desk session name NAME|PROVIDER:SID TITLE\n");
}

TEST_F(DeskSession, NewListSendAndThePreferenceWords) {
  startHost();
  json row = fixBuild();
  EXPECT_EQ(row["id"], "t1");
  EXPECT_EQ(row["provider"], "claude");
  EXPECT_EQ(row["name"], "Fix build");
  EXPECT_EQ(row["cwd"], work);
  EXPECT_FALSE(row.contains("v"));

  auto ls = ds({"ls"});
  ASSERT_EQ(ls.exit.code, 0) << ls.err;
  EXPECT_TRUE(base::hasPrefix(ls.out, "t1   running claude   Fix build")) << ls.out;
  auto lsj = ds({"ls", "--json"});
  auto arr = base::jsonParse(lsj.out);
  ASSERT_TRUE(arr && arr->is_array() && arr->size() == 1) << lsj.out;
  EXPECT_EQ(lsj.out.rfind("[\n {\n  \"id\": \"t1\",\n  \"provider\": \"claude\",", 0), 0u) << lsj.out;
  EXPECT_EQ((*arr)[0]["state"], "running");
  EXPECT_EQ(ds({"ls", "--", "--json"}).out, ls.out);

  auto sent = ds({"send", "t1", "hello"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  // The first prompt may still stand in the agent's input line when the screen is slow to
  // redraw; the turn then waits for the line to empty, and goes in all the same.
  EXPECT_TRUE(sent.out == "Sent to Fix build (t1).\n" ||
              sent.out ==
                  "Queued for Fix build (t1): the person is typing there; it goes in as soon as their input line is "
                  "empty.\n")
      << sent.out;
  EXPECT_TRUE(waitFile([&] { return typed("claude", "[vxm desk session send, from a script] hello\r") == 1; }))
      << input("claude");
  sent = ds({"send", "Fix", "--raw", "just", "this"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_TRUE(waitFile([&] { return typed("claude", "just this\r") == 1; })) << input("claude");
  EXPECT_EQ(typed("claude", "] just this"), 0u);
  // Inside an agent the envelope always goes in.
  env->set("VXM_AGENT_CONTEXT", "1");
  sent = ds({"send", "t1", "--raw", "--from", "ci", "again"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_TRUE(waitFile([&] { return typed("claude", "[vxm desk session send, from ci] again\r") == 1; }));
  env->unset("VXM_AGENT_CONTEXT");
  // The turns were each typed once: every one was seen taken.
  EXPECT_EQ(typed("claude", "hello\r"), 1u);

  auto pin = ds({"pin", "t1"});
  EXPECT_EQ(pin.out, "Fix build (t1) is pinned at the top of the list.\n") << pin.err;
  auto named = ds({"name", "claude:S9", "X"});
  EXPECT_EQ(named.out, "claude:S9 is named \"X\".\n") << named.err;
  std::ifstream prefs(env->root() + "/zezaze/session-prefs.json");
  std::string text((std::istreambuf_iterator<char>(prefs)), {});
  EXPECT_NE(text.find("\"claude:S9\": \"X\""), std::string::npos) << text;
  auto promoted = ds({"promote", "t1"});
  EXPECT_EQ(promoted.out, "Fix build (t1) is its own row now.\n") << promoted.err;
  EXPECT_EQ(ds({"promote", "nothing-like-it"}).err,
            "no session \"nothing-like-it\" in Vexmoor Desktop (vxm desk session ls)\n");
}

TEST_F(DeskSession, AnEndedTabIsWokenBeforeItsTurn) {
  startHost();
  fixBuild();
  keys(1, "/exit 0\r");
  ASSERT_TRUE(waitFile([&] { return ds({"ls"}).out.find("t1   exited") == 0; })) << ds({"ls"}).out;
  auto sent = ds({"send", "t1", "welcome back"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  // Within half a second of the person's Enter the tab still counts as theirs, so a quick
  // machine queues the turn; either way it goes in once the tab runs again.
  EXPECT_TRUE(sent.out == "Sent to Fix build (t1).\n" ||
              sent.out ==
                  "Queued for Fix build (t1): the person is typing there; it goes in as soon as their input line is "
                  "empty.\n")
      << sent.out;
  EXPECT_EQ(starts("claude").size(), 2u);
  EXPECT_TRUE(waitFile([&] { return typed("claude", "] welcome back\r") == 1; })) << input("claude");
}

TEST_F(DeskSession, AModeThatSkipsPromptsAsksThePersonFirst) {
  startHost();
  auto c = env->start(vxmtest::binPath("vxm"),
                      {"desk", "session", "new", "--title", "Edits", "--cwd", work, "--mode", "acceptEdits"});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE((*c)->waitErr(
      "Asking the person on this computer to allow accept file edits without asking for this session...\n", 20s))
      << (*c)->err();
  auto q = waitMsg([](const json& m) { return m["t"] == "native.confirm"; });
  ASSERT_TRUE(q) << host->out();
  send(R"({"t":"native.confirmed","rid":)" + std::to_string((*q)["rid"].get<int>()) + R"(,"ok":true})");
  auto x = (*c)->wait(60s);
  EXPECT_EQ(x.code, 0) << (*c)->err();
  EXPECT_NE((*c)->out().find("Permission mode: accept file edits without asking (the person allowed it"),
            std::string::npos)
      << (*c)->out();
}

}  // namespace
