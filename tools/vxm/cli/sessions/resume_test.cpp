#include "sessions/resume.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class ResumeStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/resumestore-").value_or("");
    ASSERT_FALSE(root.empty());
    // Only the path is set; the folder is not made, so the store has to create it on first use.
    dir = root + "/resume";
  }
  void TearDown() override { fs::remove_all(root); }
  // Writes straight to the path, without the lanes lock or an atomic replace. Binary mode keeps
  // the byte counts exact, which the tests of the cuts depend on.
  void put(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << body;
  }
  // A FIFO in a file's place, made by the system's own tool.
  static bool makeFifo(const std::string& path) {
    plat::SpawnOptions o;
    o.program = "mkfifo";
    o.args = {path};
    plat::Process p;
    return !plat::startChild(o, p) && plat::waitProcess(p).code == 0;
  }
  // Name and argv are the least that resumeEntryFrom accepts. The program is never started here.
  static resumeEntry lane(const std::string& name) {
    resumeEntry e;
    e.Name = name;
    e.Argv = {"/bin/true"};
    e.Want = "running";
    return e;
  }
  std::string root, dir;
};

TEST_F(ResumeStore, EntryRoundTripsInFieldOrderAndBadFilesAreInvisible) {
  resumeEntry e = lane("w1");
  e.Dir = "/x/w1";
  // Given with B first; the file below must list A first.
  e.Env = {{"B", "2"}, {"A", "1"}};
  e.Added = 7;
  ASSERT_FALSE(resumeSave(dir, e));
  auto body = base::readFile(resumeEntryPath(dir, "w1")).value_or("");
  EXPECT_EQ(body,
            "{\n \"kind\": \"lane\",\n \"name\": \"w1\",\n \"dir\": \"/x/w1\",\n \"argv\": [\n  \"/bin/true\"\n ],\n"
            " \"env\": {\n  \"A\": \"1\",\n  \"B\": \"2\"\n },\n \"want\": \"running\",\n \"added\": 7\n}\n");
  struct stat sb {};
  ASSERT_EQ(::stat(resumeEntryPath(dir, "w1").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  const std::string lanes = dir + "/lanes/";
  // From here each file breaks one rule: no JSON, no arguments, a name starting with "-", a name
  // of 81 characters, an argument that is a number, a text for "added".
  put(lanes + "a.json", "{nope");
  put(lanes + "b.json", R"({"kind":"lane","name":"b","argv":[],"want":"running"})");
  put(lanes + "c.json", R"({"kind":"lane","name":"-x","argv":["a"],"want":"running"})");
  put(lanes + "d.json", R"({"kind":"lane","name":")" + std::string(81, 'd') + R"(","argv":["a"]})");
  put(lanes + "e.json", R"({"kind":"lane","name":"e","argv":["a", 3]})");
  put(lanes + "f.json", R"({"kind":"lane","name":"f","argv":["a"],"added":"soon"})");
  // Twice the entry limit of 1 MiB.
  put(lanes + "g.json", std::string(2 << 20, ' '));
  fs::create_directory(lanes + "h.json");
  // The link points at a good entry, so it stays invisible only if links are refused. The FIFO
  // after it would hang a reader that opens it in blocking mode.
  fs::create_symlink(resumeEntryPath(dir, "w1"), lanes + "i.json");
  ASSERT_TRUE(makeFifo(lanes + "j.json"));
  // Two files may carry one name; both show, and saving writes the file of that name.
  put(lanes + "z.json", R"({"kind":"lane","name":"w1","argv":["b"],"want":"done"})");
  auto all = resumeEntries(dir);
  // Only w1.json and z.json are left, in the order of their file names.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Argv[0], "/bin/true");
  EXPECT_EQ(all[1].Want, "done");
  EXPECT_EQ(all[0].Env.at("A"), "1");
  EXPECT_TRUE(resumeEntries(root + "/none").empty());
}

TEST_F(ResumeStore, TheKeptReaderSeesWhatAFreshReadSees) {
  ASSERT_FALSE(resumeSave(dir, lane("w1")));
  ASSERT_FALSE(resumeSave(dir, lane("w2")));
  const std::string lanes = dir + "/lanes/";
  put(lanes + "bad.json", "{nope");
  resumeEntryCache cache;
  // The plain reader is the measure: after any change, the cached one must give the same entries
  // in the same order. Each call also brings the cache up to date.
  auto same = [&] {
    auto fresh = resumeEntries(dir), kept = resumeEntries(dir, cache);
    if (fresh.size() != kept.size()) return false;
    for (size_t i = 0; i < fresh.size(); i++)
      if (base::jsonEncode(resumeEntryJSON(fresh[i])) != base::jsonEncode(resumeEntryJSON(kept[i]))) return false;
    return true;
  };
  ASSERT_TRUE(same());
  // The steps build on each other and share one cache, so their order matters. From w1, w2 and a
  // broken file, the counts run 2, 1, 2, 1, 0, 1.
  struct step {
    const char* what;
    std::function<void()> change;
    size_t count;
  } steps[] = {
      {"a want changed", [&] { ASSERT_FALSE(resumeSetWant(dir, "w1", "done", "finished")); }, 2},
      {"a file removed", [&] { fs::remove(resumeEntryPath(dir, "w2")); }, 1},
      {"a bad file mended", [&] { put(lanes + "bad.json", R"({"kind":"lane","name":"bad","argv":["a"]})"); }, 2},
      {"a good file spoiled in place", [&] { put(lanes + "bad.json", "{nope, really not JSON at all}"); }, 1},
      {"the folder gone", [&] { fs::remove_all(lanes); }, 0},
      {"a lane again", [&] { ASSERT_FALSE(resumeSave(dir, lane("w3"))); }, 1},
  };
  for (const auto& st : steps) {
    st.change();
    EXPECT_TRUE(same()) << st.what;
    // `same` has just refreshed the cache, so this read finds the files unchanged and checks the
    // entries that were kept.
    EXPECT_EQ(resumeEntries(dir, cache).size(), st.count) << st.what;
  }
  EXPECT_EQ(resumeEntries(dir, cache)[0].Name, "w3");
}

TEST_F(ResumeStore, WantChangesOfManyWritersAreNeverLost) {
  // 4 threads with 25 rounds each add 1 to every entry, so each must end at 4 * 25 = 100.
  for (int i = 0; i < 4; i++) ASSERT_FALSE(resumeSave(dir, lane("l" + std::to_string(i))));
  // Each thread bumps the count in "why" of every entry; a lost update leaves a lower count.
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int n = 0; n < 25; n++)
        for (int i = 0; i < 4; i++)
          (void)resumeEdit(dir, "l" + std::to_string(i), [](resumeEntry& e) {
            e.Why = std::to_string(e.Why.empty() ? 1 : std::stoi(e.Why) + 1);
            return true;
          });
    });
  // Destroying a jthread joins it, so the writers are done before the entries are read.
  ts.clear();
  for (const auto& e : resumeEntries(dir)) EXPECT_EQ(e.Why, "100") << e.Name;
  // True means an error: an edit never creates a missing lane, and further down the name "../x" is
  // refused.
  EXPECT_TRUE(resumeSetWant(dir, "missing", "done", "x"));
  ASSERT_FALSE(resumeSetWant(dir, "l0", "stopped-by-person", "vxm desk resume stop"));
  auto e = resumeEntryNamed(dir, "l0");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Want, "stopped-by-person");
  EXPECT_EQ(e->Why, "vxm desk resume stop");
  EXPECT_TRUE(resumeSetWant(dir, "../x", "done", "x"));
}

