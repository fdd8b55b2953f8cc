/*
 * Checks the rules that decide what the computer tools may touch: which names count as
 * credentials, how a path is resolved against the working folder, how calls are counted and
 * dispatched, and how policy rules, a session approval and the person's answer combine. Most tests
 * are tables of an input and the exact result. Those that need a disk build a `Folder` and put a
 * `Tools` on it, whose approval callback gives one fixed answer and keeps each question. Many
 * cases pair a refusal with a near miss that must pass, so widening or narrowing a rule breaks one
 * of the two.
 */
#include "hosttools/hosttools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/json.h"
#include "core/exitcode.h"
#include "hosttools/judge.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A working folder of its own under the system's temporary folder, removed at the end.
struct Folder {
  // The path is made canonical because the system's temporary folder may itself be reached through
  // a link. The tests compare resolved paths with `path` as text, and these would differ
  // otherwise.
  Folder() {
    path = plat::makeTempDir(plat::tempDir() + "/hosttools-").value_or("");
    EXPECT_FALSE(path.empty());
    path = fs::canonical(path).string();
  }
  // The overload with an error code keeps a failed removal from throwing out of the destructor,
  // which would end the whole test program.
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// Tools on the folder, on, answering every question with `answer` and keeping the prompts.
struct Tools {
  // The callback keeps `this`, so the object must stay where it was built as long as the tools can
  // ask. The default answer refuses, so a test that expects success without naming an answer shows
  // that nobody's consent was needed.
  explicit Tools(const std::string& root, std::string answer = "deny") {
    auto made = newHostTools(root, settingsFromEnv());
    EXPECT_TRUE(made) << made.error().text();
    t = std::move(*made);
    t->enabled = true;
    t->approve = [this, answer](const std::string& prompt, bool explicitRead) {
      asked.push_back({prompt, explicitRead});
      return answer;
    };
  }
  std::unique_ptr<hostTools> t;
  // Each question with its flag for an explicit credential read; the size tells how often the
  // person was asked.
  std::vector<std::pair<std::string, bool>> asked;
};

TEST(HostSafe, EscapesAndShortensBreaks) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\n\n\nb", "a\n[3 line breaks]\nb"},
      {"end\n\n", "end\n\n"},
      {"end\n\n\n\n", "end\n[4 line breaks]"},
      {"cr\r", "cr\\x0d"},
      {"zw\u200b", "zw\\u200b"},
      {"tab\tok", "tab\tok"},
      {"bad\xff", "bad\\ufffd"},
      {"del\x7f", "del\\x7f"},
      {"private\ue000", "private\\ue000"},
      {"line\u2028sep", "line\\u2028sep"},
      {"caf\u00e9 \u4e16", "caf\u00e9 \u4e16"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostSafe(c.in), c.want) << c.in;
}

// Arguments may come as numbers or as strings of digits. A number loses its fraction, 45.9 giving
// 45, but the string "4.5" is no whole number and yields the default.
TEST(HostArgs, NumAndStr) {
  json a = {{"f", 45.9}, {"s", "45"}, {"neg", "-7"}, {"frac", "4.5"}, {"b", true}, {"big", 1e30}, {"txt", "x"}};
  EXPECT_EQ(num(a, "f", 1), 45);
  EXPECT_EQ(num(a, "s", 1), 45);
  EXPECT_EQ(num(a, "neg", 1), -7);
  EXPECT_EQ(num(a, "frac", 1), 1);
  EXPECT_EQ(num(a, "b", 1), 1);
  EXPECT_EQ(num(a, "missing", 9), 9);
  // 1e30 does not fit 64 bits. The result must stay large, since a wrapped or negative value could
  // slip under an upper limit checked later.
  EXPECT_GT(num(a, "big", 1), 1000000);
  EXPECT_EQ(str(a, "txt"), "x");
  // A number is not turned into text: the default comes back instead.
  EXPECT_EQ(str(a, "f", "d"), "d");
}

