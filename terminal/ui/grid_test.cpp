#include "render/grid.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "render/frame.h"
#include "render/views.h"
#include "term/term.h"
#include "render/test_support.h"
#include "ui/grid_actions.h"

namespace term {
namespace {

// The window's side of the grid over plain terminals.
class TestGridHost : public GridHost {
 public:
  Term* term(int i) override { return i >= 0 && i < int(terms.size()) ? terms[size_t(i)].get() : nullptr; }
  bool resize_held(int) override { return false; }
  bool browser(int) override { return false; }
  void activate(int i) override {
    list->active = i;
    activations++;
  }
  void refit() override { refits++; }
  void repaint() override {}
  void arrow_pointer() override { arrows++; }
  ListPanelSource* list = nullptr;
  std::vector<std::unique_ptr<Term>> terms;
  int activations = 0, refits = 0, arrows = 0;
};

// Floating panes the rail is to stack, and the places it gives them each frame.
class RailPanes : public FrameOverlay {
 public:
  void layout(const Term*) override {}
  void draw() override { draws++; }
  int rail_wanted() const override { return wanted; }
  void rail_place(int bit, const TvRect& r) override { (bit == 1 ? music : camera) = r; }
  int wanted = 0, draws = 0;
  TvRect music, camera;
};

class GridTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    panelState().g_panel_source = &tabs;
    gridState().g_grid_host = &host;
    host.list = &tabs;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    reset_grid();
    panelState().g_pane_grid = 1;
  }
  void TearDown() override {
    for (auto& t : host.terms) term_free(t.get());
    gridState().g_grid_host = nullptr;
    reset_grid();
    RenderTest::TearDown();
  }
  static void reset_grid() {
    gridState().g_grid = PaneGrid{};
    panelState().g_pane_grid = 0;
    gridState().g_grid_count = gridState().g_grid_nhidden = 0;
    gridState().g_grid_expand_id = 0;
    gridState().g_grid_drag_axis = gridState().g_grid_mouse_consumed = 0;
    gridState().g_grid_utility_row = -1;
  }
  void window(int cols, int rows) {
    winState().g_client_w = cols * 12;
    winState().g_client_h = rows * 24;
  }
  void fill(int n) {
    tabs.fill(n);
    tabs.active = 0;
  }
  // The client pixel of a grid cell's centre (rows of the client area).
  static int px(int col) { return col * 12 + 6; }
  static int py(int row) { return row * 24 + 12; }
  ListPanelSource tabs;
  TestGridHost host;
};

TEST_F(GridTest, ColumnsAndRowsForTheTabsAndTheRoom) {
  struct Case {
    int count, width, height;
    int columns, rows, free_cells, first_span;
  } cases[] = {
      {1, 120, 40, 1, 1, 0, 1}, {2, 120, 40, 2, 1, 0, 1}, {5, 122, 39, 3, 2, 1, 2}, {9, 25, 40, 2, 5, 1, 2},
      {9, 122, 40, 3, 3, 0, 1}, {4, 60, 3, 4, 1, 0, 1},   {0, 100, 40, 1, 1, 0, 0}, {64, 300, 200, 8, 8, 0, 1},
  };
  for (const Case& c : cases) {
    gridState().g_grid = PaneGrid{};
    tq_grid_build(c.count, c.width, c.height);
    SCOPED_TRACE(testing::Message() << c.count << " tabs in " << c.width << "x" << c.height);
    EXPECT_EQ(gridState().g_grid.columns, c.columns);
    EXPECT_EQ(gridState().g_grid.rows, c.rows);
    EXPECT_EQ(gridState().g_grid.free_cells, c.free_cells);
    if (c.count > 0) {
      const int span = gridState().g_grid.col_edges[c.first_span] - gridState().g_grid.col_edges[0];
      EXPECT_EQ(gridState().g_grid.panes[0].w, span);
      // Every cell of the grid is covered once: the panes' areas add up to the whole.
      int area = 0;
      for (int k = 0; k < c.count; k++) area += gridState().g_grid.panes[k].w * gridState().g_grid.panes[k].h;
      EXPECT_EQ(area, c.width * c.height);
    }
  }
  // Measured for a window: the rail takes 28 columns of 150, the caption row one of 40.
  fill(5);
  gridState().g_grid = PaneGrid{};
  grid_measure(150, 40);
  EXPECT_EQ(gridState().g_grid_rail, 28);
  EXPECT_EQ(gridState().g_grid.width, 122);
  EXPECT_EQ(gridState().g_grid.height, 39);
  EXPECT_EQ(gridState().g_grid.columns, 3);
  EXPECT_EQ(gridState().g_grid.rows, 2);
  EXPECT_EQ(gridState().g_grid.free_cells, 1);
  EXPECT_EQ(gridState().g_grid.panes[0].w, gridState().g_grid.col_edges[2]);
  // A narrow window's rail is a third of it.
  grid_measure(30, 20);
  EXPECT_EQ(gridState().g_grid_rail, 10);
}