TEST_F(ResumeStore, StateLeavesOutEmptyFieldsAndBadStateIsEmpty) {
  resumeState st;
  st.At = 5;
  st.Pid = 9;
  st.Net = "ok";
  st.Runs["lane:w1"].Tries = 2;
  st.Runs["lane:w1"].Failed = "crash loop";
  // A run with nothing set must still be saved, as {}.
  st.Runs["tab:claude:s"] = {};
  ASSERT_FALSE(resumeSaveState(dir, st));
  auto body = base::readFile(dir + "/state.json").value_or("");
  // Entry files end in a newline; the state file does not.
  EXPECT_NE(body.back(), '\n');
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["runs"]["lane:w1"], nlohmann::json::parse(R"({"tries":2,"failed":"crash loop"})"));
  EXPECT_EQ(j["runs"]["tab:claude:s"], nlohmann::json::object());
  auto back = resumeLoadState(dir);
  EXPECT_EQ(back.Pid, 9);
  EXPECT_EQ(back.Runs.at("lane:w1").Tries, 2);
  // In turn: no JSON, JSON that is not an object, members of the wrong type, and a run that is not
  // an object.
  for (std::string bad : {"not json", "[1]", R"({"pid":"x","runs":[]})", R"({"runs":{"a":3}})"}) {
    put(dir + "/state.json", bad);
    auto s = resumeLoadState(dir);
    EXPECT_EQ(s.Pid, 0) << bad;
    EXPECT_TRUE(s.Runs.empty()) << bad;
  }
  fs::remove(dir + "/state.json");
  // Loading must come back at once with the empty state instead of waiting for a writer.
  ASSERT_TRUE(makeFifo(dir + "/state.json"));
  EXPECT_TRUE(resumeLoadState(dir).Runs.empty());
}