// The table joins three groups of names with near misses. Matching ignores case (store.PFX), takes
// backslashes as separators, and can depend on the folder: auth.json is secret under .codex but
// not alone. An ending counts only at the very end of the name, so cert.p12.txt passes.
TEST(HostNames, WhatIsNeverSentHoldsEveryCredentialNameAndTheOtherLogins) {
  struct Case {
    const char* path;
    bool secret;
  } cases[] = {
      // The host tools' credential names.
      {"config/.env.local", true},
      {"keys/SERVER.PEM", false},  // judged by what it holds
      {"deploy/prod.env", true},
      {"home/.ssh/config", true},
      {"id_ed25519.pub", false},
      {"Library/Keychains/login.keychain-db", true},
      {"a/credentials.json", false},
      {"x.key", false},
      {".netrc", true},
      {".gnupg/pubring.kbx", true},
      {".aws\\credentials", true},
      // The session snapshots' secret names.
      {"cert.p12", true},
      {"a/b/store.PFX", true},
      {"release.keystore", true},
      {".npmrc", false},
      {"sub/.pypirc", true},
      {"id_ecdsa", true},
      {"id_rsa.pub", false},
      {"vault.kdbx", true},
      {".aws/config", true},
      // git's and the agent programs' sign-ins.
      {".git-credentials", true},
      {"/home/a/.claude/.credentials.json", true},
      {"/home/a/.codex/auth.json", true},
      // Near misses.
      {"auth.json", false},
      {"docs/.gitconfig", false},
      {"npmrc.md", false},
      {"cert.p12.txt", false},
      {"environment.txt", false},
      {"keyboard.c", false},
      {"src/main.c", false},
      {"", false},
  };
  // The loop also holds `sentSecret` to be at least as strict as `hostCredential`: a name added to
  // the second but not covered by the first fails here, provided the table has it.
  for (const auto& c : cases) {
    EXPECT_EQ(sentSecret(c.path), c.secret) << c.path;
    // Nothing the host tools hold back may leave by another way.
    if (hostCredential(c.path)) EXPECT_TRUE(sentSecret(c.path)) << c.path;
  }
  // git's pathspecs carry every name, without regard to case.
  const auto ex = sentSecretExcludes();
  for (const char* g : {":(exclude,glob,icase)**/.git-credentials", ":(exclude,glob,icase)**/.ssh/**",
                        ":(exclude,glob,icase)**/*.kdbx", ":(exclude,glob,icase)**/.codex/auth.json"})
    EXPECT_NE(std::find(ex.begin(), ex.end(), g), ex.end()) << g;
}

// An empty answer from `keptHomeWhy` means the file may be sent; any other text is the reason it
// is kept.
TEST(HostNames, ALinkIsJudgedByWhatItLeadsTo) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/sendrefused-");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir + "/home/.claude");
  std::ofstream(*dir + "/home/.claude/.credentials.json") << "{}";
  std::ofstream(*dir + "/notes.txt") << "n";
  std::filesystem::create_symlink(*dir + "/home/.claude/.credentials.json", *dir + "/creds.json");
  std::filesystem::create_symlink(*dir + "/home", *dir + "/homelink");
  std::filesystem::create_symlink(*dir + "/notes.txt", *dir + "/n.txt");
  judgement judged;
  // The link has a harmless name and only its target is a sign-in file, so judging the name alone
  // would let it go.
  EXPECT_NE(judged.keptHomeWhy(*dir + "/creds.json"), "");
  // Here the link is a folder in the middle of the path, so resolving just the last part would not
  // be enough.
  EXPECT_NE(judged.keptHomeWhy(*dir + "/homelink/.claude/.credentials.json"), "");
  EXPECT_NE(judged.keptHomeWhy(*dir + "/gone/.pgpass"), "");  // judged by its name when it leads nowhere
  EXPECT_EQ(judged.keptHomeWhy(*dir + "/n.txt"), "");
  EXPECT_EQ(judged.keptHomeWhy(*dir + "/notes.txt"), "");
  std::filesystem::remove_all(*dir);
}

