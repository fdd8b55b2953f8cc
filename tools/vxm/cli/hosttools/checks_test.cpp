// The turn checks on real temporary folders, with the box's states kept in a table.
#include "base/text.h"
#include "checks.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Fixture for a whole turn: the folder on the computer is real, while the box is only the table
// `box_`. A test fills both, takes `ht_.snap`, alters one side and runs `check`. Assigning a new
// `hostTurn` starts another turn, but the folder and `box_` keep what the earlier part left, so
// later parts of a test build on it.
class ChecksTest : public testing::ToolFolder {
 protected:
  // A fatal failure in the base `SetUp` returns only from that function, so it has to be asked for
  // here before `tools` is used.
  void SetUp() override {
    ToolFolder::SetUp();
    if (HasFatalFailure()) return;
    // Keeps three answers apart: an error when the link is down, known but not ok for a path
    // outside the table, and the stored state otherwise. It captures `this`, so a later edit of
    // `box_` or `offline_` shows at the next call.
    tools->stat = [this](const std::string& p) -> base::Result<hostStat> {
      if (offline_) return std::unexpected(base::newError("link down"));
      auto it = box_.find(p);
      if (it == box_.end()) return hostStat{.known = true, .ok = false};
      return it->second;
    };
  }
  // `dir` and `sum` keep their defaults, so two box states made here can differ only in size or
  // time.
  static hostStat boxFile(int64_t size, int64_t mtime) {
    return {.known = true, .ok = true, .size = size, .mtime = mtime};
  }
  // The snapshot, then the check of a turn whose text is `turnText`.
  std::string check(const std::string& message, const std::string& turnText) {
    // Takes no snapshot of its own; a test that needs a before state calls `ht_.snap` first. An
    // empty result means there is nothing to say, and the bare word "stop" ends the turn.
    return hostCheckTurn(message, turnText, *tools, ht_);
  }

  // Carries the snapshot, the `changed` flag and the `said` keys from one check to the next, which
  // is why a repeated check in the same turn falls silent.
  hostTurn ht_;
  std::map<std::string, hostStat> box_;
  bool offline_ = false;
};

// The leading line feed lets blocks be joined after any text, since the block patterns accept
// "[SH]" only at the start or after a line feed. Nothing is added after `out`, so a caller that
// wants its output to end in a line feed passes one.
std::string sh(const std::string& cmds, const std::string& out) {
  return "\n[SH]\n" + cmds + "\n[/SH]\n[OUT]\n" + out + "[/OUT]\n";
}

TEST(CheckPatterns, AllCompile) {
  const hostPatterns& p = checkPatterns();
  // RE2 does not throw on a bad pattern, it only makes `ok()` false. The list is written by hand,
  // so a pattern added to `hostPatterns` must be added here too.
  for (const re2::RE2* re :
       {&p.sentenceSplit, &p.shBlock,    &p.shBlockOut, &p.spawnName,  &p.spawnLine, &p.helperAgents,
        &p.useHelper,     &p.agentsNext, &p.helperName, &p.moreNames,  &p.hereWords, &p.notHere,
        &p.keepWords,     &p.workRef,    &p.localURL,   &p.boxWords,   &p.negWords,  &p.workPath,
        &p.fileName,      &p.urlWord,    &p.makeVerb,   &p.changeVerb, &p.keepVerb,  &p.commitWords})
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
}

TEST(CheckPatterns, FindAllKeepsTheTextAsContext) {
  // "^" matches only at the very start, and a later search sees the byte before it.
  auto m = reFindAll(checkPatterns().shBlock, "[SH]\na\n[/SH]x[SH]\nb\n[/SH]\n[SH]\nc\n[/SH]");
  // The block holding "b" follows an "x" on the same line, so neither "^" nor "\n" fits before it
  // and only "a" and "c" remain. The assert also guards the indexing below.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].group[1], "a");
  EXPECT_EQ(m[1].group[1], "c");
}

