// A Claude tab whose sign-in hits its usage limit moves by itself to the sign-in with most
// room, or says once that none has room and moves when one has; the person lists a tab's
// sign-ins and switches it.
#include <regex>

#include "base/text.h"
#include "claude_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
using vxmtest::keyOf;
using vxmtest::slurp;

// Whole seconds, the unit the limit files and the `until` values below are written and compared
// in.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test here calls start() itself, so environment variables and files that the host should
// find at launch are set up before that call. The usual shape is: start the host, resume a
// conversation, note how many messages have come, change something on disk or send a request, then
// wait for a message that came after the noted count.
class AcctMove : public vxmtest::ClaudeSignIn {
 protected:
  void SetUp() override {
    ClaudeSignIn::SetUp();
    // A short round keeps the waits for a noticed limit brief.
    env->set("VEXMOOR_ACCT_WATCH", "200ms");
    fourSignIns();
    // Only the listed sign-ins take sessions here.
    vxmtest::writeFile(env->home() + "/.claude/fake-signed-out", "");
  }
  // The folder name comes from the working directory, so the same `sid` under two sign-ins gives
  // two paths that differ just in the account part. Tests use that to see whether a conversation
  // has reached the new sign-in.
  std::string transcript(const std::string& acct, const std::string& sid) {
    return accts + "/" + acct + "/projects/" + keyOf(work) + "/" + sid + ".jsonl";
  }
  /// A tab resumed on the sign-in that holds the conversation, running.
  int resumeOn(const std::string& acct, const std::string& sid) {
    // The conversation is written under `acct` alone and the request below names no sign-in, so
    // the account checked further down shows that the host took it from where the transcript lies.
    vxmtest::writeFile(transcript(acct, sid), vxmtest::claudeUserLine("fix it", work, "2026-01-02T10:00:00Z") + "\n");
    // Counted before sending: a reply can arrive at once, and a count taken afterwards could skip
    // it.
    size_t from = msgs().size();
    send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
    auto t = tabIn("working", from, sid);
    EXPECT_TRUE(t) << host->out() << host->err();
    // ASSERT macros need a function that returns void, so failure is passed back as -1 and the
    // callers check for an id above 0.
    if (!t) return -1;
    EXPECT_EQ((*t)["tab"]["account"], acct + "@x.test");
    return (*t)["tab"]["tab"];
  }
  // Appends what Claude Code writes when a limit is hit: an error reply whose text ends in a bar
  // and the reset time. With `until` 1767349800 the text is "Claude AI usage limit
  // reached|1767349800". Appending keeps the conversation before it, and the current timestamp
  // makes the limit a fresh one.
  void limitLine(const std::string& path, const std::string& uuid, int64_t until) {
    json line = {
        {"type", "assistant"},
        {"uuid", uuid},
        {"timestamp", base::rfc3339UTC(static_cast<std::time_t>(unixNow()))},
        {"isApiErrorMessage", true},
        {"message",
         {{"model", "<synthetic>"},
          {"content",
           json::array({{{"type", "text"}, {"text", "Claude AI usage limit reached|" + std::to_string(until)}}})}}}};
    std::ofstream(path, std::ios::app) << line.dump() << "\n";
  }
  // Finds the first tab update for `id`, at or after message `from`, whose tab object passes
  // `fits`. The type is tested first because in "h.tab" messages "tab" is an object, while in the
  // answers it is a plain number, and looking up a key in a number throws.
  std::optional<json> tabWith(int id, const std::function<bool(const json&)>& fits, size_t from) {
    return waitMsg([&](const json& m) { return m["t"] == "h.tab" && m["tab"]["tab"] == id && fits(m["tab"]); },
                   vxmtest::kLoadedWait, from);
  }
  // Replies carry the tab's id directly under "tab", unlike the updates that tabWith() reads. The
  // id in the test keeps an answer for another tab from matching.
  std::optional<json> answer(const std::string& kind, int id, size_t from) {
    return waitMsg([&](const json& m) { return m["t"] == kind && m["tab"] == id; }, vxmtest::kLoadedWait, from);
  }
  /// Ends the tab's program from its prompt.
  void quit(int id) {
    // Waits for the prompt sign first, so the command is typed into a program that is ready to
    // read it. A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_TRUE(waitOutput(id, "\u276f")) << output(id);
    keys(id, "/exit\r");
  }
  // Session starts in the order they were logged, without the runs of `claude auth`. A start with
  // arguments ["claude", "auth", ...] is dropped and ["claude", "--resume", sid] is kept, so a
  // count of 2 means one restart and element 1 is the restarted session. The size test comes first
  // so that a start without arguments is kept and not indexed past its end.
  std::vector<json> claudeRuns() {
    std::vector<json> v;
    for (auto& s : starts("claude"))
      if (s["argv"].size() < 2 || s["argv"][1] != "auth") v.push_back(s);
    return v;
  }
};