// `hostCredential` judges a path by its name and leaves out kinds that are often harmless, such as
// .pem, .key and .env.example. The check of a command is separate and does not follow the same
// table throughout: "cat prod.pem" is held back although SERVER.PEM as a path is not.
TEST(HostNames, CredentialsAndBoxPaths) {
  for (const char* p : {"config/.env.local", "deploy/prod.env", "home/.ssh/config", "id_ed25519",
                        "Library/Keychains/login.keychain-db", ".env", ".netrc"})
    EXPECT_TRUE(hostCredential(p)) << p;
  for (const char* p : {"environment.txt", "keyboard.c", "src/main.c", "key.d/x", "pem", "keys/SERVER.PEM", "x.key",
                        "a/credentials.json", ".env.example"})
    EXPECT_FALSE(hostCredential(p)) << p;
  // The command is searched as text: a name inside quotes counts as much as an argument, and case
  // is ignored.
  EXPECT_TRUE(hostCredentialCommand("cat ~/.ssh/id_rsa"));
  EXPECT_TRUE(hostCredentialCommand("echo 'see the .env notes'"));
  EXPECT_TRUE(hostCredentialCommand("security find KeyChain"));
  EXPECT_FALSE(hostCredentialCommand("make test"));
  // A word that only names a secret's kind is no request for one: these run.
  for (const char* c : {"grep -rn credentials src", "jq .key package.json",
                        "openssl req -x509 -newkey rsa:2048 -nodes -keyout dev.key -out dev.crt -subj /CN=dev",
                        "git add .npmrc", "git commit -m 'keep the credentials out of the log'"})
    EXPECT_FALSE(hostCredentialCommand(c)) << c;
  // The whole text still names a place of the table at its end.
  for (const char* c : {"cat ~/.pgpass", "cat prod.pem", "less ~/.aws/credentials"})
    EXPECT_TRUE(hostCredentialCommand(c)) << c;
  // A path of the box is recognised with backslashes or a leading blank too, as a model may write
  // it.
  for (const char* p : {"/work/app.c", "\\work\\app.c", " /work", "/img/x.png", "/lib/vxm", "/.vxm/a"})
    EXPECT_TRUE(hostVxmOSPath(p)) << p;
  // A prefix must end where a folder name ends, so /workshop and /lib/vxmx are not the box's, and
  // a relative work/app.c belongs to the working folder.
  for (const char* p : {"/workshop", "work/app.c", "/lib/vxmx", "/img"}) EXPECT_FALSE(hostVxmOSPath(p)) << p;
}

// The state note is added to a message of the user, but a run of tool results carries it only now
// and then, which keeps the results short. The "/host on" message goes out unchanged.
TEST(HostTools, TurnPayloadNoteAndItsSkips) {
  Folder f;
  Tools x(f.path);
  hostTools& t = *x.t;
  const std::string on =
      "\n\n(Client state: /toolcalls is ON for this request. Earlier off notices no longer apply. "
      "Computer working directory: " +
      f.path + " (linux).)";
  EXPECT_EQ(t.turnPayload("/host on"), std::make_pair(std::string("/host on"), false));
  EXPECT_EQ(t.turnPayload("hi").first, "hi" + on);
  const std::string result = std::string(kHostResultPrefix) + "{}";
  // The note went out with "hi", so the next 16 results have none and the seventeenth carries it
  // again.
  for (int i = 0; i < 16; i++) EXPECT_EQ(t.turnPayload(result).first, result) << i;
  EXPECT_EQ(t.turnPayload(result).first, result + on);
  // The last result has just carried a note, so the count alone would stay silent now. A change of
  // state must be told at once.
  t.enabled = false;
  auto [msg, flag] = t.turnPayload(result);
  EXPECT_FALSE(flag);
  EXPECT_EQ(msg, result +
                     "\n\n(Client state: computer access is off. If the task needs files or commands on the "
                     "user's computer, say it needs /toolcalls on.)");
}

