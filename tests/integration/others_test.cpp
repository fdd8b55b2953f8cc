// `vxm others` over a home with fake agent programs, their transcripts and a fake WSL: which
// programs are installed and signed in, and the sessions they left, as a person and a script
// read them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using vxmtest::TestEnv;

// The fixtures set file times as offsets back from this moment. Transcript lines spell their times
// out as UTC text instead, so 07:00:00Z on that day is kNow - 3600. Changing this value means
// changing those strings too.
constexpr int64_t kNow = 1767340800;  // 2026-01-02 08:00:00 UTC

// Hands each test an environment of its own, so programs, login files and transcripts planted by
// one test are not seen by another. The text after << is evaluated only when the expectation
// fails, so env.error() is not touched on success.
std::unique_ptr<TestEnv> newEnv() {
  auto env = TestEnv::create();
  EXPECT_TRUE(env) << env.error().text();
  // Only the system's programs: no agent program of this computer may count.
  (*env)->set("PATH", "/usr/bin:/bin");
  return std::move(*env);
}

// Runs the checks shared by the --json calls: exit code 0, exactly one line on stdout, and that
// line parses. It uses EXPECT because ASSERT needs a function returning void. Empty output is
// parsed as "" and ends as null JSON, so the caller's own expectations still run and fail.
nlohmann::json onlyLine(const vxmtest::RunResult& r) {
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto l = vxmtest::lines(r.out);
  EXPECT_EQ(l.size(), 1u) << r.out;
  auto j = base::jsonParse(l.empty() ? "" : l[0]);
  EXPECT_TRUE(j) << r.out;
  return j ? *j : nlohmann::json();
}

// The row is returned by value, so it outlives a doc that a test later reassigns. doc must hold
// "providers", because operator[] on const JSON cannot add a missing key.
nlohmann::json providerOf(const nlohmann::json& doc, const std::string& id) {
  for (const auto& p : doc["providers"])
    if (p["id"] == id) return p;
  // An unknown id gives null JSON. Reading a key from it yields null and contains() is false, so
  // an absent field alone does not prove that the row exists.
  return {};
}

TEST(Others, ProvidersFromProgramsAndLoginFiles) {
  auto env = newEnv();
  std::string home = env->home();
  vxmtest::fakeProgram(home + "/.local/bin", "claude", "echo claude 1.0");
  vxmtest::writeFile(home + "/.claude/.credentials.json", "{}");
  auto doc = onlyLine(env->vxm({"others", "providers", "--json"}));
  EXPECT_EQ(doc["v"], 1);
  std::vector<std::string> ids;
  for (const auto& p : doc["providers"]) ids.push_back(p["id"]);
  // Comparing the whole vector fixes both the set of providers and their order. Programs that are
  // not installed must be listed too, as only claude exists in this home.
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "grok", "agy", "gemini"}));
  auto claude = providerOf(doc, "claude");
  EXPECT_EQ(claude["installed"], true);
  EXPECT_EQ(claude["signed_in"], true);
  EXPECT_EQ(claude["signed_by"], "login file");
  EXPECT_EQ(claude["path"], home + "/.local/bin/claude");
  // "where" appears on rows found inside WSL; a program of this computer carries no such key
  // rather than an empty one.
  EXPECT_FALSE(claude.contains("where"));
  auto codex = providerOf(doc, "codex");
  EXPECT_EQ(codex["installed"], false);
  EXPECT_EQ(codex["signed_in"], false);
  // Unknown facts are left out of the JSON, not written as null or "", so a script can test for
  // the key alone.
  EXPECT_FALSE(codex.contains("path"));
  EXPECT_FALSE(codex.contains("signed_by"));
  EXPECT_TRUE(base::hasPrefix(providerOf(doc, "agy")["note"].get<std::string>(), "Google's FAQ: agy"));
  EXPECT_TRUE(base::hasPrefix(providerOf(doc, "gemini")["note"].get<std::string>(), "Personal Gemini"));
  EXPECT_FALSE(providerOf(doc, "claude").contains("note"));

  // The text form: five lines in table order, no status command run.
  auto r = env->vxm({"others", "providers"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "claude  installed=true  signed_in=true\n"
            "codex   installed=false signed_in=false\n"
            "grok    installed=false signed_in=false\n"
            "agy     installed=false signed_in=false\n"
            "gemini  installed=false signed_in=false\n");
}

