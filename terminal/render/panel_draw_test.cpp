#include <algorithm>
#include <string>

#include "render/display.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/panel.h"
#include "render/views.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

class PanelDrawTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    winState().g_client_w = 80 * 12;
    winState().g_client_h = 14 * 24;
    tabs.fill(3);
    tabs.active = 0;
    panelState().g_panel_source = &tabs;
    ASSERT_TRUE(term_init(&t, 80, 14));
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
  }
  void TearDown() override {
    frameState().g_shown_tab = ShownTab{};
    displayState().g_display.reset();
    displayState().g_display_term = nullptr;
    term_free(&t);
    RenderTest::TearDown();
  }
  std::vector<QuadInstance> panel() {
    render();
    r_flush();
    rec->quads.clear();
    render_tabbar(winState().g_client_w, winState().g_client_h);
    return drawn();
  }
  /// Glyph quads on panel row `row`, as panel columns.
  std::vector<int> glyph_cols(const std::vector<QuadInstance>& q, int row) {
    std::vector<int> cols;
    for (const auto& x : q)
      if (x.u0 != kSolid && x.y0 >= row * 24 && x.y1 <= (row + 1) * 24) cols.push_back((x.x0 - panel_x0()) / 12);
    std::sort(cols.begin(), cols.end());
    return cols;
  }
  /// The ASCII text of panel row `row` (a blank where no glyph is drawn, "?" for others) and
  /// the colour of each column's glyph.
  std::string row_text(const std::vector<QuadInstance>& q, int row, std::vector<uint32_t>* colours = nullptr) {
    std::string out(28, ' ');
    if (colours) colours->assign(28, 0);
    const FontFace* saved = fontState().g_cf;
    fontState().g_cf = fontState().g_font;
    for (const auto& x : q) {
      if (x.u0 == kSolid || x.y0 < row * 24 || x.y1 > (row + 1) * 24) continue;
      const int col = (x.x0 - panel_x0()) / 12;
      if (col < 0 || col >= 28) continue;
      char c = '?';
      for (int cp = 33; cp < 127 && c == '?'; cp++) {
        int w = 0, h = 0, wide = 0;
        const int slot = glyph_slot(cp, &w, &h, &wide);
        if (x.u0 == slot % kSlotsPerRow * kSlotSize && x.v0 == slot / kSlotsPerRow * kSlotSize) c = char(cp);
      }
      out[size_t(col)] = c;
      if (colours) (*colours)[size_t(col)] = rgb(x);
    }
    fontState().g_cf = saved;
    return out;
  }
  /// Solid quads of one colour that lie inside pixel box [x0, x1) x [y0, y1).
  static std::vector<QuadInstance> solids_in(const std::vector<QuadInstance>& q, uint32_t colour, int x0, int y0,
                                             int x1, int y1) {
    std::vector<QuadInstance> out;
    for (const auto& x : q)
      if (x.u0 == kSolid && rgb(x) == colour && x.a == 255 && x.x0 >= x0 && x.x1 <= x1 && x.y0 >= y0 && x.y1 <= y1)
        out.push_back(x);
    return out;
  }
  void point_at(int col, int row) {
    pointerState().g_mouse_x = panel_x0() + col * 12 + 5;
    pointerState().g_mouse_y = row * 24 + 10;
  }
  ListPanelSource tabs;
  Term t{};
};

TEST_F(PanelDrawTest, TabsShowInThePanelBelowTheCaptionRow) {
  auto q = panel();
  const int x0 = panel_x0();
  ASSERT_EQ(x0, 52 * 12);
  EXPECT_EQ(panelState().g_chrome.top_row, 1);
  EXPECT_EQ(panelState().g_chrome.end_row, 7);
  // The panel's colour fills its rows from the second row on; the caption row stays clear.
  int panel_rows = 0;
  for (const auto& x : q) {
    if (x.u0 == kSolid && rgb(x) == lookState().g_look.panel) {
      EXPECT_GE(x.y0, 24);
      EXPECT_LE(x.y1, 7 * 24);
      if (x.x0 <= x0 + 1 && x.x1 >= x0 + 28 * 12 - 1) panel_rows++;
    }
    EXPECT_GE(x.x0, x0);
  }
  EXPECT_GE(panel_rows, 6);
  // The active tab's mark at column 1 and its label from column 2 on row 4; the others below.
  auto row4 = glyph_cols(q, 4);
  ASSERT_GE(row4.size(), 5u);
  EXPECT_EQ(row4[0], 1);
  EXPECT_EQ(row4[1], 2);
  EXPECT_EQ(glyph_cols(q, 5).size(), 4u);  // "tab1"
  EXPECT_EQ(lookState().g_look.panel, 0x343330u);
}