// A path need not exist to resolve, since a write may create it. Its `..` parts are folded and its
// links followed before it is compared with the root, so away/new.txt is outside although its text
// lies within. Each refusal has its own message.
TEST(HostTools, ResolveKeepsToTheWorkingFolder) {
  Folder f, out;
  fs::create_directories(f.path + "/src");
  fs::create_symlink(out.path, f.path + "/away");
  std::ofstream(f.path + "/.env") << "K=1\n";
  Tools x(f.path);
  struct {
    std::string p, want;
  } cases[] = {
      {"src/a.c", f.path + "/src/a.c"},
      {"notes/today.md", f.path + "/notes/today.md"},
      {f.path + "/src/../src/b.c", f.path + "/src/b.c"},
      {"", "invalid path"},
      {std::string("a\0b", 3), "invalid path"},
      {"../x", "path outside working directory"},
      {"away/new.txt", "path outside working directory"},
      {"/src/a.c", "path outside working directory"},  // absolute on this system
      {"/work/app.c",
       "/work/app.c is a Vxm OS path: it does not exist on this computer. The computer tools act on the "
       "working directory " +
           f.path +
           "; for Vxm OS use [SH], or to_world/from_world (world_path) to "
           "copy between the two"},
      {".env", "credential file refused; requires an explicit user request for this file"},
  };
  for (const auto& c : cases) {
    auto r = x.t->resolve(c.p, false);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.p;
  }
  // With `explicitRead` false the .env case is refused outright: no question is asked that a hasty
  // answer could grant.
  EXPECT_TRUE(x.asked.empty());
}

// A working folder may itself lie under one of the box's prefixes on this system; only paths
// outside it are the box's. Nothing here is touched, so the folder need not exist.
TEST(HostTools, AWorkingFolderUnderABoxPrefixKeepsItsOwnPaths) {
  hostTools t;
  // Only the root is set, with no callback and no policy, because resolving these paths must not
  // need either.
  t.root = "/work/proj";
  struct {
    std::string p, want;
  } cases[] = {
      {"/work/proj/src/b.c", "/work/proj/src/b.c"},
      {"/work/proj/notes/../a.md", "/work/proj/a.md"},
      {" /work/proj/a.md", "Vxm OS path"},  // a blank first makes it no path of this system
      {"/work/proj", "/work/proj"},
      {"\\work\\proj\\x", "Vxm OS path"},  // not a path of this system
      {"/work/app.c", "Vxm OS path"},
      {"/work/proj2/a.c", "Vxm OS path"},
      {"/work/proj/../app.c", "Vxm OS path"},
      {"/img/x.png", "Vxm OS path"},
  };
  // The text "Vxm OS path" in the table is a marker for the refusal, whose full message names the
  // path; other entries are compared whole. Among the refused are /work/proj2, which shares only
  // the letters of the root, and /work/proj/../app.c, which leaves it once folded.
  for (const auto& c : cases) {
    auto r = t.resolve(c.p, false);
    std::string got = r ? *r : r.error().text();
    if (c.want == "Vxm OS path") EXPECT_NE(got.find("is a Vxm OS path"), std::string::npos) << c.p << ": " << got;
    else EXPECT_EQ(got, c.want) << c.p;
  }
}

