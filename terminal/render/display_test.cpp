#include "render/display.h"

#include <cstring>
#include <string>
#include <vector>

#include "render/frame.h"
#include "render/test_support.h"

namespace term {
namespace {

class DisplayTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    displayState().g_display_rejects = 0;
  }
  void TearDown() override {
    if (term_ok) term_free(&t);
    displayState().g_display.reset();
    displayState().g_display_term = nullptr;
    frameState().g_shown_tab = ShownTab{};
    RenderTest::TearDown();
  }
  void make(int cols, int rows, const std::string& text) {
    if (term_ok) term_free(&t);
    t = Term{};
    term_ok = term_init(&t, cols, rows) != 0;
    ASSERT_TRUE(term_ok);
    vt_feed(&t, text.data(), text.size());
  }
  /// Builds the display for a panel on `side` over rows [top, top + height).
  DisplayScreen build(int side, int top, int height, std::vector<Cell>* snap_out = nullptr) {
    std::vector<Cell> snap = display_snapshot(&t);
    std::vector<uint8_t> pinned = display_pinned(&t, snap);
    DisplayScreen d;
    const int pc = side == 1 ? t.cols - 28 : 0;
    EXPECT_TRUE(chrome_display_build(&d, snap.data(), &t, pinned.data(), side, pc, top, height));
    if (snap_out) *snap_out = snap;
    return d;
  }
  Term t{};
  bool term_ok = false;
};

// Every layout of every fixture keeps every cell of ink exactly once, unchanged, and the cursor.
TEST_F(DisplayTest, LayoutsKeepEveryInkedCellOnBothSides) {
  int layouts = 0, cases = 0;
  for (const auto& path : agent_fixtures()) {
    const std::string text = slurp(path);
    for (int cols : {60, 100, 152}) {
      make(cols, 30, text);
      for (int side : {1, 2}) {
        for (int top : {0, 1, 4}) {
          for (int height : {8, 29}) {
            std::vector<Cell> snap;
            DisplayScreen d = build(side, top, height, &snap);
            const char* fault = display_check(snap.data(), cols, 30, d, display_cursor_index(&t), d.cursor);
            EXPECT_EQ(fault, nullptr) << path.filename() << " cols " << cols << " side " << side << " top " << top
                                      << " height " << height << ": " << (fault ? fault : "");
            layouts += d.layouts;
            cases++;
          }
        }
      }
    }
  }
  EXPECT_GT(cases, 100);
  EXPECT_GT(layouts, cases / 4);  // the fixtures do need layouts
}