TEST_F(PanelDrawTest, PanelTextGivesWayToTextUnderIt) {
  // A fixed row of output under the tab rows 5 (columns 52 + 1 to 52 + 8 of the panel).
  std::string row = "\033[6;54H$ cat x";
  vt_feed(&t, row.data(), row.size());
  vt_feed(&t, "\033[12;1H", 7);
  auto q = panel();
  auto cols = glyph_cols(q, 5);
  // "tab1" moved out of [1, 8): its glyphs stand right of the text, in order, one apart.
  ASSERT_EQ(cols.size(), 4u);
  int moved = 0;
  for (const auto& x : q)
    if (x.u0 != kSolid && x.y0 == 5 * 24 && rgb(x) == lookState().g_look.dim) {
      int c = (x.x0 - panel_x0()) / 12;
      EXPECT_TRUE(c >= 8) << c;
      moved++;
    }
  EXPECT_EQ(moved, 4);
  // The hit test reads the moved cells: the shown label answers its tab, the text nothing.
  int index = -1;
  EXPECT_EQ(hit_tabbar(panel_x0() + 9 * 12 + 3, 5 * 24 + 3, &index), ZONE_TAB);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(hit_tabbar(panel_x0() + 3 * 12 + 3, 5 * 24 + 3, &index), ZONE_NONE);
  // With the pointer on the panel it is raised: nothing moves.
  pointerState().g_mouse_x = panel_x0() + 20 * 12;
  pointerState().g_mouse_y = 2 * 24 + 3;
  q = panel();
  int in_place = 0;
  for (const auto& x : q)
    if (x.u0 != kSolid && x.y0 == 5 * 24 && rgb(x) == lookState().g_look.dim && (x.x0 - panel_x0()) / 12 < 8)
      in_place++;
  EXPECT_EQ(in_place, 4);
}