TEST_F(AcctMove, ALimitMovesTheSessionToTheSignInWithMostRoom) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e61";
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  // The first session must be in the log before the limit is written, or the count of 2 awaited
  // below could not be read as a restart.
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 1; }));
  int64_t until = unixNow() + 3600;
  size_t from = msgs().size();
  limitLine(transcript("work", sid), "lim-1", until);

  // rfind with position 0 asks whether the note begins with "moved to". The empty default lets
  // updates without a note pass by unmatched.
  auto moved = tabWith(
      id, [](const json& t) { return t.value("acct_note", "").rfind("moved to", 0) == 0; }, from);
  ASSERT_TRUE(moved) << host->out() << host->err();
  EXPECT_EQ((*moved)["tab"]["acct_note"], "moved to spare@x.test: work@x.test hit its 5h limit");
  EXPECT_EQ((*moved)["tab"]["acct_moved"], true);
  EXPECT_EQ((*moved)["tab"]["account"], "spare@x.test");
  json limits = json::parse(slurp(env->root() + "/xd/claude-limits.json"), nullptr, false);
  // The limit is kept in two places: the host's own JSON, keyed by email, and a plain file named
  // after the sign-in that holds the seconds and a newline. The next test writes that second form
  // itself to mark a sign-in as full.
  EXPECT_EQ(limits["work@x.test"]["until"], until) << limits;
  EXPECT_EQ(slurp(ai + "/acct-limited/work"), std::to_string(until) + "\n");

  // The tab update and the program's own log entry arrive separately, so the start is waited for
  // before it is read.
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; }));
  json run = claudeRuns()[1];
  // CLAUDE_CONFIG_DIR is what ties a run to a sign-in. The tab's "account" is what the host
  // reports; this is what the program really got.
  EXPECT_EQ(run["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/spare");
  std::vector<std::string> argv = run["argv"];
  auto r = std::find(argv.begin(), argv.end(), "--resume");
  // Must stop the test here, since the next check reads the argument after `r` and there is none
  // after the end.
  ASSERT_NE(r, argv.end()) << run["argv"];
  EXPECT_EQ(*std::next(r), sid);
  // Resuming the same id under spare needs the conversation in spare's folder, so the move has to
  // bring the transcript along.
  EXPECT_TRUE(fs::exists(transcript("spare", sid)));
  // The restarted session is also told to go on; resuming alone would leave it waiting at its
  // prompt.
  ASSERT_TRUE(waitFile([&] {
    return input("claude").find(
               "Vexmoor Desktop moved this session to another of your Claude accounts because the "
               "last one hit its usage limit. Continue your work from where you stopped.") != std::string::npos;
  })) << input("claude");

  // The rows in slot order: spare current, work at its limit.
  from = msgs().size();
  send(R"({"t":"h.tab.accounts","tab":)" + std::to_string(id) + "}");
  auto rows = answer("h.tab.accounts", id, from);
  ASSERT_TRUE(rows) << host->out();
  json acc = (*rows)["accounts"];
  // Fatal, because the checks below index rows 0 to 2.
  ASSERT_GE(acc.size(), 3u) << acc;
  EXPECT_EQ(acc[0]["name"], "work");
  EXPECT_EQ(acc[0]["ok"], false);
  EXPECT_EQ(acc[0].value("note", "").rfind("at its limit until ", 0), 0u) << acc[0];
  EXPECT_EQ(acc[1]["name"], "spare");
  EXPECT_EQ(acc[1]["current"], true);
  EXPECT_EQ(acc[1]["use"], "5h 10% \u00b7 week 5%");
  EXPECT_EQ(acc[2]["name"], "old");
  EXPECT_EQ(acc[2]["signed"], false);
  EXPECT_EQ(acc[2]["note"], "signed out here");
  EXPECT_EQ((*rows)["own"], true);
  // Later rounds see the copied limit line as handled: the session stays.
  EXPECT_EQ(claudeRuns().size(), 2u);
}