TEST(CheckText, SentencesAndPaths) {
  // A stop splits only before white space or the end: the dot inside "main.c" stays, the one after
  // it splits. "!\n\n" is consumed as one separator, so no empty piece appears before "ok".
  EXPECT_EQ(hostSentences("Fix /work/app/main.c. Then run it!\n\nok"),
            (std::vector<std::string>{"Fix /work/app/main.c", "Then run it", "ok"}));
  EXPECT_EQ(hostBase("/work/app/x.c"), "x.c");
  // A trailing slash is dropped first, so the last element is "app" and not an empty name.
  EXPECT_EQ(hostBase("/work/app/"), "app");
  EXPECT_EQ(hostBase(""), ".");
  EXPECT_EQ(hostBase("//"), "/");
  EXPECT_EQ(hostFolder("/work/app/x.c"), "/work/app");
  EXPECT_EQ(hostFolder("/work/x.c"), "/work");
}

TEST(CheckText, Helpers) {
  // After "tester" comes " check", which `moreNames` does not match, so the list ends there. "ask
  // the helper to" fits `useHelper`, yet "to" must not be taken as a name. A helper named twice is
  // listed once.
  struct {
    std::string message;
    std::vector<std::string> names;
  } cases[] = {
      {"have the helper agents named scout, fixer and tester check the build", {"scout", "fixer", "tester"}},
      {"ask the helper to write a file", {}},
      {"use helper agents alpha and beta to review", {"alpha", "beta"}},
      {"Start a helper called Quill. Then stop.", {"Quill"}},
      {"use the helper agent scout; use the helper agent scout again", {"scout"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hostHelpers(c.message), c.names) << c.message;
}

TEST(CheckText, BoxAskedAndGitInWorld) {
  EXPECT_TRUE(hostBoxAsked("Build it in /work/app."));
  EXPECT_TRUE(hostBoxAsked("Use the sandbox for this."));
  // The negation outweighs the word "sandbox", which alone would make this true as in the line
  // before.
  EXPECT_FALSE(hostBoxAsked("Do not use the sandbox."));
  EXPECT_FALSE(hostBoxAsked("Build it on this computer."));
  // Needs both a box path and a commit that is not asked for here: the next message fails on
  // "here", the last one because it names no path under /work.
  EXPECT_TRUE(hostGitInWorld("Fix /work/repo/a.c and commit the change."));
  EXPECT_FALSE(hostGitInWorld("Fix /work/repo/a.c. Commit the change here."));
  EXPECT_FALSE(hostGitInWorld("Commit the change."));
}

TEST_F(ChecksTest, NamedFiles) {
  put("src/app.c", "int main;");
  // "Fix" sets `change`, while "Write" and "Build" do not. A computer name is dropped when a box
  // path ends in the same name (notes.txt), and "Fix" keeps only src/app.c, the file that exists
  // under `root`. A sentence with "keep" or "Don't write" yields nothing, not even its a.txt. The
  // page in the URL is no file, and a repeated path counts once.
  struct {
    std::string message;
    std::vector<std::tuple<std::string, bool, bool>> named;  // path, world, change
  } cases[] = {
      {"Fix /work/app/main.c.", {{"/work/app/main.c", true, true}}},
      {"Write notes.txt to /work/out/notes.txt", {{"/work/out/notes.txt", true, false}}},
      {"Build /work/app/main.c and put report.md here.",
       {{"/work/app/main.c", true, false}, {"report.md", false, false}}},
      {"Fix src/app.c and gone.c", {{"src/app.c", false, true}}},
      {"Write a.txt and keep b.txt unchanged.", {}},
      {"Don't write notes.txt here.", {}},
      {"Write https://example.com/page.html and save b.txt in this folder", {{"b.txt", false, false}}},
      {"Fix /work/a.c. Also fix /work/a.c.", {{"/work/a.c", true, true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, bool, bool>> got;
    // The order of the results is compared too, not just their content.
    for (const hostNamed& n : hostNamedFiles(c.message, root)) got.emplace_back(n.path, n.world, n.change);
    EXPECT_EQ(got, c.named) << c.message;
  }
}

TEST_F(ChecksTest, LocalStat) {
  put("a.txt", "hello");
  hostStat st = hostLocalStat(root, "a.txt");
  EXPECT_TRUE(st.known && st.ok && !st.dir);
  EXPECT_EQ(st.size, 5);
  EXPECT_GT(st.mtime, 0);
  EXPECT_EQ(st.sum, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Even with its parent folder absent the state is known, which is what separates a missing file
  // from one that could not be looked at.
  hostStat missing = hostLocalStat(root, "nope/b.txt");
  EXPECT_TRUE(missing.known);
  EXPECT_FALSE(missing.ok);
  hostStat dir = hostLocalStat(root, ".");
  EXPECT_TRUE(dir.ok && dir.dir && dir.sum.empty());
}

TEST_F(ChecksTest, HereAskedButNothingChanged) {
  ht_.snap(*tools, "Put the result here.");
  std::string msg = check("Put the result here.", "done");
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg.rfind("Client check (from the client, once this turn; not the user's words): the request asks for a "
                      "result here, in this folder (" +
                          root + ", on the computer)",
                      0),
            0u)
      << msg;
  EXPECT_TRUE(base::hasSuffix(msg, " If the task is in fact done as asked, say so in one line and end.")) << msg;
  // Said once per message.
  EXPECT_EQ(check("Put the result here.", "done"), "");

  hostTurn fresh;
  ht_ = fresh;
  // The second sentence fits `notHere`, which cancels the request for a result here although
  // "here" still occurs.
  EXPECT_EQ(check("Put the result here. Don't write anything in this folder.", "done"), "");
  ht_ = hostTurn{};
  // Set by hand: a turn that already changed something on the computer gets no "here" finding,
  // even with the same message.
  ht_.changed = true;
  EXPECT_EQ(check("Put the result here.", "done"), "");
}

TEST_F(ChecksTest, BoxFileUnchangedOrMissing) {
  const std::string msg = "Fix /work/app/main.c.";
  // Stored before the snapshot, so size 10 and time 1000 become the before state.
  box_["/work/app/main.c"] = boxFile(10, 1000);
  ht_.snap(*tools, msg);
  std::string out = check(msg, "I looked at it.");
  EXPECT_EQ(out,
            "Client check (from the client, once this turn; not the user's words): /work/app/main.c in Vxm OS is "
            "unchanged since this turn began, and the request asks to change it there. Change that file in Vxm OS "
            "with an [SH] block; a copy on the computer does not count.");
  // A key is the kind of finding, a space and the path; other tests look up the same form.
  EXPECT_TRUE(ht_.said.count("unchanged /work/app/main.c"));
  EXPECT_EQ(check(msg, "I looked at it."), "");

  // A changed time is a change; a missing file is its own finding.
  ht_ = hostTurn{};
  ht_.snap(*tools, msg);
  // The size stays 10 and only the time moves from 1000 to 2000, so the time alone must count as a
  // change.
  box_["/work/app/main.c"] = boxFile(10, 2000);
  EXPECT_EQ(check(msg, "fixed"), "");
  // Still the same turn: the check before said nothing, so no key stands in the way of this
  // finding.
  box_.erase("/work/app/main.c");
  EXPECT_TRUE(base::hasPrefix(check(msg, "fixed"),
                              "Client check (from the client, once this turn; not the user's "
                              "words): /work/app/main.c does not exist in Vxm OS."));
  EXPECT_TRUE(ht_.said.count("missing /work/app/main.c"));

  // An unknown state (the box could not be asked) concludes nothing.
  ht_ = hostTurn{};
  // The file is still erased from `box_`, so an answered call would report it missing; the error
  // has to prevent that.
  offline_ = true;
  ht_.snap(*tools, msg);
  EXPECT_EQ(check(msg, "fixed"), "");
}

TEST_F(ChecksTest, ComputerFileUnchangedOrMissing) {
  put("src/app.c", "int main;");
  const std::string msg = "Fix src/app.c please.";
  ht_.snap(*tools, msg);
  std::string out = check(msg, "done");
  EXPECT_TRUE(ht_.said.count("unchanged here src/app.c")) << out;
  EXPECT_NE(out.find("(" + (fs::path(root) / "src/app.c").string() + ")"), std::string::npos) << out;

  ht_ = hostTurn{};
  ht_.snap(*tools, msg);
  // The text grows from 9 to 28 bytes, so the change shows in the size even if the file's time is
  // too coarse to differ.
  put("src/app.c", "int main(void) { return 0; }");
  EXPECT_EQ(check(msg, "done"), "");

  ht_ = hostTurn{};
  ht_.snap(*tools, "Write out.md here.");
  out = check("Write out.md here.", "done");
  EXPECT_TRUE(ht_.said.count("missing here out.md")) << out;
}

TEST_F(ChecksTest, StrayFileMadeHere) {
  const std::string msg = "Write notes.txt to /work/out/notes.txt";
  ht_.snap(*tools, msg);
  // Made after the snapshot, which is what marks it as new this turn.
  put("notes.txt", "n");
  // The wanted box file exists, so no "missing" finding mixes with the stray one.
  box_["/work/out/notes.txt"] = boxFile(1, 5);
  std::string out = check(msg, "done");
  EXPECT_TRUE(ht_.said.count("stray notes.txt")) << out;
  EXPECT_NE(out.find("notes.txt was made here on the computer (" + (fs::path(root) / "notes.txt").string() +
                     ") this turn, but the request puts it at /work/out/notes.txt in Vxm OS."),
            std::string::npos)
      << out;

  // A name that was already here is not stray.
  ht_ = hostTurn{};
  // This snapshot already sees notes.txt in the folder, so the same file is no longer new.
  ht_.snap(*tools, msg);
  EXPECT_EQ(check(msg, "done"), "");
}

TEST_F(ChecksTest, CopyMadeOnTheBox) {
  const std::string msg = "Build /work/app/main.c and put report.md here.";
  box_["/work/app/main.c"] = boxFile(3, 1);
  // Present on the box but not named in the message, so it appears neither in `worldFiles` nor in
  // the list of files to keep.
  box_["/work/app/util.c"] = boxFile(3, 1);
  ht_.snap(*tools, msg);
  // The folder of the named box file plus the computer file's name gives the place of a mistaken
  // copy; false records that nothing was there when the turn began.
  EXPECT_EQ(ht_.copyBefore, (std::map<std::string, bool>{{"/work/app/report.md", false}}));
  EXPECT_EQ(ht_.worldFiles, (std::vector<std::string>{"/work/app/main.c"}));
  box_["/work/app/report.md"] = boxFile(3, 2);
  // With the file in place here and `changed` set, the "missing here" and "here" findings stay
  // out, and the exact comparison sees the copy alone.
  put("report.md", "r");
  ht_.changed = true;
  std::string out = check(msg, "done");
  EXPECT_EQ(out,
            "Client check (from the client, once this turn; not the user's words): /work/app/report.md was made "
            "in Vxm OS this turn, but the request puts report.md here on the computer, not in /work/app. Remove "
            "it there with an [SH] block (rm /work/app/report.md), and any other file the turn added to /work/app "
            "that the request does not ask for there (a build or a test copy). Keep the files that were in "
            "/work/app when the turn began: main.c.");

  // A turn that started agents leaves the box's files to them.
  ht_ = hostTurn{};
  // Removed before the new snapshot so that the copy again counts as made during the turn; only
  // the spawn line then differs from the case above.
  box_.erase("/work/app/report.md");
  ht_.snap(*tools, msg);
  box_["/work/app/report.md"] = boxFile(3, 2);
  ht_.changed = true;
  EXPECT_EQ(check(msg, "[SH]\nagent spawn -n w 'write it'\n[/SH]\n"), "");
}

TEST_F(ChecksTest, TurnTextFindings) {
  // The pairs differ in one input each: running a command silences "local", a shell block silences
  // "box", and "box" also needs at least one local call.
  struct {
    std::string message, turnText;
    bool ranCmd;
    int64_t localCalls;
    std::vector<std::string> keys;
  } cases[] = {
      {"Serve it on http://localhost:8080 please", "done", false, 0, {"local"}},
      {"Serve it on http://localhost:8080 please", "done", true, 0, {}},
      {"Build the app in the sandbox", "done", false, 1, {"box"}},
      {"Build the app in the sandbox", sh("make", "ok\n"), false, 1, {}},
      {"Build the app in the sandbox", "done", false, 0, {}},
      {"Look at it", sh("cat " + std::string("ROOT") + "/a.c", "x"), false, 0, {"sh-root"}},
      {"use helper agents alpha and beta to review", sh("agent spawn -n alpha 'review a'", "ok"), false, 0, {"helper"}},
  };
  for (auto& c : cases) {
    ht_ = hostTurn{};
    ht_.ranCmd = c.ranCmd;
    ht_.localCalls = c.localCalls;
    std::string text = c.turnText;
    // The temporary folder's path replaces the mark, so the box command refers to a folder that
    // exists only on the computer.
    if (size_t at = text.find("ROOT"); at != std::string::npos) text.replace(at, 4, root);
    std::vector<std::string> keys;
    // Calls the finding step directly, so the `said` keys do not filter the result.
    for (const hostFinding& f : hostFindings(c.message, text, *tools, ht_)) keys.push_back(f.key);
    EXPECT_EQ(keys, c.keys) << c.message;
  }
  auto helper = hostFindings("use helper agents alpha and beta to review", sh("agent spawn -n alpha 'review a'", "ok"),
                             *tools, ht_);
  ASSERT_EQ(helper.size(), 1u);
  // alpha was spawned in the turn text, so the message names beta alone.
  EXPECT_TRUE(base::hasPrefix(helper[0].text,
                              "the request names the helper agent(s) beta, but no agent spawn -n beta "
                              "ran this turn."));
}

TEST_F(ChecksTest, NewGitHere) {
  const std::string msg = "Fix /work/repo/a.c and commit the change.";
  ht_.snap(*tools, msg);
  // Created between snapshot and check; the message asks for the commit in /work/repo, so a
  // repository here is reported.
  fs::create_directory(fs::path(root) / ".git");
  std::string out = check(msg, sh("cd /work/repo && git commit -am fix", "ok"));
  EXPECT_TRUE(ht_.said.count("host-git")) << out;
  // A .git that was there before is the person's own.
  ht_ = hostTurn{};
  ht_.snap(*tools, msg);
  out = check(msg, "done");
  EXPECT_FALSE(ht_.said.count("host-git")) << out;
}

TEST(ShRepeats, CanonAndNear) {
  // Tokens are split at white space, the carriage return included, and sorted by byte: "-" before
  // "/" before "l".
  EXPECT_EQ(hostShCanon("ls  -la\t/x\r"), "-la /x ls");
  // A quoted part keeps its quotes and inner spaces as one token, and an unclosed quote runs to
  // the end of the line.
  EXPECT_EQ(hostShCanon("echo \"a b\" 'c d"), "\"a b\" 'c d echo");
  EXPECT_EQ(hostShCanon(""), "");
  std::string many;
  for (int i = 0; i < 25; i++) many += "w ";
  EXPECT_EQ(hostShCanon(many), std::nullopt);
  EXPECT_TRUE(hostShNear("ls -la /x", "ls /x -la"));
  // "make clean" is one inserted run. Two adjacent lines also pass as one run, but a replaced line
  // ("cd /a" against "cd /b") or insertions at two places do not.
  EXPECT_TRUE(hostShNear("cd /a\nmake\nls", "cd /a\nmake clean\nmake\nls"));
  EXPECT_TRUE(hostShNear("cd /a\nls", "cd /a\nx\ny\nls"));
  EXPECT_FALSE(hostShNear("cd /a\nls", "cd /b\nls"));
  EXPECT_FALSE(hostShNear("cd /a\nls", "x\ncd /a\ny\nls"));
  EXPECT_FALSE(hostShNear("", ""));
  // A block with a line of too many tokens cannot be compared, so it is not near even itself.
  EXPECT_FALSE(hostShNear(many, many));
}

TEST(ShRepeats, WarnThenStop) {
  // The two listings differ only in argument order and so count as one block run twice.
  std::string text = sh("ls -la /x", "nothing\n") + "hmm" + sh("ls /x -la", "nothing\n") + sh("pwd", "/\n");
  hostTurn ht;
  // Two equal runs: the check's threshold warns, the loop's does not.
  EXPECT_EQ(ht.shRepeatCheck(text, 3), std::make_pair(std::string(), false));
  text += sh("ls -la  /x", "nothing\n");
  auto rep = hostShRepeats(text);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->second, 3);
  auto [note, stop] = ht.shRepeatCheck(text, 3);
  EXPECT_FALSE(stop);
  EXPECT_EQ(note,
            "the [SH] block that begins `ls -la /x` ran 3 times this turn with the same output each time; "
            "running it again cannot change that output, so do not send it again. If it looks for something "
            "Vxm OS does not have, that may be on the computer (a file \"here\" or \"in this folder\" is there: "
            "list, read); otherwise change the approach, or tell the user what blocks you.");
  // One more run is not yet a stop; the second one after the warning is.
  text += sh("ls -la /x", "other\n");
  // The output is now different, but after the warning runs are counted whatever they print:
  // warned at 3, silent at 4, stopped at 5.
  EXPECT_EQ(ht.shRepeatCheck(text, 3), std::make_pair(std::string(), false));
  text += sh("ls -la /x", "other\n");
  EXPECT_EQ(ht.shRepeatCheck(text, 3), std::make_pair(std::string(), true));
}

TEST(ShRepeats, FirstLineIsCut) {
  // Blank space before the first command is trimmed, while the space at the end of that line
  // stays.
  EXPECT_EQ(hostShFirstLine("  \n cd /a \nls"), "cd /a ");
  std::string longLine(79, 'a');
  // Bytes 80 and 81 form one character, so a cut at 80 would split it; the result falls back to 79
  // bytes plus the dots.
  longLine += "\xc3\xa9tail";  // a two-byte character across the 80th byte
  EXPECT_EQ(hostShFirstLine(longLine), std::string(79, 'a') + "...");
  EXPECT_EQ(hostShFirstLine(std::string(80, 'b')), std::string(80, 'b'));
}

TEST_F(ChecksTest, StopWhenOnlySoftFindings) {
  std::string text;
  for (int i = 0; i < 2; i++) text += sh("find / -name x", "\n");
  ht_.snap(*tools, "Put x here.");
  // The first check warns (threshold 2); two more runs of the block stop the turn.
  std::string first = check("Put x here.", text);
  EXPECT_NE(first.find("the [SH] block that begins `find / -name x` ran 2 times"), std::string::npos) << first;
  // Brings the count to four, two more than at the warning. The "here" finding was already said,
  // so nothing else is left to report and the check can answer "stop".
  text += sh("find / -name x", "\n") + sh("find / -name x", "\n");
  EXPECT_EQ(check("Put x here.", text), "stop");
  EXPECT_TRUE(ht_.shStop);
}

}  // namespace
}  // namespace vxm