TEST_F(PanelDrawTest, TheMusicRowDrawsItsControls) {
  panelState().g_music_enabled = 1;
  panelDraw().g_panel_music = PanelMusic{};
  vt_feed(&t, "\033[12;1H", 7);  // the cursor away from the panel
  auto q = panel();
  ASSERT_EQ(panelState().g_chrome.header_rows, 4);
  ASSERT_EQ(panelState().g_chrome.first_tab_row, 5);
  const int row = 4, x0 = panel_x0(), y0 = row * 24, cy = y0 + 12, R = 4;  // 24 / 5 = 4
  // A rule above the row across the panel, and an outline around each of the five controls.
  bool rule = false;
  int outlines = 0;
  for (const auto& x : q) {
    if (x.u0 != kSolid || rgb(x) != lookState().g_look.outline || x.y0 != y0 || x.y1 != y0 + 1) continue;
    if (x.x0 <= x0 + 1 && x.x1 >= x0 + 28 * 12 - 1) rule = true;
    for (const HeaderControl& k : CHROME_MUSIC_CONTROLS)
      if (x.a < 255 && x.x0 == x0 + k.column * 12 - 1 && x.x1 == x0 + (k.column + k.width) * 12) outlines++;
  }
  EXPECT_TRUE(rule);
  EXPECT_EQ(outlines, 5);
  // The icons, faint while nothing is hovered, around the middle of each control's cells.
  auto icon = [&](const std::vector<QuadInstance>& all, int col, uint32_t colour) {
    return solids_in(all, colour, x0 + col * 12, y0 + 1, x0 + (col + 3) * 12, y0 + 24);
  };
  auto cx = [&](int col) { return x0 + col * 12 + 18; };
  auto previous = icon(q, 1, lookState().g_look.faint), play = icon(q, 5, lookState().g_look.faint);
  auto next = icon(q, 9, lookState().g_look.faint), stop = icon(q, 13, lookState().g_look.faint);
  ASSERT_EQ(previous.size(), size_t(2 * R + 2));  // the triangle's lines and the bar
  ASSERT_EQ(play.size(), size_t(2 * R + 1));
  ASSERT_EQ(next.size(), size_t(2 * R + 2));
  ASSERT_EQ(stop.size(), 1u);
  auto line_at = [&](const std::vector<QuadInstance>& v, int y, int* a, int* b) {
    for (const auto& x : v)
      if (x.y0 == y && x.y1 == y + 1) return *a = x.x0, *b = x.x1, true;
    return false;
  };
  int a = 0, b = 0;
  // "previous" points left: its middle line is the longest, its tip lines end at the same x.
  ASSERT_TRUE(line_at(previous, cy, &a, &b));
  EXPECT_EQ(a, cx(1) - R);
  EXPECT_EQ(b, cx(1) + R);
  ASSERT_TRUE(line_at(previous, cy - R, &a, &b));
  EXPECT_EQ(a, cx(1));
  EXPECT_EQ(b, cx(1) + R);
  // "play" points right, from the centre minus R to the tip one pixel past the centre plus R.
  ASSERT_TRUE(line_at(play, cy, &a, &b));
  EXPECT_EQ(a, cx(5) - R);
  EXPECT_EQ(b, cx(5) + R + 1);
  ASSERT_TRUE(line_at(play, cy + R, &a, &b));
  EXPECT_EQ(a, cx(5) - R);
  EXPECT_EQ(b, cx(5) + 1);
  // The bars: one pixel wide, three pixels beyond the triangles, 2R + 1 high.
  auto tall = [&](const std::vector<QuadInstance>& v, int at) {
    for (const auto& x : v)
      if (x.x0 == at && x.x1 == at + 1 && x.y0 == cy - R && x.y1 == cy + R + 1) return true;
    return false;
  };
  EXPECT_TRUE(tall(previous, cx(1) - R - 3));
  EXPECT_TRUE(tall(next, cx(9) + R + 3));
  EXPECT_EQ(stop[0].x0, cx(13) - R + 1);
  EXPECT_EQ(stop[0].x1, cx(13) + R);
  EXPECT_EQ(stop[0].y1 - stop[0].y0, 2 * R - 1);
  // The track field reads "Music" from column 17 while nothing was fetched.
  std::vector<uint32_t> colours;
  EXPECT_EQ(row_text(q, row, &colours).substr(17, 10), "Music     ");
  EXPECT_EQ(colours[17], lookState().g_look.faint);

  // A hovered control is raised with its icon in the panel's text colour; a playing track
  // turns "play" into two bars.
  panelDraw().g_panel_music.playing = 1;
  point_at(6, row);
  q = panel();
  EXPECT_EQ(solids_in(q, lookState().g_look.panel_raised, x0 + 5 * 12, y0, x0 + 8 * 12, y0 + 24).size(), 1u);
  play = icon(q, 5, lookState().g_look.panel_text);
  ASSERT_EQ(play.size(), 2u);
  EXPECT_EQ(play[0].x0, cx(5) - 4);
  EXPECT_EQ(play[0].x1, cx(5) - 2);
  EXPECT_EQ(play[1].x0, cx(5) + 2);
  EXPECT_EQ(play[1].x1, cx(5) + 4);
  EXPECT_EQ(play[0].y1 - play[0].y0, 2 * R + 1);
  EXPECT_EQ(icon(q, 1, lookState().g_look.faint).size(), size_t(2 * R + 2));

  // The track field shares its zone with the header's "music": only the row pointed at lights.
  point_at(20, row);
  q = panel();
  EXPECT_EQ(solids_in(q, lookState().g_look.panel_raised, x0 + 17 * 12, y0, x0 + 27 * 12, y0 + 24).size(), 1u);
  EXPECT_TRUE(solids_in(q, lookState().g_look.panel_raised, x0, 2 * 24, x0 + 28 * 12, 3 * 24).empty());
  row_text(q, row, &colours);
  EXPECT_EQ(colours[17], lookState().g_look.panel_text);
  pointerState().g_mouse_x = pointerState().g_mouse_y = -1;

  struct Case {
    PanelMusic music;
    const char* text;
  } cases[] = {
      {{0, 1, 1, 3, 65}, "Retry     "},    // a failure wins over everything else
      {{1, 0, 1, 12, 65}, "12 1:05   "},   // the selected track and where it stands
      {{0, 0, 0, 7, 3599}, "7 59:59   "},  //
      {{0, 0, 1, -1, 0}, "Loading   "},    // the feed is on its way
      {{0, 0, 0, -1, 0}, "Music     "},
  };
  for (const Case& c : cases) {
    panelDraw().g_panel_music = c.music;
    EXPECT_EQ(row_text(panel(), row).substr(17, 10), c.text);
  }
  panelDraw().g_panel_music = PanelMusic{};
}

