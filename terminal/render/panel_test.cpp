#include "render/panel.h"

#include "render/caption.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

class PanelLayoutTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    panelState().g_panel_source = &tabs;
    chatState().g_nchats = 0;
    chatState().g_chat_offset = 0;
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    size(80, 14);
  }
  void TearDown() override {
    chatState().g_nchats = 0;
    RenderTest::TearDown();
  }
  void size(int cols, int rows) {
    winState().g_client_w = cols * 12;
    winState().g_client_h = rows * 24;
  }
  /// The zone and index at panel cell (column, row).
  std::pair<int, int> at(int col, int row) {
    int index = -99;
    int zone = hit_tabbar(panel_x0() + col * 12 + 5, row * 24 + 10, &index);
    return {zone, index};
  }
  ListPanelSource tabs;
};

TEST_F(PanelLayoutTest, PagesFollowTheActiveTab) {
  tabs.fill(30);
  tabs.active = 25;
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.top_row, 1);
  EXPECT_EQ(panelState().g_chrome.first_tab_row, 4);
  EXPECT_EQ(panelState().g_chrome.page_capacity, 10);
  EXPECT_EQ(panelState().g_tab_offset, 20);
  EXPECT_EQ(panelState().g_chrome.shown_tabs, 10);
  EXPECT_EQ(panelState().g_chrome.end_row, 14);
  // The first tab row carries the page buttons and the counter "3/3" (columns 20 to 22).
  struct Case {
    int col, zone, index;
  } cases[] = {
      {1, ZONE_TAB_PAGER, -1},  {4, ZONE_TAB_PAGER, -1}, {16, ZONE_TAB_PAGER, 1}, {19, ZONE_TAB_PAGER, 1},
      {20, ZONE_INERT, -99},    {22, ZONE_INERT, -99},   {6, ZONE_TAB, 20},       {24, ZONE_TAB_VIEW_TOGGLE, 20},
      {26, ZONE_TAB_CLOSE, 20}, {27, ZONE_TAB, 20},
  };
  for (const Case& c : cases) {
    auto [zone, index] = at(c.col, 4);
    EXPECT_EQ(zone, c.zone) << "column " << c.col;
    EXPECT_EQ(index, c.index) << "column " << c.col;
  }
  // Rows below the first have no page buttons.
  EXPECT_EQ(at(1, 5), std::make_pair(int(ZONE_TAB), 21));
  // Fewer tabs: the offset never points past the last page.
  tabs.fill(12);
  tabs.active = 11;
  tab_layout();
  EXPECT_EQ(panelState().g_tab_offset, 10);
  EXPECT_EQ(panelState().g_chrome.shown_tabs, 2);
}

TEST_F(PanelLayoutTest, RowsEndWithTheTextsLastWholeRowAtEveryHeight) {
  // A top-level window: the text starts below the caption row and keeps a margin at the bottom.
  winState().g_text_inset = 1;
  tabs.fill(3);
  tabs.active = 0;
  for (int h = 20 * 24; h < 21 * 24; h++) {
    winState().g_client_h = h;
    const int text_end = text_top() + (h - text_top() - text_pad()) / 24 * 24;
    for (int dock : {0, 499}) {  // at the top, and dragged to the bottom
      lookState().g_dock_row = dock;
      tab_layout();
      const PanelLayout& L = panelState().g_chrome;
      EXPECT_GE(L.shown_tabs, 1) << h << " dock " << dock;
      EXPECT_LE(L.end_row * 24, text_end) << h << " dock " << dock;
      if (dock) EXPECT_GT(L.end_row * 24, text_end - 24) << h;  // the last text row is used
    }
  }
  winState().g_text_inset = 0;
}