TEST_F(DisplayTest, ParagraphKeepsTwoBlankColumnsBeforeARightPanel) {
  std::string para;
  const char* words[] = {"agent", "output", "runs", "long", "and", "keeps", "going", "beside", "the", "panel"};
  std::string line;
  for (int i = 0; i < 60; i++) {
    std::string w = words[i % 10];
    if (line.size() + 1 + w.size() > 150) {
      para += line + "\r\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
  }
  para += line + ".\r\n";
  make(152, 20, "\r\n\r\n" + para);
  DisplayScreen d = build(1, 0, 20);
  EXPECT_GE(d.layouts, 1);
  for (int y = 0; y < 20; y++)
    for (int c = 152 - 28 - 2; c < 152; c++)
      EXPECT_FALSE(cell_covers_chrome(d.cells[size_t(y) * 152 + size_t(c)])) << "row " << y << " column " << c;
  // Every displayed word names its own source cell.
  for (size_t i = 0; i < d.cells.size(); i++) {
    if (!cell_covers_chrome(d.cells[i])) continue;
    uint32_t s = d.src[i];
    EXPECT_EQ(d.cells[i].cp, t.grid[0][s / 152][s % 152].cp);
  }
  // On the left side the text starts two columns past the panel.
  d = build(2, 0, 20);
  EXPECT_GE(d.layouts, 1);
  for (int y = 0; y < 20; y++)
    for (int c = 0; c < 30; c++)
      EXPECT_FALSE(cell_covers_chrome(d.cells[size_t(y) * 152 + size_t(c)])) << y << "," << c;
}

TEST_F(DisplayTest, RightAlignedLabelMovesLeftOfThePanel) {
  make(100, 10, "\033[3;90HWorking 12s\033[8;1H");
  DisplayScreen d = build(1, 0, 10);
  ASSERT_EQ(d.layouts, 1);
  // It ends two columns before the panel (column 72).
  std::string row;
  for (int c = 0; c < 100; c++) row += char(d.cells[200 + size_t(c)].cp);
  EXPECT_EQ(row.substr(59, 11), "Working 12s");
  EXPECT_EQ(d.marks[2], 58);
}

TEST_F(DisplayTest, InputBoxWrapsBesideThePanelAndTakesTheCursor) {
  std::string box =
      "\033[48;5;236m\033[K\r\n \xe2\x80\xba rename the helper and keep the tests green while you are at it then run";
  make(80, 10, "output\r\n" + box + "\033[K\r\n\033[K\033[A\033[0m\033[1;58H");
  // The cursor after "run" on the text row.
  vt_feed(&t, "\033[3;73H", 7);
  std::vector<Cell> snap;
  DisplayScreen d = build(1, 0, 10, &snap);
  ASSERT_GE(d.layouts, 1);
  EXPECT_EQ(display_check(snap.data(), 80, 10, d, display_cursor_index(&t), d.cursor), nullptr);
  // No typed text under the panel (columns 52 on), the mark kept at the box's left.
  for (int y = 0; y < 10; y++)
    for (int c = 50; c < 80; c++)
      EXPECT_FALSE(cell_covers_chrome(d.cells[size_t(y) * 80 + size_t(c)])) << y << "," << c;
  EXPECT_EQ(d.cells[80 * 2 + 1].cp, 0x203Au);
  EXPECT_NE(d.cursor, display_cursor_index(&t));
}

TEST_F(DisplayTest, FrameDrawsTheDisplayAndSelectsTheSource) {
  fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');
  fontState().g_font_auto = 0;
  winState().g_client_w = 100 * 12;
  winState().g_client_h = 12 * 24;
  make(100, 12, "\033[3;90HWorking 12s\033[8;1H");
  frameState().g_shown_tab = ShownTab{&t, 1, 0};
  render();
  ASSERT_TRUE(display_valid_for(&t));
  // The label's glyphs are drawn left of the panel (x 72 * 12).
  int glyphs = 0;
  for (const auto& q : drawn())
    if (q.u0 != kSolid && q.y0 == 2 * 24 && rgb(q) == lookState().g_look.foreground) {
      glyphs++;
      EXPECT_LT(q.x0, 72 * 12);
    }
  EXPECT_EQ(glyphs, 10);
  // A selection of the source cell of "W" shows on its displayed cell.
  pointerState().g_sel_on = 1;
  pointerState().g_sel_a_row = pointerState().g_sel_b_row = t.base_line + 2;
  pointerState().g_sel_a_col = pointerState().g_sel_b_col = 89;
  EXPECT_TRUE(display_selected(&frameState().g_shown_tab, 59, 2));
  EXPECT_FALSE(display_selected(&frameState().g_shown_tab, 89, 2));
  // Embedded panes and narrow terminals get no display.
  make(32, 12, "\033[3;25HWorking 12s");
  frameState().g_shown_tab = ShownTab{&t, 1, 0};
  render();
  EXPECT_FALSE(display_valid_for(&t));
  EXPECT_EQ(displayState().g_display_rejects, 0);
}

// The display of a frame is the one a fresh build gives, whether the text, its colours, the
// panel's rows or the cursor changed since the frame before or nothing did.
TEST_F(DisplayTest, EachFrameShowsWhatAFreshBuildGives) {
  // Two paragraphs, at rows 2 and 23, that run under a right panel.
  std::string para, line;
  const char* words[] = {"agent", "output", "runs", "long", "and", "keeps", "going", "beside", "the", "panel"};
  for (int i = 0; i < 60; i++) {
    const std::string w = words[i % 10];
    if (line.size() + 1 + w.size() > 98) para += line + "\r\n", line.clear();
    line += (line.empty() ? "" : " ") + w;
  }
  para += line + ".\r\n";
  const std::string box =
      "\033[48;5;236m\033[K\r\n \xe2\x80\xba rename the helper and keep the tests green while you are "
      "at it then run the suite\033[K\r\n\033[K\033[0m";
  const std::string text = "\r\n\r\n" + para + "\033[24;1H" + para + "\033[9;1H" + box + "\033[30;1H";
  struct Case {
    const char* what;
    int top;  // the panel's first row in the second frame
    void (*change)(Term*);
  };
  const Case cases[] = {
      {"nothing", 2, [](Term*) {}},
      {"a word written", 2,
       [](Term* t) {
         const char* s = "\0337\033[5;60Hchanged words here\0338";
         vt_feed(t, s, std::strlen(s));
       }},
      {"the cursor moved", 2, [](Term* t) { vt_feed(t, "\033[12;3H", std::strlen("\033[12;3H")); }},
      {"the input box drawn in the background colour", 2,
       [](Term*) { lookState().PAL[236] = lookState().g_look.background; }},
      {"the panel's rows", 8, [](Term*) {}},
  };
  for (const Case& c : cases) {
    look_init();
    make(100, 30, text);
    lookState().g_tab_underlay = 1;
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
    chrome_prepare_display_internal(&t, 72, 2, 20, 0);
    ASSERT_TRUE(display_valid_for(&t)) << c.what;
    const DisplayScreen before = *displayState().g_display;
    c.change(&t);
    chrome_prepare_display_internal(&t, 72, c.top, 20, 0);
    ASSERT_TRUE(display_valid_for(&t)) << c.what;
    const DisplayScreen fresh = build(1, c.top, 20);
    const DisplayScreen& d = *displayState().g_display;
    EXPECT_TRUE(d.cells.size() == fresh.cells.size() &&
                std::memcmp(d.cells.data(), fresh.cells.data(), d.cells.size() * sizeof(Cell)) == 0)
        << c.what;
    EXPECT_EQ(d.src, fresh.src) << c.what;
    EXPECT_EQ(d.marks, fresh.marks) << c.what;
    EXPECT_EQ(d.layouts, fresh.layouts) << c.what;
    EXPECT_EQ(d.cursor, fresh.cursor) << c.what;
    EXPECT_GT(fresh.layouts, 0) << c.what;  // the fixture does need a layout
    // Each change does change the display, so the frame before would be the wrong one to show.
    const bool same_as_before =
        before.src == fresh.src && before.cursor == fresh.cursor &&
        std::memcmp(before.cells.data(), fresh.cells.data(), d.cells.size() * sizeof(Cell)) == 0;
    EXPECT_EQ(same_as_before, std::string(c.what) == "nothing") << c.what;
  }
  look_init();
  EXPECT_EQ(displayState().g_display_rejects, 0);
}

TEST(LayoutMemoTest, HitsOnlyOnTheSameInputsAfterAStore) {
  DisplayScreen d;
  d.cells.assign(4, Cell{65, 0, 0, 0, 0, 0});
  d.cols = 2, d.rows = 2, d.layouts = 1;
  LayoutMemo m;
  const std::vector<int> a{1, 2, 3}, longer{1, 2, 3, 4}, other{1, 2, 4};
  auto read = [&](const std::vector<int>& in) {
    m.begin();
    m.add(in);
    return m.hit();
  };
  EXPECT_FALSE(read(a));  // nothing remembered yet
  EXPECT_FALSE(read(a));  // read but never stored
  m.store(7, &d);
  EXPECT_TRUE(read(a));
  EXPECT_EQ(m.outcome(), 7);
  EXPECT_EQ(m.display().cells.size(), 4u);
  EXPECT_EQ(m.display().layouts, 1);
  for (const auto* in : {&longer, &other}) {
    m.begin();
    m.add(a);
    ASSERT_TRUE(m.hit());
    EXPECT_FALSE(read(*in));
    EXPECT_FALSE(read(a));  // the miss forgot the layout stored for `a`
    m.store(7, &d);
  }
  // Inputs that are a prefix of the remembered ones are not the same inputs.
  m.begin();
  m.add_value(size_t(3));
  EXPECT_FALSE(m.hit());
}

}  // namespace
}  // namespace term