// An answer that would do for an ordinary question, "once" or "session", is not enough here.
TEST(HostTools, ExplicitCredentialReadTakesOnlyTheWordRead) {
  Folder f;
  std::ofstream(f.path + "/.env") << "K=1\n";
  for (const char* answer : {"read", "once", "session"}) {
    // New tools for each answer, so that one question is the right count every time and no
    // approval carries over.
    Tools x(f.path, answer);
    auto r = x.t->resolve(".env", true);
    EXPECT_EQ(r.has_value(), std::string(answer) == "read") << answer;
    ASSERT_EQ(x.asked.size(), 1u);
    EXPECT_EQ(x.asked[0].first, "Explicit credential request: read " + f.path + "/.env?");
    EXPECT_TRUE(x.asked[0].second);
    // Even the answer "session" must not open the session for later calls by way of a credential
    // question.
    EXPECT_FALSE(x.t->allowSession);
  }
}

// Calls are counted before their arguments are checked, so a call that fails on them still uses up
// one of the 32.
TEST(HostTools, ExecuteCountsAndDispatches) {
  Folder f;
  Tools x(f.path);
  hostTools& t = *x.t;
  t.enabled = false;
  EXPECT_EQ(t.execute(base::Context::background(), {{"tool", "not_run"}}),
            (json{{"ok", false}, {"error", "toolcalls off; ask the user for /toolcalls on"}}));
  // A call refused because the tools are off is not counted.
  EXPECT_EQ(t.calls, 0);
  t.enabled = true;
  auto run = [&](const json& call) { return t.execute(base::Context::background(), call); };
  EXPECT_EQ(
      run(json::object())["error"],
      "unknown tool \"\" (read, write, edit, list, glob, grep, run, to_world, from_world, publish, peer, devices)");
  EXPECT_EQ(run({{"tool", "devices"}})["error"], "this client cannot reach other devices");
  EXPECT_EQ(run({{"tool", "publish"}, {"name", "site"}, {"path", "a"}})["error"],
            "publishing is unavailable in this client");
  EXPECT_EQ(run({{"tool", "peer"}})["error"], "task required");
  EXPECT_EQ(run({{"tool", "read"}, {"path", "a"}, {"limit", 1001}})["error"], "start >= 1; limit 1..1000");
  EXPECT_EQ(run({{"tool", "read"}, {"path", "a"}, {"start", 0}})["error"], "start >= 1; limit 1..1000");
  EXPECT_EQ(run({{"tool", "write"}, {"path", "../a"}})["error"], "path outside working directory");
  EXPECT_EQ(run({{"tool", "not_run"}, {"later", true}}),
            (json{{"ok", true}, {"later", true}, {"output", "(runs in Vxm OS after the computer's calls)"}}));
  EXPECT_EQ(run({{"tool", "not_run"}}),
            (json{{"ok", false}, {"not_run", true}, {"error", "not run: nothing ran for this call"}}));
  // Seven calls came before the two `not_run` ones, which add nothing because they only report on
  // a call that ran elsewhere or not at all.
  EXPECT_EQ(t.calls, 7);
  // From 31 one more call gets through and fails on its own arguments; the next is over the limit.
  // There `not_run` is refused too, though it is not counted itself.
  t.calls = 31;
  EXPECT_NE(run({{"tool", "peer"}})["error"], "tool call limit (32 per user turn)");
  EXPECT_EQ(run({{"tool", "peer"}})["error"], "tool call limit (32 per user turn)");
  EXPECT_EQ(run({{"tool", "not_run"}})["error"], "tool call limit (32 per user turn)");
}

