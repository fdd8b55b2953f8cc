#include "agents/claudesign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/claudeaccts.h"
#include "agents/claudestate.h"
#include "base/tasks.h"
#include "base/files.h"
#include "harness/agent_home.h"
#include "harness/home_world.h"
#include "harness/process.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class ClaudeSign : public vxmtest::HomeWorld {
 protected:
  ClaudeSign() : HomeWorld("vxm-sign-", {"VEXMOOR_XD_DIR"}) {}
  void SetUp() override {
    HomeWorld::SetUp();
    plat::setEnv("VEXMOOR_XD_DIR", root + "/xd");
  }
};

std::string user(const std::string& text, const std::string& ts, json extra = json::object()) {
  json l = {{"type", "user"}, {"timestamp", ts}, {"message", {{"content", text}}}};
  l.update(extra);
  return l.dump();
}
std::string failure(const std::string& id, const std::string& text, const std::string& ts) {
  return json{{"type", "assistant"},
              {"uuid", id},
              {"timestamp", ts},
              {"isApiErrorMessage", true},
              {"message", {{"model", "<synthetic>"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
      .dump();
}
std::string answer(const std::string& ts) {
  return json{{"type", "assistant"},
              {"timestamp", ts},
              {"message", {{"model", "claude-x"}, {"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}}}
      .dump();
}
std::string toolResult(const std::string& ts) {
  return json{{"type", "user"},
              {"timestamp", ts},
              {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", "x"}}})}}}}
      .dump();
}
std::string lines(std::initializer_list<std::string> l) {
  std::string s;
  for (const auto& x : l) s += x + "\n";
  return s;
}

constexpr int64_t k10 = 1772704800;  // 2026-03-05T10:00:00Z

TEST_F(ClaudeSign, TheEndOfATranscriptTellsAFailureAndWhatItLeftUnanswered) {
  const std::string t0 = "2026-03-05T09:00:00Z", t1 = "2026-03-05T10:00:00Z", t2 = "2026-03-05T10:05:00Z";
  signScan s =
      claudeSignScan(lines({answer(t0), user("m1", t0), user("m2", t0), user("m2", t0),
                            user("side", t0, {{"isSidechain", true}}), failure("f1", "Please run /login", t1)}));
  EXPECT_EQ(s.ID, "f1");
  EXPECT_EQ(s.At, k10);
  EXPECT_EQ(s.Kept, "m1\n\nm2") << "a message repeated in a row is kept once";
  EXPECT_FALSE(s.Cut);

  s = claudeSignScan(lines({toolResult(t0), failure("f2", "OAuth token revoked · Please run /login", t1)}));
  EXPECT_EQ(s.ID, "f2");
  EXPECT_TRUE(s.Cut);
  EXPECT_EQ(s.Kept, "");

  json login = {{"type", "user"},
                {"timestamp", t2},
                {"message", {{"content", "<local-command-stdout>Login successful</local-command-stdout>"}}}};
  s = claudeSignScan(lines({answer(t0), failure("f3", "Not logged in · Please run /login", t1), login.dump()}));
  EXPECT_EQ(s.ID, "f3");
  EXPECT_GT(s.LoginAt, s.At);

  s = claudeSignScan(lines({failure("f4", "Please run /login", t0), answer(t1)}));
  EXPECT_EQ(s.ID, "");
  EXPECT_EQ(s.Answer, k10);

  json images = {{"type", "user"},
                 {"timestamp", t0},
                 {"message", {{"content", json::array({{{"type", "text"}, {"text", "look"}}, {{"type", "image"}}})}}}};
  s = claudeSignScan(lines({answer(t0), images.dump(), failure("", "Login expired", t1)}));
  EXPECT_EQ(s.ID, t1 + "|Login expired");
  EXPECT_EQ(s.Images, 1);
  EXPECT_EQ(s.Kept, "look");

  // Junk: binary, wrong key types, a message of the person without a failure after it.
  EXPECT_EQ(claudeSignScan(std::string("\x00\xff{{\n", 5) + json{{"type", 5}}.dump() + "\n").ID, "");
  EXPECT_EQ(claudeSignScan(lines({failure("f5", "Please run /login", t0), user("later", t1)})).ID, "");
  EXPECT_EQ(
      claudeSignScan(lines({failure("f6", "Please run /login", t0), json{{"type", "user"}, {"uuid", 3}}.dump()})).ID,
      "f6");
}

TEST_F(ClaudeSign, TheCredentialsEndIsReadWithoutDecodingThem) {
  struct row {
    std::string name, body;
    int64_t ends;
  } rows[] = {
      {"milliseconds", R"({"claudeAiOauth":{"accessToken":"x","refreshTokenExpiresAt": 1772704800000}})", k10},
      {"seconds", "{\"refreshTokenExpiresAt\"\n\t: 1772704800,", k10},
      {"null", R"({"refreshTokenExpiresAt":null})", 0},
      {"none", R"({"other":1})", 0},
      {"a false start", R"(""refreshTokenExpiresAt":1772704800)", k10},
      {"thirty digits", R"({"refreshTokenExpiresAt":123456789012345678901234567890})", 123456789012},
      {"the key split across reads", std::string(4096 - 10, ' ') + R"("refreshTokenExpiresAt":1772704800)", k10},
  };
  for (const auto& r : rows) {
    std::string path = root + "/cred.json";
    vxmtest::writeFile(path, r.body);
    EXPECT_EQ(claudeCredEnds(path), r.ends) << r.name;
  }
  EXPECT_EQ(claudeCredEnds(root + "/missing"), 0);
  {
    std::ofstream big(root + "/big.json");
    big << std::string(50u << 20, 'x') << R"("refreshTokenExpiresAt":1772704800)";
  }
  EXPECT_EQ(claudeCredEnds(root + "/big.json"), k10);
}

TEST_F(ClaudeSign, KeptFailuresLastThirtyDaysAndABadFileIsSetAside) {
  int64_t now = k10 + 1000;
  vxmtest::writeFile(signHitsPath(), "[not an object");
  EXPECT_TRUE(signHitsLoad().empty());
  ASSERT_FALSE(signHitsSave({{"|/a", {k10, k10 + 50}}, {"|/old", {now - 31 * 86400, 0}}}, now));
  EXPECT_TRUE(fs::exists(signHitsPath() + ".bad-" + std::to_string(now)));
  auto hits = signHitsLoad();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits["|/a"].at, k10);
  EXPECT_EQ(hits["|/a"].ends, k10 + 50);
  EXPECT_EQ(fs::status(signHitsPath()).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClaudeSign, CallersAskingAtOnceShareOneStatusRunButAForcedReadAsksAgain) {
  std::string exe = root + "/claude", log = root + "/runs", dir = root + "/acct";
  vxmtest::writeFile(exe,
                     "#!/bin/sh\necho \"$CLAUDE_CONFIG_DIR\" >> '" + log + "'\nsleep 1\necho '{\"loggedIn\": true}'\n");
  fs::permissions(exe, fs::perms::owner_all);
  fs::create_directories(dir);
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++)
    callers.emplace_back([&] { ok += claudeAuthRead(exe, dir, std::chrono::seconds(120)).ok; });
  callers.clear();
  EXPECT_EQ(ok.load(), 4);
  auto runs = [&] {
    std::string text = base::readFile(log, 1 << 16).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(claudeAuthRead(exe, dir, std::chrono::milliseconds(0)).ok);
  EXPECT_EQ(runs(), 2);
  claudeAuthForget(dir);
}

TEST_F(ClaudeSign, SignInsAskedTogetherRunSideBySideAndAReadJoinsTheirRun) {
  // Each run waits until all three have started: one after another, none would answer.
  std::string exe = root + "/claude", log = root + "/runs";
  vxmtest::writeFile(exe, "#!/bin/sh\necho \"$CLAUDE_CONFIG_DIR\" >> '" + log + "'\ni=0\nwhile [ $(wc -l < '" + log +
                              "') -lt 3 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done\n"
                              "[ $i -lt 100 ] && echo '{\"loggedIn\": true}' || echo '{\"loggedIn\": false}'\n");
  fs::permissions(exe, fs::perms::owner_all);
  std::vector<std::string> dirs = {root + "/a", root + "/b", root + "/c"};
  {
    base::TaskGroup tasks;
    claudeAuthAsk(tasks, exe, {dirs[0], dirs[1], dirs[0], dirs[2]}, std::chrono::seconds(120));
    for (const auto& d : dirs) EXPECT_TRUE(claudeAuthRead(exe, d, std::chrono::seconds(120)).ok) << d;
    // Fresh readings are not asked again.
    claudeAuthAsk(tasks, exe, dirs, std::chrono::seconds(120));
  }
  std::string text = base::readFile(log, 1 << 16).value_or("");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  // A group that has stopped starts nothing and leaves no folder marked as asked: the read
  // that follows runs the program itself instead of waiting for a run that never comes.
  base::TaskGroup stopped;
  stopped.stop();
  claudeAuthAsk(stopped, exe, {root + "/d"}, std::chrono::seconds(120));
  EXPECT_TRUE(claudeAuthRead(exe, root + "/d", std::chrono::seconds(120)).ok);
  for (const auto& d : dirs) claudeAuthForget(d);
  claudeAuthForget(root + "/d");
}

class ClaudeFirstRun : public vxmtest::HomeWorld {
 protected:
  ClaudeFirstRun() : HomeWorld("vxm-firstrun-", {"AI_STATE_DIR", "FLEET_CLAUDE_DIRS"}) {}
};

TEST_F(ClaudeFirstRun, OneEditWritesWhatTheTrustAndTheOnboardingEditsWrite) {
  std::string home = root + "/home", work = home + "/code/w", exe = root + "/claude";
  fs::create_directories(work + "/deeper");
  vxmtest::writeFile(exe, "#!/bin/sh\necho '2.1.3 (Claude Code)'\n");
  fs::permissions(exe, fs::perms::owner_all);
  vxmtest::writeFile(
      home + "/.claude.json",
      json{{"theme", "light"}, {"hasSeenTasksHint", true}, {"projects", {{work, {{"hasTrustDialogAccepted", true}}}}}}
          .dump());
  const std::string start = "{\"oauthAccount\":{\"emailAddress\":\"x@x.test\"},\"n\": 1.50, \"projects\": {}}";
  struct row {
    std::string work;
    bool maySet;
    std::string answer;
  } rows[] = {
      {work, false, "copied"},             // the default sign-in trusts it
      {root + "/elsewhere", true, "set"},  // nobody does, but it may be set
      {root + "/elsewhere", false, ""},    // nobody does, and it may not
  };
  for (const auto& r : rows) {
    fs::create_directories(r.work);
    std::string one = root + "/one", two = root + "/two";
    fs::remove_all(one);
    fs::remove_all(two);
    vxmtest::writeFile(one + "/.claude.json", start);
    vxmtest::writeFile(two + "/.claude.json", start);
    claudeFirstRun got = claudeFirstRunFor(exe, one, r.work, r.maySet);
    EXPECT_EQ(got.trust, r.answer) << r.work;
    EXPECT_TRUE(got.onboarded);
    EXPECT_EQ(claudeTrustFor(two, r.work, r.maySet), r.answer);
    EXPECT_TRUE(claudeOnboardFor(exe, two));
    EXPECT_EQ(base::readFile(one + "/.claude.json", 1 << 20).value_or("x"),
              base::readFile(two + "/.claude.json", 1 << 20).value_or("y"))
        << r.work;
    EXPECT_EQ(base::readFile(one + "/.claude.json.bak-vxm", 1 << 20).value_or(""), start);
  }
  // Once the marks are in place, a folder below a trusted one changes nothing.
  std::string one = root + "/one";
  ASSERT_EQ(claudeFirstRunFor(exe, one, work, false).trust, "copied");
  auto before = base::readFile(one + "/.claude.json", 1 << 20).value_or("");
  claudeFirstRun again = claudeFirstRunFor(exe, one, work + "/deeper", true);
  EXPECT_EQ(again.trust, "");
  EXPECT_FALSE(again.onboarded);
  EXPECT_EQ(base::readFile(one + "/.claude.json", 1 << 20).value_or(""), before);
}

}  // namespace
}  // namespace vxm
