/*
 * Checks the never-ask decision, its stored choices, the device owner, the lookup for a command
 * line, the screen test and the session modes, along with transcript text and the verdict on older
 * copies. Tests that touch the disk run on a fixture with a fresh temporary root, which is removed
 * afterwards. Where many cases share one path, a table of rows runs through one loop, and the
 * failure output identifies the row. Several expectations compare exact text, so key order,
 * spacing and line ends count as behaviour.
 */
#include "deskhost/noask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "core/loginstore.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// SetUp names the state directory but doesn't create it, so a test starts from missing files;
// write and the save functions make it when needed.
class NoAsk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/noask-").value_or("");
    // An empty root means that no directory was made. A fatal failure in SetUp keeps the test body
    // from running, so nothing is written to "/state".
    ASSERT_FALSE(root.empty());
    dir = root + "/state";
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    // Binary mode keeps line ends and NUL bytes as given. The temporary stream closes at the end
    // of the statement, so the file is complete before it is read.
    std::ofstream(path, std::ios::binary) << body;
  }
  std::string root, dir;
};

// The rows follow the order of the tests in noAskDecide: no sign-in, no owner, another account, a
// lent sign-in, then the cases in force and the separate switches.
TEST(NoAskDecide, EveryReasonInItsOrder) {
  noAskSet on{.On = true};
  noAskSet onNoProjects{.On = true, .ProjectsOff = true};
  // Designated initialisers must follow the order in which the struct declares its fields, hence
  // Coordinator before CommandsOff.
  noAskSet onNoCommands{.On = true, .Coordinator = "claude:c1", .CommandsOff = true};
  noAskSet off{};
  struct row {
    std::string account, owner;
    bool lent;
    noAskSet set;
    bool on, isSet, owns;
    std::string why;
    bool commands, projects, projectsSet;
  };
  // In the four blocked rows isSet stays true while on is false: the stored wish survives although
  // it has no force.
  const row rows[] = {
      {"", "a@x", false, on, false, true, false, "sign in to Vexmoor Desktop first", false, false, true},
      {"a@x", "", false, on, false, true, false, "no device owner is on record on this computer", false, false, true},
      {"b@y", "a@x", false, on, false, true, false, "only this computer's owner (a@x) can turn it on", false, false,
       true},
      {"A@X", "a@x ", true, on, false, true, true, "this app runs on a sign-in lent to a command line", false, false,
       true},
      {"A@x", "a@X", false, on, true, true, true, "", true, true, true},
      {"a@x", "a@x", false, onNoProjects, true, true, true, "", true, false, false},
      {"a@x", "a@x", false, onNoCommands, true, true, true, "", false, true, true},
      // Off, owner signed in: shared projects still run the person's asks.
      {"a@x", "a@x", false, off, false, false, true, "", false, true, true},
  };
  for (const auto& r : rows) {
    noAskState s = noAskDecide(r.account, r.owner, r.lent, r.set);
    SCOPED_TRACE(r.account + " / " + r.owner);
    EXPECT_EQ(s.On, r.on);
    EXPECT_EQ(s.Set, r.isSet);
    EXPECT_EQ(s.Owner, r.owns);
    EXPECT_EQ(s.Why, r.why);
    EXPECT_EQ(s.Commands, r.commands);
    EXPECT_EQ(s.Projects, r.projects);
    EXPECT_EQ(s.ProjectsSet, r.projectsSet);
    EXPECT_EQ(s.Coordinator, r.set.Coordinator);
  }
  // Pins the member order, and that an empty "why" is left out.
  EXPECT_EQ(base::jsonEncode(noAskDecide("a@x", "a@x", false, onNoCommands).json()),
            R"({"on":true,"set":true,"owner":true,"coordinator":"claude:c1","commands":false,"projects":true,)"
            R"("projects_set":true})");
}

