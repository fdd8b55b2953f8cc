// Claude tabs start on one of the person's sign-ins that works: the best other one for a tab
// on the default sign-in, a move off a limited or signed-out one with the reason, first-run
// and trust marks in the chosen sign-in's state file, and none of it for another person.
#include <regex>

#include "claude_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using vxmtest::ClaudeSignIn;
using vxmtest::keyOf;
using vxmtest::slurp;

// Readings exist only for work (0.5) and spare (0.1), and old carries a signed-out mark, so spare
// is the expected choice.
TEST_F(ClaudeSignIn, ANewTabOnTheDefaultGoesToTheSignInWithMostRoom) {
  fourSignIns();
  // Taken before start(), because the host edits this file when the tab starts and the backup is
  // later compared with these bytes.
  std::string spareBytes = slurp(accts + "/spare/.claude.json");
  start();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = tabIn("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  EXPECT_EQ((*t)["tab"]["account"], "spare@x.test");
  EXPECT_FALSE((*t)["tab"].contains("acct_note")) << (*t)["tab"];
  // The tab can be reported as working before the fake program's start is on record, so the test
  // waits for it; the assert also keeps the [0] below off an empty list.
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  EXPECT_EQ(starts("claude")[0]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/spare");

  std::string raw = slurp(accts + "/spare/.claude.json");
  // Compared as text, because a JSON parse would read 1.50 and 1.5 as the same number and hide a
  // rewrite.
  EXPECT_NE(raw.find("\"n\": 1.50"), std::string::npos) << "numbers are never re-encoded: " << raw;
  json st = stateOf(accts + "/spare/.claude.json");
  EXPECT_EQ(st["projects"][work]["hasTrustDialogAccepted"], true) << raw;
  EXPECT_EQ(st["hasCompletedOnboarding"], true);
  // The theme and the tasks hint were set only in the default sign-in's file, so finding them here
  // shows they were carried over, while the account below must remain spare's own.
  EXPECT_EQ(st["theme"], "light");
  EXPECT_EQ(st["hasSeenTasksHint"], true);
  EXPECT_EQ(st["lastOnboardingVersion"], "2.1.3");
  EXPECT_EQ(st["oauthAccount"]["emailAddress"], "spare@x.test");
  EXPECT_EQ(slurp(accts + "/spare/.claude.json.bak-vxm"), spareBytes);
  EXPECT_EQ(slurp(env->home() + "/.claude.json"), defaultBytes) << "only the chosen sign-in's file changes";

  // More starts within two minutes ask each sign-in's status once.
  for (size_t i = 0; i < 2; i++) {
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    // The first tab already counts as one start, so round 0 waits for 2 and round 1 for 3.
    ASSERT_TRUE(waitFile([&] { return starts("claude").size() == i + 2; })) << host->out();
  }
  auto runs = authRuns();
  // Sorting puts equal lines side by side, so adjacent_find reaches the end only when no sign-in
  // was asked twice.
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end()) << ::testing::PrintToString(runs);
}

TEST_F(ClaudeSignIn, TenStartsAskEachSignInsStatusOnce) {
  fourSignIns();
  start();
  auto began = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 10; i++) {
    send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
    // Each start is awaited before the next is sent, so the later ones can use answers the earlier
    // ones left behind.
    ASSERT_TRUE(waitFile([&] { return starts("claude").size() == i + 1; })) << host->out() << host->err();
  }
  // The answers are kept two minutes; a machine so loaded that ten starts took longer may ask again.
  if (std::chrono::steady_clock::now() - began > 110s) GTEST_SKIP() << "ten starts took over 110 s";
  for (const auto& s : starts("claude")) {
    // A start on the default sign-in has no such variable and reads as an empty string, which
    // fails the check below just as old's folder would.
    std::string dir = s["env"].value("CLAUDE_CONFIG_DIR", "");
    EXPECT_TRUE(dir == accts + "/spare" || dir == accts + "/work") << "a signed-in one with room: " << dir;
  }
  auto runs = authRuns();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(std::adjacent_find(runs.begin(), runs.end()), runs.end()) << ::testing::PrintToString(runs);
  // An empty log would pass the check for repeats, so this proves that the statuses were really
  // asked; the bound below is the number of sign-ins.
  EXPECT_TRUE(std::binary_search(runs.begin(), runs.end(), accts + "/spare")) << ::testing::PrintToString(runs);
  EXPECT_LE(runs.size(), 4u) << ::testing::PrintToString(runs);
}

