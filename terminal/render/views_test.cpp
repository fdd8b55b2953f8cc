#include "render/views.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>

#include "render/display.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/test_support.h"

namespace term {
namespace {

uint32_t s_now = 0;
uint32_t fake_clock() { return s_now; }
int s_timer7 = -1;  // the last wish for timer 7 (0: stopped)
void record_timer(int id, int ms) {
  if (id == 7) s_timer7 = ms;
}

class ViewsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    winState().g_client_w = 80 * 12;
    winState().g_client_h = 40 * 24;
    s_now = 1000;
    engineState().g_term_clock = fake_clock;
    presenter().g_set_timer = record_timer;
    s_timer7 = -1;
    lookState().g_chrome_reflow = 0;
    winState().g_chrome_input_at = 0;
    viewsState().g_cutie_focus_id = 0;
    viewsState().g_tv_drag_slot = -1;
    tabs.fill(6);
    tabs.active = 0;
    panelState().g_panel_source = &tabs;
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_settings_open = 0;
    ASSERT_TRUE(term_init(&t, 80, 40));
  }
  void TearDown() override {
    engineState().g_term_clock = nullptr;
    presenter().g_set_timer = nullptr;
    lookState().g_chrome_reflow = 0;
    winState().g_chrome_input_at = 0;
    lookState().g_tab_underlay = 1;
    displayState().g_display.reset();
    displayState().g_display_term = nullptr;
    frameState().g_shown_tab = ShownTab{};
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_settings_open = 0;
    term_free(&t);
    RenderTest::TearDown();
  }
  // One frame's preparation, in the order the frame composer runs it.
  void frame() {
    frameState().g_shown_tab.term = &t;
    chrome_tv_clock();
    tab_layout();
    int top = 0, end = 0;
    panel_term_rows(&top, &end);
    chrome_prepare_display_internal(&t, panel_term_column(), top, end - top, 1);
    chrome_tv_prepare(&t);
  }
  void at(uint32_t ms) {
    s_now = ms;
    frame();
  }
  void feed(const std::string& s) { vt_feed(&t, s.data(), s.size()); }
  // Text from (col, row) of the screen, 0-based.
  void put(int col, int row, const std::string& text) {
    feed("\033[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H" + text);
  }
  // The client pixel in the middle of a view's cell.
  static int px(const TabView& v, int c) { return text_left() + (v.r.x + c) * 12 + 6; }
  static int py(const TabView& v, int r) { return text_top() + (v.r.y + r) * 24 + 12; }
  ListPanelSource tabs;
  Term t{};
};

TEST_F(ViewsTest, SettingsCardSitsTwoRowsBelowThePanelOnAnEmptyScreen) {
  viewsState().g_settings_open = 1;
  frame();
  ASSERT_TRUE(viewsState().g_tvs[0].placed);
  int top = 0, end = 0;
  panel_term_rows(&top, &end);
  EXPECT_EQ(viewsState().g_tvs[0].r.x, panel_term_column());
  EXPECT_EQ(viewsState().g_tvs[0].r.x, 52);
  EXPECT_EQ(viewsState().g_tvs[0].r.y, end + 2);
  EXPECT_EQ(viewsState().g_tvs[0].r.w, 28);
  // A mini view opened next goes below the card, in the same columns.
  int slot = chrome_tv_open_tab(3);
  ASSERT_EQ(slot, 2);
  s_now += 16;
  frame();
  ASSERT_TRUE(viewsState().g_tvs[2].placed);
  EXPECT_GE(viewsState().g_tvs[2].r.y, viewsState().g_tvs[0].r.y + viewsState().g_tvs[0].r.h);
}

TEST_F(ViewsTest, TheCardLinesUpWithThePanelAtEveryWidth) {
  // A top-level window's text keeps a margin on both sides; every width of one cell's range.
  winState().g_text_inset = 1;
  for (int w = 80 * 12; w < 81 * 12; w++) {
    winState().g_client_w = w;
    const int cols = (w - text_left() - text_pad()) / 12, rows = (winState().g_client_h - text_top() - text_pad()) / 24;
    term_free(&t);
    ASSERT_TRUE(term_init(&t, cols, rows));
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_settings_open = 1;
    s_now += 16;
    frame();
    const TabView& card = viewsState().g_tvs[0];
    ASSERT_TRUE(card.placed) << w;
    EXPECT_EQ(text_left() + card.r.x * 12, panel_x0()) << w;
    EXPECT_EQ(card.r.x + 28, cols) << w;  // the panel's last column is the text's last
  }
  winState().g_text_inset = 0;
}