// In a path a single `*` stops at a slash and `**` does not, while in a command `*` crosses
// slashes but no wildcard crosses a line feed, so a second line cannot hide behind a rule. `?`
// takes one character, not one byte, and may be a slash in a path. Brackets, dots and backslashes
// stand for themselves, and case counts.
TEST(HostPolicy, GlobsMatchAsTheirKindSays) {
  struct {
    // Only the first colon splits the kind from the glob, so "read:C:/x" has the glob "C:/x".
    const char* rule;
    const char* subject;
    bool match;
  } cases[] = {
      {"write:src/**", "src/a.c", true},
      {"write:src/**", "src/x/y.c", true},
      {"write:src/**", "src", false},
      {"read:**/x.txt", "x.txt", true},
      {"read:**/x.txt", "a/b/x.txt", true},
      {"read:*.c", "main.c", true},
      {"read:*.c", "pkg/main.c", false},
      {"command:make test *", "make test dir/sub", true},
      {"command:make test *", "make test", false},
      {"command:*", "ls\nrm -rf x", false},
      {"command:**", "a\nb", false},
      {"command:a?b", "a\nb", false},
      {"read:a?b", "a/b", true},
      {"read:a?b", "a\u00e9b", true},
      {"read:*", "a\nb", true},
      {"read:[ab].txt", "[ab].txt", true},
      {"read:[ab].txt", "a.txt", false},
      {"read:SRC/*", "src/a", false},
      {"write:src\\*.c", "src/a.c", false},
      {"read:C:/x", "C:/x", true},
      {"read:a.c", "abc", false},
  };
  for (const auto& c : cases) {
    auto r = parseHostRule(c.rule);
    ASSERT_TRUE(r) << c.rule;
    EXPECT_EQ(r->re.match(c.subject), c.match) << c.rule << " ~ " << c.subject;
  }
  // An empty glob, a missing colon, an unknown kind and a kind in upper case are all refused, so a
  // mistyped rule cannot be dropped unnoticed.
  for (const char* bad : {"read:", "read", "exec:ls", "Read:x"})
    EXPECT_EQ(parseHostRule(bad).error().text(),
              std::string("a rule is KIND:GLOB with KIND read, write, command, publish, devices or peer, not \"") +
                  bad + "\"");
  // A long subject matches in bounded time and stack.
  EXPECT_TRUE(parseHostRule("command:echo *")->re.match("echo " + std::string(1 << 20, 'x')));
}

// A deny rule wins over an allow rule. A broad read:** does not cover a credential file, which
// takes a rule that names it, and a command rule with fixed words does not cover joined commands
// or substitutions unless it spells out the sign, as `*|*` does.
TEST(HostPolicy, DecisionsAndTheGate) {
  using V = std::vector<std::string>;
  struct {
    V allow, deny;
    // With an empty value here, the cases that have rules refuse what no rule covers without
    // asking, while the case with no rules at all asks the person.
    std::string onAsk, kind, subject;
    // An approval for the session comes before the on-ask setting for a write, but a publish call
    // is not covered by it.
    bool session;
    std::string answer;  // of the person
    bool yes;
    // The first word is the decision and the rest the rule behind it: "deny on-ask deny" is a
    // refusal by the on-ask setting, and "person" means the answer came from the callback.
    std::string report;  // decision and rule as reported
  } cases[] = {
      {{"read:**"}, {"read:secret/**"}, "", "read", "secret/a", false, "once", false, "deny deny read:secret/**"},
      {{"read:**"}, {}, "", "read", ".env", false, "once", false, "deny on-ask deny"},
      {{"read:.env"}, {}, "", "read", ".env", false, "once", true, "allow allow read:.env"},
      {{"write:**"}, {}, "", "write", "a.txt", false, "deny", true, "allow allow write:**"},
      {{"command:make test *"}, {}, "", "command", "make test; rm -rf x", false, "once", false, "deny on-ask deny"},
      {{"command:make test *"}, {}, "", "command", "make test $(id)", false, "once", false, "deny on-ask deny"},
      {{"command:make test *|*"},
       {},
       "",
       "command",
       "make test a|b",
       false,
       "once",
       true,
       "allow allow command:make test *|*"},
      {{"command:make test *"},
       {},
       "",
       "command",
       "make test x",
       false,
       "deny",
       true,
       "allow allow command:make test *"},
      // A lone "*" is any command on one line, pipes and redirections included; a rule with
      // fixed words still never covers a second command joined to them.
      {{"command:*"},
       {},
       "",
       "command",
       "head -c 40000 /dev/zero | tr '\\0' a",
       false,
       "deny",
       true,
       "allow allow command:*"},
      {{"command:*"}, {}, "", "command", "a; b && c > d < e `f` $(g)", false, "deny", true, "allow allow command:*"},
      {{"command:*"}, {}, "", "command", "ls\nrm -rf x", false, "once", false, "deny on-ask deny"},
      {{"command:git *"}, {}, "", "command", "git status; rm -rf ~", false, "once", false, "deny on-ask deny"},
      {{"command:git *"}, {}, "", "command", "git log | head", false, "once", false, "deny on-ask deny"},
      {{}, {}, "fail", "write", "a", false, "once", false, "needs_approval "},
      {{}, {}, "", "write", "a", false, "once", true, "allow person"},
      {{}, {}, "tty", "write", "a", false, "deny", false, "deny person"},
      {{}, {}, "deny", "write", "a", true, "deny", true, "allow person"},
      {{}, {}, "deny", "publish", "site", true, "once", false, "deny on-ask deny"},
  };
  Folder f;
  for (const auto& c : cases) {
    Tools x(f.path, c.answer);
    auto pol = buildHostPolicy("", c.onAsk, c.allow, c.deny);
    ASSERT_TRUE(pol) << pol.error().text();
    std::string got;
    (*pol)->decided = [&](const std::string&, const std::string&, const std::string& d, const std::string& r) {
      // Appending instead of assigning makes a second report for the same question show up as a
      // mismatch.
      got += d + " " + r;
    };
    x.t->policy = *pol;
    x.t->allowSession = c.session;
    // In several cases the person's answer is the opposite of the expected result, which shows
    // that the policy decided and not the callback.
    EXPECT_EQ(x.t->ask(c.kind, c.subject, "prompt", false), c.yes) << c.subject;
    EXPECT_EQ(got, c.report) << c.subject;
  }
}