TEST_F(GridTest, DividerDragsStopBeforeTheNeighboursAndTheirPlacesReturn) {
  fill(3);
  window(148, 41);  // 148 columns less the rail: a grid of 120 x 40
  grid_refit();
  ASSERT_EQ(gridState().g_grid.columns, 3);
  ASSERT_EQ(gridState().g_grid.width, 120);
  EXPECT_EQ(gridState().g_grid.col_edges[1], 40);
  int edge = 0;
  const int x = gridState().g_grid.col_edges[1] * 12, y = py(10);
  ASSERT_EQ(grid_divider_at(x + 3, y, &edge), 1);
  EXPECT_EQ(edge, 1);
  EXPECT_EQ(grid_divider_at(x + 7, y, &edge), 0);
  ASSERT_EQ(mac_grid_down(x + 2, y), 1);
  EXPECT_EQ(gridState().g_grid_mouse_consumed, 1);
  mac_grid_drag(px(200), y);
  EXPECT_EQ(gridState().g_grid.col_edges[1], gridState().g_grid.col_edges[2] - 10);
  mac_grid_drag(-500, y);
  EXPECT_EQ(gridState().g_grid.col_edges[1], 10);
  mac_grid_drag(25 * 12 + 2, y);
  EXPECT_EQ(gridState().g_grid.col_edges[1], 25);
  gridState().g_grid_drag_axis = 0;
  // Another column count lays out evenly; the dragged places come back with three columns.
  fill(4);
  grid_refit();
  EXPECT_EQ(gridState().g_grid.columns, 2);
  EXPECT_EQ(gridState().g_grid.col_edges[1], 60);
  fill(3);
  grid_refit();
  EXPECT_EQ(gridState().g_grid.col_edges[1], 25);
  // Rows: a row divider stops 4 rows before the grid's ends.
  fill(4);
  grid_refit();
  ASSERT_EQ(gridState().g_grid.rows, 2);
  const int ry = (gridState().g_grid.row_edges[1] + 1) * 24;
  ASSERT_EQ(grid_divider_at(px(5), ry - 2, &edge), 2);
  ASSERT_EQ(mac_grid_down(px(5), ry - 2), 1);
  mac_grid_drag(px(5), 5000);
  EXPECT_EQ(gridState().g_grid.row_edges[1], 40 - 4);
}

TEST_F(GridTest, ARowDividerWinsWhereItMeetsAColumnDivider) {
  fill(4);
  window(148, 41);
  grid_refit();
  ASSERT_EQ(gridState().g_grid.columns, 2);
  ASSERT_EQ(gridState().g_grid.rows, 2);
  int edge = 0;
  const int x = gridState().g_grid.col_edges[1] * 12, y = (gridState().g_grid.row_edges[1] + 1) * 24;
  EXPECT_EQ(grid_divider_at(x + 1, y + 1, &edge), 2);
  EXPECT_EQ(grid_divider_at(x + 1, y + 40, &edge), 1);
  // A column edge inside the first pane's span counts only below the first row.
  fill(5);
  grid_refit();
  ASSERT_EQ(gridState().g_grid.free_cells, 1);
  const int inner = gridState().g_grid.col_edges[1] * 12;
  EXPECT_EQ(grid_divider_at(inner, py(3), &edge), 0);
  EXPECT_EQ(grid_divider_at(inner, (gridState().g_grid.row_edges[1] + 2) * 24 + 5, &edge), 1);
}