TEST_F(AcctMove, WithNoRoomElsewhereItSaysSoOnceAndMovesWhenRoomComes) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e62";
  // Leaves no way out from the start: work is full for two hours, and spare, where the tab runs,
  // gets its own limit below.
  vxmtest::writeFile(ai + "/acct-limited/work", std::to_string(unixNow() + 7200) + "\n");
  start();
  int id = resumeOn("spare", sid);
  ASSERT_GT(id, 0);
  size_t from = msgs().size();
  limitLine(transcript("spare", sid), "lim-2", unixNow() + 3600);
  // Takes the first update with any note at all, so a wrong note fails on the text below and not
  // as a timeout.
  auto full = tabWith(
      id, [](const json& t) { return t.contains("acct_note"); }, from);
  ASSERT_TRUE(full) << host->out();
  std::string note = (*full)["tab"]["acct_note"];
  // The time depends on the clock when the test runs, so its form is matched, as in "until Jan 2
  // 15:04", and the rest of the sentence word for word.
  EXPECT_TRUE(std::regex_match(
      note, std::regex(R"(spare@x\.test hit its 5h limit \(until [A-Z][a-z]{2} \d{1,2} \d\d:\d\d\), and no other )"
                       R"(Claude account here has room\.)")))
      << note;
  EXPECT_EQ(claudeRuns().size(), 1u) << "no restart without room";

  // Makes room on work. No new limit line is written, so the move that follows has to come from
  // the host still remembering that spare is full.
  fs::remove(ai + "/acct-limited/work");
  from = msgs().size();
  auto moved = tabWith(
      id, [](const json& t) { return t.value("acct_note", "").rfind("moved to", 0) == 0; }, from);
  ASSERT_TRUE(moved) << host->out();
  EXPECT_EQ((*moved)["tab"]["acct_note"], "moved to work@x.test: spare@x.test hit its 5h limit");
  EXPECT_EQ((*moved)["tab"]["account"], "work@x.test");
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; }));
  EXPECT_EQ(claudeRuns()[1]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/work");
}

TEST_F(AcctMove, ThePersonSwitchesByNameOrEmail) {
  // Puts a fourth name in the list and gives it an email. Both are on disk before start(), so the
  // host knows the sign-in from its first look.
  vxmtest::writeFile(ai + "/ACCOUNTS", "work\nspare\nold\nthird\n");
  vxmtest::writeFile(accts + "/third/.claude.json", R"({"oauthAccount":{"emailAddress":"third@x.test"}})");
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e63";
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);

  // The order of the rows matters. The two refusals come while the tab is still on work, the third
  // row moves it using the email in other letter case, and the last names the sign-in it is then
  // on, which is accepted without another restart.
  struct ask {
    std::string name;
    bool ok;
    std::string error;
  } asks[] = {
      {"old", false, "old@x.test is signed out on this computer"},
      {"nobody", false, "no Claude account \"nobody\" on this computer"},
      {"THIRD@X.TEST", true, ""},
      {"third", true, ""},  // already there: nothing changes
  };
  for (const auto& a : asks) {
    size_t from = msgs().size();
    send(R"({"t":"h.tab.account","tab":)" + std::to_string(id) + R"(,"name":")" + a.name + "\"}");
    // Waiting for each answer before the next request keeps an earlier result from being taken for
    // a later one.
    auto got = answer("h.tab.account", id, from);
    ASSERT_TRUE(got) << a.name << host->out();
    EXPECT_EQ((*got)["ok"], a.ok) << a.name << *got;
    EXPECT_EQ((*got).value("error", ""), a.error) << a.name;
  }
  // Looks through all messages since the start for the first note that isn't empty. As it must
  // name work as the old sign-in, it also shows that the refused requests left no note of their
  // own.
  auto t = waitMsg([&](const json& m) {
    return m["t"] == "h.tab" && m["tab"]["tab"] == id && m["tab"].value("acct_note", "") != "";
  });
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["tab"]["acct_note"], "switched to third@x.test (was work@x.test)");
  // Four requests were answered but just one of them restarted the program: the first session plus
  // the switch to third.
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; }));
  EXPECT_EQ(claudeRuns()[1]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/third");
  EXPECT_TRUE(fs::exists(transcript("third", sid)));

  size_t from = msgs().size();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  auto codex = waitMsg([](const json& m) { return m["t"] == "h.tab" && m["tab"]["provider"] == "codex"; },
                       vxmtest::kLoadedWait, from);
  ASSERT_TRUE(codex) << host->out();
  int cid = (*codex)["tab"]["tab"];
  // A tab of another provider and an id that belongs to no tab get the same refusal.
  for (int tab : {cid, 9999}) {
    from = msgs().size();
    send(R"({"t":"h.tab.account","tab":)" + std::to_string(tab) + R"(,"name":"spare"})");
    auto got = answer("h.tab.account", tab, from);
    ASSERT_TRUE(got) << host->out();
    EXPECT_EQ((*got)["ok"], false);
    EXPECT_EQ((*got)["error"], "only a Claude session can switch accounts");
  }
}

