// Adoption over a Claude config folder laid out by the test: which transcripts become rows,
// their states, lane titles and subagents, the merge into a list, and the helpers the lists share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/adopt.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary folder, and HOME, the Claude config folder and VEXMOOR_XD_DIR
// all point into it, so the scan reads what the test wrote there. The environment belongs to the
// whole process, which is why TearDown has to undo it.
class Adopt : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/adopt-").value_or("");
    ASSERT_FALSE(dir.empty());
    cfg = dir + "/claude";
    fs::create_directories(cfg + "/projects/-work");
    // Saved before the next line overwrites it; TearDown puts this value back.
    home = plat::getEnv("HOME");
    plat::setEnv("HOME", dir + "/home");
    plat::setEnv("CLAUDE_CONFIG_DIR", cfg);
    plat::setEnv("VEXMOOR_NO_WSL", "1");
    plat::setEnv("VEXMOOR_XD_DIR", dir + "/xd");
    // Without the variable the window is a day (86400 seconds), which the ages used in the tests
    // rely on: 48 hours falls outside, 10 minutes and 1 hour fall inside.
    plat::unsetEnv("VEXMOOR_XD_ADOPT_HOURS");
    xdAdoptForget();
  }
  void TearDown() override {
    for (const char* v : {"CLAUDE_CONFIG_DIR", "VEXMOOR_NO_WSL", "VEXMOOR_XD_DIR", "VEXMOOR_XD_ADOPT_HOURS"})
      plat::unsetEnv(v);
    plat::setEnv("HOME", home);
    xdAdoptForget();
    fs::remove_all(dir);
  }
  // A transcript whose first request titles it, in the work folder, written `age` ago.
  std::string transcript(const std::string& sid, const std::string& title, std::chrono::seconds age = 0s,
                         const std::string& cwd = "/home/p/work") {
    std::string path = cfg + "/projects/-work/" + sid + ".jsonl";
    // The unnamed stream closes at the end of this statement, so the bytes are on file before age_
    // sets the time; a later flush would make the file new again. Title and cwd go into the JSON
    // unescaped and must hold no quotes or backslashes. The \n inside the raw string is a JSON
    // escape, so the reply stays on one transcript line but decodes to two lines of text.
    std::ofstream(path)
        << R"({"type":"user","cwd":")" << cwd << R"(","message":{"role":"user","content":")" << title << R"("}})"
        << "\n"
        << R"({"type":"assistant","message":{"model":"opus","content":[{"type":"text","text":"Done.\nAll tests pass."}]}})"
        << "\n";
    age_(path, age);
    return path;
  }
  static void age_(const std::string& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  // Every call runs a scan of its own and returns a copy of the matching row, or nothing when the
  // id is not listed.
  std::optional<rcSessionInfo> row(const std::string& id) {
    for (const auto& r : xdAdoptScan())
      if (r.info.ID == id) return r.info;
    return std::nullopt;
  }
  std::string dir, cfg, home;
};

TEST_F(Adopt, TheWindowReadsHoursWithFractions) {
  struct {
    const char* value;
    // Half an hour is 0.5 * 3600 = 1800 seconds. Text that is no number counts as unset, while a
    // negative number is held at 0. The nullptr case stands for the variable not being set.
    int64_t seconds;
  } cases[] = {{nullptr, 86400}, {"0", 0}, {"0.5", 1800}, {"abc", 86400}, {"-2", 0}, {"2", 7200}};
  for (const auto& k : cases) {
    if (k.value) plat::setEnv("VEXMOOR_XD_ADOPT_HOURS", k.value);
    else plat::unsetEnv("VEXMOOR_XD_ADOPT_HOURS");
    EXPECT_EQ(xdAdoptWindow().count(), k.seconds) << (k.value ? k.value : "unset");
  }
}