TEST_F(GridTest, TitleRowControlsSoloHideAndExpand) {
  fill(5);
  window(148, 41);
  grid_refit();
  ASSERT_EQ(gridState().g_grid.free_cells, 1);
  ASSERT_EQ(gridState().g_grid_ids[0], 1u);
  // The second pane is tab 1 (id 2): a title row of width w.
  const PaneRect p = gridState().g_grid.panes[1];
  const int w = p.w, title = 1 + p.y;
  ASSERT_GE(w, 24);
  auto press_title = [&](int k) { return mac_grid_down(px(p.x + k), py(title)); };
  // Expand: the pane's tab fills the free cells and comes first.
  EXPECT_EQ(press_title(w - 16), 1);
  EXPECT_EQ(gridState().g_grid_expand_id, 2u);
  EXPECT_EQ(gridState().g_grid_ids[0], 2u);
  EXPECT_EQ(tabs.active, 1);
  // Hide: the tab leaves the grid, and as it was active the first shown tab becomes active.
  const PaneRect q = gridState().g_grid.panes[0];
  EXPECT_EQ(mac_grid_down(px(q.x + q.w - 9), py(1 + q.y)), 1);
  EXPECT_EQ(gridState().g_grid_nhidden, 1);
  EXPECT_EQ(gridState().g_grid_count, 4);
  EXPECT_EQ(tabs.active, 0);
  for (int j = 0; j < gridState().g_grid_count; j++) EXPECT_NE(gridState().g_grid_ids[j], 2u);
  // With no free cells left the expand control does nothing.
  ASSERT_EQ(gridState().g_grid.free_cells, 0);
  const uint32_t expanded = gridState().g_grid_expand_id;
  grid_expand_next();
  EXPECT_EQ(gridState().g_grid_expand_id, expanded);
  // Hiding every tab leaves no panes; showing one again brings it back.
  for (int i = 0; i < 5; i++)
    if (i != 1) grid_hide_tab(i);
  EXPECT_EQ(gridState().g_grid_count, 0);
  EXPECT_EQ(grid_pane_at(px(5), py(5)), -1);
  grid_hide_tab(3);
  EXPECT_EQ(gridState().g_grid_count, 1);
  EXPECT_EQ(grid_pane_at(px(5), py(5)), 3);
  // Solo: the tab becomes active and the grid goes off.
  const PaneRect s = gridState().g_grid.panes[0];
  EXPECT_EQ(mac_grid_down(px(s.x + s.w - 2), py(1 + s.y)), 1);
  EXPECT_EQ(panelState().g_pane_grid, 0);
  EXPECT_EQ(tabs.active, 3);
}

TEST_F(GridTest, TheFrameDrawsEachPaneWithItsTitleTextAndCursorBar) {
  fill(2);
  window(100, 20);
  for (int i = 0; i < 2; i++) {
    auto t = std::make_unique<Term>();
    ASSERT_NE(term_init(t.get(), 30, 10), 0);
    std::string text = i == 0 ? "left pane" : "\033[31mright\033[0m";
    vt_feed(t.get(), text.data(), text.size());
    host.terms.push_back(std::move(t));
  }
  grid_refit();
  ASSERT_EQ(gridState().g_grid.columns, 2);
  render();
  const auto quads = drawn();
  const PaneRect a = gridState().g_grid.panes[0], b = gridState().g_grid.panes[1];
  int glyphs_a = 0, glyphs_b = 0, red = 0, bars = 0, titles = 0;
  for (const QuadInstance& q : quads) {
    const int row = q.y0 / 24, col = q.x0 / 12;
    if (q.u0 != kSolid && row == 2) {
      if (col >= a.x && col < a.x + a.w) glyphs_a++;
      if (col >= b.x && col < b.x + b.w) glyphs_b++;
      if (rgb(q) == lookState().PAL[1]) red++;
    }
    if (q.u0 == kSolid && q.y1 - q.y0 == 2 && rgb(q) == lookState().g_look.cursor) bars++;
    if (q.u0 == kSolid && q.y0 == 24 && q.y1 == 48 && rgb(q) == lookState().g_look.panel) titles++;
  }
  EXPECT_EQ(glyphs_a, 8);  // "left pane" without its blank
  EXPECT_EQ(glyphs_b, 5);
  EXPECT_EQ(red, 5);
  EXPECT_EQ(bars, 1);  // the active pane only
  EXPECT_GE(titles, 2);
  // Hidden from the grid, every tab: only the message, the rail and the panel.
  grid_hide_tab(0);
  grid_hide_tab(1);
  rec->quads.clear();
  render();
  int pane_glyphs = 0;
  for (const QuadInstance& q : drawn())
    if (q.u0 != kSolid && q.y0 / 24 == 2 && q.x0 < 72 * 12) pane_glyphs++;
  EXPECT_EQ(pane_glyphs, 0);
}

