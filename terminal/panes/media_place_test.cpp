#include "termpanes/media_place.h"

#include <string>

#include "render/display.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/test_support.h"

namespace {

using panes::kCameraPane;
using panes::kMusicPane;
using panes::MediaPlace;
using term::TvRect;

constexpr float kCw = 12, kCh = 24;  // the window font of the set-up

class MediaPlaceTest : public term::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    term::fontState().g_font = term::fontState().g_tfont = term::fontState().g_cf = term::font_by_key('t');
    term::fontState().g_font_auto = 0;
    term::lookState().g_tab_underlay = 1;
    term::lookState().g_dock_row = 0;
    term::lookState().g_chrome_reflow = 0;
    tabs.fill(3);
    tabs.active = 0;
    term::panelState().g_panel_source = &tabs;
    for (term::TabView& v : term::viewsState().g_tvs) v = term::TabView{};
    music.visible = camera.visible = 0;
    resize(120, 40);
  }
  void TearDown() override {
    term::displayState().g_display.reset();
    term::displayState().g_display_term = nullptr;
    term::frameState().g_shown_tab = term::ShownTab{};
    if (made) term_free(&t);
    RenderTest::TearDown();
  }
  void resize(int cols, int rows) {
    if (made) term_free(&t);
    ASSERT_TRUE(term_init(&t, cols, rows));
    made = true;
    term::winState().g_client_w = int(float(cols) * kCw);
    term::winState().g_client_h = int(float(rows) * kCh);
  }
  // One frame: the panel and its display first, the camera pane, then the music pane.
  void frame() {
    term::frameState().g_shown_tab.term = &t;
    term::tab_layout();
    int top = 0, end = 0;
    term::panel_term_rows(&top, &end);
    term::chrome_prepare_display_internal(&t, term::panel_term_column(), top, end - top, 1);
    term::chrome_tv_prepare(&t);
    panes::media_layout(camera, kCameraPane, &t, nullptr, kCw, kCh);
    panes::media_layout(music, kMusicPane, &t, &camera, kCw, kCh);
  }
  // A drag of `p` by whole cells, from the pane's title or corner.
  int drag(MediaPlace& p, const panes::MediaKind& k, int region, int dc, int dr, const MediaPlace* other) {
    const int x0 = (p.rect.x + 1) * int(kCw), y0 = p.rect.y * int(kCh);
    panes::media_drag_begin(p, region, x0, y0);
    const int taken = panes::media_drag_move(p, k, &t, other, x0 + dc * int(kCw) + 2, y0 + dr * int(kCh) - 3, kCw, kCh);
    p.drag = 0;
    return taken;
  }
  static bool overlap(const TvRect& a, const TvRect& b) { return term::tq_tv_rect_overlap(a, b) != 0; }

  term::ListPanelSource tabs;
  Term t{};
  bool made = false;
  MediaPlace music, camera;
};

TEST_F(MediaPlaceTest, SmallTabsShowNoPaneAndPanesKeepOffThePanel) {
  music.visible = camera.visible = 1;
  music.requested = {0, 0, 32, 16};
  // Beside the panel's 28 columns: too narrow a tab shows neither pane, 11 rows only the camera.
  struct Case {
    int cols, rows, music, camera;
  } cases[] = {{31, 40, 0, 0}, {100, 11, 0, 1}, {100, 12, 1, 1}, {120, 40, 1, 1}};
  for (const Case& c : cases) {
    resize(c.cols, c.rows);
    music.placement = camera.placement = {};
    frame();
    const std::string at = std::to_string(c.cols) + "x" + std::to_string(c.rows);
    EXPECT_EQ(music.placed, c.music) << at;
    EXPECT_EQ(camera.placed, c.camera) << at;
  }
  // On a wide tab both fit beside the panel, apart from each other.
  const TvRect keep = panes::media_keep_out(&t);
  ASSERT_GT(keep.h, 0);
  ASSERT_TRUE(music.placed && camera.placed);
  EXPECT_FALSE(overlap(music.rect, keep));
  EXPECT_FALSE(overlap(camera.rect, keep));
  EXPECT_FALSE(overlap(music.rect, camera.rect));
  EXPECT_EQ(music.rect.w, 32);
  EXPECT_EQ(music.rect.h, 16);
  // The camera's first request: a 16:9 picture 30 columns wide in 12 x 24 cells (9 rows), plus 5.
  EXPECT_EQ(camera.requested.w, 32);
  EXPECT_EQ(camera.requested.h, 14);
  EXPECT_EQ(panes::media_rect_available(music.rect, &t, &camera), 1);
  EXPECT_EQ(panes::media_rect_available(camera.rect, &t, &music), 1);
}