TEST_F(AcctMove, AClaudeCodeThatDoesNotStopLeavesTheTabExitedOnItsOldSignIn) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e70";
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 1; }));
  // The process id comes from the program's own start record, so the holder gets hold of the
  // session itself.
  const std::string pid = std::to_string(claudeRuns()[0]["pid"].get<int>());
  auto holder = env->start(vxmtest::holdExitScript(), {pid});
  ASSERT_TRUE(holder) << holder.error().text();
  // The switch may be asked for only after the holder reports "held"; before that the program
  // could still end in time and the switch would succeed.
  ASSERT_TRUE(waitFile([&] { return (*holder)->out().find("held") != std::string::npos; }))
      << (*holder)->out() << (*holder)->err();

  // The switch waits its 15 seconds for the program's end, then gives up.
  size_t from = msgs().size();
  send(R"({"t":"h.tab.account","tab":)" + std::to_string(id) + R"(,"name":"spare"})");
  auto got = answer("h.tab.account", id, from);
  ASSERT_TRUE(got) << host->out();
  EXPECT_EQ((*got)["ok"], false);
  EXPECT_EQ((*got).value("error", ""), "its CLI did not stop");
  // The tab reads as exited and not live although its process is still there, and its account
  // stays on work because the switch was not carried out.
  auto row = tabWith(
      id, [](const json& t) { return t["state"] == "exited"; }, from);
  ASSERT_TRUE(row) << host->out();
  EXPECT_EQ((*row)["tab"]["why"], "its CLI did not stop");
  EXPECT_EQ((*row)["tab"]["live"], false);
  EXPECT_EQ((*row)["tab"]["account"], "work@x.test");
  EXPECT_EQ(claudeRuns().size(), 1u) << "nothing started on spare";

  // Its end, once it comes, changes nothing; the tab opens again on its old sign-in.
  (*holder)->closeStdin();
  ASSERT_TRUE(waitFile([&] { return (*holder)->out().find("let go") != std::string::npos; })) << (*holder)->out();
  // Waits until the process is really gone from /proc, so that the old program's end lies before
  // the reopen and the checks on later messages.
  ASSERT_TRUE(waitFile([&] { return !fs::exists("/proc/" + pid); }));
  from = msgs().size();
  send(R"({"t":"h.tab.reopen","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; })) << host->out();
  EXPECT_EQ(claudeRuns()[1]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/work");
  ASSERT_TRUE(tabWith(
      id, [](const json& t) { return t["state"] == "working"; }, from))
      << host->out();
  // A round trip to the host: by the time it is answered, a late exit report has had its chance to
  // show up in the messages checked below.
  send(R"({"t":"h.tab.accounts","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(answer("h.tab.accounts", id, from));
  // One copy is used for both the bound and the elements, as messages may still be arriving.
  auto after = msgs();
  for (size_t i = from; i < after.size(); i++) {
    // An exit could show in two ways, as an "h.tab.exit" with the id at the top or as an "h.tab"
    // whose state is "exited". Either would mean that the old program's end was charged to the new
    // run.
    EXPECT_FALSE(after[i]["t"] == "h.tab.exit" && after[i]["tab"] == id) << after[i];
    if (after[i]["t"] == "h.tab" && after[i]["tab"]["tab"] == id) EXPECT_NE(after[i]["tab"]["state"], "exited");
  }
}

TEST_F(AcctMove, AStoppedTabSwitchesAndStartsThereWhenOpenedNext) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e69";
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  size_t from = msgs().size();
  quit(id);
  // The switch has to find a stopped tab, so the exit is awaited before asking.
  ASSERT_TRUE(tabWith(
      id, [](const json& t) { return t["state"] == "exited"; }, from))
      << host->out();
  from = msgs().size();
  send(R"({"t":"h.tab.account","tab":)" + std::to_string(id) + R"(,"name":"Spare@x.test"})");
  auto got = answer("h.tab.account", id, from);
  ASSERT_TRUE(got) << host->out();
  EXPECT_EQ((*got)["ok"], true) << *got;
  // The note for a stopped tab has no "(was ...)" part, unlike the one for a running tab in the
  // test above.
  auto row = tabWith(
      id, [](const json& t) { return t.value("acct_note", "") == "switched to spare@x.test"; }, from);
  ASSERT_TRUE(row) << host->out();
  EXPECT_EQ((*row)["tab"]["account"], "spare@x.test");
  EXPECT_EQ(claudeRuns().size(), 1u) << "a stopped tab is not started by a switch";
  // The conversation is already in spare's folder at the time of the switch, before anything runs
  // there.
  EXPECT_TRUE(fs::exists(transcript("spare", sid)));

  send(R"({"t":"h.tab.reopen","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; })) << host->out();
  EXPECT_EQ(claudeRuns()[1]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/spare") << "the switch holds";
}

}  // namespace