TEST_F(GridTest, TheRailShowsOneCardAtATimeWhenTheyDoNotAllFit) {
  fill(2);
  window(100, 12);
  grid_refit();
  for (TabView& v : viewsState().g_tvs) v = TabView{};
  viewsState().g_tvs[0].open = 1;
  viewsState().g_settings_open = 1;
  render();
  EXPECT_EQ(gridState().g_grid_utility_row, -1);  // the Settings card alone fits
  EXPECT_EQ(viewsState().g_tvs[0].placed, 1);
  // Its rows are client rows, below the window's caption row too: its close mark answers
  // where it was drawn.
  winState().g_text_inset = 1;
  render();
  int index = -1;
  EXPECT_EQ(hit_tabbar(text_left() + (viewsState().g_tvs[0].r.x + 26) * 12 + 6, py(viewsState().g_tvs[0].r.y), &index),
            ZONE_VIEW_CLOSE);
  EXPECT_EQ(index, 0);
  winState().g_text_inset = 0;
  render();
  // The keep-awake card opens too: a utility row, showing the card opened last.
  viewsState().g_tvs[1].open = 1;
  render();
  ASSERT_GE(gridState().g_grid_utility_row, 0);
  EXPECT_EQ(gridState().g_grid_utility_mask, 9);
  EXPECT_EQ(gridState().g_grid_utility_choice, 3);
  EXPECT_EQ(viewsState().g_tvs[1].placed, 1);
  EXPECT_EQ(viewsState().g_tvs[0].placed, 0);
  // A press on "Config" shows the Settings card instead.
  EXPECT_EQ(mac_grid_down(px(gridState().g_grid_utility_x + 2), py(gridState().g_grid_utility_row)), 1);
  render();
  EXPECT_EQ(gridState().g_grid_utility_choice, 0);
  EXPECT_EQ(viewsState().g_tvs[0].placed, 1);
  EXPECT_EQ(viewsState().g_tvs[1].placed, 0);
  for (TabView& v : viewsState().g_tvs) v = TabView{};
  viewsState().g_settings_open = 0;
}

TEST_F(GridTest, TheRailStacksTheMusicAndCameraPanes) {
  fill(2);
  RailPanes panes;
  frameState().g_overlay = &panes;
  for (TabView& v : viewsState().g_tvs) v = TabView{};
  // Both panes in rails of several heights: the music pane takes up to 7 spare rows beyond its
  // 9, the camera pane up to 3 of the rest; a rail too short for both gets a utility row and
  // shows the pane opened last (both at once: the camera).
  for (int rows : {60, 40, 32, 28, 22}) {
    SCOPED_TRACE(rows);
    window(100, rows);
    grid_refit();
    panes.wanted = 6;
    panes.music = panes.camera = TvRect{};
    render();
    const int r = panelState().g_chrome.end_row + 1, Y = rows - r, rx = 100 - 28;
    if (Y >= 18) {
      const int spare = Y - 18, hm = std::min(spare, 7) + 9, hk = std::min(spare - std::min(spare, 7), 3) + 9;
      EXPECT_EQ(gridState().g_grid_utility_row, -1);
      EXPECT_EQ((std::vector<int>{panes.music.x, panes.music.y, panes.music.w, panes.music.h}),
                (std::vector<int>{rx, r, 28, hm}));
      EXPECT_EQ((std::vector<int>{panes.camera.x, panes.camera.y, panes.camera.w, panes.camera.h}),
                (std::vector<int>{rx, r + hm, 28, hk}));
    } else {
      EXPECT_EQ(gridState().g_grid_utility_row, r);
      EXPECT_EQ(gridState().g_grid_utility_mask, 6);
      EXPECT_EQ(panes.music.w, 0);
      EXPECT_EQ((std::vector<int>{panes.camera.x, panes.camera.y, panes.camera.w, panes.camera.h}),
                (std::vector<int>{rx, r + 1, 28, std::min(Y - 1 - 9, 3) + 9}));
      // A press on "Music" shows the music pane instead, then "Cam" the camera again.
      EXPECT_EQ(mac_grid_down(px(rx + 9), py(r)), 1);
      render();
      EXPECT_EQ(gridState().g_grid_utility_choice, 1);
      EXPECT_EQ(panes.camera.w, 0);
      EXPECT_EQ((std::vector<int>{panes.music.y, panes.music.h}),
                (std::vector<int>{r + 1, std::min(Y - 1 - 9, 7) + 9}));
      EXPECT_EQ(mac_grid_down(px(rx + 17), py(r)), 1);
      render();
      EXPECT_EQ(gridState().g_grid_utility_choice, 2);
      EXPECT_EQ(panes.music.w, 0);
      EXPECT_GT(panes.camera.w, 0);
    }
    EXPECT_GT(panes.draws, 0);
    // Closed again: nothing wanted, nothing placed, and the next opening counts as new.
    panes.wanted = 0;
    render();
    EXPECT_EQ(panes.music.w + panes.camera.w, 0);
  }
  // The Settings card, music and camera in a rail of 20 free rows: 21 rows wanted, so the
  // utility row offers all three and shows the one opened last.
  window(100, 40);
  grid_refit();
  render();
  const int r = panelState().g_chrome.end_row + 1;
  window(100, r + 20);
  grid_refit();
  viewsState().g_tvs[0].open = 1;
  viewsState().g_settings_open = 1;
  render();
  panes.wanted = 2;
  render();
  panes.wanted = 6;
  render();
  EXPECT_EQ(gridState().g_grid_utility_row, r);
  EXPECT_EQ(gridState().g_grid_utility_mask, 7);
  EXPECT_EQ(gridState().g_grid_utility_choice, 2);
  EXPECT_EQ(viewsState().g_tvs[0].placed, 0);
  EXPECT_EQ(panes.music.w, 0);
  EXPECT_GT(panes.camera.w, 0);
  frameState().g_overlay = nullptr;
  for (TabView& v : viewsState().g_tvs) v = TabView{};
  viewsState().g_settings_open = 0;
}