TEST_F(PanelDrawTest, TheCameraControlSaysWhenAClipIsMade) {
  vt_feed(&t, "\033[12;1H", 7);
  pointerState().g_mouse_x = pointerState().g_mouse_y = -1;
  struct Case {
    int state;
    const char* text;  // columns 18-21
    uint32_t LookColors::*colour;
  } cases[] = {
      {0, "cam ", &LookColors::faint}, {2, "cam ", &LookColors::faint}, {3, "REC ", &LookColors::alert},
      {4, "REC ", &LookColors::alert}, {5, "REC?", &LookColors::alert}, {6, "cam ", &LookColors::faint},
  };
  for (const Case& c : cases) {
    panelDraw().g_panel_camera = c.state;
    std::vector<uint32_t> colours;
    const std::string text = row_text(panel(), 1, &colours);
    EXPECT_EQ(text.substr(18, 4), c.text) << c.state;
    for (int col = 18; col < 21; col++)
      EXPECT_EQ(colours[size_t(col)], lookState().g_look.*c.colour) << c.state << " " << col;
    // While the clip is saved the spinner turns beside it, in the cursor colour.
    if (c.state == 5) EXPECT_EQ(colours[21], lookState().g_look.cursor);
  }
  panelDraw().g_panel_camera = 0;
}

TEST_F(PanelDrawTest, KeepAwakeAndExpandReadTheirState) {
  vt_feed(&t, "\033[12;1H", 7);
  struct Case {
    int on, hovered;
    const char* text;
    uint32_t LookColors::*colour;
  } cases[] = {
      {0, 0, "caf", &LookColors::outline},
      {0, 1, "caf", &LookColors::panel_text},
      {1, 0, "CAF", &LookColors::cursor},
      {1, 1, "CAF", &LookColors::cursor},
  };
  for (const Case& c : cases) {
    viewsState().g_caf_on = c.on;
    if (c.hovered) point_at(25, 1);
    else pointerState().g_mouse_x = pointerState().g_mouse_y = -1;
    std::vector<uint32_t> colours;
    const std::string text = row_text(panel(), 1, &colours);
    EXPECT_EQ(text.substr(24, 3), c.text) << c.on << c.hovered;
    for (int col = 24; col < 27; col++)
      EXPECT_EQ(colours[size_t(col)], lookState().g_look.*c.colour) << c.on << c.hovered << col;
  }
  viewsState().g_caf_on = 0;
  pointerState().g_mouse_x = pointerState().g_mouse_y = -1;

  // The expand control names the place in the tab list of the tab the grid shows first.
  const PaneGrid saved_grid = gridState().g_grid;
  const int saved_count = gridState().g_grid_count;
  const uint32_t saved_first = gridState().g_grid_ids[0];
  panelState().g_pane_grid = 1;
  gridState().g_grid.free_cells = 1;
  gridState().g_grid_count = 2;
  struct Shown {
    uint32_t first;
    int free_cells;
    const char* text;
    int zone;
  } shown[] = {
      {3, 1, "Expand: 3", ZONE_EXPAND},  // the third tab (id 3)
      {1, 1, "Expand: 1", ZONE_EXPAND},
      {99, 1, "Expand: 0", ZONE_EXPAND},  // a tab the list no longer has
      {3, 0, "         ", ZONE_INERT},    // no free cells: nothing to expand into
  };
  for (const Shown& c : shown) {
    gridState().g_grid_ids[0] = c.first;
    gridState().g_grid.free_cells = c.free_cells;
    rec->quads.clear();
    render_tabbar(winState().g_client_w, winState().g_client_h);
    const int row = panelState().g_chrome.top_row + 2;
    EXPECT_EQ(row_text(drawn(), row).substr(10, 9), c.text) << c.first;
    int index = 0;
    EXPECT_EQ(hit_tabbar(panel_x0() + 12 * 12 + 5, row * 24 + 10, &index), c.zone) << c.first;
  }
  gridState().g_grid = saved_grid;
  gridState().g_grid_count = saved_count;
  gridState().g_grid_ids[0] = saved_first;
  panelState().g_pane_grid = 0;
}

