#include "termpanes/music_view.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "render/display.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/test_support.h"
#include "harness/test_env.h"
#include "termpanes/camera_view.h"

namespace {

using panes::MusicItem;
using panes::MusicMouse;

constexpr const char* kNoPlayer = "GStreamer isn't installed on this computer.";

std::vector<MusicItem> mixes(int n, int first = 1) {
  std::vector<MusicItem> v;
  for (int i = first; i < first + n; i++) {
    MusicItem m;
    m.audio = "https://audio.test/m_" + std::to_string(i) + ".mp3";
    m.title = "Episode " + std::to_string(i);
    m.duration = 600;
    v.push_back(m);
  }
  return v;
}

// A 40 x 16 music pane over a 120 x 40 tab, on a computer without the player's libraries: an
// item that starts shows the missing player's message.
class MusicViewTest : public term::RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    term::fontState().g_font = term::fontState().g_tfont = term::fontState().g_cf = term::font_by_key('t');
    term::fontState().g_font_auto = 0;
    term::lookState().g_tab_underlay = 1;
    tabs.fill(1);
    term::panelState().g_panel_source = &tabs;
    for (term::TabView& v : term::viewsState().g_tvs) v = term::TabView{};
    ASSERT_TRUE(term_init(&t, 120, 40));
    term::winState().g_client_w = 120 * 12 + 20;
    term::winState().g_client_h = 40 * 24 + 40;
    view.place.visible = 1;
    view.place.requested = {0, 0, 40, 16};
  }
  void TearDown() override {
    term::displayState().g_display.reset();
    term::displayState().g_display_term = nullptr;
    term::frameState().g_shown_tab = term::ShownTab{};
    term_free(&t);
    RenderTest::TearDown();
  }
  void frame() {
    term::frameState().g_shown_tab.term = &t;
    term::tab_layout();
    int top = 0, end = 0;
    term::panel_term_rows(&top, &end);
    term::chrome_prepare_display_internal(&t, term::panel_term_column(), top, end - top, 1);
    term::chrome_tv_prepare(&t);
    view.layout(&t);
    ASSERT_TRUE(view.place.placed);
  }
  void list(std::vector<MusicItem> items) {
    pane.load();
    pane.catalogue_done(requests.back(), std::move(items));
  }
  // The client pixel of the middle of cell (col, row) of the pane.
  int px(int col) const {
    int r[4];
    view.pixels(r);
    return r[0] + col * 12 + 6;
  }
  int py(int row) const {
    int r[4];
    view.pixels(r);
    return r[1] + row * 24 + 12;
  }
  void click(int col, int row) {
    view.mouse(MusicMouse::press, px(col), py(row));
    view.mouse(MusicMouse::release, px(col), py(row));
  }

  term::ListPanelSource tabs;
  Term t{};
  std::vector<uint32_t> requests;
  std::vector<std::string> sites;
  panes::MusicPane pane{[](const std::string&, std::string& message) -> std::unique_ptr<panes::MusicPlayer> {
                          message = kNoPlayer;
                          return nullptr;
                        },
                        [this](uint32_t id) { requests.push_back(id); }};
  panes::MusicView view{pane, panes::MusicHosts{"feed.test", "audio.test"},
                        [this](const std::string& url) { sites.push_back(url); }};
};

TEST_F(MusicViewTest, TheListScrollsByRowsAndPagesWithinItsItems) {
  list(mixes(120));
  view.offset = 10;
  frame();
  ASSERT_EQ(view.place.rect.w, 40);
  ASSERT_EQ(view.place.rect.h, 16);
  view.draw();
  const std::u32string bottom = term::glyphs_in_band(drawn(), py(15) - 12, py(15) + 12);
  EXPECT_NE(bottom.find(U"11–18/120"), std::u32string::npos) << "the count of the shown items";
  // Three notches of the wheel scroll one row.
  EXPECT_TRUE(view.mouse(MusicMouse::wheel, px(5), py(8), 3));
  EXPECT_EQ(view.offset, 9);
  EXPECT_TRUE(view.mouse(MusicMouse::wheel, px(5), py(8), -1));
  EXPECT_EQ(view.offset, 10);
  EXPECT_FALSE(view.mouse(MusicMouse::wheel, px(45), py(8), 1)) << "a wheel outside the pane is the text's";
  // Paging: a page is eight rows; the top and the end hold.
  struct Case {
    int start, col, want;
  } cases[] = {{10, 2, 2}, {2, 2, 0}, {0, 2, 0}, {10, 7, 18}, {112, 7, 112}, {111, 7, 112}};
  for (const Case& c : cases) {
    view.offset = c.start;
    click(c.col, 15);
    EXPECT_EQ(view.offset, c.want) << "from " << c.start << " by the button at column " << c.col;
  }
  // A list shorter than a page cannot scroll.
  list(mixes(5, 200));
  view.offset = 0;
  click(7, 15);
  view.scroll(3);
  EXPECT_EQ(view.offset, 0);
}