TEST(Others, StatusCommandsDecideAndAreBounded) {
  auto env = newEnv();
  std::string home = env->home(), bin = home + "/.local/bin";
  // Both providers start with a login file, which by itself means signed in. Any different answer
  // below must therefore come from a status command.
  vxmtest::writeFile(home + "/.codex/auth.json", "{}");
  vxmtest::writeFile(home + "/.claude/.credentials.json", "{}");
  // A status that says signed out turns a stale login file into signed out; a Claude status
  // that floods its output is cut and still read.
  vxmtest::fakeProgram(bin, "codex", R"([ "$1 $2" = "login status" ] && { echo "Not logged in"; exit 0; })");
  vxmtest::fakeProgram(bin, "claude", R"(head -c 52428800 /dev/zero | tr '\0' x; exit 3)");
  // --status is what makes vxm run the fakes. The codex one answers only to the arguments "login
  // status"; the claude one writes 50 MiB (52428800 bytes) whatever its arguments are and then
  // exits with 3.
  auto doc = onlyLine(env->vxm({"others", "providers", "--status", "--json"}));
  // The fake exits with 0 while printing "Not logged in", so exit code 0 alone must not count as
  // signed in.
  EXPECT_EQ(providerOf(doc, "codex")["signed_in"], false);
  EXPECT_FALSE(providerOf(doc, "codex").contains("signed_by"));
  EXPECT_EQ(providerOf(doc, "claude")["signed_by"], "login file");  // a failing status keeps the file's word

  // Options after "--" do not count: no status command runs.
  doc = onlyLine(env->vxm({"others", "providers", "--json", "--", "--status"}));
  // The same fake codex made the answer signed out above. Getting the login file's answer back
  // shows that its status command was not run.
  EXPECT_EQ(providerOf(doc, "codex")["signed_by"], "login file");

  // A status command that hangs is killed at 8 s, with whatever it started, and changes nothing.
  vxmtest::fakeProgram(bin, "codex", "sleep 30 & sleep 30");
  // Both sleeps last 30 s, and the background one inherits the script's output. Killing only the
  // shell would leave that output open, and a reader waiting for its end would wait for the sleep.
  auto t0 = std::chrono::steady_clock::now();
  doc = onlyLine(env->vxm({"others", "providers", "--status", "--json"}, {}, std::chrono::seconds(25)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(providerOf(doc, "codex")["signed_in"], true);
  EXPECT_EQ(providerOf(doc, "codex")["signed_by"], "login file");
  // The bound lies between the 8 s limit and the 30 s sleeps: it leaves 7 s for the rest of the
  // run, which includes the flooding claude status, yet fails if either sleep is waited for.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(Others, ListsSessionsNewestFirstWithTitles) {
  auto env = newEnv();
  std::string home = env->home();
  // The first user line is a slash command and the second a real request, so the title has to come
  // from the second. The file's time is set to 07:00:00, earlier than the reply inside it.
  vxmtest::claudeTranscript(
      home, "-src-app", "c1a2b3c4-0000-4000-8000-000000000001",
      {vxmtest::claudeUserLine("<command-name>/clear</command-name>", "/src/app", "2026-01-02T07:00:00Z"),
       vxmtest::claudeUserLine("fix the login page", "/src/app", "2026-01-02T07:00:10Z"),
       vxmtest::claudeReplyLine("Done.", "claude-opus", "2026-01-02T07:01:00Z")},
      kNow - 3600);
  vxmtest::codexRollout(home, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "/src/api", "look at the api", kNow - 60);
  // The thread name is stored apart from the rollout, whose first prompt is "look at the api". The
  // name must win as the title.
  vxmtest::codexThreadName(home, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "Speed up the API");
  auto doc = onlyLine(env->vxm({"others", "list", "--json"}));
  EXPECT_EQ(doc["v"], 1);
  // This has to be an ASSERT: on a shorter array, the non-const [1] below would append nulls and
  // could invalidate the codex reference taken before it.
  ASSERT_EQ(doc["sessions"].size(), 2u) << doc.dump();
  const auto& codex = doc["sessions"][0];
  EXPECT_EQ(codex["provider"], "codex");
  EXPECT_EQ(codex["id"], "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(codex["title"], "Speed up the API");
  EXPECT_EQ(codex["cwd"], "/src/api");
  EXPECT_EQ(codex["account"], "default");
  const auto& claude = doc["sessions"][1];
  EXPECT_EQ(claude["provider"], "claude");
  EXPECT_EQ(claude["title"], "fix the login page");
  EXPECT_EQ(claude["cwd"], "/src/app");
  EXPECT_EQ(claude["model"], "claude-opus");
  EXPECT_EQ(claude["account"], "default");
  // The reply is stamped 07:01:00, which is 59 minutes or 3540 s before kNow. The file's time
  // alone would give kNow - 3600.
  EXPECT_EQ(claude["last"], kNow - 3540);  // the finished reply, a minute after the file's time, counts
  EXPECT_FALSE(claude.contains("activity"));

  // The text form, and options after "--" that do not count.
  for (auto args : {std::vector<std::string>{"others"}, {"others", "list"}, {"others", "list", "--", "--json"}}) {
    // Bare "others" must behave as "others list", and a "--json" after "--" must still give the
    // text form.
    auto r = env->vxm(args);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto l = vxmtest::lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    // The provider name is padded to 8 characters: "codex" takes three spaces, "claude" two.
    EXPECT_EQ(l[0].substr(0, 8), "codex   ");
    EXPECT_NE(l[0].find("  0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b  Speed up the API"), std::string::npos) << l[0];
    EXPECT_EQ(l[1].substr(0, 8), "claude  ");
    EXPECT_TRUE(base::hasSuffix(l[1], "  fix the login page")) << l[1];
  }
}

// With nothing planted, this covers the empty answers and the exit codes: 2 for a form that is not
// understood, 1 for an accepted form that cannot be carried out, 0 for help.
TEST(Others, EmptyHomeAndForms) {
  auto env = newEnv();
  auto r = env->vxm({"others", "list"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "no sessions from other agents on this computer\n");
  auto doc = onlyLine(env->vxm({"others", "list", "--json"}));
  // No sessions is an empty array, so a script can loop over the key without checking for null
  // first.
  EXPECT_EQ(doc["sessions"], nlohmann::json::array());

  r = env->vxm({"others", "frobnicate"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, "vxm: vxm others: list | providers | call PROVIDER TASK | usage | setup | view-open --code CODE\n");
  // "allowed" without a provider is a wrong form and gives 2; with one, below, it is accepted and
  // fails with 1 for another reason.
  r = env->vxm({"others", "allowed"});
  EXPECT_EQ(r.exit.code, 2) << r.err;
  r = env->vxm({"others", "view-open", "claude"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, "vxm: vxm others view-open --code CODE\n");
  EXPECT_EQ(r.out, "");
  // The forms this build carries answer for themselves, before anything runs.
  r = env->vxm({"others", "call", "claude"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: vxm others call: no task\n");
  // The home has no claude program, so the refusal names the missing install. It goes to stderr
  // and stdout stays empty.
  r = env->vxm({"others", "allowed", "claude"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: Claude is not installed on this computer: Settings > Accounts has a one-tap install\n");
  EXPECT_EQ(r.out, "");
  // Help that was asked for goes to stdout with exit code 0, unlike the usage lines above, which
  // are errors on stderr.
  r = env->vxm({"others", "--help"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_TRUE(base::hasPrefix(r.out, "vxm others list|providers|call PROVIDER TASK|usage|setup")) << r.out;
}

TEST(Others, AgentProgramsAndSessionsInsideWsl) {
  auto env = newEnv();
  std::string wslRoot = env->root() + "/wsl";
  std::string exe = vxmtest::fakeWslLauncher(env->root() + "/wslbin");
  std::string ubuntu = vxmtest::wslDistro(wslRoot, "Ubuntu", "/home/me");
  // These two variables point vxm at the fake distro tree and launcher, so the test needs no real
  // WSL. They must be set before the first run.
  env->set("VEXMOOR_WSL_ROOT", wslRoot);
  env->set("VEXMOOR_WSL_EXE", exe);
  vxmtest::fakeProgram(ubuntu + "/.local/bin", "claude", "echo 1.0");
  vxmtest::writeFile(ubuntu + "/.claude/.credentials.json", "{}");
  // This codex sits in the distro's system folder and has no login file, which gives the case of
  // installed but not signed in.
  vxmtest::fakeProgram(wslRoot + "/Ubuntu/usr/bin", "codex", "echo 1.0");
  vxmtest::claudeTranscript(
      ubuntu, "-home-me-app", "d1d2d3d4-0000-4000-8000-000000000002",
      {vxmtest::claudeUserLine("port the parser to rust", "/home/me/app", "2026-01-02T07:00:00Z")}, kNow - 100);

  auto doc = onlyLine(env->vxm({"others", "providers", "--json"}));
  auto claude = providerOf(doc, "claude");
  EXPECT_EQ(claude["where"], "WSL Ubuntu");
  // Paths are reported as seen inside the distro: the file at wslRoot/Ubuntu/usr/bin/codex must
  // come out as /usr/bin/codex, without the root in front.
  EXPECT_EQ(claude["path"], "/home/me/.local/bin/claude");
  EXPECT_EQ(claude["signed_in"], true);
  EXPECT_EQ(claude["signed_by"], "login file");
  auto codex = providerOf(doc, "codex");
  EXPECT_EQ(codex["where"], "WSL Ubuntu");
  EXPECT_EQ(codex["path"], "/usr/bin/codex");
  EXPECT_EQ(codex["signed_in"], false);

  doc = onlyLine(env->vxm({"others", "list", "--json"}));
  ASSERT_EQ(doc["sessions"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["sessions"][0]["where"], "WSL Ubuntu");
  EXPECT_EQ(doc["sessions"][0]["title"], "port the parser to rust");
  EXPECT_EQ(doc["sessions"][0]["cwd"], "/home/me/app");

  // A signed-in install here wins over WSL; VEXMOOR_NO_WSL looks at this computer only.
  vxmtest::fakeProgram(env->home() + "/.local/bin", "claude", "echo 1.0");
  vxmtest::writeFile(env->home() + "/.claude/.credentials.json", "{}");
  doc = onlyLine(env->vxm({"others", "providers", "--json"}));
  EXPECT_FALSE(providerOf(doc, "claude").contains("where"));
  env->set("VEXMOOR_NO_WSL", "1");
  doc = onlyLine(env->vxm({"others", "providers", "--json"}));
  // codex exists only in the distro, so it stops being installed once WSL is ignored.
  EXPECT_EQ(providerOf(doc, "codex")["installed"], false);
  doc = onlyLine(env->vxm({"others", "list", "--json"}));
  // The local home gained a program and a login file but no transcript, so the only session, the
  // one in WSL, is gone.
  EXPECT_EQ(doc["sessions"].size(), 0u);
}

// Transcripts are outside input: broken, huge, deep, strange or unreadable files cost rows or
// titles, never the listing.
TEST(Others, HostileTranscriptsGiveFewerRows) {
  auto env = newEnv();
  std::string home = env->home(), proj = home + "/.claude/projects/-x";
  auto good = vxmtest::claudeUserLine("write the release notes", "/x", "2026-01-02T07:00:00Z");
  // The second line is the same record cut in half with no newline. The first line is whole and
  // must still supply the title.
  vxmtest::writeFile(proj + "/truncated.jsonl", good + "\n" + good.substr(0, good.size() / 2), kNow - 10);
  // 10u << 20 is 10485760, so the second record holds a 10 MiB string after a good first line.
  vxmtest::writeFile(proj + "/longline.jsonl",
                     good + "\n{\"type\":\"user\",\"message\":\"" + std::string(10u << 20, 'a') + "\"}\n", kNow - 20);
  // \xC3 starts a two-byte sequence but a space follows, and \xFF and \xFE cannot occur in UTF-8.
  // The listing must still come out as JSON that parses.
  vxmtest::writeFile(proj + "/badutf8.jsonl",
                     vxmtest::claudeUserLine("caf\xC3 \xFF\xFE broken", "/x", "2026-01-02T07:00:00Z") + "\n",
                     kNow - 30);
  // The first line is well-formed JSON nested 10000 deep, and the second opens 10000 objects and
  // closes none. A parser that recurses without a limit could run out of stack here.
  vxmtest::writeFile(proj + "/deep.jsonl",
                     std::string(10000, '[') + std::string(10000, ']') + "\n" +
                         "{\"type\":\"user\",\"message\":" + std::string(10000, '{') + "\n",
                     kNow - 40);
  vxmtest::writeFile(proj + "/empty.jsonl", "");
  fs::create_directories(proj + "/folder.jsonl");
  // A link to itself cannot be opened, and the next link leads back to its own parent folder, so a
  // walk that follows links would go round in it.
  fs::create_symlink(proj + "/loop.jsonl", proj + "/loop.jsonl");
  fs::create_symlink(home + "/.claude/projects", home + "/.claude/projects/again");
  vxmtest::writeFile(proj + "/locked.jsonl", good + "\n", kNow - 50);
  fs::permissions(proj + "/locked.jsonl", fs::perms::none);
  // Opening a FIFO for reading blocks until a writer comes, and none does, so a listing that
  // opened it would hang. The ASSERT matters because without the FIFO the check for its missing
  // row would pass for nothing.
  ASSERT_EQ(::system(("mkfifo " + proj + "/fifo.jsonl").c_str()), 0);

  auto t0 = std::chrono::steady_clock::now();
  auto doc = onlyLine(env->vxm({"others", "list", "--json"}, {}, std::chrono::seconds(15)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  std::map<std::string, std::string> titles;
  for (const auto& s : doc["sessions"]) titles[s["id"]] = s["title"];
  // operator[] adds an empty title for a missing id, so a lost row fails the comparison. The files
  // that must have no row are checked with count() instead, which adds nothing.
  EXPECT_EQ(titles["truncated"], "write the release notes");
  EXPECT_EQ(titles["longline"], "write the release notes");
  EXPECT_EQ(titles["deep"], "Claude Code session");  // nothing readable, not even the work folder
  EXPECT_FALSE(titles.count("empty"));
  EXPECT_FALSE(titles.count("folder"));
  EXPECT_FALSE(titles.count("loop"));
  EXPECT_FALSE(titles.count("fifo"));
  // Only the row is required, since how the broken bytes are shown in the title is left open.
  EXPECT_EQ(titles.count("badutf8"), 1u);
  // The row must survive although the mode denies reading. Its title is not compared, because root
  // can read the file anyway.
  EXPECT_TRUE(titles.count("locked"));
}

TEST(Others, AntigravityIndexTitlesAndBackgroundRuns) {
  auto env = newEnv();
  if (env->run("/bin/sh", {"-c", "command -v sqlite3"}).exit.code != 0) GTEST_SKIP() << "no sqlite3";
  std::string home = env->home(), agy = home + "/.gemini/antigravity-cli";
  // All four conversations get a file, but only three get a row in the index below. conv-lost
  // stands for a conversation the index does not know.
  for (const char* id : {"conv-top", "conv-kid", "conv-named", "conv-lost"})
    vxmtest::writeFile(agy + "/conversations/" + id + ".pb", "\x0a\x01x", kNow - 100);
  // Titles and folder names are data: quotes and SQL in them stay text.
  auto r = env->run(
      "/usr/bin/sqlite3",
      {agy + "/conversation_summaries.db",
       "CREATE TABLE conversation_summaries (conversation_id TEXT, title TEXT, workspace_uris TEXT, "
       "parent_conversation_id TEXT, nesting_depth INTEGER);"
       "INSERT INTO conversation_summaries VALUES ('conv-top', '', '[]', '', 0);"
       "INSERT INTO conversation_summaries VALUES ('conv-kid', 'check the tests', '[\"file:///home/me/My%20App\"]', "
       "'conv-top', 1);"
       "INSERT INTO conversation_summaries VALUES ('conv-named', 'drop '' tables; --\"', '[]', '', 0);"});
  // A failed insert would leave titles missing and make the checks below misleading, so the test
  // stops here.
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto doc = onlyLine(env->vxm({"others", "list", "--json"}));
  std::map<std::string, nlohmann::json> rows;
  for (const auto& s : doc["sessions"]) rows[s["id"]] = s;
  ASSERT_EQ(rows.size(), 4u) << doc.dump();
  // conv-top is indexed with an empty title and is the parent of conv-kid. It is named a run and
  // flagged bg, whereas the unindexed conv-lost gets the plain session title.
  EXPECT_EQ(rows["conv-top"]["title"], "Antigravity run");
  EXPECT_EQ(rows["conv-top"]["bg"], true);
  EXPECT_EQ(rows["conv-kid"]["title"], "check the tests");
  EXPECT_EQ(rows["conv-kid"]["cwd"], "/home/me/My App");
  // The parent is written as provider id, colon, conversation id, though the index stores the bare
  // id.
  EXPECT_EQ(rows["conv-kid"]["parent"], "agy:conv-top");
  EXPECT_FALSE(rows["conv-kid"].contains("bg"));
  // In the SQL literal '' stands for one quote, so the stored title has a single one and must come
  // back unchanged.
  EXPECT_EQ(rows["conv-named"]["title"], "drop ' tables; --\"");
  EXPECT_EQ(rows["conv-lost"]["title"], "Antigravity session");

  // Without sqlite3 the rows keep their plain titles and none is a background run.
  env->set("PATH", env->root() + "/nothing");
  // PATH now names a folder without sqlite3, so the index cannot be read. The four conversation
  // files are untouched, and even the titles seen a moment ago must fall back.
  doc = onlyLine(env->vxm({"others", "list", "--json"}));
  for (const auto& s : doc["sessions"]) {
    EXPECT_EQ(s["title"], "Antigravity session") << s.dump();
    EXPECT_FALSE(s.contains("bg"));
  }
}

}  // namespace