namespace {

// Adds the sign-in watch to the account tests. What it finds is read from the "sign" value of a
// tab update, called the box here: null when there is nothing to show, otherwise an object with a
// "state" of "soon", "ended" or "back".
class SignBox : public AcctMove {
 protected:
  void SetUp() override {
    AcctMove::SetUp();
    env->set("VEXMOOR_SIGN_WATCH", "200ms");
  }
  std::string now() { return base::rfc3339UTC(static_cast<std::time_t>(unixNow())); }
  // The stream is a temporary, so it is closed at the end of the statement and the whole line is
  // on disk before the next step.
  void append(const std::string& path, const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }
  // Hands `fits` the box alone. It can be null, so predicates test is_object() before calling
  // value(), which throws on anything but an object.
  std::optional<json> boxWith(int id, const std::function<bool(const json&)>& fits, size_t from = 0) {
    return tabWith(
        id, [&](const json& t) { return fits(t["sign"]); }, from);
  }
  /// Claude Code's reply when its sign-in has ended.
  void signedOut(const std::string& path, const std::string& uuid) {
    append(path, json{{"type", "assistant"},
                      {"uuid", uuid},
                      {"timestamp", now()},
                      {"isApiErrorMessage", true},
                      {"message",
                       {{"model", "<synthetic>"},
                        {"content", json::array({{{"type", "text"}, {"text", "Please run /login"}}})}}}}
                     .dump());
  }
  void op(int id, const std::string& what) {
    send(R"({"t":"h.tab.sign","tab":)" + std::to_string(id) + R"(,"op":")" + what + "\"}");
  }
};

TEST_F(SignBox, AnEndedSignInKeepsTheUnansweredMessagesUntilTheyAreSentAgain) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e64";
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  std::string path = transcript("work", sid);
  // This reply answers the "fix it" that resumeOn() wrote. What stays unanswered is m1 and m2, so
  // the box must keep "m1 m2" and not the earlier message.
  append(path, vxmtest::claudeReplyLine("done before", "claude-x", now()));
  append(path, vxmtest::claudeUserLine("m1", work, now()));
  append(path, vxmtest::claudeUserLine("m2", work, now()));
  signedOut(path, "fail-1");
  auto ended = boxWith(id, [](const json& b) { return b.is_object() && b.value("state", "") == "ended"; });
  ASSERT_TRUE(ended) << host->out() << host->err();
  EXPECT_EQ((*ended)["tab"]["sign"]["kept"], "m1 m2");
  EXPECT_EQ((*ended)["tab"]["sign"]["id"], "fail-1");
  EXPECT_EQ((*ended)["tab"]["sign"]["label"], "work@x.test");
  EXPECT_EQ((*ended)["tab"]["sign"]["can"], true);
  EXPECT_EQ((*ended)["tab"]["sign"]["other"], "spare") << (*ended)["tab"]["sign"];
  json hits = json::parse(slurp(env->root() + "/xd/claude-signin.json"), nullptr, false);
  // The key is a bar followed by the sign-in's config folder. The test on a failure kept from the
  // last run writes an entry of this form itself.
  EXPECT_TRUE(hits.contains("|" + accts + "/work")) << hits;

  // A new sign-in, ending a month from now.
  size_t from = msgs().size();
  // 30 * 86400 is 2592000 seconds, far outside the last hour in which a box would warn of the end.
  vxmtest::writeFile(accts + "/work/fake-login-expires", std::to_string(unixNow() + 30 * 86400));
  auto back = boxWith(
      id, [](const json& b) { return b.is_object() && b.value("state", "") == "back"; }, from);
  ASSERT_TRUE(back) << host->out();
  EXPECT_EQ((*back)["tab"]["sign"]["kept"], "m1 m2");

  from = msgs().size();
  // Asked twice in a row on purpose, like a double click: the second request must not type the
  // messages again.
  op(id, "resend");
  op(id, "resend");
  auto gone = boxWith(
      id, [](const json& b) { return b.is_null(); }, from);
  ASSERT_TRUE(gone) << host->out();
  // m2 is the later of the two, so once it has been typed m1 must be there too and can be counted.
  ASSERT_TRUE(waitFile([&] { return input("claude").find("m2") != std::string::npos; })) << input("claude");
  std::string typed = input("claude");
  // The first and the last place where m1 is found are the same, so it was typed one time.
  EXPECT_EQ(typed.find("m1"), typed.rfind("m1")) << "sent once: " << typed;
}