TEST_F(ClaudeSignIn, AConversationMovesOffALimitedOrSignedOutSignInAndSaysWhy) {
  fourSignIns();
  // Transcripts lie in a folder named after the working folder with each character other than a
  // letter or digit turned into a dash: /a/b.c becomes -a-b-c.
  const std::string key = keyOf(work);
  const std::string onWork = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f", onOld = "7f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  // Each transcript is put under one sign-in only, so where it lies is what ties the conversation
  // to work or to old.
  vxmtest::writeFile(accts + "/work/projects/" + key + "/" + onWork + ".jsonl",
                     vxmtest::claudeUserLine("fix it", work, "2026-01-02T10:00:00Z") + "\n");
  vxmtest::writeFile(accts + "/old/projects/" + key + "/" + onOld + ".jsonl",
                     vxmtest::claudeUserLine("and this", work, "2026-01-02T10:00:00Z") + "\n");
  int64_t hour =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // The limit is a Unix time in seconds, one hour ahead, so it is still in force when the tab
  // resumes.
  vxmtest::writeFile(ai + "/acct-limited/work", std::to_string(hour) + "\n");
  start();

  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + onWork + "\"}");
  auto moved = tabIn("working", 0, onWork);
  ASSERT_TRUE(moved) << host->out() << host->err();
  std::string note = (*moved)["tab"].value("acct_note", "");
  // The time in the note depends on the clock, so only its shape is checked, such as "Jan 2
  // 09:05"; regex_match needs the whole note to fit, with nothing before or after.
  EXPECT_TRUE(std::regex_match(
      note, std::regex(
                R"(moved to spare@x\.test: work@x\.test is at its usage limit until [A-Z][a-z]{2} \d{1,2} \d\d:\d\d)")))
      << note;
  EXPECT_EQ((*moved)["tab"]["acct_moved"], true);
  EXPECT_EQ((*moved)["tab"]["account"], "spare@x.test");
  EXPECT_TRUE(fs::exists(accts + "/spare/projects/" + key + "/" + onWork + ".jsonl")) << "the transcript came along";

  // The message count before the request makes the wait skip everything the first resume produced.
  size_t from = msgs().size();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + onOld + "\"}");
  auto out = tabIn("working", from, onOld);
  ASSERT_TRUE(out) << host->out();
  EXPECT_EQ((*out)["tab"].value("acct_note", ""),
            "old@x.test is signed out on this computer. This session continues on spare@x.test.");
  int id = (*out)["tab"]["tab"];
  from = msgs().size();
  // The request names the tab, which now runs on spare, yet the sign-in that opens must be for
  // old, the one the conversation had to leave.
  send(R"({"t":"h.tab.signin","tab":)" + std::to_string(id) + "}");
  auto job =
      waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["title"] == "Sign in to Claude (old@x.test)"; },
              vxmtest::kLoadedWait, from);
  ASSERT_TRUE(job) << host->out();
  // Comparing the whole log shows that one login ran, and that it ran in old's folder.
  ASSERT_TRUE(waitFile([&] { return slurp(logs + "/claude.login") == accts + "/old\n"; }))
      << slurp(logs + "/claude.login");
}

TEST_F(ClaudeSignIn, AResumedTabIsTrustedOnlyInTheRightFolders) {
  vxmtest::writeFile(env->home() + "/.config/gh/hosts.yml", "github.com:\n    user: me\n    git_protocol: https\n");
  struct place {
    std::string folder, origin;
    bool trusted;
  } places[] = {
      {env->home() + "/code/own", "https://github.com/me/own", true},
      {env->home() + "/code/evil", "https://evil.test/me/x", false},
      {env->home() + "/Downloads/x", "", false},
  };
  start();
  int n = 0;
  for (const auto& p : places) {
    fs::create_directories(p.folder);
    if (!p.origin.empty())
      vxmtest::writeFile(p.folder + "/.git/config",
                         "[core]\n\tbare = false\n[remote \"origin\"]\n\turl = " + p.origin + "\n");
    // The prefix is one digit short of a full id, so n completes it as ...5e60, ...5e61 and
    // ...5e62; an eleventh place would make the id too long.
    std::string sid = "8f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6" + std::to_string(n++);
    // The resume request below carries no folder, only the id, so the transcript has to exist
    // before it is sent.
    vxmtest::claudeTranscript(env->home(), keyOf(p.folder), sid,
                              {vxmtest::claudeUserLine("go", p.folder, "2026-01-02T10:00:00Z")});
    size_t from = msgs().size();
    send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
    ASSERT_TRUE(tabIn("working", from, sid)) << host->out();
  }
  json st = stateOf(env->home() + "/.claude.json");
  // An untrusted folder must have no entry under projects at all; an entry with a false mark would
  // fail too.
  for (const auto& p : places) EXPECT_EQ(st["projects"].contains(p.folder), p.trusted) << p.folder << ": " << st.dump();
  EXPECT_EQ(st["hasCompletedOnboarding"], true);
}