TEST_F(Adopt, RecentTranscriptsAreReadOnlyRowsAndOldOrEmptyOnesAreNot) {
  transcript("s-now", "fix the flaky test");
  transcript("s-old", "ancient work", 48h);
  // Creates the file and closes it at once, leaving zero bytes: recent enough for the window, but
  // with nothing to show.
  std::ofstream(cfg + "/projects/-work/s-empty.jsonl");
  auto now = row("a:s-now");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Host, "adopted");
  EXPECT_TRUE(now->ReadOnly);
  EXPECT_EQ(now->State, "running");
  EXPECT_EQ(now->Agent["state"], "working");
  EXPECT_EQ(now->Agent["model"], "opus");
  EXPECT_EQ(now->Cwd, "/home/p/work");
  // The reply has two lines, and the gist is the last of them.
  EXPECT_EQ(now->Gist, "All tests pass.");
  EXPECT_FALSE(row("a:s-old"));
  EXPECT_FALSE(row("a:s-empty"));

  // A written transcript stops counting as running two minutes after its last write.
  transcript("s-idle", "earlier work", 10min);
  // Forgets the scans made above, so that the next one has to look at the folder again and meet
  // the new file.
  xdAdoptForget();
  EXPECT_EQ(row("a:s-idle")->State, "exited");
  EXPECT_EQ(row("a:s-idle")->Gist, "") << "no gist for an exited session outside a lane";

  // With a window of zero even s-now, written moments ago, gives no row.
  plat::setEnv("VEXMOOR_XD_ADOPT_HOURS", "0");
  xdAdoptForget();
  EXPECT_TRUE(xdAdoptScan().empty());
}

TEST_F(Adopt, LaneBriefsTitleTheirRows) {
  // Case is ignored, the colon is optional, and the name ends at a space or comma. A dot inside
  // the name stays (docs.v2), one at its end goes (x9.). A name may not begin with a hyphen, and
  // "lane" inside "planes" does not count; in both cases the whole request stays the title.
  struct {
    const char* title;
    const char* want;
  } cases[] = {
      {"You are lane build-7, working on the parser", "lane build-7"},
      {"you are LANE: docs.v2 (second pass)", "lane docs.v2"},
      {"lane x9. go", "lane x9"},
      {"planes are nice", "planes are nice"},
      {"You are lane -bad, no", "You are lane -bad, no"},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string sid = "lane-" + std::to_string(n++);
    transcript(sid, k.title);
    xdAdoptForget();
    EXPECT_EQ(row("a:" + sid)->Title, k.want) << k.title;
  }
}

TEST_F(Adopt, SubagentsFollowTheirSessionAndAListedSessionIsNotAddedAgain) {
  std::string path = transcript("s-main", "build the thing");
  // Subagent transcripts lie in a folder named after the session id, beside the session's own
  // transcript.
  fs::create_directories(cfg + "/projects/-work/s-main/subagents");
  std::string sub = cfg + "/projects/-work/s-main/subagents/";
  // This one has no meta file, so its title is made from the id in the file name.
  std::ofstream(sub + "agent-abc.jsonl") << "{}\n";
  std::ofstream(sub + "agent-def.jsonl") << "{}\n";
  std::ofstream(sub + "agent-def.meta.json") << R"({"description":"Check the docs","model":"haiku","finished":true})";
  // Five seconds is still a fresh write, so the exited state expected below comes from the
  // finished flag and not from age.
  age_(sub + "agent-def.jsonl", 5s);

  auto merged = xdAdoptMerge({});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].ID, "a:s-main");
  EXPECT_EQ(merged[1].ID, "a:s-main/agent-abc");
  EXPECT_EQ(merged[1].Title, "Subagent abc");
  EXPECT_EQ(merged[1].State, "running");
  EXPECT_EQ(merged[1].Parent, "a:s-main");
  EXPECT_EQ(merged[2].Title, "Check the docs");
  EXPECT_EQ(merged[2].State, "exited");
  EXPECT_EQ(merged[2].Agent["model"], "haiku");
  EXPECT_EQ(xdLiveSubagents("s-main"), 1);
  EXPECT_EQ(xdAdoptPath("a:s-main"), path);

  // The tab carries the same Sid as the transcript, so it takes the place of a:s-main: the count
  // stays at 3, one tab and two subagents.
  rcSessionInfo tab;
  tab.ID = "t4";
  tab.Provider = "claude";
  tab.Sid = "s-main";
  merged = xdAdoptMerge({tab});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].ID, "t4");
  EXPECT_EQ(merged[1].Parent, "t4") << "a subagent of a session in a tab points to the tab";
  EXPECT_EQ(merged[2].Parent, "t4");
}