TEST_F(GridTest, TheViewsGetTheirPlacesBackWhenTheGridGoesOff) {
  fill(3);
  window(120, 40);
  reset_grid();  // off
  struct Restore {
    ~Restore() {
      for (TabView& v : viewsState().g_tvs) v = TabView{};
    }
  } restore;
  // A card the person placed and a mini view the frame placed, both fading in after a move.
  const TvRect card{40, 3, 28, 12}, mini{5, 20, 30, 9};
  TabView& c = viewsState().g_tvs[0];
  TabView& m = viewsState().g_tvs[2];
  c.open = m.open = 1;
  c.r = card;
  c.pinned = 1, c.pin_x = card.x, c.pin_y = card.y;
  m.r = mini;
  m.pref_w = 30, m.pref_h = 9;
  m.current.r = mini;
  m.current.valid = 1;
  for (TabView* v : {&c, &m}) v->placed = 1, v->anim_on = 1, v->anim_phase = 2, v->anim_alpha = 0.4f;
  auto still = [](const TabView& v) { return v.anim_on == 0 && v.anim_phase == 0 && v.anim_alpha == 1 && !v.placed; };

  grid_toggle();
  ASSERT_EQ(panelState().g_pane_grid, 1);
  EXPECT_TRUE(still(c));
  EXPECT_TRUE(still(m));
  EXPECT_EQ(host.arrows, 1);
  // The grid's rail places the card its own way.
  c.r = TvRect{92, 2, 28, 9};
  c.pinned = 0;
  m.r = TvRect{0, 0, 18, 4};
  m.current.r = m.r;
  m.pref_w = 18;
  c.anim_on = m.anim_on = 1;

  grid_toggle();
  ASSERT_EQ(panelState().g_pane_grid, 0);
  EXPECT_EQ((std::vector<int>{c.r.x, c.r.y, c.r.w, c.r.h, c.pinned, c.pin_x, c.pin_y}),
            (std::vector<int>{40, 3, 28, 12, 1, 40, 3}));
  EXPECT_EQ((std::vector<int>{m.r.x, m.r.y, m.r.w, m.r.h, m.pref_w, m.pref_h, m.current.r.x, m.current.r.y}),
            (std::vector<int>{5, 20, 30, 9, 30, 9, 5, 20}));
  EXPECT_TRUE(still(c));
  EXPECT_TRUE(still(m));
  EXPECT_EQ(host.arrows, 2);
  // Off again without having been on: nothing is put back from before.
  c.r = TvRect{1, 1, 28, 5};
  mac_grid_transition(false);
  EXPECT_EQ(c.r.x, 1);
}

}  // namespace
}  // namespace term