TEST_F(MusicViewTest, AnActionRunsOnlyWhenReleasedOverWhatWasPressed) {
  list(mixes(3));
  frame();
  // A list row pressed, a refresh that changes the row, the release over it: nothing plays.
  view.mouse(MusicMouse::press, px(5), py(7));
  pane.load();
  pane.catalogue_done(requests.back(), mixes(3, 50));
  view.mouse(MusicMouse::release, px(5), py(7));
  EXPECT_EQ(pane.player_message(), "");
  EXPECT_EQ(pane.current(), 3) << "the current item stays, at the end of the new list";
  // "Next" pressed and let go over "Stop": nothing.
  view.mouse(MusicMouse::press, px(18), py(4));
  view.mouse(MusicMouse::drag, px(26), py(4));
  view.mouse(MusicMouse::release, px(26), py(4));
  EXPECT_EQ(pane.current(), 3);
  // Column 8 lies between the first two buttons of a 40-column pane.
  EXPECT_EQ(view.hit(px(8), py(4)), 1);
  click(8, 4);
  EXPECT_EQ(pane.current(), 3);
  // A row clicked whole plays its item (here: says the player is missing).
  click(5, 7);
  EXPECT_EQ(pane.current(), 1);
  EXPECT_EQ(pane.player_message(), kNoPlayer);
  // Site opens the feed's home page; the hide button hides the pane and nothing else.
  click(37, 5);
  EXPECT_EQ(sites, (std::vector<std::string>{"https://feed.test/"}));
  click(38, 0);
  EXPECT_EQ(view.place.visible, 0);
  EXPECT_EQ(view.hit(px(5), py(7)), 0);
}

TEST_F(MusicViewTest, TheSeekBarTakesTheFractionOfTheDuration) {
  list(mixes(1));
  frame();
  pane.select(0, false);
  // Columns 1..38 of the bar: the press at the left edge of column 20 is 19/38 of the way.
  const int x = px(20) - 6;
  view.mouse(MusicMouse::press, x, py(3));
  view.mouse(MusicMouse::release, x, py(3));
  EXPECT_NEAR(pane.position(), 600.0 * 19 / 38, 0.5);
  click(0, 3);
  EXPECT_EQ(view.hit(px(0), py(3)), 1) << "the pane's edge is no part of the bar";
}

TEST_F(MusicViewTest, TheBarsFilledCellsAreTheOnesDrawn) {
  list(mixes(1));
  frame();
  pane.select(0, false);
  // 36 cells for 600 s: a cell per 16.7 s, reached with the clock's whole seconds.
  struct Case {
    double at;
    int filled;
  } cases[] = {{0, 0}, {10, 0}, {16.9, 0}, {17, 1}, {300, 18}, {599.9, 35}, {600, 36}};
  for (const Case& c : cases) {
    pane.seek(c.at);
    EXPECT_EQ(view.bar_filled(), c.filled) << "at " << c.at << " s";
    drawn();
    rec->quads.clear();
    view.draw();
    const std::u32string bar = term::glyphs_in_band(drawn(), py(3) - 12, py(3) + 12);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), U'='), c.filled) << "at " << c.at << " s";
  }
  view.place.visible = 0;
  EXPECT_EQ(view.bar_filled(), -1) << "no bar while the pane is hidden";
}

TEST_F(MusicViewTest, TheListsTitlesLineUpWithTheCurrentOnesMarkBeforeThem) {
  list(mixes(4));
  frame();
  pane.select(1, false);
  drawn();
  rec->quads.clear();
  view.draw();
  const std::vector<term::QuadInstance> quads = drawn();
  // The glyphs drawn in one cell of the pane on a list row.
  auto in_cell = [&](int col, int row) {
    std::vector<term::QuadInstance> some;
    for (const term::QuadInstance& q : quads)
      if (q.x0 >= px(col) - 6 && q.x0 < px(col) + 6) some.push_back(q);
    return term::glyphs_in_band(some, py(row) - 12, py(row) + 12);
  };
  for (int row = 6; row < 10; row++) {
    EXPECT_EQ(in_cell(1, row), row == 7 ? U">" : U"") << "row " << row;
    EXPECT_EQ(in_cell(3, row), U"E") << "row " << row;
  }
}