// Starts from a key with blanks and capitals, finds it under other spellings, then sees it
// rewritten in normal form by a change to a different account.
TEST_F(NoAsk, TheFileIsKeptPerAccountSortedAndIndentedByOneSpace) {
  write(dir + "/agents-never-ask.json", R"({" Me@Example.COM ":{"on":true,"coordinator":"claude:x"}})");
  EXPECT_TRUE(noAskFor(dir, "me@example.com").On);
  EXPECT_EQ(noAskFor(dir, "ME@example.com ").Coordinator, "claude:x");
  EXPECT_FALSE(noAskFor(dir, "other@example.com").On);

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(setNoAsk(dir, "b@y", [](noAskSet& s) {
    s.On = true;
    s.At = "2026-12-16T10:00:00+01:00";
    s.ProjectsOff = true;
  }));
  auto body = base::readFile(dir + "/agents-never-ask.json");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            "{\n \"b@y\": {\n  \"at\": \"2026-12-16T10:00:00+01:00\",\n  \"on\": true,\n  \"projects_off\": true\n },\n"
            " \"me@example.com\": {\n  \"coordinator\": \"claude:x\",\n  \"on\": true\n }\n}\n");
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(dir + "/agents-never-ask.json", false, fi));
  EXPECT_EQ(fi.mode, 0600u);

  // Two blanks trim to an empty key, which is refused before the file is read.
  base::Error err = setNoAsk(dir, "  ", [](noAskSet& s) { s.On = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "sign in to Vexmoor Desktop first: the setting belongs to an account");

  // A file that is not an object counts as empty and is rewritten from the change.
  write(dir + "/agents-never-ask.json", "[1,2");
  EXPECT_FALSE(noAskFor(dir, "b@y").On);
  ASSERT_FALSE(setNoAsk(dir, "c@z", [](noAskSet& s) { s.On = true; }));
  EXPECT_TRUE(noAskFor(dir, "c@z").On);
}

TEST_F(NoAsk, TheDeviceOwnerIsOneTrimmedLine) {
  EXPECT_EQ(deskDeviceOwner(dir), "");
  struct row {
    std::string body, want;
  };
  // Blanks around the name are trimmed, but a line break or NUL inside it voids the file. The NUL
  // row passes its length, since a plain literal would stop at "a". The last two rows stand on
  // both sides of the 200-byte limit.
  const row rows[] = {
      {"  a@x\n", "a@x"},           {"a@x\nb@y\n", ""},          {"a@x\rb", ""},
      {std::string("a\0b", 3), ""}, {std::string(201, 'a'), ""}, {std::string(200, 'a'), std::string(200, 'a')},
  };
  for (const auto& r : rows) {
    write(dir + "/device-owner", r.body);
    // Encoding the body as JSON makes its control bytes visible in a failure message.
    EXPECT_EQ(deskDeviceOwner(dir), r.want) << base::jsonEncode(json(r.body));
  }
}

TEST_F(NoAsk, HereItFollowsTheOwnersSettingForThisCommandLinesOwnLogin) {
  const std::string server = "https://svc.test";
  // The environment belongs to the whole process, so the old value is kept here and put back after
  // the loop.
  std::string savedState = plat::getEnv("VEXMOOR_ZEZAZE_DIR");
  plat::setEnv("VEXMOOR_ZEZAZE_DIR", dir);
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  c->server = server;
  c->settings.configDir = root + "/cfg";
  auto store = std::make_shared<fileStore>(root + "/cfg/credentials.json");
  c->store = store;
  struct row {
    std::string name, owner, email, loginServer;
    bool lent;
    std::string onFor;  // the account whose stored choice is on
    // An empty optional is a result of its own: no owner on record, as against false for a setting
    // that is not in force.
    std::optional<bool> want;
  };
  // In the row for another account, b@y has its own choice on and still gets false, because the
  // owner is a@x. In the row for another service, the lookup by server finds no login, so the
  // account is empty.
  const row rows[] = {
      {"no owner on record: no value", "", "a@x", server, false, "a@x", std::nullopt},
      {"the owner's own login, on", "a@x", "a@x", server, false, "a@x", true},
      {"letter case does not matter", "a@x", "A@X", server, false, "a@x", true},
      {"the owner's login, off", "a@x", "a@x", server, false, "", false},
      {"another account's login", "a@x", "b@y", server, false, "b@y", false},
      {"a login for another service only", "a@x", "a@x", "https://other.test", false, "a@x", false},
      {"no login at all", "a@x", "", "", false, "a@x", false},
      {"a lent sign-in", "a@x", "a@x", server, true, "a@x", false},
  };
  for (const auto& r : rows) {
    // Clears both trees, so that no owner, choice, login or lent marker carries over from the row
    // before.
    fs::remove_all(dir);
    fs::remove_all(root + "/cfg");
    if (!r.owner.empty()) write(dir + "/device-owner", r.owner + "\n");
    if (!r.onFor.empty()) ASSERT_FALSE(setNoAsk(dir, r.onFor, [](noAskSet& s) { s.On = true; }));
    if (!r.loginServer.empty())
      ASSERT_FALSE(store->save({.Server = r.loginServer, .RefreshToken = "rt", .Email = r.email}));
    if (r.lent) write(root + "/cfg/lent-login", "2026-12-16T10:00:00Z\n");
    EXPECT_EQ(noAskHere(*c), r.want) << r.name;
  }
  if (savedState.empty()) plat::unsetEnv("VEXMOOR_ZEZAZE_DIR");
  else plat::setEnv("VEXMOOR_ZEZAZE_DIR", savedState);
}