// Under "fail" the first request that needs approval is kept in `needs`, and later ones are
// refused without replacing it, so the caller can name what first stopped the run.
TEST(HostPolicy, FailAsksOnceThenRefusesAndSessionCoversOnlyFilesAndCommands) {
  Folder f;
  Tools x(f.path, "session");
  x.t->policy = *buildHostPolicy("", "fail", {}, {});
  EXPECT_FALSE(x.t->ask("write", "a", "p", false));
  EXPECT_EQ(x.t->policy->needs, "write:a");
  std::string rule;
  x.t->policy->decided = [&](auto&, auto&, auto&, const std::string& r) { rule = r; };
  EXPECT_FALSE(x.t->ask("write", "b", "p", false));
  EXPECT_EQ(rule, "on-ask fail");
  EXPECT_EQ(x.t->policy->needs, "write:a");

  // Without a policy a "session" answer covers later writes but not a publish or peer call.
  Tools y(f.path, "session");
  EXPECT_TRUE(y.t->ask("write", "a", "p", false));
  EXPECT_TRUE(y.t->ask("command", "ls", "p", false));
  // The "session" answer to the write also covers the command, so there was one question for both.
  // Publish and peer each ask again, which brings the count to three.
  EXPECT_EQ(y.asked.size(), 1u);
  EXPECT_TRUE(y.t->ask("publish", "site", "p", false));
  EXPECT_TRUE(y.t->ask("peer", "Anthropic", "p", false));
  EXPECT_EQ(y.asked.size(), 3u);
}