TEST_F(MusicViewTest, TheTitleAndTheCornerMoveAndResizeThePane) {
  list(mixes(3));
  frame();
  const term::TvRect at = view.place.rect;
  // Ten cells left and two down by the title.
  const int x = px(5), y = py(0);
  view.mouse(MusicMouse::press, x, y);
  view.mouse(MusicMouse::drag, x - 10 * 12, y + 2 * 24);
  view.mouse(MusicMouse::release, x - 10 * 12, y + 2 * 24);
  ASSERT_EQ(view.place.rect.x, at.x - 10);
  ASSERT_EQ(view.place.rect.y, at.y + 2);
  // The corner: narrower than 32 columns is refused, wider by four is taken.
  const int cx = px(39), cy = py(15);
  view.mouse(MusicMouse::press, cx, cy);
  view.mouse(MusicMouse::drag, cx - 20 * 12, cy);
  EXPECT_EQ(view.place.rect.w, 32);
  view.mouse(MusicMouse::drag, cx + 4 * 12, cy + 24);
  view.mouse(MusicMouse::release, cx + 4 * 12, cy + 24);
  EXPECT_EQ(view.place.rect.w, 44);
  EXPECT_EQ(view.place.rect.h, 17);
}

}  // namespace

namespace {

TEST(CameraRegions, TheTableOfTheCameraPane) {
  struct Case {
    int col, row, w, region;
  } cases[] = {
      {30, 0, 32, 2},  {5, 0, 32, 1},   {29, 13, 32, 9},  {3, 10, 32, 3},  {8, 10, 32, 10},  {12, 10, 32, 4},
      {20, 10, 32, 5}, {29, 10, 32, 6}, {30, 10, 32, 10}, {9, 11, 32, 8},  {10, 11, 32, 10}, {5, 12, 32, 10},
      {5, 10, 31, 3},  {6, 10, 31, 10}, {12, 10, 31, 4},  {17, 10, 31, 5}, {25, 10, 31, 6},  {32, 5, 32, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panes::camera_region(c.col, c.row, c.w, 14), c.region) << c.col << "," << c.row << " of " << c.w;
}

TEST_F(MusicViewTest, TheCameraPaneComesFirstAndItsClipsOpenOnlyOnARelease) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::vector<std::string> opened;
  panes::CameraPane camera([] {}, (*env)->root() + "/Videos/Vexmoor");
  panes::CameraView cam(camera, [&](const std::string& folder) { opened.push_back(folder); });
  cam.place.visible = 1;
  view.camera = &cam.place;
  list(mixes(3));
  cam.layout(&t);
  frame();
  ASSERT_TRUE(cam.place.placed);
  EXPECT_FALSE(term::tq_tv_rect_overlap(cam.place.rect, view.place.rect)) << "the music pane keeps clear of it";
  int px4[4];
  cam.pixels(px4);
  const int x = px4[0] + 3 * 12, y = px4[1] + (cam.place.rect.h - 3) * 24 + 12;
  ASSERT_EQ(cam.hit(x, y), 8);
  // Pressed on "Clips" and let go elsewhere: nothing opens.
  cam.mouse(MusicMouse::press, x, y);
  cam.mouse(MusicMouse::release, x + 20 * 12, y);
  EXPECT_TRUE(opened.empty());
  cam.mouse(MusicMouse::press, x, y);
  cam.mouse(MusicMouse::release, x, y);
  EXPECT_EQ(opened, (std::vector<std::string>{(*env)->root() + "/Videos/Vexmoor"}));
  EXPECT_TRUE(std::filesystem::is_directory(opened[0])) << "the folder is made when missing";
  // Rec without a camera does nothing.
  cam.mouse(MusicMouse::press, px4[0] + 2 * 12, y - 24);
  EXPECT_EQ(camera.state(), panes::kCamClosed);
  cam.mouse(MusicMouse::release, px4[0] + 2 * 12, y - 24);
  EXPECT_TRUE(cam.mouse(MusicMouse::wheel, x, y, 1)) << "the wheel over the pane is swallowed";
}

}  // namespace