TEST_F(SignBox, NoBoxWhileTheSignInWatchIsOff) {
  // Replaces the 200 ms from SetUp() before the host starts; "0" turns the watch off.
  env->set("VEXMOOR_SIGN_WATCH", "0");
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e67";
  // An end 50 minutes away would bring up the "soon" box if the watch were on, as the next test
  // shows. Without it the absence of a box would prove nothing.
  vxmtest::writeFile(accts + "/work/fake-login-expires", std::to_string(unixNow() + 3000));
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  append(transcript("work", sid), vxmtest::claudeUserLine("m1", work, now()));
  // The usage watch still runs: its rounds go by while the sign-in box never comes.
  send(R"({"t":"h.tab.accounts","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.accounts"; }));
  std::this_thread::sleep_for(1500ms);  // several rounds of a 200 ms watch, were it on
  // Goes through all messages since the start. A tab update may leave "sign" out or send it as
  // null; both mean no box.
  for (auto& m : msgs())
    if (m["t"] == "h.tab") EXPECT_TRUE(!m["tab"].contains("sign") || m["tab"]["sign"].is_null()) << m;
}

TEST_F(SignBox, ASignInEndingWithinTheHourShowsSoon) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e65";
  // 3000 seconds is 50 minutes, inside the hour. The time is given in milliseconds here and in
  // plain seconds in the other tests, so both forms are covered.
  vxmtest::writeFile(accts + "/work/fake-login-expires", std::to_string((unixNow() + 3000) * 1000));
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  auto soon = boxWith(id, [](const json& b) { return b.is_object(); });
  ASSERT_TRUE(soon) << host->out();
  EXPECT_EQ((*soon)["tab"]["sign"]["state"], "soon");
  EXPECT_EQ((*soon)["tab"]["sign"]["stage"], "hour");
  // No failed reply stands behind this box, so it has no "id" to name one.
  EXPECT_FALSE((*soon)["tab"]["sign"].contains("id"));

  // Unknown ops and tabs change nothing and answer nothing.
  for (const std::string& line : {R"({"t":"h.tab.sign","tab":)" + std::to_string(id) + R"(,"op":"explode"})",
                                  std::string(R"({"t":"h.tab.sign","tab":4242,"op":"resend"})"),
                                  std::string(R"({"t":"h.tab.sign","op":"move","name":"a/b"})")})
    send(line);
  // Sent after the three bad requests, so its answer shows that the host is still serving and
  // gives an error time to arrive before the messages are searched.
  send(R"({"t":"h.tab.accounts","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitMsg([&](const json& m) { return m["t"] == "h.tab.accounts"; }));
  for (auto& m : msgs()) EXPECT_NE(m["t"], "h.error") << m;

  // Once its Claude Code ends, the box goes.
  size_t from = msgs().size();
  quit(id);
  EXPECT_TRUE(boxWith(
      id, [](const json& b) { return b.is_null(); }, from))
      << host->out();
}

TEST_F(SignBox, AFailureKeptFromTheLastRunStillShowsUntilTheSignInWorks) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e68";
  int64_t then = unixNow() - 3600;
  // Stands in for what an earlier run left behind: a failure one hour old under work's config
  // folder. It has to be in place before start(), since the transcript that resumeOn() writes
  // holds no failed reply.
  vxmtest::writeFile(env->root() + "/xd/claude-signin.json", json{{"|" + accts + "/work", {{"at", then}}}}.dump());
  start();
  int id = resumeOn("work", sid);
  ASSERT_GT(id, 0);
  auto ended = boxWith(id, [](const json& b) { return b.is_object(); });
  ASSERT_TRUE(ended) << host->out();
  EXPECT_EQ((*ended)["tab"]["sign"]["state"], "ended");
  // With no failed line to take a uuid from, the box carries the fixed id "acct".
  EXPECT_EQ((*ended)["tab"]["sign"]["id"], "acct");
  // A new sign-in clears it.
  size_t from = msgs().size();
  vxmtest::writeFile(accts + "/work/fake-login-expires", std::to_string(unixNow() + 30 * 86400));
  EXPECT_TRUE(boxWith(
      id, [](const json& b) { return b.is_null(); }, from))
      << host->out();
  // The record on disk has to go as well as the box, or the next start would show the old failure
  // again.
  ASSERT_TRUE(waitFile([&] { return slurp(env->root() + "/xd/claude-signin.json").find("work") == std::string::npos; }))
      << slurp(env->root() + "/xd/claude-signin.json");
}

}  // namespace