TEST_F(PanelLayoutTest, HeaderControlsAndBlankCells) {
  tabs.fill(2);
  tabs.active = 0;
  struct Case {
    int col, row, zone;
  } cases[] = {
      {1, 1, ZONE_MOVE},   {9, 1, ZONE_SETTINGS},     {18, 1, ZONE_CAMERA},     {24, 1, ZONE_KEEP_AWAKE},
      {0, 1, ZONE_INERT},  {1, 2, ZONE_NEW_TERMINAL}, {8, 2, ZONE_NEW_BROWSER}, {14, 2, ZONE_FILES},
      {21, 2, ZONE_MUSIC}, {1, 3, ZONE_GRID},         {12, 3, ZONE_INERT},      {3, 4, ZONE_TAB},
      {3, 0, ZONE_NONE},   {3, 6, ZONE_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.col, c.row).first, c.zone) << c.col << "," << c.row;
  // Left of the panel is the text's.
  int index = 0;
  EXPECT_EQ(hit_tabbar(panel_x0() - 1, 30, &index), ZONE_NONE);
}

TEST_F(PanelLayoutTest, SidesRowsAndNarrowWindows) {
  tabs.fill(1);
  tabs.active = 0;
  struct Case {
    int side, dock, cols, top, x0;
  } cases[] = {
      {1, 0, 80, 1, 52 * 12}, {2, 0, 80, 0, 0}, {1, 3, 80, 3, 52 * 12}, {1, 0, 29, 1, 12},
      {1, 0, 28, 1, 0},       {1, 0, 20, 1, 0}, {2, 5, 40, 5, 0},
  };
  for (const Case& c : cases) {
    lookState().g_tab_underlay = c.side;
    lookState().g_dock_row = c.dock;
    size(c.cols, 14);
    tab_layout();
    EXPECT_EQ(panelState().g_chrome.top_row, c.top) << c.side << " " << c.dock << " " << c.cols;
    EXPECT_EQ(panel_x0(), c.x0) << c.side << " " << c.dock << " " << c.cols;
  }
  // The dock row is clamped to the room the panel needs, and written back.
  lookState().g_tab_underlay = 1;
  lookState().g_dock_row = 400;
  size(80, 14);
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.top_row, 14 - 3 - 1);
  EXPECT_EQ(lookState().g_dock_row, 10);
}

TEST_F(PanelLayoutTest, ChatsShowAtMostSixteenRows) {
  tabs.fill(2);
  tabs.active = 0;
  size(80, 40);
  chatState().g_nchats = 20;
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.chats_row, 6);
  EXPECT_EQ(panelState().g_chrome.chats_count, 16);
  EXPECT_EQ(panelState().g_chrome.end_row, 6 + 1 + 16);
  EXPECT_EQ(at(22, 6).first, ZONE_CHAT_NEW);
  EXPECT_EQ(at(3, 6).first, ZONE_CHAT_PAGER);
  EXPECT_EQ(at(3, 9), std::make_pair(int(ZONE_CHAT), 2));
  // Room for the title only when a row is left below it.
  size(80, 7);
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.chats_row, -1);
  EXPECT_EQ(panelState().g_chrome.end_row, 6);
  // Without chats and outside app mode there is no block.
  chatState().g_nchats = 0;
  size(80, 40);
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.chats_row, -1);
  tabs.app = true;
  tab_layout();
  EXPECT_EQ(panelState().g_chrome.chats_row, 6);
  EXPECT_EQ(panelState().g_chrome.chats_count, 0);
  EXPECT_EQ(at(3, 6).first, ZONE_INERT);
}

TEST_F(PanelLayoutTest, CaptionAndTopLine) {
  tabs.fill(1);
  tabs.active = 0;
  const int w = winState().g_client_w;
  EXPECT_EQ(caption_hit(w - 10, 5), 20);
  EXPECT_EQ(caption_hit(w - 60, 5), 9);
  EXPECT_EQ(caption_hit(w - 100, 5), 8);
  EXPECT_EQ(caption_hit(w - 10, 30), 0);
  // The top line drags the window outside the panel's columns only.
  EXPECT_EQ(in_top_line(10, 5), 1);
  EXPECT_EQ(in_top_line(panel_x0() + 5, 5), 0);
  EXPECT_EQ(in_top_line(panel_x0() - 1, 5), 1);
  fontState().g_embed = 1;
  EXPECT_EQ(in_top_line(10, 5), 0);
  int index = 0;
  EXPECT_EQ(hit_tabbar(panel_x0() + 20, 30, &index), ZONE_NONE);
}

