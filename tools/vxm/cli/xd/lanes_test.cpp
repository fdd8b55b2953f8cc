// Lanes over a desk state folder and a lanes root laid out by the test: the index from the
// registry, the session parents and the run logs, notes, boxes and a stop that ends a real
// launcher process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/procs.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "sessions/facts.h"
#include "sessions/resume.h"
#include "xd/lanes.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kC = "cccccccc-0000-4000-8000-000000000003";

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Lanes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/lanes-").value_or("");
    ASSERT_FALSE(dir.empty());
    state = dir + "/state";
    root = dir + "/lanes";
    fs::create_directories(state);
    fs::create_directories(root);
    plat::setEnv("VEXMOOR_ZEZAZE_DIR", state);
    plat::setEnv("VEXMOOR_LANES_DIR", root);
    finder = xdLaneFinder;
    xdLaneFinder = [](const std::string&) { return std::pair<long long, bool>{0, false}; };
  }
  void TearDown() override {
    xdLaneFinder = finder;
    plat::unsetEnv("VEXMOOR_ZEZAZE_DIR");
    plat::unsetEnv("VEXMOOR_LANES_DIR");
    fs::remove_all(dir);
  }
  // A registered lane with its folder.
  std::string lane(const std::string& name, const std::string& sid = "") {
    std::string d = root + "/" + name;
    fs::create_directories(d);
    resumeEntry e;
    e.Name = name;
    e.Sid = sid;
    e.Dir = d;
    e.Argv = {"/bin/true"};
    e.Want = "running";
    EXPECT_FALSE(resumeSave(resumeDir(state), e));
    return d;
  }
  std::string want(const std::string& name) { return resumeEntryNamed(resumeDir(state), name)->Want; }
  std::string dir, state, root;
  std::function<std::pair<long long, bool>(const std::string&)> finder;
};

TEST_F(Lanes, TheIndexTakesEntriesSessionFilesRunLogsAndParents) {
  std::string one = lane("one");
  put(one + "/session", "current: " + kA + "\n");
  put(one + "/run.jsonl", R"({"session_id":")" + kB + "\"}\n");
  std::string two = lane("two", kB);
  put(two + "/run.jsonl", R"({"conversationId": ")" + kC + "\"}\n");
  std::string three = root + "/three";
  put(three + "/run.jsonl",
      R"({"thread_id":")" + kC + "\"}\n{\"sessionId\":\"dddddddd-0000-4000-8000-000000000004\"}\n");
  ASSERT_FALSE(recordParent(state, "claude:eeee", "claude:boss", "tab"));

  auto index = xdLaneIndexIn(state);
  EXPECT_EQ(index[kA].Name, "one");
  EXPECT_EQ(index[kA].Want, "running");
  EXPECT_EQ(index[kB].Name, "two") << "an entry's own session id wins over another's run log";
  EXPECT_EQ(index[kC].Name, "two") << "the first lane found keeps an id";
  EXPECT_EQ(index["dddddddd-0000-4000-8000-000000000004"].Name, "three");
  EXPECT_EQ(index["dddddddd-0000-4000-8000-000000000004"].Want, "");
  EXPECT_FALSE(index.count("eeee")) << "a parent link without a lane";

  EXPECT_EQ(xdLaneOf("a:" + kA)->Name, "one");
  EXPECT_FALSE(xdLaneOf(kA)) << "only adopted ids";
  EXPECT_FALSE(xdLaneOf("a:" + kA + "/agent-x")) << "a subagent is no lane's session";
}

TEST_F(Lanes, ALargeRunLogIsSearchedAtItsEndsOnly) {
  std::string head = R"({"session_id":")" + kA + "\"}\n";
  std::string middle = R"({"session_id":")" + kB + "\"}\n";
  std::string tail = R"({"session_id":")" + kC + "\"}\n";
  std::string pad(100 * 1024, ' ');
  put(dir + "/run.jsonl", head + pad + middle + pad + tail);
  EXPECT_EQ(laneRunIDs(dir + "/run.jsonl"), (std::vector<std::string>{kA, kC}));
  EXPECT_TRUE(laneRunIDs(dir + "/missing.jsonl").empty());
}

