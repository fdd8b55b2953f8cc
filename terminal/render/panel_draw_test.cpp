#include <algorithm>
#include <string>

#include "render/display.h"
#include "render/frame.h"
#include "render/panel.h"
#include "term/term.h"
#include "test_support.h"

namespace term {
namespace {

class PanelDrawTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    g_font = g_tfont = g_cf = font_by_key('t');  // 12 x 24
    g_font_auto = 0;
    g_tab_underlay = 1;
    g_dock_row = 0;
    g_client_w = 80 * 12;
    g_client_h = 14 * 24;
    tabs.fill(3);
    tabs.active = 0;
    g_panel_source = &tabs;
    ASSERT_TRUE(term_init(&t, 80, 14));
    g_shown_tab = ShownTab{&t, 1, 0};
  }
  void TearDown() override {
    g_shown_tab = ShownTab{};
    g_display.reset();
    g_display_term = nullptr;
    term_free(&t);
    RenderTest::TearDown();
  }
  std::vector<QuadInstance> panel() {
    render();
    r_flush();
    rec->quads.clear();
    render_tabbar(g_client_w, g_client_h);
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
  ListPanelSource tabs;
  Term t{};
};

TEST_F(PanelDrawTest, TabsShowInThePanelBelowTheCaptionRow) {
  auto q = panel();
  const int x0 = panel_x0();
  ASSERT_EQ(x0, 52 * 12);
  EXPECT_EQ(g_chrome.top_row, 1);
  EXPECT_EQ(g_chrome.end_row, 7);
  // The panel's colour fills its rows from the second row on; the caption row stays clear.
  int panel_rows = 0;
  for (const auto& x : q) {
    if (x.u0 == kSolid && rgb(x) == g_look.panel) {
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
  EXPECT_EQ(g_look.panel, 0x343330u);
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
    if (x.u0 != kSolid && x.y0 == 5 * 24 && rgb(x) == g_look.dim) {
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
  g_mouse_x = panel_x0() + 20 * 12;
  g_mouse_y = 2 * 24 + 3;
  q = panel();
  int in_place = 0;
  for (const auto& x : q)
    if (x.u0 != kSolid && x.y0 == 5 * 24 && rgb(x) == g_look.dim && (x.x0 - panel_x0()) / 12 < 8) in_place++;
  EXPECT_EQ(in_place, 4);
}

TEST_F(PanelDrawTest, CornersRoundOnlyInsideTheWindow) {
  auto q = panel();
  // At the window's right edge the panel's right side is square: the top row's fill reaches it.
  bool full = false;
  for (const auto& x : q)
    if (x.u0 == kSolid && rgb(x) == g_look.panel && x.y0 == 24 && x.y1 == 25 && x.x1 == g_client_w) full = true;
  EXPECT_TRUE(full);
  // On a left panel at x 0 the left side is square; the right side is rounded (trimmed).
  g_tab_underlay = 2;
  g_dock_row = 0;
  vt_feed(&t, "\033[12;60H", 8);  // the cursor away from the panel
  q = panel();
  bool square_left = false, trimmed_right = false;
  for (const auto& x : q) {
    if (x.u0 != kSolid || rgb(x) != g_look.panel || x.y0 != 0 || x.y1 != 1) continue;
    if (x.x0 == 0) square_left = true;
    if (x.x1 < 28 * 12) trimmed_right = true;
  }
  EXPECT_TRUE(square_left);
  EXPECT_TRUE(trimmed_right);
}

}  // namespace
}  // namespace term