TEST_F(ResumeStore, EventsMarksNotesAndClears) {
  resumeEvent(dir, "start", "lane:w1", "started");
  resumeEvent(dir, "wake", "", "woke");
  auto body = base::readFile(dir + "/events.jsonl").value_or("");
  ASSERT_EQ(std::count(body.begin(), body.end(), '\n'), 2);
  auto first = body.substr(0, body.find('\n'));
  EXPECT_EQ(first.find("{\"key\":\"lane:w1\",\"kind\":\"start\",\"ts\":\""), 0u) << first;
  EXPECT_NE(first.find("\"what\":\"started\"}"), std::string::npos);

  // The "x-" in front shows that an id only has to contain a UUID, not be one.
  const std::string sid = "x-0a1b2c3d-0000-4000-8000-00000000000a";
  EXPECT_FALSE(resumeTabStopped(dir, "claude", sid));
  // The spelling with ":" is planted by hand; the one with "_" comes from resumeStoppedFile
  // further down.
  put(dir + "/stopped/claude:" + sid, "t\n");
  EXPECT_TRUE(resumeTabStopped(dir, "claude", sid));
  put(resumeStoppedFile(dir, "codex", sid), "t\n");
  EXPECT_TRUE(resumeTabStopped(dir, "codex", sid));
  EXPECT_FALSE(resumeTabStopped(dir, "..", sid));

  put(dir + "/onresume/" + sid + ".txt", "  go on\n\n");
  EXPECT_EQ(resumePrompt(dir, sid), "go on");
  put(dir + "/onresume/plain.txt", "hi");
  // The file exists, but "plain" holds no UUID, so it is not read.
  EXPECT_EQ(resumePrompt(dir, "plain"), "");

  resumeClearFailed(dir, "tab:claude:" + sid);
  EXPECT_EQ(base::readFile(dir + "/clear/tab_claude_" + sid).value_or(""), "tab:claude:" + sid + "\n");
  // A key with a slash is dropped before any path is built from it.
  resumeClearFailed(dir, "lane:../../x");
  EXPECT_FALSE(fs::exists(root + "/x"));
}