TEST(HostPolicy, BuildingFromFilesAndOptions) {
  Folder f;
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(f.path + "/" + name) << text;
    return f.path + "/" + name;
  };
  // Rules from the options come before those of the file, hence "a" at index 0 and "b" at 1. The
  // file's `on_ask` holds only while the option is empty; a value given as an option replaces it,
  // as the last check shows.
  auto good = buildHostPolicy(write("p.json", R"({"allow":["read:b"],"deny":["write:x"],"on_ask":"fail"})"), "",
                              {"read:a"}, {});
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ((*good)->onAsk, "fail");
  ASSERT_EQ((*good)->allow.size(), 2u);
  EXPECT_EQ((*good)->allow[0].glob, "a");
  EXPECT_EQ((*good)->allow[1].glob, "b");
  EXPECT_EQ((*buildHostPolicy(f.path + "/p.json", "deny", {}, {}))->onAsk, "deny");

  // A bad `on_ask` in the file is reported under the option's name, and a bad allow rule comes
  // before a bad deny rule when both are wrong. "[1]" is valid JSON but no object, so it is
  // refused as well.
  struct {
    std::string file, onAsk;
    std::vector<std::string> allow, deny;
    std::string err;
  } cases[] = {
      {write("arr.json", "[1]"),
       "",
       {},
       {},
       "--policy " + f.path + "/arr.json: not JSON {\"allow\":[...],\"deny\":[...],\"on_ask\":...}: "},
      {write("ask.json", R"({"on_ask":"ask"})"), "", {}, {}, "--on-ask is deny, fail or tty, not \"ask\""},
      {f.path + "/none.json", "", {}, {}, "--policy: open " + f.path + "/none.json"},
      {"", "", {"bad"}, {"worse"}, "--allow: a rule is KIND:GLOB"},
      {"", "", {"read:a"}, {"worse"}, "--deny: a rule is KIND:GLOB"},
  };
  for (const auto& c : cases) {
    auto r = buildHostPolicy(c.file, c.onAsk, c.allow, c.deny);
    ASSERT_FALSE(r) << c.err;
    // Only the start is compared, because the rest of a message can hold the JSON parser's own
    // words.
    EXPECT_EQ(r.error().text().substr(0, c.err.size()), c.err);
    // A wrong policy ends the program with exit code 2, whichever source it came from.
    EXPECT_EQ(exitCodeOf(r.error()).first, 2);
  }
}

TEST(HostPolicy, ReadDenyFilterAndTtyAnswers) {
  Folder f;
  Tools x(f.path);
  // Without a policy nothing is denied here, so callers need not test for one first.
  EXPECT_FALSE(x.t->readDeniedSay("secret/a", true));
  x.t->policy = *buildHostPolicy("", "", {"read:**"}, {"read:secret/**"});
  int said = 0;
  x.t->policy->decided = [&](auto&, const std::string& s, auto&, const std::string& r) {
    said++;
    EXPECT_EQ(s, "secret/a");
    EXPECT_EQ(r, "deny read:secret/**");
  };
  EXPECT_TRUE(x.t->readDeniedSay("secret\\a", false));
  EXPECT_TRUE(x.t->readDeniedSay("secret/a", true));
  EXPECT_FALSE(x.t->readDeniedSay("open/a", true));
  // Two refusals give one report between them, and the path that is allowed gives none.
  EXPECT_EQ(said, 1);

  // The typed word is trimmed and lowered, and an empty line or the end of the input refuses. For
  // an explicit read the word "once" is handed back as typed; it grants nothing there, since
  // `resolve` accepts only "read".
  struct {
    std::string typed;
    bool explicitRead;
    std::string answer;
  } cases[] = {{" Y \n", false, "once"}, {"s\n", false, "session"}, {"\n", false, "deny"},
               {"READ\n", true, "read"}, {"", false, "deny"},       {"once\n", true, "once"}};
  for (const auto& c : cases) {
    base::StringReader in(c.typed);
    base::BufferWriter out;
    EXPECT_EQ(ttyApproveOn(in, out, "write a", c.explicitRead), c.answer) << c.typed;
    EXPECT_EQ(out.str(), c.explicitRead ? "\nvxm host: write a\nType read to allow this one file, Enter to refuse: "
                                        : "\nvxm host: write a\nAllow? [o]nce, [s]ession, Enter refuses: ");
  }
}

}  // namespace
}  // namespace vxm
