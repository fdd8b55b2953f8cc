/*
 * Checks the log lines, the BMP writer and the cases where paint_now puts a frame off or draws it
 * after all. The tests set fields behind accessors such as perfLog(), presenter() and
 * frameState(), call the function under test, then read back the log, the counters in rec or the
 * timer request. Hooks and pointers to a test's own objects are cleared before those objects go
 * away. The second group moves a clock by hand instead of sleeping.
 */
#include "render/present.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "render/frame.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

using PresentTest = RenderTest;

// Reading on until fread returns 0 reaches the end of the file, which is what lets stdio code
// write to the same stream again afterwards. A call returns everything logged so far, not just the
// latest line.
std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST_F(PresentTest, PerfLineAfterASecondAndNoneForAnIdleSecond) {
  FILE* f = std::tmpfile();
  perfLog().g_perf_log = f;
  perfLog().g_pf = PerfRecord{};
  perf_tick();  // starts the window
  EXPECT_NE(perfLog().g_pf.start, 0u);
  perfLog().g_pf.start -= 2'000'000'000ull;  // two seconds ago, nothing happened
  perf_tick();
  EXPECT_EQ(contents(f), "");
  EXPECT_EQ(perfLog().g_pf.frames, 0u);
  perfLog().g_pf.start -= 1'000'000'000ull;
  // Ten frames make the averages easy to follow: 5 ms of building gives 0.50 per frame and 20 ms
  // of presenting gives 2.00.
  perfLog().g_pf.frames = 10;
  perfLog().g_pf.bytes = 1'000'000;
  perfLog().g_pf.reads = 3;
  perfLog().g_pf.build_ms = 5;
  perfLog().g_pf.present_ms = 20;
  perf_tick();
  std::string line = contents(f);
  // The rate in front depends on the real time since start, so the match begins at its unit.
  EXPECT_NE(line.find(" MB/s      3 reads "), std::string::npos) << line;
  EXPECT_NE(line.find("build    5.0 ms (0.50/f)  present   20.0 ms (2.00/f)\n"), std::string::npos) << line;
  EXPECT_EQ(perfLog().g_pf.frames, 0u);
  perfLog().g_perf_log = nullptr;
  std::fclose(f);
}

TEST_F(PresentTest, LatencyLineEndsWithoutFrameStatistics) {
  FILE* f = std::tmpfile();
  perfLog().g_lat_log = f;
  std::strcpy(perfLog().g_lat_line, "1.00 2.00 3.00");
  // With no frame statistics the pending text gets -1.00 and -1 as its last two values. Finishing
  // empties the text, so a second call adds no line.
  lat_finish();
  EXPECT_EQ(contents(f), "1.00 2.00 3.00 -1.00 -1\n");
  EXPECT_EQ(perfLog().g_lat_line[0], 0);
  lat_finish();  // nothing pending
  EXPECT_EQ(contents(f), "1.00 2.00 3.00 -1.00 -1\n");
  perfLog().g_lat_log = nullptr;
  std::fclose(f);
}

TEST_F(PresentTest, BmpIsTopDown32Bit) {
  // A name of this run's own: a file another user's run left in the shared folder is not ours.
  std::string path = ::testing::TempDir() + "/frame-" + std::to_string(std::random_device{}()) + ".bmp";
  std::vector<uint8_t> px(3 * 2 * 4, 0x11);
  ASSERT_TRUE(write_bmp(path, 3, 2, px));
  std::ifstream in(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), {});
  // 14 bytes of file header and 40 of info header come first; a row of 3 pixels takes 12 bytes and
  // needs no padding, so the file is 54 + 24 = 78 bytes.
  ASSERT_EQ(d.size(), 54u + 24);
  auto u32 = [&](int at) {
    uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  EXPECT_EQ(d.substr(0, 2), "BM");
  EXPECT_EQ(u32(2), 78u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(int32_t(u32(18)), 3);
  // A negative height marks the rows as stored from the top down.
  EXPECT_EQ(int32_t(u32(22)), -2);
  EXPECT_EQ(d[28], 32);
  std::remove(path.c_str());
  EXPECT_FALSE(write_bmp("/nonexistent-folder/frame.bmp", 3, 2, px));
}

int s_timer_id = 0, s_timer_ms = 0;

TEST_F(PresentTest, SynchronizedOutputPutsTheFrameOff) {
  Term t{};
  ASSERT_TRUE(term_init(&t, 20, 5));
  frameState().g_shown_tab = ShownTab{&t, 1, 0};
  presenter().g_set_timer = [](int id, int ms) { s_timer_id = id, s_timer_ms = ms; };
  vt_feed(&t, "\033[?2026h", 8);
  int before = rec->frames;
  paint_now();
  EXPECT_EQ(rec->frames, before);
  EXPECT_EQ(s_timer_id, 1);
  EXPECT_EQ(s_timer_ms, 20);
  t.sync_tick = term_tick() - 500;  // a program that never ends it: drawn again after ~200 ms
  paint_now();
  EXPECT_EQ(rec->frames, before + 1);
  EXPECT_EQ(rec->presents, 1);
  presenter().g_set_timer = nullptr;
  // The shown tab points at the local t, so it is cleared before term_free.
  frameState().g_shown_tab = ShownTab{};
  term_free(&t);
}

TEST_F(PresentTest, CaptureWithoutPixelsWritesNothingAndClears) {
  presenter().g_snap_path = ::testing::TempDir() + "/none.bmp";
  std::remove(presenter().g_snap_path.c_str());
  // paint_now empties g_snap_path, so the name is kept for the last check.
  std::string path = presenter().g_snap_path;
  paint_now();
  EXPECT_TRUE(presenter().g_snap_path.empty());
  EXPECT_FALSE(std::ifstream(path).good());
}

TEST_F(PresentTest, AtlasResetDuringPanelCaptureFailsTheCapture) {
  quadList().g_chrome_capture = 1;
  quadList().g_chrome_capture_failed = 0;
  glyph_cache_reset();
  EXPECT_EQ(quadList().g_chrome_capture_failed, 1);
  quadList().g_chrome_capture = 0;
  quadList().g_chrome_capture_failed = 0;
  quadList().g_chrome_quad_count = 0;
}

}  // namespace
}  // namespace term