TEST_F(PanelDrawTest, GridTabRowsShowTheirHideAndShowMarks) {
  panelState().g_pane_grid = 1;
  tabs.tabs[1].hidden = 1;
  struct Case {
    int hover_x;  ///< panel column under the pointer, -1 for none
    const char* marks;
    uint32_t first_colour;
  } cases[] = {
      {-1, "hide", lookState().g_look.faint},   // at rest
      {22, "hide", lookState().g_look.cursor},  // the mark itself hovered
      {5, "hide", lookState().g_look.faint},    // the row hovered elsewhere
  };
  for (const Case& c : cases) {
    tab_layout();
    const int row = panelState().g_chrome.first_tab_row;
    pointerState().g_mouse_x = c.hover_x < 0 ? -1 : panel_x0() + c.hover_x * 12 + 5;
    pointerState().g_mouse_y = c.hover_x < 0 ? -1 : row * 24 + 10;
    rec->quads.clear();
    render_tabbar(winState().g_client_w, winState().g_client_h);
    std::vector<uint32_t> colours;
    const auto q = drawn();
    EXPECT_EQ(row_text(q, row, &colours).substr(21, 4), c.marks) << c.hover_x;
    EXPECT_EQ(colours[21], c.first_colour) << c.hover_x;
    // The hidden tab's row offers to show it again.
    EXPECT_EQ(row_text(q, row + 1).substr(21, 4), "show") << c.hover_x;
    int index = -1;
    EXPECT_EQ(hit_tabbar(panel_x0() + 22 * 12 + 5, (row + 1) * 24 + 10, &index), ZONE_GRID_HIDE);
    EXPECT_EQ(index, 1);
  }
  pointerState().g_mouse_x = pointerState().g_mouse_y = -1;
  panelState().g_pane_grid = 0;
  // Without the grid the row keeps its columns 21 to 24 for the label and the view mark.
  rec->quads.clear();
  render_tabbar(winState().g_client_w, winState().g_client_h);
  EXPECT_EQ(row_text(drawn(), panelState().g_chrome.first_tab_row).substr(21, 4), "    ");
}

TEST_F(PanelDrawTest, CornersRoundOnlyInsideTheWindow) {
  auto q = panel();
  // At the window's right edge the panel's right side is square: the top row's fill reaches it.
  bool full = false;
  for (const auto& x : q)
    if (x.u0 == kSolid && rgb(x) == lookState().g_look.panel && x.y0 == 24 && x.y1 == 25 &&
        x.x1 == winState().g_client_w)
      full = true;
  EXPECT_TRUE(full);
  // On a left panel at x 0 the left side is square; the right side is rounded (trimmed).
  lookState().g_tab_underlay = 2;
  lookState().g_dock_row = 0;
  vt_feed(&t, "\033[12;60H", 8);  // the cursor away from the panel
  q = panel();
  bool square_left = false, trimmed_right = false;
  for (const auto& x : q) {
    if (x.u0 != kSolid || rgb(x) != lookState().g_look.panel || x.y0 != 0 || x.y1 != 1) continue;
    if (x.x0 == 0) square_left = true;
    if (x.x1 < 28 * 12) trimmed_right = true;
  }
  EXPECT_TRUE(square_left);
  EXPECT_TRUE(trimmed_right);
}

}  // namespace
}  // namespace term