TEST_F(Lanes, NotesAreOneLineEachAndAskAStoppedLaneToResume) {
  std::string d = lane("docs");
  auto noted = xdLaneNote("docs", d, "first\r\n\n  second  \nthird", "Ann");
  ASSERT_TRUE(noted) << noted.error().text();
  EXPECT_EQ(*noted, "resuming");
  std::string text = slurp(d + "/NOTE_from_root.txt");
  EXPECT_TRUE(text.starts_with("NOTE from Ann (")) << text;
  EXPECT_TRUE(text.ends_with("Z): first /   second   / third\n")) << text;
  EXPECT_EQ(fs::status(d + "/NOTE_from_root.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(resumeDir(state) + "/clear/lane_docs"));

  xdLaneFinder = [](const std::string&) { return std::pair<long long, bool>{42, true}; };
  EXPECT_EQ(*xdLaneNote("docs", d, "again", ""), "noted");
  EXPECT_NE(slurp(d + "/NOTE_from_root.txt").find("NOTE from the person ("), std::string::npos);

  struct {
    std::string name, folder, text, want;
  } refused[] = {
      {"docs", d, " \r\n ", "nothing to send"},
      {"docs", d, std::string(4001, 'x'), "a note is at most 4000 characters"},
      {"gone", "", "hi", "lane gone has no folder in the registry"},
      {"gone", dir + "/nowhere", "hi", "lane gone's folder is gone"},
  };
  for (const auto& k : refused) {
    auto got = xdLaneNote(k.name, k.folder, k.text, "");
    ASSERT_FALSE(got) << k.want;
    EXPECT_EQ(got.error().text(), k.want);
  }
}

TEST_F(Lanes, BoxesComeFromALockOrTheLanesOwnNotes) {
  std::string d = lane("gpu");
  EXPECT_EQ(xdLaneBox(d), "");
  put(d + "/NOTE_to_root.txt", "rented box 12345678 for the run\nInstance 87654321 up\n");
  EXPECT_EQ(xdLaneBox(d), "vast 87654321");
  put(d + "/NOTE_to_root.txt", "rented box 12345678 for the run\nInstance 87654321 up\n87654321 DESTROYED\n");
  EXPECT_EQ(xdLaneBox(d), "vast 12345678");
  put(d + "/BOX.lock.1", "  h100-a extra\n");
  EXPECT_EQ(xdLaneBox(d), "BOX.lock.1 h100-a");
  base::Error err = xdLaneStop("gpu", d, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "lane gpu has a rented box (BOX.lock.1 h100-a): stop it from its own tab, so its destroy path runs");
  EXPECT_EQ(want("gpu"), "running");
}

TEST_F(Lanes, TheFinderReadsTheProcessList) {
  struct {
    std::string ps, lane;
    std::pair<long long, bool> want;
  } cases[] = {
      {"  40  40 /bin/sh /x/lane_launch.sh build-7 --fast\n", "build-7", {40, true}},
      {"  41  40 /bin/sh /x/lane_launch.sh build-7\n", "build-7", {-41, true}},
      {"  41  40 /bin/sh /x/lane_launch.sh build-70\n", "build-7", {0, false}},
      {"  41  40 lane_launch.sh\n", "build-7", {0, false}},
      {"  1  1 /bin/sh lane_launch.sh build-7\n", "build-7", {-1, true}},
  };
  for (const auto& k : cases) EXPECT_EQ(laneProcIn(k.ps, k.lane), k.want) << k.ps;
}

TEST_F(Lanes, AStopMarksTheLaneAndEndsItsLaunchersGroup) {
  // The finder reads every process of the machine: a name of this run's own is not another
  // run's lane.
  const std::string name = "build-" + std::to_string(plat::currentPid());
  std::string d = lane(name);
  put(dir + "/lane_launch.sh", "trap '' TERM\nwhile :; do sleep 1; done\n");
  command cmd = quietCommand("/bin/sh", {dir + "/lane_launch.sh", name});
  cmd.attrs = procAttrs{spawnNewGroup};
  ASSERT_FALSE(cmd.start());
  xdLaneFinder = finder;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!xdLaneFinder(name).second && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(xdLaneFinder(name).second);

  EXPECT_FALSE(xdLaneStop(name, d, "Ann"));
  EXPECT_EQ(want(name), "stopped-by-person");
  EXPECT_EQ(resumeEntryNamed(resumeDir(state), name)->Why, "stopped by Ann");
  // It ignores the polite signal, so the stop ended it the hard way.
  auto code = cmd.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128 + 9);
  // The launcher's own child, killed with it, may take a moment to be reaped by init.
  end = std::chrono::steady_clock::now() + 60s;
  while (xdLaneFinder(name).second && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(xdLaneFinder(name).second);
}

}  // namespace
}  // namespace vxm
