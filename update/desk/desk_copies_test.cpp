// The old copies of the app as they lie in real folders, the update mark's place, the sheet's
// times and the swap decision's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "deskupdate/desk_update.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "platgtk/plat.h"

void plat_env_reload();

namespace {

namespace fs = std::filesystem;

// Has to match the first 23 characters of VU_VERSION_BLOB, which come before the version.
const std::string kMarker = std::string("VEXMOOR-UPDATE-") + "VERSION=";

// A scratch folder for copies; the variables the listing reads point into it.
struct Copies : ::testing::Test {
  std::string root;
  void SetUp() override {
    auto made = plat::makeTempDir(plat::tempDir() + "/deskcopies.");
    // A fatal failure here makes the test framework skip the test's body, so no test runs with an
    // empty root.
    ASSERT_TRUE(made.has_value());
    root = *made;
    // Two search folders, separated by a semicolon. The tests put copies into both.
    setenv("VEXMOOR_DESK_COPIES_DIRS", (root + "/a;" + root + "/b").c_str(), 1);
    setenv("VEXMOOR_DESK_TRASH_DIR", (root + "/trash").c_str(), 1);
    fs::create_directories(root + "/a");
    fs::create_directories(root + "/b");
    fs::create_directories(root + "/trash");
    // Comes after the variables are set. TearDown calls it again after removing them, so the next
    // test does not see this one's folders.
    plat_env_reload();
  }
  void TearDown() override {
    unsetenv("VEXMOOR_DESK_COPIES_DIRS");
    unsetenv("VEXMOOR_DESK_TRASH_DIR");
    plat_env_reload();
    // With an error code the removal does not throw, so a leftover file cannot fail a test that
    // has passed.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << bytes;
  }
  // The padding keeps the marker away from the start of the file. The zero bytes end the version,
  // and "tail" after them would show up in the result if the scan read on.
  std::string app(const std::string& version, size_t pad = 100) {
    return std::string(pad, 'x') + kMarker + version + std::string(8, '\0') + "tail";
  }
  std::vector<plat_app_copy> list() { return plat_app_copies(8); }
  // Gives the exit code, or -1 when the program did not start. argv needs at least the program,
  // which is split off because the arguments are passed without it.
  static int run(std::vector<std::string> argv) {
    plat::SpawnOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    plat::Process p;
    if (plat::startChild(o, p)) return -1;
    return plat::waitProcess(p).code;
  }
  // The pointer leads into the caller's vector, so that vector has to outlive it. Null means the
  // path was not listed.
  const plat_app_copy* find(const std::vector<plat_app_copy>& l, const std::string& rel) {
    for (const auto& c : l)
      if (c.path == root + "/" + rel) return &c;
    return nullptr;
  }
};

// Letter case does not matter, and a machine name may follow, also after "linux-". A bare
// "linux-", another system's name or an ending such as ".old" is refused.
TEST(CopiesNames, AppFileNames) {
  struct Case {
    const char* name;
    bool app;
  } cases[] = {
      {"vexmoor-app", true},
      {"VEXMOOR-APP", true},
      {"vexmoor-app-amd64", true},
      {"Vexmoor-App-ARM64", true},
      {"vexmoor-app-linux-x64", true},
      {"vexmoor-app-linux-", false},
      {"vexmoor-app.old", false},
      {"vexmoor", false},
      {"vxm", false},
      {"vexmoor-app-windows-x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat_app_name(c.name), c.app) << c.name;
}

TEST(CopiesMarker, FoundAcrossPiecesAndCut) {
  // Every split point of the marker and its version across two pieces.
  const std::string body = std::string(70, 'z') + kMarker + "2.3.4" + std::string(3, '\0');
  for (size_t piece = 71; piece < 110; piece++) {
    size_t at = 0;
    // Hands out at most one piece per call and returns 0 at the end of the body.
    auto read = [&](char* out, size_t size) -> size_t {
      size_t n = std::min({size, piece, body.size() - at});
      memcpy(out, body.data() + at, n);
      at += n;
      return n;
    };
    EXPECT_EQ(plat_marker_scan(read, piece), "2.3.4") << piece;
  }
  // The piece size of 1 << 20 is far above the length of these texts, so here the pieces do not
  // limit a read.
  auto whole = [](const std::string& text) {
    size_t at = 0;
    return plat_marker_scan(
        [&](char* out, size_t size) {
          size_t n = std::min(size, text.size() - at);
          memcpy(out, text.data() + at, n);
          at += n;
          return n;
        },
        1 << 20);
  };
  EXPECT_EQ(whole("no marker here"), "");
  EXPECT_EQ(whole(kMarker), "");
  EXPECT_EQ(whole(kMarker + "1.0.0 " + kMarker + "9.9.9"), "1.0.0");  // the first one counts
  // Eighty digits come back as 47, the same length at which cp_list cuts a version.
  EXPECT_EQ(whole(kMarker + std::string(80, '7')), std::string(47, '7'));
  // The byte 0x80 would be negative as a signed char and fall below the space, so this case needs
  // the scan to compare unsigned bytes. 0x01 ends the version.
  EXPECT_EQ(whole(kMarker + "1.2\x80x\x01"), "1.2\x80x");  // the run of bytes above the space
}

TEST_F(Copies, WhatIsListedAndWhatIsNot) {
  write("a/vexmoor-app", app("0.9.0"));
  write("a/deep/one/vexmoor-app-amd64", app("1.0.0"));
  write("a/deep/update-desk/staged/9.9.9/vexmoor-app", app("9.9.9"));  // an update folder is not entered
  write("a/other.txt", app("0.1.0"));
  // A fitting name is enough to be listed: without a marker the copy appears with an empty
  // version. a/other.txt is the opposite case, with a marker but no fitting name, and stays out.
  write("b/vexmoor-app-linux-x64", "no marker at all");
  write("b/plain", "x");
  fs::create_symlink(root + "/a/vexmoor-app", root + "/b/vexmoor-app");  // a link
  // Opening a FIFO for reading waits until someone writes to it, so a listing that opened this one
  // could hang.
  ASSERT_EQ(run({"mkfifo", root + "/b/vexmoor-app-arm64"}), 0);          // a FIFO
  fs::create_directories(root + "/b/linked");
  fs::create_directory_symlink(root + "/a", root + "/b/linked/into-a");  // never entered
  write("a/bad\x01name/vexmoor-app", app("0.2.0"));                      // a path with a control byte
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  ASSERT_TRUE(find(l, "a/vexmoor-app"));
  EXPECT_EQ(find(l, "a/vexmoor-app")->version, "0.9.0");
  ASSERT_TRUE(find(l, "a/deep/one/vexmoor-app-amd64"));
  EXPECT_EQ(find(l, "a/deep/one/vexmoor-app-amd64")->version, "1.0.0");
  ASSERT_TRUE(find(l, "b/vexmoor-app-linux-x64"));
  EXPECT_EQ(find(l, "b/vexmoor-app-linux-x64")->version, "");
  // These files are plain data that no process was started from, so none may be marked as running.
  for (const auto& c : l) EXPECT_FALSE(c.running) << c.path;
}

// A folder is listed in place of its app file when it is named like a release and holds just
// release files. One foreign file, a folder name such as "tools", or a second app without a marker
// makes the app files themselves appear.
TEST_F(Copies, AReleaseFolderAloneIsShownWhole) {
  write("a/vexmoor-1.0/vexmoor-app", app("0.5.0"));
  write("a/vexmoor-1.0/vxm", "cli");
  write("a/vexmoor-1.0/vexmoor", "term");
  // The app's own update folder does not count as foreign, so vexmoor-1.0 is still listed whole.
  fs::create_directories(root + "/a/vexmoor-1.0/update-desk");
  write("a/vexmoor-mixed/vexmoor-app", app("0.6.0"));
  write("a/vexmoor-mixed/notes.txt", "the person's own");
  write("a/tools/vexmoor-app", app("0.7.0"));
  // An app file without a marker beside a marked one: moving the folder would take it along.
  write("b/vexmoor-2/vexmoor-app", app("0.8.0"));
  write("b/vexmoor-2/vexmoor-app-amd64", "no marker");
  auto l = list();
  // One whole folder, one app each from vexmoor-mixed and tools, and the two apps in vexmoor-2
  // make five.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_TRUE(find(l, "a/vexmoor-1.0"));
  EXPECT_TRUE(find(l, "a/vexmoor-mixed/vexmoor-app"));
  EXPECT_TRUE(find(l, "a/tools/vexmoor-app"));
  EXPECT_TRUE(find(l, "b/vexmoor-2/vexmoor-app"));
  EXPECT_TRUE(find(l, "b/vexmoor-2/vexmoor-app-amd64"));
}

TEST_F(Copies, AtMostEightAndTheRunningOnesMarked) {
  // Ten copies are more than the eight that list() asks for. The smaller limit of 3 then shows
  // that the argument decides, not a fixed number.
  for (int i = 0; i < 10; i++) write("a/d" + std::to_string(i) + "/vexmoor-app", app("0." + std::to_string(i)));
  EXPECT_EQ(list().size(), 8u);
  EXPECT_EQ(plat_app_copies(3).size(), 3u);
  // A running copy: a real process whose executable is that file.
  fs::remove_all(root + "/a");
  fs::create_directories(root + "/a");
  // A real program under the app's name can be started, so the listing can find a process that
  // runs from this path. The earlier copies were removed so that it is the only entry.
  fs::copy_file("/bin/sleep", root + "/a/vexmoor-app");
  plat::SpawnOptions o;
  o.program = root + "/a/vexmoor-app";
  o.args = {"30"};
  plat::Process child;
  ASSERT_FALSE(plat::startChild(o, child));
  bool running = false;
  // The new process may not show up as running at once, so the listing is repeated every 20 ms for
  // up to 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!running && std::chrono::steady_clock::now() < deadline) {
    auto l = list();
    running = l.size() == 1 && l[0].running;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is killed and waited for before the result is judged and before TearDown removes the
  // folder it runs from.
  plat::killPid(child.pid, plat::sigKill);
  plat::waitProcess(child);
  EXPECT_TRUE(running);
}

TEST_F(Copies, TheTrashFolderTakesFilesAndFolders) {
  write("a/vexmoor-app", app("0.9.0"));
  // The name is already taken in the trash folder, so the moved file becomes vexmoor-app.2 and the
  // earlier one is not overwritten.
  write("trash/vexmoor-app", "an earlier one");
  ASSERT_TRUE(plat_trash((root + "/a/vexmoor-app").c_str()));
  EXPECT_FALSE(fs::exists(root + "/a/vexmoor-app"));
  EXPECT_TRUE(fs::exists(root + "/trash/vexmoor-app.2"));
  write("a/vexmoor-1.0/vexmoor-app", app("0.5.0"));
  ASSERT_TRUE(plat_trash((root + "/a/vexmoor-1.0").c_str()));
  EXPECT_TRUE(fs::exists(root + "/trash/vexmoor-1.0/vexmoor-app"));
  // A path that does not exist is reported as a failure; cp_answer shows its alert on that result.
  EXPECT_FALSE(plat_trash((root + "/a/gone").c_str()));
}

TEST_F(Copies, TheListAgainstThisBuildAndItsText) {
  write("a/old/vexmoor-app", app("0.0.1"));
  // Uses this build's own version, so the case stays "the same version" when the build's number
  // changes.
  write("a/same/vexmoor-app", app(desk_update_version()));
  write("a/new/vexmoor-app", app("99.0.0"));
  write("a/none/vexmoor-app", "no marker");
  auto l = cp_list();
  ASSERT_EQ(l.size(), 4u);
  std::string text = cp_text(l);
  const std::string v = desk_update_version();
  EXPECT_NE(text.find("Another copy: 0.0.1 at " + root + "/a/old/vexmoor-app (older than this one)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Another copy: " + v + " at " + root + "/a/same/vexmoor-app (the same version)"),
            std::string::npos);
  EXPECT_NE(text.find("Another copy: 99.0.0 at " + root + "/a/new/vexmoor-app (newer than this one)"),
            std::string::npos);
  // An empty version compares as older than this build. cp_answer relies on that when it collects
  // the copies whose version could not be read.
  EXPECT_NE(text.find("Another copy: version unknown at " + root + "/a/none/vexmoor-app (older than this one)"),
            std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // Built by hand because the copies above are not running, so the "running now" ending would not
  // be covered.
  cp_entry running;
  running.path = "/x/vexmoor-app";
  running.version = "1.0.0";
  running.running = true;
  running.relation = -1;
  EXPECT_EQ(cp_text({running}), "Another copy: 1.0.0 at /x/vexmoor-app (older than this one, running now)");
}

TEST(UpdateMark, PlaceScalesWithTheCaption) {
  // At scale 1 the mark measures 34 by 18. At 1.5 that becomes 51 by 27.
  cf_rect r = mark_place(1200, 1, 1);
  EXPECT_EQ(r.right - r.left, 34);
  EXPECT_EQ(r.bottom - r.top, 18);
  EXPECT_LE(r.right, cf_buttons(1200, 1).left);  // clear of the caption buttons
  r = mark_place(1200, 1.5, 1);
  EXPECT_EQ(r.right - r.left, 51);
  EXPECT_EQ(r.bottom - r.top, 27);
  // With 0 as the last argument the mark ends 10 short of the width of 1200 instead of left of the
  // caption buttons.
  r = mark_place(1200, 1, 0);
  EXPECT_EQ(r.right, 1190);
  // A width of 10 is less than the mark itself, and its left edge must still not go below zero.
  EXPECT_GE(mark_place(10, 1, 1).left, 0);
}

// The cases sit on both sides of each limit. Division drops the rest: 5399 / 60 gives 89 minutes,
// 5400 / 3600 gives 1 hour, and 172799 / 3600 gives 47 hours. A check time in the future counts as
// none.
TEST(UpdatesSheet, LastChecked) {
  const long long now = 1767225600;
  struct Case {
    long long last;
    const char* text;
  } cases[] = {
      {0, "not yet"},
      {now + 5, "not yet"},
      {now - 30, "just now"},
      {now - 89, "just now"},
      {now - 90, "1 minutes ago"},
      {now - 5399, "89 minutes ago"},
      {now - 5400, "1 hours ago"},
      {now - 172799, "47 hours ago"},
      {now - 172800, "2 days ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(un_last_checked(c.last, now), c.text) << c.last;
}

TEST(SwapDecision, GraceBackoffAndTheLinuxAnswers) {
  desk_autoswap_input in;
  in.installed = 1;
  in.grace = 3;
  in.idle = 120;
  // With a grace of 3, input 5 seconds ago counts as idle and answers 2, while input 2 seconds ago
  // answers 1.
  in.input_age = 5;
  std::string why;
  EXPECT_EQ(desk_autoswap_decide(in, &why), 2);
  EXPECT_EQ(why, "idle moment: the app is not frontmost");
  in.input_age = 2;
  EXPECT_EQ(desk_autoswap_decide(in, &why), 1);
  EXPECT_EQ(why, "in use: input in the last seconds");
  // The numbers fit a doubling from 60: 60 * 16 is 960 at 5. At 7 it would be 60 * 64, or 3840,
  // and the answer stays at 1800.
  EXPECT_EQ(desk_autoswap_backoff(5, 60), 960);
  EXPECT_EQ(desk_autoswap_backoff(7, 60), 1800);
  char buf[200];
  EXPECT_EQ(desk_hotswap_request("/x/vexmoor-app", nullptr, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "{\"ok\":false,\"error\":\"no live swap on Linux yet: the update applies at the next start\"}");
  char lines[4096];
  // Both the return value and the lines are checked, so a failure that is only printed is noticed
  // too.
  EXPECT_EQ(desk_autoswap_selftest(lines, sizeof lines), 0);
  EXPECT_EQ(std::string(lines).find("FAIL"), std::string::npos);
}

}  // namespace

namespace {

// With both variables set, un_pane opens no window: it logs the text and reads the pressed
// button's number from a file beside the log.
TEST(UpdatesSheet, TestModeLogsTheTextAndTakesThePress) {
  auto dir = plat::makeTempDir(plat::tempDir() + "/desksheet.");
  ASSERT_TRUE(dir.has_value());
  const std::string log = *dir + "/pane.log";
  setenv("VEXMOOR_DESK_PANE_LOG", log.c_str(), 1);
  setenv("VEXMOOR_DESK_TEST_HOOKS", "1", 1);
  const char* buttons[4] = {"Done", "Check again", "Automatic", "Ask first"};
  // The stream is a temporary that closes at the end of the statement, so the number is in the
  // file before un_pane looks for it.
  auto press = [&](const char* text) { std::ofstream(log + ".press") << text; };
  press("3");
  EXPECT_EQ(un_pane("first", buttons, 4), 3);
  // A press is used up by the sheet that reads it. Otherwise it would answer the next sheet as
  // well.
  EXPECT_FALSE(fs::exists(log + ".press"));
  press("7");
  EXPECT_EQ(un_pane("second", buttons, 4), 0) << "a number out of range is Done";
  press("x");
  // Text without a number counts as button 0. The next call finds no press file and gives 0 too.
  EXPECT_EQ(un_pane("third", buttons, 4), 0);
  EXPECT_EQ(un_pane("no press", buttons, 4), 0);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The four texts stand in order, so a sheet is logged whether or not a press was waiting for it.
  EXPECT_EQ(all, "== Updates\nfirst\n== Updates\nsecond\n== Updates\nthird\n== Updates\nno press\n");
  unsetenv("VEXMOOR_DESK_PANE_LOG");
  unsetenv("VEXMOOR_DESK_TEST_HOOKS");
  std::error_code ec;
  fs::remove_all(*dir, ec);
}

}  // namespace
