#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "deskhost/resume.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    root =
        fs::temp_directory_path() / ("applanes-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                     "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    lanes = (root / "scratch" / "lanes").string();
    dir = (root / "resume").string();
    fs::create_directories(lanes);
    std::ofstream(root / "scratch" / "lane_launch.sh") << "#!/bin/bash\n";
  }
  void TearDown() override { fs::remove_all(root); }
  // A lane folder with a launch.log of one start (and an end when `rc` is not empty).
  void lane(const std::string& name, const std::string& rc, std::chrono::hours age = 0h, bool brief = true,
            const std::string& word = "opus") {
    fs::create_directories(lanes + "/" + name);
    std::ofstream log(lanes + "/" + name + "/launch.log");
    log << "2026-01-01T00:00:00Z start on " << word << "\n";
    if (!rc.empty()) log << "2026-01-01T00:10:00Z done on " << word << " rc=" << rc << "\n";
    log.close();
    if (brief) std::ofstream(lanes + "/" + name + "/brief.txt") << "do it\n";
    fs::last_write_time(lanes + "/" + name + "/launch.log", fs::file_time_type::clock::now() - age);
  }
  void entry(const std::string& name, const std::string& want) {
    resumeEntry e;
    e.Name = name;
    e.Argv = {"/bin/true"};
    e.Want = want;
    ASSERT_FALSE(resumeSave(dir, e));
  }
  std::map<std::string, deskLane> byName(const std::vector<deskLane>& rows) {
    std::map<std::string, deskLane> m;
    for (const auto& r : rows) m[r.Name] = r;
    return m;
  }
  int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  fs::path root;
  std::string lanes, dir;
};

TEST_F(AppLanes, RowsTellStateWhyAndResumeOffer) {
  const std::string sid = "0a1b2c3d-0000-4000-8000-0000000000b1";
  lane("a b", "1");
  lane(std::string(81, 'x'), "1");
  std::ofstream(lanes + "/plainfile") << "x";
  fs::create_directories(lanes + "/nolog");
  lane("old", "1", 37h);
  lane("oldlive", "", 37h);
  lane("done0", "0");
  lane("crashed", "1");
  lane("nobrief", "1", 0h, false);
  lane("byyou", "0");
  entry("byyou", "stopped-by-person");
  lane("gaveup", "1");
  entry("gaveup", "running");
  resumeState st;
  st.Runs["lane:gaveup"].Failed = "crash loop: 3 quick exits in a row; last rc 1: boom";
  ASSERT_FALSE(resumeSaveState(dir, st));
  lane("bysid", "");
  std::ofstream(lanes + "/bysid/session") << sid << "\n";
  lane("booted", "", 1h);
  lane("nkd@x.y", "1", 2h, true, "codex");

  const std::vector<std::string> cmd = {"/bin/bash /s/lane_launch.sh oldlive BRIEF opus",
                                        "node /usr/bin/claude --resume " + sid};
  auto rows = deskLanes(lanes, dir, cmd, now() - 60, now());
  auto m = byName(rows);
  EXPECT_EQ(m.size(), rows.size());
  for (const char* gone : {"a b", "plainfile", "nolog", "old"}) EXPECT_FALSE(m.count(gone)) << gone;
  EXPECT_FALSE(m.count(std::string(81, 'x')));
  struct {
    std::string name, state, why;
    bool resume;
  } want[] = {
      {"oldlive", "running", "", false},
      {"bysid", "running", "", false},
      {"done0", "done", "", false},
      {"crashed", "stopped", "ended with code 1", true},
      {"nobrief", "stopped", "ended with code 1", false},
      {"byyou", "done", "stopped by you; it stays stopped", false},
      {"gaveup", "stopped", "not restarted: crash loop: 3 quick exits in a row; last rc 1: boom", true},
      {"booted", "stopped", "stopped by a restart", true},
      {"nkd@x.y", "stopped", "ended with code 1", true},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(m.count(w.name)) << w.name;
    EXPECT_EQ(m[w.name].State, w.state) << w.name;
    EXPECT_EQ(m[w.name].Why, w.why) << w.name;
    EXPECT_EQ(m[w.name].Resume, w.resume) << w.name;
  }
  EXPECT_EQ(m["bysid"].Sid, sid);
  EXPECT_EQ(m["nkd@x.y"].Account, "codex");
  // Running lanes lead, then the newest change first.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[0].State, "running");
  EXPECT_EQ(rows[1].State, "running");
  EXPECT_EQ(rows.back().Name, "nkd@x.y");
  auto j = m["crashed"].json();
  EXPECT_EQ(j.dump(), R"({"name":"crashed","account":"opus","state":"stopped","why":"ended with code 1","last":)" +
                          std::to_string(m["crashed"].Last) + R"(,"resume":true})");

  // Without the launcher nothing is offered.
  fs::remove(root / "scratch" / "lane_launch.sh");
  EXPECT_FALSE(byName(deskLanes(lanes, dir, cmd, 0, now()))["crashed"].Resume);
  EXPECT_TRUE(deskLanes(lanes + "/missing", dir, cmd, 0, now()).empty());
  EXPECT_TRUE(deskLanes("", dir, cmd, 0, now()).empty());
}

TEST_F(AppLanes, SixtyOneLanesGiveSixtyRowsKeepingTheRunningOne) {
  for (int i = 0; i < 61; i++) lane("l" + std::to_string(i), "1", std::chrono::hours(i % 30));
  auto rows = deskLanes(lanes, dir, {"bash lane_launch.sh l59 b"}, 0, now());
  ASSERT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows[0].Name, "l59");
  for (size_t i = 2; i < rows.size(); i++) EXPECT_GE(rows[i - 1].Last, rows[i].Last);
}

TEST_F(AppLanes, SupervisorWordsAndEngines) {
  entry("w", "running");
  resumeState st;
  const int64_t t = now();
  st.Runs["lane:w"] = resumeRun{.Tries = 1, .NextAt = t + 270, .LastReason = "rc 1: boom"};
  EXPECT_EQ(resumeLaneWords(dir, "w", false, st, t), "comes back in 4m30s (try 2; rc 1: boom)");
  EXPECT_EQ(resumeLaneWords(dir, "w", true, st, t), "");
  st.Runs["lane:w"].LastStart = t;
  EXPECT_EQ(resumeLaneWords(dir, "w", true, st, t).rfind("resumed ", 0), 0u);
  EXPECT_EQ(resumeLaneWords(dir, "w", true, st, t).size(), 13u);
  EXPECT_EQ(resumeLaneWords(dir, "w", false, st, t + 300), "comes back by itself");
  EXPECT_EQ(resumeLaneWords(dir, "nope", false, st, t), "");
  entry("d", "done");
  EXPECT_EQ(resumeLaneWords(dir, "d", false, st, t), "");

  for (auto [word, engine] : std::vector<std::pair<std::string, std::string>>{
           {"sonnet", "opus"}, {"", "opus"}, {"codex", "codex"}, {"grok", "grok"}, {"agy", "agy"}, {"x:y", "x:y"}})
    EXPECT_EQ(deskLaneEngine(word), engine) << word;
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{{"w1", true},
                                                                   {"a@b.c_d-e", true},
                                                                   {".", false},
                                                                   {"..", false},
                                                                   {"a/b", false},
                                                                   {"", false},
                                                                   {std::string(80, 'a'), true},
                                                                   {std::string(81, 'a'), false},
                                                                   {"a b", false}})
    EXPECT_EQ(deskLaneDirName(name), ok) << name;
}

}  // namespace
}  // namespace vxm