TEST_F(ResumeStore, LaneFolderReaders) {
  const std::string ld = root + "/w1";
  struct {
    // An empty log means that no launch.log is written. The other cases cover a start after an
    // end, an end without rc=, short lines, an unreadable stamp (-1) and a line one byte over the
    // limit, after which the "rc=9" is not seen.
    std::string log;
    int64_t start;
    std::string exit, word;
  } cases[] = {
      {"", 0, "", ""},
      {"2026-01-02T03:04:05Z start on opus\n2026-01-02T03:05:05Z done on opus rc=0\n", 1767323045, "0", "opus"},
      {"2026-01-02T03:04:05Z done on opus rc=1\n2026-01-02T03:04:06Z start on sonnet x\n", 1767323046, "", "sonnet"},
      {"2026-01-02T03:04:05Z start on a\n2026-01-02T03:05:05Z done on a signal\n", 1767323045, "?", "a"},
      {"2026-01-02T03:04:05Z start on a\nshort line\n2026-01-02T03:05:05Z done on a rc=2 rc=3\n", 1767323045, "3", "a"},
      {"garbage start on a\n", -1, "", "a"},
      {"2026-01-02T03:04:05Z start on a\n" + std::string(kLaneLogLine + 1, 'x') +
           "\n2026-01-02T03:05:05Z done on a rc=9\n",
       1767323045, "", "a"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ld);
    fs::create_directories(ld);
    if (!c.log.empty()) put(ld + "/launch.log", c.log);
    auto info = deskLaneLog(ld + "/launch.log");
    EXPECT_EQ(info.start, c.start) << c.log.substr(0, 80);
    EXPECT_EQ(info.exit, c.exit) << c.log.substr(0, 80);
    EXPECT_EQ(info.word, c.word) << c.log.substr(0, 80);
    EXPECT_EQ(resumeLaneEnd(ld).exit, c.exit);
  }

  std::string r301(300, 'r');
  // 301 characters, one over the limit of 300, so a cut result loses exactly the "A".
  r301 = "A" + r301;
  // Read from the end, the broken line and the one with a blank after "type": are passed over
  // before the real result is reached.
  put(ld + "/run.jsonl",
      "{\"type\":\"result\",\"result\":\"" + r301 + "\",\"is_error\":false}\n{\"type\": \"result\"}\n{bad\n");
  EXPECT_EQ(resumeResultText(ld + "/run.jsonl"), std::string(300, 'r'));
  put(ld + "/run.jsonl", "{\"type\":\"result\",\"result\":\"" + r301 + "\",\"is_error\":true}\n");
  EXPECT_EQ(resumeResultText(ld + "/run.jsonl"), "error: " + r301);
  put(ld + "/run.err", "boom\n");
  EXPECT_EQ(resumeLaneEnd(ld).output, "error: " + r301 + "\nboom\n");

  // 11 + 65511 + 14 = 65536 bytes, exactly what deskLaneNote reads.
  std::string whole = "first line\n" + std::string(65536 - 11 - 14, 'p') + "\nREPORT READY\n";
  ASSERT_EQ(whole.size(), 65536u);
  put(ld + "/NOTE_to_root.txt", whole);
  EXPECT_EQ(deskLaneNote(ld + "/NOTE_to_root.txt"), "REPORT READY");
  // 3 + 65534 = 65537 bytes, one more than is read; the long line is then cut to 159 characters
  // and "...".
  put(ld + "/NOTE_to_root.txt", "ab\n" + std::string(65534, 'q'));
  EXPECT_EQ(deskLaneNote(ld + "/NOTE_to_root.txt"), std::string(159, 'q') + "...");
  // Exactly 160 characters stay whole, and the blank lines after them are ignored.
  put(ld + "/NOTE_to_root.txt", "x\n" + std::string(160, 'n') + "\n \n");
  EXPECT_EQ(deskLaneNote(ld + "/NOTE_to_root.txt"), std::string(160, 'n'));
  put(ld + "/launch.log", "2026-01-02T03:04:05Z start on a\n");
  // The note is written now, later than the logged start, so it counts for this run.
  put(ld + "/NOTE_to_root.txt", "REPORT READY\n");
  EXPECT_TRUE(resumeLaneEnd(ld).reportReady);

  resumeEntry e = lane("w1");
  e.Dir = ld;
  resumeReport(dir, e, "crash loop");
  auto rep = base::readFile(dir + "/REPORT.txt").value_or("");
  EXPECT_NE(rep.find(" resume: lane w1 not restarted: crash loop\n"), std::string::npos);
  EXPECT_EQ(base::readFile(ld + "/RESUME_FAILED.txt").value_or(""), rep);
}

TEST_F(ResumeStore, NoteOfOneByteTooManyLosesItsFirstByte) {
  // 2 + 65533 + 1 = 65536 bytes fit whole. One more blank makes the read start at offset 1, which
  // drops the "Z".
  const std::string p = root + "/note";
  put(p, "Zc" + std::string(65533, ' ') + "\n");
  ASSERT_EQ(fs::file_size(p), 65536u);
  EXPECT_EQ(deskLaneNote(p), "Zc");
  put(p, "Zc" + std::string(65534, ' ') + "\n");
  EXPECT_EQ(deskLaneNote(p), "c");
}

}  // namespace
}  // namespace vxm
