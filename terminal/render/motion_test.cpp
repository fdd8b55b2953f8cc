/*
 * Drives the panel's motion through rendered frames on a fake clock, so that waits and fades take
 * no real time. The fixture sets up a 100 by 30 terminal with the panel on the right,
 * commands_at_60 puts text under it, and run() advances clock and frames together. The tests then
 * read the side, the counters and the alpha from the shared state. One test calls the scoring
 * function directly.
 */
#include "render/motion.h"

#include <string>

#include "render/display.h"
#include "render/frame.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

uint32_t s_now = 100000;
uint32_t fake_clock() { return s_now; }

class MotionTest : public RenderTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the values below are laid over what it prepares.
    RenderTest::SetUp();
    engineState().g_term_clock = fake_clock;
    s_now = 100000;
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    winState().g_text_inset = 0;
    ASSERT_TRUE(term_init(&t, 100, 30));
    tabs.fill(2);
    tabs.active = 0;
    panelState().g_panel_source = &tabs;
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
    // The window is exactly 100 by 30 cells of 12 x 24 pixels, so terminal and panel columns line
    // up without an inset.
    winState().g_client_w = 100 * 12;
    winState().g_client_h = 30 * 24;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    winState().g_focused = 1;
    // Far beyond the 700 ms input wait, so a test does not begin in the typing state.
    winState().g_chrome_input_at = s_now - 5000;
    motionState().g_chrome_motion = ChromeMotion{};
  }
  void TearDown() override {
    engineState().g_term_clock = nullptr;
    // The shared state points at t, so it has to let go before term_free.
    frameState().g_shown_tab = ShownTab{};
    displayState().g_display.reset();
    displayState().g_display_term = nullptr;
    motionState().g_chrome_motion = ChromeMotion{};
    panelDraw().g_chrome_motion_alpha = 1;
    term_free(&t);
    RenderTest::TearDown();
  }
  void feed(const std::string& s) { vt_feed(&t, s.data(), s.size()); }
  // Frames every 16 ms for `ms`.
  void run(uint32_t ms) {
    // The bound is inclusive, so run(300) renders 19 frames and advances 304 ms.
    for (uint32_t k = 0; k <= ms; k += 16) {
      s_now += 16;
      render();
    }
  }
  // Fixed rows, command lines from column 60, under the right-hand panel.
  void commands_at_60() {
    // The text takes columns 60 to 93 or 94, and the panel begins at column 72. The left 28
    // columns stay empty, which makes side 2 free of cover.
    for (int r = 0; r < 29; r++)
      feed("\033[" + std::to_string(r + 1) + ";61H$ ls -la /var/tmp/some/long/path/" + std::to_string(r));
    // Parks the cursor in the empty last row, since a cursor counts as ink for the scores.
    feed("\033[30;1H");
  }
  Term t;
  ListPanelSource tabs;
};

TEST_F(MotionTest, OutputUnderThePanelMovesItToTheEmptySideAfterAStill) {
  commands_at_60();
  run(300);
  EXPECT_EQ(lookState().g_tab_underlay, 1);  // not before 450 ms of stillness
  run(400);
  // The search decided on the left side: the panel fades out, moves, and fades in.
  EXPECT_EQ(motionState().g_chrome_motion.searches, 1);
  ASSERT_TRUE(motionState().g_chrome_motion.state == 1 || lookState().g_tab_underlay == 2)
      << motionState().g_chrome_motion.state;
  // Long enough for the rest of the 300 ms fade out and the whole 300 ms fade in.
  run(700);
  EXPECT_EQ(lookState().g_tab_underlay, 2);
  EXPECT_EQ(motionState().g_chrome_motion.moves, 1);
  EXPECT_EQ(motionState().g_chrome_motion.state, 0);
  EXPECT_FLOAT_EQ(panelDraw().g_chrome_motion_alpha, 1);
  // Nothing is covered any more: no further move.
  run(3000);
  EXPECT_EQ(motionState().g_chrome_motion.moves, 1);
  EXPECT_EQ(lookState().g_tab_underlay, 2);
}

TEST_F(MotionTest, InputOrPointingAtThePanelKeepsItWhereItIs) {
  commands_at_60();
  struct Case {
    const char* what;
    int* flag;
  } cases[] = {{"a selection", &pointerState().g_sel_on}, {"a drag of the panel", &panelState().g_panel_dragging}};
  for (const Case& c : cases) {
    *c.flag = 1;
    // More than three times the stillness needed, so only the flag can be what holds the search
    // back.
    run(1500);
    EXPECT_EQ(lookState().g_tab_underlay, 1) << c.what;
    EXPECT_EQ(motionState().g_chrome_motion.searches, 0) << c.what;
    *c.flag = 0;
  }
  // Typing: every key restarts the 700 ms wait.
  for (int i = 0; i < 10; i++) {
    winState().g_chrome_input_at = s_now;
    run(300);
  }
  EXPECT_EQ(motionState().g_chrome_motion.searches, 0);
  // Output that never reaches the panel's columns moves nothing.
  feed("\033[2J\033[2;1Hshort line on the left\033[30;1H");
  run(3000);
  EXPECT_EQ(lookState().g_tab_underlay, 1);
  // A search may well run here, but it ends at once because the current placement covers no row.
  EXPECT_EQ(motionState().g_chrome_motion.moves, 0);
}

TEST_F(MotionTest, ScoresCountCoveredRowsCellsAndCrowding) {
  commands_at_60();
  const std::vector<Cell> snap = display_snapshot(&t);
  // The null map scores the raw snapshot, and cursor -1 leaves the cursor out; only the side
  // differs between the two calls.
  MotionScore right, left;
  chrome_motion_score(&right, snap.data(), nullptr, 100, 30, 1, 1, 10, 1, 1, -1, 1);
  chrome_motion_score(&left, snap.data(), nullptr, 100, 30, 2, 1, 10, 1, 1, -1, 1);
  EXPECT_EQ(right.covered_rows, 10);
  // Rows with a one-digit number end at column 94, leaving 94 - 72 = 22 cells under the panel.
  EXPECT_GE(right.covered_cells, 10 * 22);
  EXPECT_EQ(left.covered_rows, 0);
  EXPECT_EQ(left.side_change, 1);
  EXPECT_EQ(right.side_change, 0);
}

}  // namespace
}  // namespace term