namespace {

class SignActions : public SignBox {
 protected:
  /// A running tab on work whose transcript then says the sign-in ended after one message.
  int endedOnWork(const std::string& sid) {
    start();
    int id = resumeOn("work", sid);
    if (id <= 0) return id;
    std::string path = transcript("work", sid);
    append(path, vxmtest::claudeReplyLine("done before", "claude-x", now()));
    append(path, vxmtest::claudeUserLine("carry on please", work, now()));
    // The uuid takes the last two characters of `sid`: one ending in 66 gives "fail-66". The text
    // is worded differently from the one in signedOut() but also asks for /login.
    append(path,
           json{{"type", "assistant"},
                {"uuid", "fail-" + sid.substr(sid.size() - 2)},
                {"timestamp", now()},
                {"isApiErrorMessage", true},
                {"message",
                 {{"model", "<synthetic>"},
                  {"content", json::array({{{"type", "text"}, {"text", "OAuth token revoked · Please run /login"}}})}}}}
               .dump());
    // Waits until spare is offered and not just for the box, because the move test asks for that
    // sign-in next.
    auto ended = boxWith(id, [](const json& b) { return b.is_object() && b.value("other", "") == "spare"; });
    EXPECT_TRUE(ended) << host->out();
    return ended ? id : -1;
  }
  /// "login" on a tab on work whose Claude Code cannot take /login once `keys` are in and
  /// `shown` is on its screen (empty: the keys wait in its input box).
  void loginFallsBackToTheJob(const std::string& sid, const std::string& keysIn, const std::string& shown) {
    int id = endedOnWork(sid);
    ASSERT_GT(id, 0);
    keys(id, keysIn);
    // Text without Enter is not run, so it is looked for at the end of the program's input. Where
    // the keys open something, the screen tells when it is there. Asking for the login sooner
    // could find the program still free to take /login.
    if (shown.empty()) ASSERT_TRUE(waitFile([&] { return input("claude").ends_with(keysIn); })) << input("claude");
    else ASSERT_TRUE(waitOutput(id, shown)) << output(id);
    size_t from = msgs().size();
    // Taken before the request goes out, so the measured time covers the whole attempt and can be
    // held against the 5 seconds.
    auto asked = std::chrono::steady_clock::now();
    send(R"({"t":"h.tab.sign","tab":)" + std::to_string(id) + R"(,"op":"login"})");
    // The job opens as a tab of its own with an id not known beforehand, so it is found by its
    // title.
    auto job = waitMsg(
        [](const json& m) {
          return m["t"] == "h.tab" && m["tab"].value("title", "") == "Sign in to Claude (work@x.test)";
        },
        vxmtest::kLoadedWait, from);
    ASSERT_TRUE(job) << host->out() << host->err() << input("claude");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s) << "the tab's own Claude Code is tried for 5 seconds first";
    // An exact match on the whole log: one sign-in was started, and for work's config folder.
    ASSERT_TRUE(waitFile([&] { return slurp(logs + "/claude.login") == accts + "/work\n"; }))
        << slurp(logs + "/claude.login");
    EXPECT_EQ(input("claude").find("/login"), std::string::npos) << input("claude");
    // The box on the first tab has to show the sign-in under way, even though it runs in the other
    // tab.
    EXPECT_TRUE(boxWith(
        id, [](const json& b) { return b.is_object() && b.value("signing", false); }, from))
        << host->out();
  }
};

TEST_F(SignActions, MoveTakesTheSessionToTheOfferedSignInWithItsMessage) {
  int id = endedOnWork("6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e66");
  ASSERT_GT(id, 0);
  size_t from = msgs().size();
  send(R"({"t":"h.tab.sign","tab":)" + std::to_string(id) + R"(,"op":"move","name":"spare"})");
  auto moved = tabWith(
      id, [](const json& t) { return t.value("account", "") == "spare@x.test"; }, from);
  ASSERT_TRUE(moved) << host->out();
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; }));
  EXPECT_EQ(claudeRuns()[1]["env"].value("CLAUDE_CONFIG_DIR", ""), accts + "/spare");
  // The unanswered message is typed into the session on spare, so the person need not write it
  // again.
  ASSERT_TRUE(waitFile([&] { return input("claude").find("carry on please") != std::string::npos; }))
      << input("claude");
}

TEST_F(SignActions, LoginTypesItIntoTheTabsOwnClaudeCode) {
  int id = endedOnWork("6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e67");
  ASSERT_GT(id, 0);
  size_t from = msgs().size();
  send(R"({"t":"h.tab.sign","tab":)" + std::to_string(id) + R"(,"op":"login"})");
  // The "\r" is part of the match: the command has to be entered, not just left in the input box.
  ASSERT_TRUE(waitFile([&] { return input("claude").find("/login\r") != std::string::npos; })) << input("claude");
  auto signing = boxWith(
      id, [](const json& b) { return b.is_object() && b.value("signing", false); }, from);
  EXPECT_TRUE(signing) << host->out();
}

TEST_F(SignActions, LoginWhileThePersonTypesInTheTabOpensTheSignInJobAfterFiveSeconds) {
  loginFallsBackToTheJob("6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e71", "half a thought", "");
}

TEST_F(SignActions, LoginWhileAQuestionIsOpenLeavesItUnansweredAndOpensTheSignInJob) {
  // "/ask\r" makes the program ask a question. From then on an Enter would choose an answer, which
  // is why the log of answers must stay empty.
  loginFallsBackToTheJob("6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e75", "/ask\r", "Do you want to proceed?");
  EXPECT_EQ(slurp(logs + "/claude.answers"), "") << "no Enter for /login went into the question";
}

}  // namespace