TEST_F(ViewsTest, FifthMiniViewIsRefused) {
  EXPECT_EQ(chrome_tv_open_tab(1), 2);
  EXPECT_EQ(chrome_tv_open_tab(2), 3);
  EXPECT_EQ(chrome_tv_open_tab(3), 4);
  EXPECT_EQ(chrome_tv_open_tab(4), 5);
  EXPECT_EQ(chrome_tv_open_tab(5), -1);
  EXPECT_EQ(chrome_tv_open_tab(2), 3);  // already shown: its slot
  EXPECT_EQ(chrome_tv_open_tab(0), -1);
  EXPECT_EQ(chrome_tv_open_tab(99), -1);
  // A closed tab's view closes with the clock.
  tabs.fill(3);
  frame();
  EXPECT_FALSE(viewsState().g_tvs[5].open);
  EXPECT_EQ(chrome_tv_open_tab(5), -1);
}

TEST_F(ViewsTest, CardCountsDownFadesAndCloses) {
  viewsState().g_settings_open = 1;
  frame();
  EXPECT_EQ(chrome_tv_countdown(0), 10);
  struct Step {
    uint32_t at;
    int open, phase, seconds;
  } steps[] = {{999, 1, 1, 10}, {9000, 1, 1, 1}, {9999, 1, 1, 1}, {10150, 1, 2, 0}, {10299, 1, 2, 0}, {10300, 0, 0, 0}};
  const uint32_t start = s_now;
  for (const Step& st : steps) {
    s_now = start + st.at;
    frame();
    EXPECT_EQ(viewsState().g_tvs[0].open, st.open) << st.at;
    EXPECT_EQ(viewsState().g_tvs[0].phase, st.phase) << st.at;
    EXPECT_EQ(chrome_tv_countdown(0), st.seconds) << st.at;
  }
  EXPECT_EQ(viewsState().g_settings_open, 0);
}

TEST_F(ViewsTest, NarrowTerminalPlacesNoView) {
  term_free(&t);
  ASSERT_TRUE(term_init(&t, 27, 24));
  viewsState().g_settings_open = 1;
  chrome_tv_open_tab(1);
  frame();
  for (const TabView& v : viewsState().g_tvs) EXPECT_FALSE(v.placed);
}

