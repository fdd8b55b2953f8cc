#include "render/cuties.h"

#include "render/frame.h"
#include "render/views.h"
#include "term/term.h"
#include "render/test_support.h"
#include "ui/view_actions.h"

namespace term {
namespace {

class ViewDragTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    ASSERT_TRUE(term_init(&t, 100, 40));
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
    winState().g_client_w = 100 * 12;
    winState().g_client_h = 40 * 24;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    tabs.fill(7);  // the view's tab, id 7
    panelState().g_panel_source = &tabs;
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_tv_drag_slot = -1;
    // A mini view at (10, 10), 30 x 9.
    TabView& v = viewsState().g_tvs[2];
    v.open = v.placed = 1;
    v.alpha = 1;
    v.tab_id = 7;
    v.r = TvRect{10, 10, 30, 9};
  }
  void TearDown() override {
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    viewsState().g_tv_drag_slot = -1;
    cutieMouse().g_cutie_mouse_consumed = 0;
    frameState().g_shown_tab = ShownTab{};
    panelState().g_panel_source = nullptr;
    term_free(&t);
    RenderTest::TearDown();
  }
  // Presses answer as the views were last drawn.
  static int begin(int x, int y) {
    render_tvs_range(0, kViewSlots);
    return mac_tv_drag_begin(x, y);
  }
  static int px(int col) { return col * 12 + 6; }
  static int py(int row) { return row * 24 + 12; }
  Term t;
  ListPanelSource tabs;
};

TEST_F(ViewDragTest, ResizingStopsAtItsLimitsAndMovingAtEdgesThePanelAndOtherViews) {
  const TabView& v = viewsState().g_tvs[2];
  // The corner resizes: never below 18 x 4, never above 64 x 64 or past the terminal.
  ASSERT_EQ(begin(px(10 + 29), py(10 + 8)), 1);
  EXPECT_EQ(cutieMouse().g_tv_drag_mode, 1);
  mac_tv_drag_move(px(10 + 29) - 40 * 12, py(18) - 20 * 24);
  EXPECT_EQ((std::vector<int>{v.r.w, v.r.h}), (std::vector<int>{18, 4}));
  mac_tv_drag_move(px(10 + 29) + 30 * 12, py(18) + 100 * 24);
  EXPECT_EQ((std::vector<int>{v.r.w, v.r.h}), (std::vector<int>{30 + 30, 40 - 10}));
  mac_tv_drag_end();
  EXPECT_EQ(viewsState().g_tv_drag_slot, -1);
  EXPECT_EQ(v.pinned, 1);
  // The title row moves it; the terminal's left and top edges stop it.
  viewsState().g_tvs[2].r = TvRect{10, 10, 30, 9};
  ASSERT_EQ(begin(px(12), py(10)), 1);
  EXPECT_EQ(cutieMouse().g_tv_drag_mode, 0);
  mac_tv_drag_move(px(12) - 50 * 12, py(10) - 50 * 24);
  EXPECT_EQ((std::vector<int>{v.r.x, v.r.y}), (std::vector<int>{0, 0}));
  // Onto the panel (the right 28 columns of its rows): refused, the view stays.
  mac_tv_drag_move(px(12) + 60 * 12, py(10) - 10 * 24);
  EXPECT_EQ((std::vector<int>{v.r.x, v.r.y}), (std::vector<int>{0, 0}));
  // Onto another open view: refused.
  TabView& other = viewsState().g_tvs[3];
  other.open = other.placed = 1;
  other.alpha = 1;
  other.r = TvRect{0, 20, 30, 9};
  mac_tv_drag_move(px(12), py(10) + 10 * 24);
  EXPECT_EQ(v.r.y, 0);
  // Moves count from where the drag began: 8 rows up, and back to the start column.
  mac_tv_drag_move(px(12), py(10) - 8 * 24);
  EXPECT_EQ((std::vector<int>{v.r.x, v.r.y}), (std::vector<int>{10, 2}));
  mac_tv_drag_end();
  // The grid takes no view drags.
  panelState().g_pane_grid = 1;
  EXPECT_EQ(begin(px(2), py(2)), 0);
  panelState().g_pane_grid = 0;
}

TEST_F(ViewDragTest, AnAcceptedMoveShowsTheViewAtOnceAndForgetsWhereItsCellsWere) {
  TabView& v = viewsState().g_tvs[2];
  v.anim_on = 1;
  v.anim_phase = 1;
  v.anim_alpha = 0.25f;
  ASSERT_EQ(begin(px(12), py(10)), 1);
  // The press alone starts the view's move animation over.
  EXPECT_EQ((std::vector<float>{float(v.anim_on), float(v.anim_phase), v.anim_alpha}), (std::vector<float>{0, 0, 1}));
  viewsState().g_cuties[2].drawn = 1;
  v.anim_on = 1;
  // A refused move (onto the panel) keeps the screen the clicks answer through.
  mac_tv_drag_move(px(12) + 70 * 12, py(10) - 10 * 24);
  EXPECT_EQ(viewsState().g_cuties[2].drawn, 1);
  EXPECT_EQ(v.anim_on, 1);
  mac_tv_drag_move(px(12) + 3 * 12, py(10));
  EXPECT_EQ(v.r.x, 13);
  EXPECT_EQ(viewsState().g_cuties[2].drawn, 0);
  EXPECT_EQ(v.anim_on, 0);
  mac_tv_drag_end();
}

TEST(CutieSlotFor, NamesTheOpenMiniViewOfATab) {
  for (TabView& v : viewsState().g_tvs) v = TabView{};
  viewsState().g_tvs[3].open = 1;
  viewsState().g_tvs[3].tab_id = 9;
  viewsState().g_tvs[4].tab_id = 8;  // closed
  viewsState().g_tvs[1].open = 1;    // a card: never a mini view
  viewsState().g_tvs[1].tab_id = 8;
  EXPECT_EQ(cutie_slot_for(9), 3);
  EXPECT_EQ(cutie_slot_for(8), -1);
  EXPECT_EQ(cutie_slot_for(0), -1);
  for (TabView& v : viewsState().g_tvs) v = TabView{};
}

}  // namespace
}  // namespace term