namespace term {
namespace {

// The holds are a few milliseconds long: on the machine's clock a loaded machine can pass
// them between two lines of a test, so the test runs on a clock of its own.
uint32_t s_hold_now = 100000;
uint32_t hold_clock() { return s_hold_now; }

struct HoldTest : RenderTest {
  void SetUp() override {
    RenderTest::SetUp();
    engineState().g_term_clock = hold_clock;
    // Starts far above zero so that term_tick() - 60 neither wraps nor becomes 0, the value of a
    // hold that is not set.
    s_hold_now = 100000;
    ASSERT_TRUE(term_init(&t, 20, 5));
    frameState().g_shown_tab = ShownTab{&t, 1, 0, &holds};
    presenter().g_set_timer = [](int id, int ms) { timers.push_back({id, ms}); };
    timers.clear();
    presenter().g_put_off = 0;
  }
  void TearDown() override {
    presenter().g_set_timer = nullptr;
    frameState().g_shown_tab = ShownTab{};
    presenter().g_put_off = 0;
    term_free(&t);
    engineState().g_term_clock = nullptr;
    RenderTest::TearDown();
  }
  Term t{};
  TabHolds holds;
  // Static because the timer lambda captures nothing; SetUp empties it, since it outlives a test.
  static inline std::vector<std::pair<int, int>> timers;
};

TEST_F(HoldTest, ReflowHoldWaitsWhileTheCursorIsHidden) {
  vt_feed(&t, "\033[?25l", 6);
  holds.reflow_hold = term_tick();
  paint_now();
  EXPECT_EQ(rec->frames, 0);
  EXPECT_EQ(timers.back(), std::make_pair(1, 2));
  EXPECT_NE(presenter().g_put_off, 0u);
  holds.reflow_hold = term_tick() - 60;  // ran out: drawn, the hold is cleared
  paint_now();
  EXPECT_EQ(rec->frames, 1);
  EXPECT_EQ(holds.reflow_hold, 0u);
  EXPECT_EQ(presenter().g_put_off, 0u);
}

TEST_F(HoldTest, ReflowHoldEndsWhenTheCursorShows) {
  // The cursor has not been hidden here, so the hold ends at the first paint although no time has
  // passed.
  holds.reflow_hold = term_tick();
  paint_now();
  EXPECT_EQ(rec->frames, 1);
  EXPECT_EQ(holds.reflow_hold, 0u);
}

TEST_F(HoldTest, ExpectedResizeWaitsAtMostEightMilliseconds) {
  holds.resize_pending = term_tick();
  holds.resize_ms = 5;
  paint_now();
  EXPECT_EQ(rec->frames, 0);
  s_hold_now += 7;  // still inside the 8 ms
  paint_now();
  EXPECT_EQ(rec->frames, 0);
  // The limit counts from g_put_off, so moving that back 9 ms is enough while the clock stands
  // still.
  presenter().g_put_off = term_tick() - 9;
  paint_now();
  EXPECT_EQ(rec->frames, 1);
  holds.resize_ms = 500;  // not expected soon: no wait
  paint_now();
  EXPECT_EQ(rec->frames, 2);
}

TEST_F(HoldTest, NewTabWaitsForThePrompt) {
  holds.new_tab = term_tick();
  paint_now();
  EXPECT_EQ(rec->frames, 0);
  vt_feed(&t, "\033]133;A\007$ ", 10);  // a prompt mark and the prompt
  ASSERT_GE(t.nmarks, 1);
  paint_now();
  EXPECT_EQ(rec->frames, 1);
  EXPECT_EQ(holds.new_tab, 0u);
  EXPECT_EQ(timers.back(), std::make_pair(1, 0));
  holds.new_tab = term_tick() - 60;  // no prompt, but the wait ran out
  vt_feed(&t, "\r", 1);
  paint_now();
  EXPECT_EQ(rec->frames, 2);
  EXPECT_EQ(holds.new_tab, 0u);
}

}  // namespace
}  // namespace term