TEST_F(ViewsTest, MiniViewScreenWrapsAndFoldsEmptyLines) {
  std::string word(40, 'w');
  std::string text = "first\r\n\r\n\r\n\r\nsecond " + word;
  vt_feed(&t, text.data(), text.size());
  MiniViewScreen m;
  ASSERT_EQ(mini_view_build(&m, &t, 26, 7, 0), 1);
  auto row = [&](int r) {
    std::string s;
    for (int c = 0; c < 26; c++) s += char(m.cells[size_t(r * 26 + c)].cp);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  // "first", one blank line for the three, "second ", then the word cut at the inner width.
  EXPECT_EQ(row(0), "first");
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(row(2), "second");
  EXPECT_EQ(row(3), std::string(26, 'w'));
  EXPECT_EQ(row(4), std::string(14, 'w'));
  EXPECT_EQ(m.lines, 5);
  // Scrolled far back it stops at the first line, and the scroll is lowered to that.
  ASSERT_EQ(mini_view_build(&m, &t, 26, 3, 1000), 1);
  EXPECT_EQ(m.scroll, 2);
  EXPECT_EQ(m.top, 0);
  EXPECT_STREQ(mini_view_status(false, false, false), "Click to type \u00b7 \u2197 expand");
  EXPECT_STREQ(mini_view_status(false, false, true), "Scroll \u2191 history \u00b7 \u2193 live");
  EXPECT_STREQ(mini_view_status(true, false, false), "Typing \u00b7 Esc returns");
}

// A view settles 450 ms after the text under it last changed, then fades out for 300 ms, jumps
// to where it covers less and fades in; the timer asks for the frames each step needs.
TEST_F(ViewsTest, ViewSettlesThenMovesOffNewText) {
  lookState().g_chrome_reflow = 1;  // the text stays where the program put it
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  const TabView& v = viewsState().g_tvs[2];
  ASSERT_TRUE(v.placed);
  EXPECT_EQ(v.r.x, 52);
  EXPECT_EQ(v.r.y, 12);  // two rows below the panel's end
  for (int r = 12; r < 21; r++) put(40, r, std::string(40, 'x'));
  struct Step {
    uint32_t at;
    int x, phase;
    float alpha;
    int timer;
  } steps[] = {
      {2000, 52, 0, 1, 450},                          // the text changed: wait until it stands still
      {2449, 52, 0, 1, 1},     {2450, 52, 1, 1, 16},  // settled: a better place, the move begins
      {2600, 52, 1, 0.5f, 16}, {2750, 0, 2, 0, 16},   // faded out: jumped
      {2900, 0, 2, 0.5f, 16},  {3050, 0, 0, 1, 0},    // faded in: still, nothing to wait for
      {9000, 0, 0, 1, 0},
  };
  for (const Step& st : steps) {
    at(st.at);
    ASSERT_TRUE(v.placed) << st.at;
    EXPECT_EQ(v.r.x, st.x) << st.at;
    EXPECT_EQ(v.r.y, 12) << st.at;
    EXPECT_EQ(v.anim_phase, st.phase) << st.at;
    EXPECT_NEAR(v.anim_alpha, st.alpha, 0.01) << st.at;
    EXPECT_EQ(s_timer7, st.timer) << st.at;
  }
}

// Input less than 700 ms apart freezes every view where it is; the move comes after the pause.
TEST_F(ViewsTest, TypingKeepsViewsWhereTheyAre) {
  lookState().g_chrome_reflow = 1;
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  const TabView& v = viewsState().g_tvs[2];
  for (int r = 12; r < 21; r++) put(40, r, std::string(40, 'x'));
  for (uint32_t ms = 1100; ms <= 4000; ms += 100) {
    winState().g_chrome_input_at = ms - 50;
    at(ms);
    ASSERT_TRUE(v.placed) << ms;
    EXPECT_EQ(v.r.x, 52) << ms;
    EXPECT_EQ(v.anim_phase, 0) << ms;
  }
  // The last input was at 3950: busy until 4650, then still for 450 ms after the last busy frame.
  at(4649);
  EXPECT_EQ(v.anim_phase, 0);
  at(4700);
  EXPECT_EQ(v.anim_phase, 0);
  at(5098);
  EXPECT_EQ(v.anim_phase, 0);
  at(5099);
  EXPECT_EQ(v.anim_phase, 1);
  // The pointer resting on the view freezes it too, and stops the move it began.
  pointerState().g_mouse_x = px(v, 5);
  pointerState().g_mouse_y = py(v, 3);
  at(5200);
  EXPECT_EQ(v.r.x, 52);
  EXPECT_EQ(v.anim_phase, 0);
  EXPECT_EQ(v.moved_recently, 1);
}

// A tab preview holds the views where they are, as a pointer on the panel does; a stale
// preview is cleared and holds nothing.
TEST_F(ViewsTest, APreviewKeepsViewsWhereTheyAre) {
  lookState().g_chrome_reflow = 1;
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  const TabView& v = viewsState().g_tvs[2];
  ASSERT_EQ(v.r.x, 52);
  for (int r = 12; r < 21; r++) put(40, r, std::string(40, 'x'));
  for (uint32_t ms = 2000; ms <= 4000; ms += 100) {
    panelActs().g_tab_preview[0] = 1;  // the active tab
    panelActs().g_tab_preview[1] = 4;
    at(ms);
    ASSERT_TRUE(v.placed) << ms;
    EXPECT_EQ(v.busy, 1) << ms;
    EXPECT_EQ(v.r.x, 52) << ms;
    EXPECT_EQ(v.anim_phase, 0) << ms;
  }
  // The previewed tab closed: the pair is cleared, and 450 ms after the last held frame the
  // view begins to move off the text.
  panelActs().g_tab_preview[1] = 99;
  at(4100);
  EXPECT_EQ(panelActs().g_tab_preview[0], 0u);
  EXPECT_EQ(panelActs().g_tab_preview[1], 0u);
  EXPECT_EQ(v.busy, 0);
  at(4449);
  EXPECT_EQ(v.anim_phase, 0);
  at(4450);
  EXPECT_EQ(v.anim_phase, 1);
}

// The focus outline marks the mini view of the tab on show: the active one, or the one whose
// row is previewed.
TEST_F(ViewsTest, FocusOutlineFollowsThePreviewedTab) {
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  const TabView& v = viewsState().g_tvs[2];
  ASSERT_TRUE(v.placed);
  struct Case {
    int active;
    uint32_t first, second;
    bool outlined;
    uint32_t left0, left1;
  } cases[] = {
      {0, 0, 0, false, 0, 0},   // tab 1 active, no preview
      {2, 0, 0, true, 0, 0},    // the view's own tab active
      {0, 1, 3, true, 1, 3},    // tab 3 previewed
      {0, 1, 4, false, 1, 4},   // another tab previewed
      {0, 1, 99, false, 0, 0},  // a stale preview is cleared
      {0, 2, 3, false, 0, 0},   // begun over another active tab: stale
  };
  for (const Case& c : cases) {
    tabs.active = c.active;
    panelActs().g_tab_preview[0] = c.first;
    panelActs().g_tab_preview[1] = c.second;
    rec->quads.clear();
    render_tvs_range(2, 6);
    const int top = v.drawn.top * 24 + 2;  // two pixels inside the view's top edge
    bool outline = false;
    for (const QuadInstance& q : drawn())
      outline = outline || (q.u0 == kSolid && rgb(q) == lookState().g_look.outline && q.y0 == top && q.y1 == top + 1 &&
                            q.x1 - q.x0 > 12 * 20);
    EXPECT_EQ(outline, c.outlined) << c.active << " " << c.first << "," << c.second;
    EXPECT_EQ(panelActs().g_tab_preview[0], c.left0) << c.active << " " << c.first << "," << c.second;
    EXPECT_EQ(panelActs().g_tab_preview[1], c.left1) << c.active << " " << c.first << "," << c.second;
  }
}

// The previous place is kept unless the best one is enough better.
TEST_F(ViewsTest, PlacementKeepsThePreviousPlaceUnlessClearlyBetter) {
  struct Costs {
    TvRect prev;
    int prev_costs[3], other[3];
  };
  auto cost = [](const TvRect& r, int c[3], void* p) -> int {
    const Costs& k = *static_cast<const Costs*>(p);
    const int* from = r.x == k.prev.x && r.y == k.prev.y ? k.prev_costs : k.other;
    c[0] = from[0], c[1] = from[1], c[2] = from[2];
    return 1;
  };
  struct Case {
    int prev[3], best[3];
    bool moves;
  } cases[] = {
      {{2, 10, 0}, {1, 8, 0}, false},   // one row and a few cells: stay
      {{3, 30, 0}, {1, 10, 0}, true},   // two rows fewer and a quarter fewer cells
      {{1, 5, 0}, {0, 0, 0}, true},     // nothing covered there
      {{2, 20, 0}, {2, 9, 0}, true},    // more than 7 cells and at least half
      {{2, 17, 0}, {2, 9, 0}, false},   // 8 cells fewer, but not half
      {{0, 0, 100}, {0, 0, 30}, true},  // the third cost: more than 63 and half
      {{0, 0, 90}, {0, 0, 30}, false},
  };
  for (const Case& c : cases) {
    PlacementResult prev{{30, 10, 10, 3}, c.prev[0], c.prev[1], c.prev[2], 11, 1};
    Costs k{prev.r, {c.prev[0], c.prev[1], c.prev[2]}, {c.best[0], c.best[1], c.best[2]}};
    PlacementResult out;
    tq_tv_place(&out, 40, 20, TvRect{0, 0, 10, 2}, 10, 3, &prev, cost, &k);
    ASSERT_TRUE(out.valid);
    EXPECT_EQ(out.r.x != 30 || out.r.y != 10, c.moves) << c.prev[0] << "," << c.prev[1] << "," << c.prev[2];
  }
}

// What a pixel of a drawn view answers; geometry changed since the drawing answers nothing.
TEST_F(ViewsTest, HitTestAnswersTheViewsZones) {
  viewsState().g_settings_open = 1;
  chrome_tv_open_card(1);
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  render_tvs_range(0, 6);
  const TabView& card = viewsState().g_tvs[0];
  const TabView& mini = viewsState().g_tvs[2];
  ASSERT_TRUE(card.placed && mini.placed && viewsState().g_tvs[1].placed);
  struct Case {
    int slot, col, row, zone, out;
  } cases[] = {
      {2, 26, 0, ZONE_VIEW_CLOSE, 2},      {2, 24, 0, ZONE_VIEW_ACTIVATE, 2},    {2, 5, 0, ZONE_VIEW_TITLE, 2},
      {2, 26, 8, ZONE_VIEW_RESIZE, 2},     {2, 27, 8, ZONE_VIEW_RESIZE, 2},      {2, 25, 8, ZONE_VIEW_BODY, 2},
      {2, 3, 4, ZONE_VIEW_BODY, 2},        {0, 26, 0, ZONE_VIEW_CLOSE, 0},       {0, 24, 0, ZONE_VIEW_TITLE, 0},
      {0, 3, 1, ZONE_SETTINGS_SECTION, 0}, {0, 20, 1, ZONE_SETTINGS_SECTION, 1}, {1, 26, 0, ZONE_VIEW_CLOSE, 1},
      {1, 3, 2, ZONE_VIEW_BODY, 1},
  };
  for (const Case& c : cases) {
    const TabView& v = viewsState().g_tvs[c.slot];
    int out = -9;
    EXPECT_EQ(chrome_tv_hit(px(v, c.col), py(v, c.row), &out), c.zone) << c.slot << " " << c.col << "," << c.row;
    EXPECT_EQ(out, c.out) << c.slot << " " << c.col << "," << c.row;
    // The panel's hit test asks the views first.
    out = -9;
    EXPECT_EQ(hit_tabbar(px(v, c.col), py(v, c.row), &out), c.zone);
  }
  int out = 0;
  EXPECT_EQ(chrome_tv_hit(px(mini, 0) - 12, py(mini, 3), &out), 0);  // left of it
  viewsState().g_tvs[2].r.x -= 1;                                    // moved since it was drawn
  EXPECT_EQ(chrome_tv_hit(px(viewsState().g_tvs[2], 3), py(viewsState().g_tvs[2], 4), &out), 0);
}

// A card gives way to the text under it unless the pointer is on it; a mini view never does.
TEST_F(ViewsTest, CardGivesWayToTextUnderIt) {
  lookState().g_chrome_reflow = 1;
  viewsState().g_settings_open = 1;
  at(1000);
  const TabView& v = viewsState().g_tvs[0];
  ASSERT_TRUE(v.placed);
  put(v.r.x + 8, v.r.y + 2, "0123456789a");
  at(1100);  // changed: the card waits where it is
  ASSERT_EQ(v.r.x, 52);
  render_tvs_range(0, 2);
  ASSERT_EQ(v.drawn.count, v.r.h);
  EXPECT_EQ(v.drawn.raised, 0);
  EXPECT_EQ(v.drawn.rows[2].s, 8);
  EXPECT_EQ(v.drawn.rows[2].e, 20);  // the text and the cursor after it
  EXPECT_EQ(v.drawn.rows[1].s, v.drawn.rows[1].e);
  // Its background is the panel's colour, drawn at the card's rows.
  bool panel_fill = false;
  for (const QuadInstance& q : drawn())
    panel_fill = panel_fill ||
                 (q.u0 == kSolid && rgb(q) == lookState().g_look.panel && q.y0 == (v.r.y + 1) * 24 && q.x0 == 52 * 12);
  EXPECT_TRUE(panel_fill);
  pointerState().g_mouse_x = px(v, 3);
  pointerState().g_mouse_y = py(v, 1);
  render_tvs_range(0, 2);
  EXPECT_EQ(v.drawn.raised, 1);
}

// The text laid out around the views is the same whether a frame's layouts were built for it or
// kept from the frame before, and a change to the text is laid out anew.
TEST_F(ViewsTest, TextAroundTheViewsIsLaidOutTheSameEveryFrame) {
  std::string prose;
  for (int i = 0; i < 12; i++)
    prose += "the build finished after the second attempt and the remaining warnings come from the parser\r\n";
  feed("\r\n" + prose + "\r\n" + prose);
  viewsState().g_settings_open = 1;
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  at(1016);
  ASSERT_TRUE(viewsState().g_tvs[0].placed && viewsState().g_tvs[2].placed);
  ASSERT_TRUE(display_valid_for(&t));
  const DisplayScreen first = *displayState().g_display;
  int base = 0;
  {
    // The views do move text: the display holds more layouts than the one under the panel alone.
    std::vector<Cell> snap = display_snapshot(&t);
    std::vector<uint8_t> pinned = display_pinned(&t, snap);
    DisplayScreen d;
    int top = 0, end = 0;
    panel_term_rows(&top, &end);
    ASSERT_TRUE(chrome_display_build(&d, snap.data(), &t, pinned.data(), 1, panel_term_column(), top, end - top));
    base = d.layouts;
  }
  EXPECT_GT(first.layouts, base);
  auto same = [](const DisplayScreen& a, const DisplayScreen& b) {
    return a.cells.size() == b.cells.size() &&
           std::memcmp(a.cells.data(), b.cells.data(), a.cells.size() * sizeof(Cell)) == 0 && a.src == b.src &&
           a.marks == b.marks && a.layouts == b.layouts && a.cursor == b.cursor;
  };
  at(1032);
  EXPECT_TRUE(same(*displayState().g_display, first));
  const TvRect card = viewsState().g_tvs[0].r, mini = viewsState().g_tvs[2].r;
  feed("\0337\033[3;2Hxyz\0338");  // a word written on a row the views make room on
  at(1048);
  EXPECT_FALSE(same(*displayState().g_display, first));
  feed("\0337\033[3;2Hhe \0338");  // and put back
  at(1064);
  ASSERT_TRUE(viewsState().g_tvs[0].r.x == card.x && viewsState().g_tvs[0].r.y == card.y &&
              viewsState().g_tvs[2].r.x == mini.x && viewsState().g_tvs[2].r.y == mini.y);
  EXPECT_TRUE(same(*displayState().g_display, first));
}

// A card put right below the panel in its columns joins it: neither draws the rule between them.
TEST_F(ViewsTest, ACardRightBelowThePanelJoinsIt) {
  int top = 0, end = 0;
  tab_layout();
  panel_term_rows(&top, &end);
  struct Case {
    int pin_x, pin_y, joins;
  } cases[] = {{52, end, 1}, {52, end + 1, 0}, {40, end, 0}};
  for (const Case& c : cases) {
    viewsState().g_tvs[0] = TabView{};
    viewsState().g_settings_open = 1;
    viewsState().g_tvs[0].pinned = 1, viewsState().g_tvs[0].pin_x = c.pin_x, viewsState().g_tvs[0].pin_y = c.pin_y;
    at(s_now + 16);
    ASSERT_TRUE(viewsState().g_tvs[0].placed);
    render_tabbar(winState().g_client_w, winState().g_client_h);
    EXPECT_EQ(panelDraw().g_chrome_join_bottom, c.joins) << c.pin_x << "," << c.pin_y;
    // No outline row at the panel's last pixel row when joined.
    bool rule = false;
    for (const QuadInstance& q : drawn())
      rule = rule || (q.u0 == kSolid && rgb(q) == lookState().g_look.outline && q.y0 == end * 24 - 1 &&
                      q.y1 == end * 24 && q.x1 - q.x0 > 12 * 20);
    EXPECT_EQ(rule, !c.joins) << c.pin_x << "," << c.pin_y;
    rec->quads.clear();
  }
}

// Home stops at the first wrapped line and lowers the stored scroll to it; End is the live end.
TEST_F(ViewsTest, MiniViewScrollsThroughItsTabsHistory) {
  Term other{};
  ASSERT_TRUE(term_init(&other, 60, 10));
  std::string lines;
  for (int i = 0; i < 30; i++) lines += "line " + std::to_string(i) + "\r\n";
  vt_feed(&other, lines.data(), lines.size());
  tabs.tabs[2].term = &other;
  ASSERT_EQ(chrome_tv_open_tab(3), 2);
  at(1000);
  TabView& v = viewsState().g_tvs[2];
  render_tvs_range(2, 6);
  ASSERT_TRUE(viewsState().g_cuties[2].drawn);
  EXPECT_EQ(v.scroll, 0);
  EXPECT_STREQ(mini_view_status(false, false, v.scroll > 0), "Click to type \u00b7 \u2197 expand");
  chrome_tv_scroll(2, 3);  // one wheel notch
  render_tvs_range(2, 6);
  EXPECT_EQ(v.scroll, 3);
  EXPECT_STREQ(mini_view_status(false, false, v.scroll > 0), "Scroll \u2191 history \u00b7 \u2193 live");
  chrome_tv_scroll(2, INT_MAX);  // Home
  render_tvs_range(2, 6);
  // 31 lines (30 and the cursor's) in 7 rows: the first shown line is line 0.
  EXPECT_EQ(viewsState().g_cuties[2].top, 0);
  EXPECT_EQ(v.scroll, 31 - 7);
  chrome_tv_scroll(2, INT_MIN + 1);  // End
  render_tvs_range(2, 6);
  EXPECT_EQ(v.scroll, 0);
  term_free(&other);
}

// The power line of the keep-awake card, from the kernel's power supply entries.
TEST_F(ViewsTest, KeepAwakePowerLine) {
  namespace fs = std::filesystem;
  struct Supply {
    const char* name;
    const char* type;
    const char* online;
    const char* capacity;
    const char* status;
  };
  struct Case {
    std::vector<Supply> supplies;
    const char* line;
  } cases[] = {
      {{}, "Power status unavailable"},
      {{{"AC", "Mains", "1", nullptr, nullptr}}, "Plugged in"},
      {{{"AC", "Mains", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "57", "Charging"}},
       "Plugged in \u00b7 57% charging"},
      {{{"AC", "Mains", "0", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "80", "Discharging"}},
       "On battery \u00b7 80%"},
      {{{"BAT1", "Battery", nullptr, "30", "Discharging"}}, "On battery \u00b7 30%"},
      {{{"BAT1", "Battery", nullptr, "30", "Unknown"}}, "Power status unavailable"},
  };
  const fs::path root = fs::temp_directory_path() / ("vexmoor-power-" + std::to_string(std::random_device{}()));
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const Supply& s : c.supplies) {
      fs::create_directories(root / s.name);
      auto write = [&](const char* file, const char* text) {
        if (text) std::ofstream(root / s.name / file) << text << "\n";
      };
      write("type", s.type);
      write("online", s.online);
      write("capacity", s.capacity);
      write("status", s.status);
    }
    EXPECT_EQ(keep_awake_power_line(root.c_str()), c.line);
  }
  fs::remove_all(root);
  EXPECT_EQ(keep_awake_power_line((root / "none").c_str()), "Power status unavailable");
}