TEST(NoAskScreen, APromptShowsOnlyWithItsChoicesAtTheEnd) {
  // Colours, CR LF pairs and capitals are mixed in, so the phrases match just when escapes, case
  // and blanks have been dealt with.
  const std::string q = "\x1b[1mBash command\x1b[0m\r\n  ls -la\r\n\r\nDo You Want to proceed?\r\n";
  const std::string choices = "\x1b[36m\u276f 1. Yes\x1b[39m\r\n  2. Yes, and don't ask again\r\n  3. No\r\n";
  struct row {
    std::string name, screen;
    bool prompt;
  };
  // For the row just under both limits, the cleaned text has 24 bytes of question, 300 of filler,
  // a blank and 4 for the arrow and its blank: 329 up to "1. yes". From there the choices take 41
  // and the filler 300: 341. With 400 bytes of filler the two distances become 429 and 441, both
  // too long.
  const row rows[] = {
      {"question and choices", q + choices + "\r\nEsc to cancel", true},
      {"the title escape is a blank", "\x1b]0;title\x07" + q + choices, true},
      {"the input box again", q + choices + "\r\n\u2500\u2500\r\n\u276f \r\n  ? for shortcuts", false},
      {"no question", choices, false},
      {"choices before the question", choices + q, false},
      {"choices 400 bytes after it", q + std::string(400, 'x') + " " + choices, false},
      {"400 bytes after the choices", q + choices + std::string(400, 'y'), false},
      {"just under both limits", q + std::string(300, 'x') + " " + choices + std::string(300, 'y'), true},
      {"only the last 6000 bytes count", q + choices + std::string(3000, ' ') + std::string(7000, 'z'), false},
  };
  for (const auto& r : rows) EXPECT_EQ(noAskPromptOnScreen(r.screen), r.prompt) << r.name;
}

