
#include <filesystem>
#include <fstream>

#include "plat/proc.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/test_support.h"
#include "render/panel.h"
#include "ui/panel_actions.h"

namespace term {
namespace {

namespace fs = std::filesystem;

int s_saved = 0;
void count_save() { s_saved++; }

class PanelActionsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    panelState().g_panel_source = &tabs;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    winState().g_client_w = 80 * 12;
    winState().g_client_h = 20 * 24;
    tabs.fill(4);
    tabs.active = 0;
    settingsModel().g_settings_host = SettingsHost{count_save, nullptr, nullptr};
    s_saved = 0;
    panelActs().g_tab_preview[0] = panelActs().g_tab_preview[1] = 0;
    for (TabView& v : viewsState().g_tvs) v = TabView{};
  }
  void TearDown() override {
    if (viewsState().g_caf_on) caf_toggle();
    panelActs().g_caf_search_path.reset();
    settingsModel().g_settings_host = SettingsHost{};
    panelState().g_panel_dragging = 0;
    for (TabView& v : viewsState().g_tvs) v = TabView{};
    RenderTest::TearDown();
  }
  // The pixel of panel cell (column, row).
  static int px(int col) { return 52 * 12 + col * 12 + 5; }
  static int py(int row) { return row * 24 + 10; }
  ListPanelSource tabs;
};

TEST_F(PanelActionsTest, TheHandleDragsThePanelWithinTheWindowAndAcrossItsMiddle) {
  tab_layout();
  ASSERT_EQ(panelState().g_chrome.top_row, 1);
  const int height = panelState().g_chrome.end_row - panelState().g_chrome.top_row;  // 3 header rows and 4 tabs
  EXPECT_EQ(chrome_drag_begin(px(10), py(1)), 0);  // the settings control is no handle
  ASSERT_EQ(chrome_drag_begin(px(2), py(1)), 1);
  EXPECT_EQ(panelState().g_panel_dragging, 1);
  struct Step {
    int x, y, dock, side;
  } steps[] = {
      {px(2), py(6), 6, 1},              // down five rows
      {px(2), py(400), 20 - height, 1},  // past the bottom: its last row on the last window row
      {5, py(400), 20 - height, 2},      // across the middle: the left side at once
      {5, -500, 0, 2},                   // above the top: row 0
      {px(2), -500, 0, 1},               // the right side keeps row 0 for the caption
  };
  for (const Step& s : steps) {
    chrome_drag_move(s.x, s.y);
    EXPECT_EQ(lookState().g_dock_row, s.side == 1 && s.dock == 0 ? 1 : s.dock) << s.y;
    EXPECT_EQ(lookState().g_tab_underlay, s.side);
  }
  EXPECT_EQ(s_saved, 0);
  chrome_drag_end();
  EXPECT_EQ(panelState().g_panel_dragging, 0);
  EXPECT_EQ(s_saved, 1);
  chrome_drag_end();  // no drag: nothing more is saved
  EXPECT_EQ(s_saved, 1);
  // With the pane grid on the handle reads "Menu" and starts no drag.
  panelState().g_pane_grid = 1;
  tab_layout();
  EXPECT_EQ(chrome_drag_begin(px(2), py(panelState().g_chrome.top_row)), 0);
  panelState().g_pane_grid = 0;
}

TEST_F(PanelActionsTest, RestingOnAnotherTabsRowPreviewsIt) {
  tab_layout();
  const int first = panelState().g_chrome.first_tab_row;
  struct Case {
    int col, row;
    uint32_t previewed;
  } cases[] = {
      {6, first, 0},       // the active tab's own row
      {6, first + 2, 3},   // another tab
      {26, first + 2, 3},  // its close mark
      {24, first + 1, 2},  // the mini-view mark of another
      {6, 1, 0},           // the header
  };
  for (const Case& c : cases) {
    chrome_preview_pointer(px(c.col), py(c.row));
    EXPECT_EQ(chrome_preview_active() ? panelActs().g_tab_preview[1] : 0u, c.previewed) << c.col << "," << c.row;
  }
  chrome_preview_pointer(px(6), py(first + 2));
  ASSERT_EQ(chrome_preview_active(), 1);
  // The previewed tab closes: the next check clears the preview.
  tabs.tabs.erase(tabs.tabs.begin() + 2);
  EXPECT_EQ(chrome_preview_active(), 0);
  EXPECT_EQ(panelActs().g_tab_preview[1], 0u);
  // No preview without the focus, during a selection, scroll-bar, panel or view drag, or with
  // the grid on.
  tabs.fill(4);
  for (int k = 0; k < 6; k++) {
    winState().g_focused = k != 0;
    pointerState().g_sel_drag = k == 1;
    panelState().g_pane_grid = k == 2;
    pointerState().g_sb_drag = k == 3;
    panelState().g_panel_dragging = k == 4;
    viewsState().g_tv_drag_slot = k == 5 ? 2 : -1;
    chrome_preview_pointer(px(6), py(first + 2));
    EXPECT_EQ(panelActs().g_tab_preview[1], 0u) << k;
  }
  winState().g_focused = 1;
  pointerState().g_sel_drag = panelState().g_pane_grid = pointerState().g_sb_drag = panelState().g_panel_dragging = 0;
  viewsState().g_tv_drag_slot = -1;
  chrome_preview_pointer(px(6), py(first + 2));
  EXPECT_EQ(panelActs().g_tab_preview[1], 3u);
}

TEST_F(PanelActionsTest, KeepAwakeOpensItsCardOnlyWhenTheSystemGrantsIt) {
  const fs::path dir = fs::temp_directory_path() / ("vexmoor-caf-" + std::to_string(plat::currentPid()));
  fs::create_directories(dir);
  const fs::path fake = dir / "systemd-inhibit";
  auto write_fake = [&](const char* body) {
    std::ofstream(fake) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(fake, fs::perms::owner_all);
  };
  panelActs().g_caf_search_path = dir.string();
  write_fake("exit 1");
  caf_toggle();
  EXPECT_EQ(viewsState().g_caf_on, 0);
  EXPECT_EQ(viewsState().g_tvs[1].open, 0);
  write_fake("exec cat >/dev/null");
  caf_toggle();
  EXPECT_EQ(viewsState().g_caf_on, 1);
  EXPECT_EQ(viewsState().g_tvs[1].open, 1);
  EXPECT_FLOAT_EQ(viewsState().g_tvs[1].alpha, 1);
  EXPECT_GT(viewsState().g_caf_began, 0u);
  // The card, placed and drawn, is titled with the state.
  viewsState().g_tvs[1].r = TvRect{2, 4, 28, 8};
  viewsState().g_tvs[1].placed = 1;
  r_flush();
  rec->quads.clear();
  render_tvs_range(1, 2);
  const int ch = font_cell_h(fontState().g_font);
  EXPECT_EQ(glyphs_in_band(drawn(), 4 * ch, 5 * ch).substr(0, 9), U"CAF\u00b7awake");
  // Its last row is whole.
  EXPECT_EQ(glyphs_in_band(drawn(), 9 * ch, 10 * ch), U"Keeplidopen\u00b7CAFtostop");
  viewsState().g_tvs[1].placed = 0;
  caf_toggle();
  EXPECT_EQ(viewsState().g_caf_on, 0);
  EXPECT_EQ(viewsState().g_tvs[1].open, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace term
