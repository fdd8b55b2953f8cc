#include "render/views.h"

#include <string>

#include "render/frame.h"
#include "render/panel.h"
#include "test_support.h"

namespace term {
namespace {

uint32_t s_now = 0;
uint32_t fake_clock() { return s_now; }

class ViewsTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    g_font = g_tfont = g_cf = font_by_key('t');  // 12 x 24
    g_font_auto = 0;
    g_tab_underlay = 1;
    g_dock_row = 0;
    g_client_w = 80 * 12;
    g_client_h = 40 * 24;
    s_now = 1000;
    g_term_clock = fake_clock;
    tabs.fill(6);
    tabs.active = 0;
    g_panel_source = &tabs;
    for (TabView& v : g_tvs) v = TabView{};
    g_settings_open = 0;
    ASSERT_TRUE(term_init(&t, 80, 40));
  }
  void TearDown() override {
    g_term_clock = nullptr;
    for (TabView& v : g_tvs) v = TabView{};
    g_settings_open = 0;
    term_free(&t);
    RenderTest::TearDown();
  }
  void frame() {
    chrome_tv_clock();
    chrome_tv_prepare(&t);
  }
  ListPanelSource tabs;
  Term t{};
};

TEST_F(ViewsTest, SettingsCardSitsTwoRowsBelowThePanelOnAnEmptyScreen) {
  g_settings_open = 1;
  frame();
  ASSERT_TRUE(g_tvs[0].placed);
  int top = 0, end = 0;
  panel_term_rows(&top, &end);
  EXPECT_EQ(g_tvs[0].r.x, panel_term_column());
  EXPECT_EQ(g_tvs[0].r.x, 52);
  EXPECT_EQ(g_tvs[0].r.y, end + 2);
  EXPECT_EQ(g_tvs[0].r.w, 28);
  // A mini view opened next goes below the card, in the same columns.
  int slot = chrome_tv_open_tab(3);
  ASSERT_EQ(slot, 2);
  s_now += 16;
  frame();
  ASSERT_TRUE(g_tvs[2].placed);
  EXPECT_GE(g_tvs[2].r.y, g_tvs[0].r.y + g_tvs[0].r.h);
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
  EXPECT_FALSE(g_tvs[5].open);
  EXPECT_EQ(chrome_tv_open_tab(5), -1);
}

TEST_F(ViewsTest, CardCountsDownFadesAndCloses) {
  g_settings_open = 1;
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
    EXPECT_EQ(g_tvs[0].open, st.open) << st.at;
    EXPECT_EQ(g_tvs[0].phase, st.phase) << st.at;
    EXPECT_EQ(chrome_tv_countdown(0), st.seconds) << st.at;
  }
  EXPECT_EQ(g_settings_open, 0);
}

TEST_F(ViewsTest, NarrowTerminalPlacesNoView) {
  term_free(&t);
  ASSERT_TRUE(term_init(&t, 27, 24));
  g_settings_open = 1;
  chrome_tv_open_tab(1);
  frame();
  for (const TabView& v : g_tvs) EXPECT_FALSE(v.placed);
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

}  // namespace
}  // namespace term