// A sign-ins folder kept elsewhere (FLEET_CLAUDE_DIRS): a conversation on one of its sign-ins
// is found there and continues on it.
TEST_F(ClaudeSignIn, AConversationOnASignInKeptElsewhereIsFoundThere) {
  // This folder lies outside .claude-accounts, and team is the only name in the list, so the
  // conversation cannot be found under the usual place.
  std::string fleet = env->root() + "/fleet";
  env->set("FLEET_CLAUDE_DIRS", fleet);
  vxmtest::writeFile(ai + "/ACCOUNTS", "team\n");
  vxmtest::writeFile(fleet + "/team/.claude.json", R"({"oauthAccount":{"emailAddress":"team@x.test"}})");
  const std::string sid = "9a1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  vxmtest::writeFile(fleet + "/team/projects/" + keyOf(work) + "/" + sid + ".jsonl",
                     vxmtest::claudeUserLine("carry on", work, "2026-01-02T10:00:00Z") + "\n");
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = tabIn("working", 0, sid);
  ASSERT_TRUE(t) << host->out() << host->err();
  EXPECT_EQ((*t)["tab"]["account"], "team@x.test");
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  json run = starts("claude")[0];
  EXPECT_EQ(run["env"].value("CLAUDE_CONFIG_DIR", ""), fleet + "/team");
  auto argv = run["argv"].get<std::vector<std::string>>();
  auto resume = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(resume, argv.end()) << run["argv"];
  // The id must directly follow the flag, which shows that the old conversation is continued and
  // not a new one begun.
  EXPECT_EQ(*(resume + 1), sid);
}

TEST_F(ClaudeSignIn, AnotherPersonsTabLeavesTheSignInsAlone) {
  fourSignIns();
  vxmtest::writeFile(env->root() + "/zezaze/device-owner", "owner@x.test\n");
  std::string spare = slurp(accts + "/spare/.claude.json");
  start();
  // Sent before the tab request, so that the tab is opened for the guest and not for the owner
  // named in device-owner.
  send(R"({"t":"h.account","account":"guest@x.test"})");
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  auto t = tabIn("working");
  ASSERT_TRUE(t) << host->out();
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  // With these same readings the owner's tab would go to spare; here the variable must be absent,
  // and both state files must keep their exact bytes.
  EXPECT_FALSE(starts("claude")[0]["env"].contains("CLAUDE_CONFIG_DIR"));
  EXPECT_EQ(slurp(accts + "/spare/.claude.json"), spare);
  EXPECT_EQ(slurp(env->home() + "/.claude.json"), defaultBytes);
}

TEST_F(ClaudeSignIn, TheDefaultSignInRunsWithoutTheHostsConfigFolder) {
  // Set before start(), so the host itself runs with this variable and could pass it on to the
  // program.
  env->set("CLAUDE_CONFIG_DIR", env->root() + "/elsewhere");
  start();
  send(R"({"t":"h.tab.new","provider":"claude","cwd":")" + work + "\"}");
  ASSERT_TRUE(tabIn("working")) << host->out();
  ASSERT_TRUE(waitFile([&] { return starts("claude").size() == 1; }));
  EXPECT_FALSE(starts("claude")[0]["env"].contains("CLAUDE_CONFIG_DIR"));
  // The marks are looked for in the home folder's file, not under /elsewhere, and the account
  // there must have survived the edit.
  json st = stateOf(env->home() + "/.claude.json");
  EXPECT_EQ(st["theme"], "dark");
  EXPECT_EQ(st["oauthAccount"]["emailAddress"], "me@example.com");
}

}  // namespace