TEST_F(Adopt, LooseExitedSessionsAreBoundedAndTemporaryOnesDropped) {
  // Ages run from 1h to 1h 39s, so loose-0 is the newest. All are long past the two minutes of a
  // running session and well inside the window; of the 40, the newest 30 stay, loose-0 to
  // loose-29.
  for (int i = 0; i < 40; i++)
    transcript("loose-" + std::to_string(i), "job " + std::to_string(i), 1h + std::chrono::seconds(i));
  // As recent as loose-0, so it would rank among the first 30 if its folder did not rule it out.
  transcript("in-tmp", "scratch", 1h, plat::tempDir() + "/scratch");
  auto merged = xdAdoptMerge({});
  ASSERT_EQ(merged.size(), 30u);
  EXPECT_EQ(merged.front().ID, "a:loose-0");
  EXPECT_EQ(merged.back().ID, "a:loose-29");
}

TEST_F(Adopt, TwoCallersOfANewRecordGetTheSameOne) {
  transcript("s-rec", "record me");
  std::shared_ptr<xdAgent> a, b;
  // Each thread writes its own pointer, and both are joined before either is read. Comparing the
  // shared pointers then checks that they hold the same object, not merely equal ones.
  std::thread one([&] { a = xdAdoptAgent("a:s-rec"); });
  std::thread two([&] { b = xdAdoptAgent("a:s-rec"); });
  one.join();
  two.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->storedState(), "working");
  EXPECT_FALSE(xdAdoptAgent("a:nobody"));
  auto events = a->eventsAfter(0, 0, xdClock::now());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].T, "user");
  EXPECT_EQ(events[0].Text, "record me");
}

TEST(AdoptText, GistLinesAreTrimmedSqueezedAndCut) {
  // The last line with something left after trimming wins. Marks go from both ends but not from
  // the middle, so "## Result: **done** " keeps the inner asterisks; a closing code fence trims to
  // nothing and the line before it is used.
  struct {
    std::string text, want;
  } cases[] = {
      {"first\n\n## Result: **done** \n", "Result: **done"},
      {"the answer\n```\n", "the answer"},
      {"  - a   spaced   line  ", "a spaced line"},
      {"\n \n", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(xdGistLine(k.text), k.want) << k.text;
  // 89 letters and the ellipsis make 90 characters, the longest gist.
  EXPECT_EQ(xdGistLine(std::string(200, 'x')), std::string(89, 'x') + "\u2026");
}

TEST(AdoptText, TemporaryFolders) {
  std::string tmp = plat::tempDir();
  // Folders match by whole path parts: /tmp/x/y lies under /tmp, /tmpfoo does not, and a folder
  // that merely ends in tmp is not temporary.
  struct {
    std::string dir;
    bool temp;
  } cases[] = {{"", false},
               {"/tmp", true},
               {"/tmp/x/y", true},
               {"/tmpfoo", false},
               {tmp + "/a", true},
               {"/home/p/tmp", false},
               {"/private/var/folders/q", true}};
  for (const auto& k : cases) EXPECT_EQ(xdTempDir(k.dir), k.temp) << k.dir;
}

TEST(AdoptText, RepeatedRunsInATemporaryFolderFoldUnderTheNewest) {
  auto run = [](const std::string& id, const std::string& cwd, int64_t last) {
    rcSessionInfo r;
    r.ID = id;
    r.Host = "adopted";
    r.Cwd = cwd;
    r.Title = "smoke test";
    r.Last = last;
    return r;
  };
  // In /tmp/t the newest run is a:2 (30), so a:1 and a:3 get it as parent while all rows keep
  // their places. The two runs in /home/p share a title as well but stay apart, because that
  // folder is not temporary.
  std::vector<rcSessionInfo> rows{run("a:1", "/tmp/t", 10), run("a:2", "/tmp/t", 30), run("a:3", "/tmp/t", 20),
                                  run("a:4", "/home/p", 10), run("a:5", "/home/p", 30)};
  xdFoldRepeats(rows);
  EXPECT_EQ(rows[0].Parent, "a:2");
  EXPECT_EQ(rows[1].Parent, "");
  EXPECT_EQ(rows[2].Parent, "a:2");
  EXPECT_EQ(rows[3].Parent, "");
  EXPECT_EQ(rows[4].Parent, "");
}

}  // namespace
}  // namespace vxm