TEST_F(NoAsk, SessionModesKeepTheNewestFiveHundred) {
  EXPECT_FALSE(sessModeOf(dir, "claude", "s1"));
  // The second record has no Sid and is skipped, so the file compared below holds a single entry.
  saveSessModes(dir, {{.Provider = "claude", .Sid = "s1", .Mode = "plan", .Tab = true}, {.Provider = "claude"}}, 100);
  auto m = sessModeOf(dir, "claude", "s1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Mode, "plan");
  EXPECT_TRUE(m->Tab);
  EXPECT_EQ(m->At, 100);
  EXPECT_EQ(*base::readFile(sessModesPath(dir)),
            R"([{"Provider":"claude","Sid":"s1","Mode":"plan","Tab":true,"At":100}])");

  // The same mode again leaves the record and its time alone.
  saveSessModes(dir, {{.Provider = "claude", .Sid = "s1", .Mode = "plan", .Tab = true}}, 200);
  // The time stays 100, not 200, because neither the mode nor the tab flag changed.
  EXPECT_EQ(sessModeOf(dir, "claude", "s1")->At, 100);

  std::vector<sessMode> many;
  for (int i = 0; i < 500; i++) many.push_back({.Provider = "codex", .Sid = "c" + std::to_string(i), .Mode = "auto"});
  // 500 new records join the one from time 100, which makes 501; sorted by time, claude:s1 comes
  // first and is dropped.
  saveSessModes(dir, many, 300);
  auto all = loadSessModes(dir);
  EXPECT_EQ(all.size(), 500u);
  EXPECT_FALSE(all.count("claude:s1")) << "the oldest record goes";

  // An empty mode forgets the session.
  saveSessModes(dir, {{.Provider = "codex", .Sid = "c7", .Mode = ""}}, 400);
  EXPECT_FALSE(sessModeOf(dir, "codex", "c7"));
  EXPECT_EQ(loadSessModes(dir).size(), 499u);

  write(sessModesPath(dir), "{not json");
  EXPECT_TRUE(loadSessModes(dir).empty());
}

// Feeds the reader both transcript shapes, with lines mixed in that must leave no trace.
TEST_F(NoAsk, ATranscriptReadsAsBoldHeadedTurns) {
  std::string path = root + "/t.jsonl";
  write(path,
        R"({"type":"user","message":{"role":"user","content":"fix it\r\nplease\nnow"}})"
        "\n"
        R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"
        "\n"
        R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})"
        "\n"
        "not json\n"
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"done \u001b[2J"},{"type":"tool_use"}]}})"
        "\n");
  // Lone line feeds become CR LF, and the ESC inside the answer turns into a visible "^[", so it
  // can't act on the terminal. The meta line, the command tag, the broken line and the tool call
  // add nothing.
  EXPECT_EQ(transcriptText("claude", path),
            "\x1b[1mYou\x1b[0m\r\nfix it\r\nplease\r\nnow\r\n\r\n"
            "\x1b[1mClaude\x1b[0m\r\ndone ^[[2J\r\n\r\n");
  write(path, R"({"type":"user","message":{"content":"<only a tag>"}})"
              "\n");
  // A turn made up of just a tag leaves no heading either.
  EXPECT_EQ(transcriptText("claude", path), "");
  EXPECT_EQ(transcriptText("claude", root + "/missing.jsonl"), "");

  write(path, R"({"type":"response_item","payload":{"type":"message","role":"user","content":[)"
              R"({"type":"input_text","text":"<env>x</env>"},{"type":"input_text","text":"hi"}]}})"
              "\n"
              R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[)"
              R"({"type":"output_text","text":"hello"}]}})"
              "\n");
  // The tagged part is left out while the other part of the same message stays.
  EXPECT_EQ(transcriptText("codex", path), "\x1b[1mYou\x1b[0m\r\nhi\r\n\r\n\x1b[1mCodex\x1b[0m\r\nhello\r\n\r\n");
}

TEST(ClaudeCopyVerdict, OneLinePerKindOfTrouble) {
  using namespace std::chrono_literals;
  // Times are in nanoseconds, hence the factor of 10^9; the 64-bit type holds the product.
  const int64_t at = int64_t{1773476100} * 1000000000;  // 2026-03-14T08:15:00Z
  claudeCopyCheck c;
  c.Root = "/h/.claude-accounts/x";
  // This copy's last entry is 7200 seconds older than the newest one, which agrees with the two
  // hours set in Behind.
  c.Had = claudeCopy{.Root = c.Root, .LastNs = at - int64_t{7200} * 1000000000};
  c.Newest = claudeCopy{.Root = "/h/.claude-accounts/w", .Size = 12345678, .LastNs = at};
  c.Behind = 2h;
  EXPECT_EQ(c.line("Build"),
            "Build would resume an older copy (2h 0m behind; newest in w, last entry 03-14 08:15Z; the next start "
            "brings it)");
  // For a live session the wording changes to "runs on", and the hint about the next start goes.
  c.Live = true;
  EXPECT_EQ(c.line("Build"), "Build runs on an older copy (2h 0m behind; newest in w, last entry 03-14 08:15Z)");
  // With no lag and nothing lacking, the line is empty.
  c.Behind = 0s;
  EXPECT_EQ(c.line("Build"), "");
  // Entries that are lacking bring a line back even though Behind is zero.
  c.Lacks = {c.Newest};
  c.Lacks[0].Size = 2000000;
  c.Lacks.push_back(c.Newest);
  // Both entries share one time, so their sizes tell which was picked: 2000000 is the first, shown
  // below as "2.0 MB".
  EXPECT_EQ(c.source()->Size, 2000000) << "the first of equal last entries";
  EXPECT_EQ(c.line("Build"),
            "Build runs on a copy that forked from w's (2.0 MB entries up to 03-14 08:15Z are not in it; vxm desk "
            "resume repair)");
}

}  // namespace
}  // namespace vxm