namespace {

// A session inside a WSL distribution with two sign-ins there, both signed in.
class AcctMoveWSL : public SignBox {
 protected:
  // Runs after the base SetUp(), so it can undo settings made there, and before start(), so the
  // host meets the distribution at launch.
  void SetUp() override {
    SignBox::SetUp();
    std::string root = env->root() + "/wsl";
    env->unset("VEXMOOR_NO_WSL");
    env->set("VEXMOOR_WSL_ROOT", root);
    env->set("FAKE_WSL_ROOT", root);  // the tab's launcher runs without our own variables
    env->set("VEXMOOR_WSL_EXE", vxmtest::fakeWslLauncher(env->root() + "/wslbin"));
    home = vxmtest::wslDistro(root, "Deb");
    vxmtest::fakeAgent(home + "/.local/bin", "claude");
    fs::create_directories(home + "/app");
    // These folders lie inside the distribution's home and not under `accts`, so the session can
    // only move between the two made here.
    for (const char* n : {"work", "spare"}) {
      vxmtest::writeFile(inside(n) + "/.claude.json",
                         json{{"oauthAccount", {{"emailAddress", std::string(n) + "@x.test"}}}}.dump());
      vxmtest::writeFile(inside(n) + "/.credentials.json", "{}");
    }
  }
  /// A sign-in's config folder as this computer sees it.
  std::string inside(const std::string& acct) { return home + "/.claude-accounts/" + acct; }
  // The folder name is the distribution's own path /home/me/app with its slashes turned into
  // dashes, not the longer path by which this computer reaches it.
  std::string transcriptThere(const std::string& acct, const std::string& sid) {
    return inside(acct) + "/projects/-home-me-app/" + sid + ".jsonl";
  }
  std::string home;
};

TEST_F(AcctMoveWSL, ASessionMovesBetweenTheSignInsThereAndSignsInAgainInItsOwnClaudeCode) {
  const std::string sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e72";
  // Written by hand because resumeOn() puts the transcript under this computer's sign-ins. The
  // directory in the line is the one the session knows inside the distribution.
  vxmtest::writeFile(transcriptThere("work", sid),
                     vxmtest::claudeUserLine("fix the WSL build", "/home/me/app", "2026-01-02T10:00:00Z") + "\n");
  start();
  send(R"({"t":"h.tab.resume","provider":"claude","sid":")" + sid + "\"}");
  auto t = tabIn("working", 0, sid);
  ASSERT_TRUE(t) << host->out() << host->err();
  EXPECT_EQ((*t)["tab"]["where"], "WSL Deb");
  int id = (*t)["tab"]["tab"];
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 1; })) << host->out();
  EXPECT_EQ(claudeRuns()[0]["env"].value("CLAUDE_CONFIG_DIR", ""), inside("work"));

  size_t from = msgs().size();
  limitLine(transcriptThere("work", sid), "lim-w", unixNow() + 3600);
  auto moved = tabWith(
      id, [](const json& t) { return t.value("acct_note", "").rfind("moved to", 0) == 0; }, from);
  ASSERT_TRUE(moved) << host->out() << host->err();
  EXPECT_EQ((*moved)["tab"]["acct_note"], "moved to spare@x.test: work@x.test hit its 5h limit");
  EXPECT_EQ((*moved)["tab"]["where"], "WSL Deb");
  ASSERT_TRUE(waitFile([&] { return claudeRuns().size() == 2; })) << host->out();
  json run = claudeRuns()[1];
  EXPECT_EQ(run["env"].value("CLAUDE_CONFIG_DIR", ""), inside("spare"));
  // WSLENV names the variables that cross between Windows and a distribution. Unless
  // CLAUDE_CONFIG_DIR is listed there, setting it for the launcher would not reach the program
  // inside.
  EXPECT_NE(run["env"].value("WSLENV", "").find("CLAUDE_CONFIG_DIR"), std::string::npos) << run["env"];
  EXPECT_TRUE(fs::exists(transcriptThere("spare", sid)));
  ASSERT_TRUE(waitFile([&] { return input("claude").find("Continue your work") != std::string::npos; }))
      << input("claude");

  // Its sign-in there ends: "login" types /login into its own Claude Code.
  signedOut(transcriptThere("spare", sid), "fail-w");
  ASSERT_TRUE(boxWith(
      id, [](const json& b) { return b.is_object() && b.value("state", "") == "ended"; }, from))
      << host->out();
  ASSERT_TRUE(waitOutput(id, "\u276f"));
  op(id, "login");
  ASSERT_TRUE(waitFile([&] { return input("claude").find("/login\r") != std::string::npos; })) << input("claude");

  // With the person's words in its input box it cannot take /login, and a distribution has no
  // sign-in job here: the person hears why.
  keys(id, "half a thought");
  ASSERT_TRUE(waitFile([&] { return input("claude").ends_with("half a thought"); })) << input("claude");
  from = msgs().size();
  op(id, "login");
  auto err = waitMsg([](const json& m) { return m["t"] == "h.error"; }, vxmtest::kLoadedWait, from);
  ASSERT_TRUE(err) << host->out();
  std::string text = (*err).value("error", "");
  // The message has parts that are not pinned down here, so its reason and its closing advice are
  // matched separately.
  EXPECT_NE(text.find(": could not start /login there (queued: the person is typing)"), std::string::npos) << *err;
  EXPECT_TRUE(text.ends_with("). Clear or send what is typed in it, then try again, or type /login")) << *err;
  EXPECT_FALSE(fs::exists(logs + "/claude.login")) << "no sign-in job for a distribution";
}

}  // namespace