TEST_F(PanelLayoutTest, APreviewHoldsTheRowsUntilItEnds) {
  tabs.fill(5);
  tabs.active = 0;  // id 1
  auto rows_of = [] {
    const PanelLayout& L = panelState().g_chrome;
    return std::vector<int>{L.top_row, L.first_tab_row, L.page_capacity, L.shown_tabs, L.end_row};
  };
  // The window shrinks from 14 to 6 rows while the pair is set: a valid preview keeps the
  // rows of the taller window, anything else lays out for the new height.
  struct Case {
    uint32_t first, second;
    int focused, grid;
    bool frozen, kept;
  } cases[] = {
      {1, 3, 1, 0, true, true},     // tab 3 previewed over the active tab 1
      {1, 99, 1, 0, false, false},  // the previewed tab closed
      {2, 3, 1, 0, false, false},   // the active tab changed since the preview began
      {1, 1, 1, 0, false, false},   // the active tab itself
      {1, 3, 0, 0, false, false},   // the window lost the focus
      {1, 3, 1, 1, false, true},    // the pane grid has no preview and leaves the pair alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "," << c.second << " focus " << c.focused << " grid " << c.grid);
    panelActs().g_tab_preview[0] = panelActs().g_tab_preview[1] = 0;
    panelState().g_pane_grid = c.grid;
    winState().g_focused = 1;
    lookState().g_dock_row = 0;
    size(80, 14);
    tab_layout();
    const std::vector<int> before = rows_of();
    size(80, 6);
    tab_layout();
    const std::vector<int> after = rows_of();
    ASSERT_NE(before, after);
    size(80, 14);
    tab_layout();
    panelActs().g_tab_preview[0] = c.first;
    panelActs().g_tab_preview[1] = c.second;
    winState().g_focused = c.focused;
    size(80, 6);
    tab_layout();
    EXPECT_EQ(rows_of(), c.frozen ? before : after);
    EXPECT_EQ(panelActs().g_tab_preview[0], c.kept ? c.first : 0u);
    EXPECT_EQ(panelActs().g_tab_preview[1], c.kept ? c.second : 0u);
  }
  panelState().g_pane_grid = 0;
  winState().g_focused = 1;
  // Under the pointer the frozen rows still answer their tabs; once the preview ends the
  // panel follows the window.
  panelActs().g_tab_preview[0] = 0;
  panelActs().g_tab_preview[1] = 0;
  size(80, 14);
  tab_layout();
  panelActs().g_tab_preview[0] = 1;
  panelActs().g_tab_preview[1] = 3;
  size(80, 6);
  EXPECT_EQ(at(3, 8), std::make_pair(int(ZONE_TAB), 4));
  EXPECT_EQ(panelState().g_chrome.end_row, 9);
  panelActs().g_tab_preview[0] = panelActs().g_tab_preview[1] = 0;
  EXPECT_EQ(at(3, 8).first, ZONE_NONE);
  EXPECT_EQ(panelState().g_chrome.end_row, 6);
}

TEST_F(PanelLayoutTest, PageCounter) {
  int arrow = 0, text = 0, dir = 0;
  EXPECT_EQ(chrome_pager_geometry(0, 10, 10, 0, &arrow, &text), 0);
  ASSERT_EQ(chrome_pager_geometry(0, 10, 25, 0, &arrow, &text), 1);  // "1/3"
  EXPECT_EQ(text, 24);
  EXPECT_EQ(arrow, 20);
  EXPECT_EQ(chrome_page_hit(2, 0, 10, 25, 0, &dir), 1);
  EXPECT_EQ(dir, -1);
  EXPECT_EQ(chrome_page_hit(21, 0, 10, 25, 0, &dir), 1);
  EXPECT_EQ(dir, 1);
  EXPECT_EQ(chrome_page_hit(25, 0, 10, 25, 0, &dir), 2);
  EXPECT_EQ(chrome_page_hit(10, 0, 10, 25, 0, &dir), 0);
}

}  // namespace
}  // namespace term