// Around every view of every fixture, on both sides, the displayed text still shows every cell
// of ink once and unchanged, and the cursor; the text under the side panel stays where it was.
TEST_F(ViewsTest, ReflowAroundViewsKeepsEveryInkedCell) {
  int moved = 0, cases = 0;
  for (const auto& path : agent_fixtures()) {
    for (int side : {1, 2}) {
      term_free(&t);
      t = Term{};
      ASSERT_TRUE(term_init(&t, 100, 40));
      winState().g_client_w = 100 * 12;
      // The output starts below the panel's rows, so that the text beside a view may move.
      const std::string text = std::string(12, '\n') + slurp(path);
      vt_feed(&t, text.data(), text.size());
      lookState().g_tab_underlay = side;
      for (TabView& v : viewsState().g_tvs) v = TabView{};
      ASSERT_EQ(chrome_tv_open_tab(2), 2);
      ASSERT_EQ(chrome_tv_open_tab(3), 3);
      // One view put by the person over the text, off the panel on either side.
      viewsState().g_tvs[3].pinned = 1, viewsState().g_tvs[3].pin_x = 56, viewsState().g_tvs[3].pin_y = 12;
      at(1000 + uint32_t(cases) * 20000);
      // The same frame without the views: the panel's layout alone.
      const std::vector<Cell> snap = display_snapshot(&t);
      ASSERT_TRUE(display_valid_for(&t)) << path.filename();
      const DisplayScreen with_views = *displayState().g_display;
      for (TabView& v : viewsState().g_tvs) v.open = 0;
      viewsState().g_settings_open = 0;
      frame();
      ASSERT_TRUE(display_valid_for(&t));
      const char* fault =
          display_check(snap.data(), t.cols, t.rows, with_views, display_cursor_index(&t), with_views.cursor);
      EXPECT_EQ(fault, nullptr) << path.filename() << " side " << side << ": " << (fault ? fault : "");
      int top = 0, end = 0;
      panel_term_rows(&top, &end);
      const int pc = side == 2 ? 0 : panel_term_column();
      for (int y = top; y < end; y++)
        for (int x = pc; x < pc + 28; x++) {
          const size_t i = size_t(y) * 100 + size_t(x);
          EXPECT_EQ(with_views.src[i], displayState().g_display->src[i]) << path.filename() << " " << x << "," << y;
        }
      moved += with_views.layouts - displayState().g_display->layouts;
      cases++;
    }
  }
  EXPECT_GT(cases, 10);
  EXPECT_GT(moved, 0);  // the views do make text move
}

}  // namespace
}  // namespace term