TEST_F(MediaPlaceTest, RequestedSizesAreClampedToTheRanges) {
  music.visible = 1;
  struct Case {
    TvRect requested;
    int rows, w, h;
  } cases[] = {
      {{0, 0, 10, 100}, 40, 32, 40},  // 10 becomes 18, then 32; 100 becomes 64, then the tab's rows
      {{0, 0, 10, 100}, 70, 32, 64},
      {{0, 0, 100, 2}, 40, 64, 12},  // 4 is the least asked height, 12 the music pane's least
      {{0, 0, 0, 0}, 40, 32, 12},    // before the first show: 28 x 9, shown as 32 x 12
  };
  for (const Case& c : cases) {
    resize(120, c.rows);
    music.requested = c.requested;
    music.placement = {};
    frame();
    ASSERT_TRUE(music.placed) << c.rows;
    EXPECT_EQ(music.rect.w, c.w) << c.requested.w;
    EXPECT_EQ(music.rect.h, c.h) << c.requested.h;
  }
}

TEST_F(MediaPlaceTest, DraggingKeepsToFreePlacesAndTheSizeRanges) {
  music.visible = camera.visible = 1;
  music.requested = {0, 0, 40, 12};
  frame();
  ASSERT_TRUE(music.placed && camera.placed);
  // Move the music pane to the top left, the camera pane below it.
  music.rect = {0, 0, 40, 12};
  camera.rect = {0, 20, 32, 14};
  ASSERT_EQ(panes::media_rect_available(music.rect, &t, &camera), 1);
  ASSERT_EQ(drag(camera, kCameraPane, 1, 0, 0, nullptr), 1);
  ASSERT_EQ(drag(music, kMusicPane, 2, 0, 0, &camera), 1);
  frame();
  ASSERT_EQ(camera.rect.y, 20);
  ASSERT_EQ(music.rect.y, 0);
  // Onto the camera pane the music pane is refused and stays where it was.
  const TvRect before = music.rect;
  EXPECT_EQ(drag(music, kMusicPane, 2, 0, 15, &camera), 0);
  EXPECT_EQ(music.rect.x, before.x);
  EXPECT_EQ(music.rect.y, before.y);
  EXPECT_EQ(drag(music, kMusicPane, 2, 0, 3, &camera), 1);
  EXPECT_EQ(music.rect.y, 3);
  // The camera pane may go over the music pane, which moves elsewhere on the next frame.
  EXPECT_EQ(drag(camera, kCameraPane, 1, 0, -17, nullptr), 1);
  EXPECT_EQ(camera.rect.y, 3);
  frame();
  ASSERT_TRUE(camera.placed);
  EXPECT_EQ(camera.rect.y, 3);
  if (music.placed) EXPECT_FALSE(overlap(music.rect, camera.rect));
  EXPECT_EQ(music.manual, 1) << "the hand-made place is kept for when it is free again";
  // Resizing: never narrower than 32, wider than 64 or taller than 64.
  camera.visible = 0;
  resize(200, 90);
  music.rect = music.requested = {0, 0, 40, 12};
  frame();
  ASSERT_TRUE(music.placed);
  ASSERT_EQ(music.rect.x, 0);
  EXPECT_EQ(drag(music, kMusicPane, 4, -30, -30, nullptr), 1);
  EXPECT_EQ(music.rect.w, 32);
  EXPECT_EQ(music.rect.h, 12);
  EXPECT_EQ(drag(music, kMusicPane, 4, 100, 100, nullptr), 1);
  EXPECT_EQ(music.rect.w, 64);
  EXPECT_EQ(music.rect.h, 64);
  // A region that is neither handle drags nothing.
  EXPECT_EQ(drag(music, kMusicPane, 9, 5, 5, nullptr), 0);
}

TEST_F(MediaPlaceTest, AHandMadePlaceComesBackWhenItFitsAgain) {
  music.visible = 1;
  music.requested = {0, 0, 40, 12};
  resize(140, 40);
  frame();
  ASSERT_TRUE(music.placed);
  music.rect = {30, 20, 40, 12};
  ASSERT_EQ(drag(music, kMusicPane, 2, 0, 0, nullptr), 1);
  frame();
  EXPECT_EQ(music.rect.x, 30);
  EXPECT_EQ(music.rect.y, 20);
  resize(140, 25);  // the hand-made rows no longer fit
  frame();
  ASSERT_TRUE(music.placed);
  EXPECT_LE(music.rect.y + music.rect.h, 25);
  EXPECT_FALSE(overlap(music.rect, panes::media_keep_out(&t)));
  resize(140, 40);
  frame();
  EXPECT_EQ(music.rect.x, 30);
  EXPECT_EQ(music.rect.y, 20);
}

}  // namespace
