/*
 * Checks the move job's record, the folder scan, the target's lines and the emitter, mostly from
 * tables that pair an input with the answer it must give. Tests that need files use the MoveFolder
 * fixture, which makes a folder under the system's temporary one and removes it afterwards.
 * goodRec builds a valid record that other tests store, change or spoil. No connection is opened:
 * the target's lines come from a string reader.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "moves/lift.h"
#include "moves/movejob.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kJob = "0123456789abcdef0123456789abcdef";

// The ids of 15 and 65 digits lie just outside the range and are odd as well; the one of 17 lies
// inside it and fails for being odd alone. The "../" case has 32 characters, so its length fits
// and the characters refuse it.
TEST(MoveJob, MoveIDs) {
  struct {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(64, 'F'), true},
      {std::string(65, 'a'), false},
      {std::string(17, 'a'), false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789ABCDEF0123456789abcdef", true},
      {"../../0123456789abcdef0123456789", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMoveID(c.id), c.ok) << c.id;
}

// The members stand in the order in which xdMoveRec::json writes them, because
// RecordsReadBackAsWritten compares the encoded text byte for byte.
nlohmann::ordered_json goodRec(const std::string& job = kJob, const std::string& phase = "send", int64_t at = 100) {
  return {{"job", job},
          {"phase", phase},
          {"peer", "gamma-id"},
          {"to", "beta-id"},
          {"to_name", "beta"},
          {"req_id", "p1"},
          {"exp", {{"tmp", "/tmp/vxm-xd-out-1"}}},
          {"sess", {{"provider", "claude"}, {"sid", "s1"}, {"running", true}}},
          {"lines", nlohmann::ordered_json::array({{{"step", {{"step", "stop"}}}}})},
          {"at", at},
          {"started", 90}};
}

TEST(MoveJob, RecordsReadBackAsWritten) {
  std::string text = base::jsonEncode(goodRec());
  auto r = xdMoveRec::parse(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->toName, "beta");
  EXPECT_EQ(r->reqID, "p1");
  EXPECT_EQ(r->sess.value("sid", ""), "s1");
  ASSERT_EQ(r->lines.size(), 1u);
  EXPECT_EQ(base::jsonEncode(r->json()), text);

  // No lines yet is null in the file; empty origin and request id are left out.
  xdMoveRec fresh{.job = kJob, .phase = "stop", .peer = "p", .to = "t", .toName = "b"};
  auto j = fresh.json();
  EXPECT_TRUE(j["lines"].is_null());
  EXPECT_FALSE(j.contains("origin"));
  EXPECT_FALSE(j.contains("exp"));
  // Null lines must read as no lines, or a job saved before its first step would be thrown away at
  // a restart.
  EXPECT_TRUE(xdMoveRec::parse(base::jsonEncode(j)));
}

TEST(MoveJob, RecordsThatAreRefused) {
  // Spoils one member of a good record, so that the refusal can only come from that member.
  auto with = [](const char* key, nlohmann::ordered_json v) {
    auto r = goodRec();
    r[key] = std::move(v);
    return base::jsonEncode(r);
  };
  auto without = [](const char* key) {
    auto r = goodRec();
    r.erase(key);
    return base::jsonEncode(r);
  };
  // The id "zz23456789abcdef" has a fitting length of 16, so it takes the hex check to refuse it.
  // The "at" of "100" shows that a number in quotes is not converted.
  std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      with("job", std::string(15, 'a')),
      with("job", std::string(65, 'a')),
      with("job", "zz23456789abcdef"),
      with("phase", "going"),
      with("phase", 3),
      with("lines", "x"),
      with("lines", nlohmann::ordered_json::array({1})),
      with("exp", nlohmann::ordered_json::array()),
      with("at", "100"),
      with("to_name", false),
      without("peer"),
      without("started"),
  };
  for (const auto& c : cases) EXPECT_FALSE(xdMoveRec::parse(c)) << c;
}

class MoveFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() /
           ("movejob-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
              .string();
    fs::create_directories(dir + "/moves");
  }
  void TearDown() override { fs::remove_all(dir); }
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before the next call.
  void put(const std::string& name, const std::string& text) { std::ofstream(dir + "/moves/" + name) << text; }
  bool has(const std::string& name) { return fs::exists(dir + "/moves/" + name); }
  std::string dir;
};

TEST_F(MoveFolder, TheScanKeepsOnlyJobsNamedByThemselves) {
  // kJob's record is dated 100 against this now of 1,000,000 and must still be kept, since age
  // counts for the phase "done" alone.
  const int64_t now = 1'000'000;
  std::string other = "fedcba9876543210fedcba9876543210", young = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
              old = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  put(kJob + ".json", base::jsonEncode(goodRec()));
  put("x.json", base::jsonEncode(goodRec(other)));        // misnamed
  put(other + ".json", base::jsonEncode(goodRec(kJob)));  // another job's record
  // Finished 1740 seconds ago, this one is still within the scan's default keep time; the next, at
  // 1860 seconds, is past it.
  put(young + ".json", base::jsonEncode(goodRec(young, "done", now - 29 * 60)));
  put(old + ".json", base::jsonEncode(goodRec(old, "done", now - 31 * 60)));
  put("bad.json", "{\"job\":");  // does not parse
  put("cccccccccccccccc.json", base::jsonEncode(goodRec("cccccccccccccccc", "sleeping")));
  put(kJob + ".json.tmp77.0", "half");  // a writer killed mid-save
  put("notes.txt", "x");
  // A folder whose name ends in .json is neither read nor deleted.
  fs::create_directories(dir + "/moves/sub.json");
  // The link points at a good record, but the scan reads regular files alone: it must remove the
  // link and leave the record it points at.
  fs::create_symlink(dir + "/moves/" + kJob + ".json", dir + "/moves/dddddddddddddddd.json");

  auto kept = xdMoveScan(dir + "/moves", now);
  std::set<std::string> names;
  for (const auto& k : kept) names.insert(k.rec.job);
  EXPECT_EQ(names, (std::set<std::string>{kJob, young}));
  EXPECT_TRUE(has(kJob + ".json"));
  EXPECT_TRUE(has(young + ".json"));
  std::vector<std::string> gone = {"x.json",    other + ".json",         old + ".json",
                                   "bad.json",  "cccccccccccccccc.json", kJob + ".json.tmp77.0",
                                   "notes.txt", "dddddddddddddddd.json"};
  for (const auto& g : gone) EXPECT_FALSE(has(g)) << g;
  EXPECT_TRUE(fs::is_directory(dir + "/moves/sub.json"));
  EXPECT_TRUE(xdMoveScan(dir + "/none", now).empty());
}

TEST(MoveJob, ExportPathsOutsideTheirFolderAreNotTrusted) {
  const std::string t = "/tmp/vxm-xd-out-Ab12";
  struct {
    std::string tmp, state, bundle;
    bool ok;
  } cases[] = {
      {t, t + "/state.tar", t + "/work.bundle", true},
      {t, t + "/state.tar", "", true},
      {t + "/", t + "/state.tar", "", true},
      {"/home/me", "/home/me/state.tar", "", false},
      {"/tmp", "/tmp/state.tar", "", false},
      {"/tmp/vxm-xd-in-x", "/tmp/vxm-xd-in-x/state.tar", "", false},
      {"/tmp/other/vxm-xd-out-1", "/tmp/other/vxm-xd-out-1/state.tar", "", false},
      {"/tmp/vxm-xd-out-1/../..", "/tmp/vxm-xd-out-1/../../state.tar", "", false},
      {t, "/etc/passwd", "", false},
      {t, t + "/state.tar", "/home/me/repo/.git", false},
      {t, t + "/../state.tar", "", false},
      {"", "", "", false},
      {"vxm-xd-out-1", "vxm-xd-out-1/state.tar", "", false},
  };
  // The root is "/tmp" for each case, whatever the system's own is. So "/tmp/other/vxm-xd-out-1"
  // fails for its parent, although its last part has the right prefix, and "vxm-xd-out-1" fails
  // for being relative.
  for (const auto& c : cases)
    EXPECT_EQ(xdExportPathsOK(c.tmp, c.state, c.bundle, "/tmp"), c.ok) << c.tmp << " " << c.state << " " << c.bundle;
}

// From "went" no row leads to rollBack or sendAgain: without the export or the target device the
// session stays stopped. From "stop" each row rolls back, even with the export, the device and the
// files all there.
TEST(MoveJob, RecoveryByPhase) {
  using W = xdRecoverWay;
  struct {
    std::string phase;
    bool exp, target, files;
    W way;
  } cases[] = {
      {"went", true, true, true, W::askTarget},     {"went", true, true, false, W::askTarget},
      {"went", true, false, true, W::stoppedThere}, {"went", false, true, true, W::stoppedThere},
      {"send", true, true, true, W::sendAgain},     {"send", true, true, false, W::rollBack},
      {"send", true, false, true, W::rollBack},     {"send", false, true, false, W::rollBack},
      {"stop", false, true, false, W::rollBack},    {"stop", true, true, true, W::rollBack},
  };
  for (const auto& c : cases)
    EXPECT_EQ(xdRecoverPlan(c.phase, c.exp, c.target, c.files), c.way) << c.phase << c.exp << c.target << c.files;
}

// The line with "ok":"yes" and "placed":1 has the right names with the wrong types. It must read
// as an empty answer and not as an error, and so must the array.
TEST(MoveJob, TheTargetsLines) {
  struct {
    std::string line;
    bool ok, placed, progress;
    std::string error, step, text;
  } cases[] = {
      {R"x({"progress":{"step":"place","text":"still placing the work tree (10 s)"}})x", false, false, true, "",
       "place", "still placing the work tree (10 s)"},
      {R"({"placed":true})", false, true, false, "", "", ""},
      {R"({"ok":true,"result":{"id":"p2"}})", true, false, false, "", "", ""},
      {R"({"ok":false,"error":"claude is not installed on this device"})", false, false, false,
       "claude is not installed on this device", "", ""},
      {R"({"ok":"yes","placed":1,"error":5,"progress":"x","result":[1]})", false, false, false, "", "", ""},
      {R"([1])", false, false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    base::StringReader r(c.line + "\n");
    auto h = xdHandRead(r);
    ASSERT_TRUE(h) << c.line;
    EXPECT_EQ(h->ok, c.ok) << c.line;
    EXPECT_EQ(h->placed, c.placed) << c.line;
    EXPECT_EQ(h->progress, c.progress) << c.line;
    EXPECT_EQ(h->error, c.error) << c.line;
    EXPECT_EQ(h->step, c.step) << c.line;
    EXPECT_EQ(h->text, c.text) << c.line;
  }
  base::StringReader ok(R"({"ok":true,"result":{"id":"p2"}})"
                        "\n");
  EXPECT_EQ(xdHandRead(ok)->result.value("id", ""), "p2");

  // A line just at the limit is read; one byte more is refused before it is all taken in.
  std::string fill(kXdHandLineMax - 12, 'x');
  // The text around the filler takes 10 bytes before it and 2 after it, so a filler of
  // kXdHandLineMax - 12 makes a line of exactly kXdHandLineMax bytes before its newline.
  base::StringReader atLimit("{\"error\":\"" + fill + "\"}\n");
  EXPECT_TRUE(xdHandRead(atLimit));
  base::StringReader over("{\"error\":\"" + fill + "x\"}\n");
  EXPECT_FALSE(xdHandRead(over));
  // The input ends inside a word and without a newline, as when a connection drops. That must be
  // an error, since an empty answer would be taken for a refusal.
  base::StringReader cut(R"({"placed":tr)");
  EXPECT_FALSE(xdHandRead(cut));
}

// 12400 and 12600 ms lie on either side of the half second, so they check the rounding; 3723 s is
// 3600 + 120 + 3.
TEST(MoveJob, ShortDurations) {
  EXPECT_EQ(xdShortDur(0ms), "0s");
  EXPECT_EQ(xdShortDur(12400ms), "12s");
  EXPECT_EQ(xdShortDur(12600ms), "13s");
  EXPECT_EQ(xdShortDur(65s), "1m5s");
  EXPECT_EQ(xdShortDur(3723s), "1h2m3s");
}

TEST_F(MoveFolder, AnExportsFilesAreThereOnlyInItsOwnFolder) {
  // filesThere compares state with tmp and looks at the disk, so this folder need not lie directly
  // in the system's temporary one, as xdExportPathsOK would ask.
  std::string tmp = dir + "/vxm-xd-out-1";
  fs::create_directories(tmp);
  std::ofstream(tmp + "/state.tar") << "t";
  // This second archive exists outside tmp, so the third case fails for its place and not for a
  // missing file.
  std::ofstream(dir + "/state.tar") << "t";
  struct {
    std::string tmp, state, bundle;
    bool there;
  } cases[] = {
      {tmp, tmp + "/state.tar", "", true},
      {tmp, tmp + "/state.tar", tmp + "/work.bundle", false},  // the bundle is gone
      {tmp, dir + "/state.tar", "", false},                    // the archive lies elsewhere
      {"", tmp + "/state.tar", "", false},
      {tmp, "", "", false},
  };
  for (const auto& c : cases) {
    xdExport ex;
    ex.tmp = c.tmp;
    ex.state = c.state;
    ex.bundle = c.bundle;
    EXPECT_EQ(ex.filesThere(), c.there) << c.tmp << " " << c.state << " " << c.bundle;
  }
  std::ofstream(tmp + "/work.bundle") << "b";
  xdExport both;
  both.tmp = tmp;
  both.state = tmp + "/state.tar";
  both.bundle = tmp + "/work.bundle";
  EXPECT_TRUE(both.filesThere());
}

TEST_F(MoveFolder, AJobSavesEveryLineAndEndsOnce) {
  xdMoveJob job;
  job.path = dir + "/moves/" + kJob + ".json";
  job.rec = xdMoveRec{.job = kJob, .phase = "stop", .peer = "p", .to = "t", .toName = "beta"};
  xdEmitter em = job.emitter("beta", "");

  // Taken before the first step, so its signal is the one that step must close.
  auto first = job.from(0);
  EXPECT_TRUE(first.lines.empty());
  // The 60 s are an upper bound: the step below wakes the thread long before.
  std::jthread waiter([w = first.wake] { EXPECT_TRUE(w->waitFor(60s)); });
  em.step("stop", "run", "stopping it on alpha", 0);
  waiter.join();
  EXPECT_TRUE(first.wake->closed());
  EXPECT_FALSE(job.from(0).wake->closed());

  nlohmann::ordered_json exp{{"tmp", "/tmp/vxm-xd-out-1"}};
  job.phase("send", &exp);
  em.step("send", "run", "", 4194304);
  em.fail(base::newError("beta: no answer (tried 3 times in 10s); the session runs on alpha again"));
  em.step("commit", "done", "late", 0);  // after the final line: ignored

  auto all = job.from(0);
  // Two steps and two lines from fail, which marks "send" as failed and then adds the final line.
  // The late step must be missing.
  ASSERT_EQ(all.lines.size(), 4u);
  EXPECT_TRUE(all.done);
  EXPECT_EQ(
      all.lines[0],
      R"({"step":{"t":"move","step":"stop","n":1,"of":7,"state":"run","to":"beta","text":"stopping it on alpha"}})");
  EXPECT_EQ(all.lines[1],
            R"({"step":{"t":"move","step":"send","n":3,"of":7,"state":"run","to":"beta","bytes":4194304}})");
  EXPECT_EQ(all.lines[2], R"({"step":{"t":"move","step":"send","n":3,"of":7,"state":"fail","to":"beta"}})");
  EXPECT_EQ(
      all.lines[3],
      R"({"done":true,"ok":false,"error":"beta: no answer (tried 3 times in 10s); the session runs on alpha again"})");
  auto past = job.from(99);
  EXPECT_TRUE(past.lines.empty());
  // The index 99 is cut to the 4 lines there are, and as no line came between the two snapshots
  // they share one signal.
  EXPECT_EQ(past.wake, all.wake);
  EXPECT_EQ(xdLastStep(all.lines), "send");

  auto saved = xdMoveRec::parse(base::readFile(job.path).value_or(""));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->phase, "done");
  // The final line sets the phase without an export, so the one saved with "send" must still be
  // there.
  EXPECT_EQ(saved->exp.value("tmp", ""), "/tmp/vxm-xd-out-1");
  ASSERT_EQ(saved->lines.size(), 4u);
  EXPECT_EQ(base::jsonEncode(saved->lines[3]), all.lines[3]);
  EXPECT_EQ(fs::status(job.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MoveFolder, AJobWithoutAFolderRunsInMemory) {
  xdMoveJob job;
  job.rec = xdMoveRec{.job = kJob, .phase = "stop", .peer = "p", .to = "t", .toName = "beta"};
  // With no path set, saving does nothing. The "snapshot" plays the step known from before a
  // restart: fail must name it although this emitter reported none.
  job.emitter("beta", "snapshot").fail(base::newError("no"));
  auto got = job.from(0);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_NE(got.lines[0].find(R"("step":"snapshot","n":2,"of":7,"state":"fail")"), std::string::npos) << got.lines[0];
  EXPECT_TRUE(fs::is_empty(dir + "/moves"));
}

}  // namespace
}  // namespace vxm
