// The mouse on real tabs without a window: a recorder program on a real pty receives what the
// handlers send, and the tab's screen holds what a program drew.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "harness/harness.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/cuties.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/panel.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/keys.h"
#include "termapp/panel_tabs.h"
#include "termapp/mouse.h"
#include "termapp/scroll.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "tabs_fixture_test.h"
#include "ui/grid_actions.h"

namespace {

std::string copied() {
  size_t len = 0;
  char* s = sel_copy_text(&len);
  std::string out = s ? std::string(s, len) : std::string();
  free(s);
  return out;
}

int cw() { return term::font_cell_w(term::fontState().g_cf); }
int ch() { return term::font_cell_h(term::fontState().g_cf); }
// The middle of a cell, in client pixels.
int px(int col) { return col * cw() + cw() / 2; }
int py(int row) { return row * ch() + ch() / 2; }

void click(int button, int col, int row, int mods = 0) {
  mouse_down(button, px(col), py(row), mods, 1);
  mouse_up(button, px(col), py(row), mods);
}

class Mouse : public WindowlessTabs {
 protected:
  void SetUp() override {
    WindowlessTabs::SetUp();
    if (HasFatalFailure()) return;
    cfgState().g_clean_copy = 0;
    reset_mouse();
  }

  void TearDown() override {
    WindowlessTabs::TearDown();
    reset_mouse();
  }

  static void reset_mouse() {
    mouse_capture_lost();
    term::pointerState().g_sel_on = 0;
    term::pointerState().g_mouse_x = term::pointerState().g_mouse_y = -1;
    mouseState().g_pointer_tab = nullptr;
    chatState().g_nchats = 0;
    chatState().g_chat_offset = 0;
    mouseState().g_chats_layout = ChatsLayout{};
  }

  /// A tab whose program writes every byte it reads, raw, into a file; its screen is cleared
  /// once the program is reading. With `draw` (printf's format text) the program itself prints
  /// it on the cleared screen, and the tab is handed over once `shown` is on the screen.
  Tab* recorder(int cols = 80, int rows = 24, const std::string& draw = "", const std::string& shown = "") {
    tabReg().g_cols = cols;
    tabReg().g_rows = rows;
    term::winState().g_client_w = cols * cw();
    term::winState().g_client_h = rows * ch();
    if (launchCfg().g_child_env.empty()) start_env();
    rec_file = rec + "/in" + std::to_string(tabReg().g_ntabs);
    got = 0;
    std::string spec = "stty raw -echo; printf 'REC''READY'; ";
    if (!draw.empty()) spec += "printf '\\033[H\\033[2J" + draw + "'; ";
    spec += "exec cat > '" + rec_file + "'";
    Tab* t = add(tab_create_ex(nullptr, 0, KIND_CMD, spec.c_str(), nullptr, nullptr, 0));
    if (!t) return nullptr;
    if (!draw.empty()) {
      if (!until([&] { return screen_text(t).find(shown) != std::string::npos; })) return nullptr;
      return t;
    }
    if (!until([&] { return screen_text(t).find("RECREADY") != std::string::npos; })) return nullptr;
    feed(t, "\033[H\033[2J");
    return t;
  }

  static void feed(Tab* t, const std::string& s) { tab_feed(t, s.data(), s.size()); }

  /// The bytes the recorder read since the last call: a marker written after them tells when
  /// everything before it arrived.
  std::string received(Tab* t) {
    static const std::string mark = "<<sync>>";
    tab_write(t, mark.data(), mark.size());
    std::string all;
    until([&] {
      all = slurp(rec_file);
      return all.size() >= got + mark.size() && all.compare(all.size() - mark.size(), mark.size(), mark) == 0;
    });
    if (all.size() < got + mark.size()) return "<timeout>";
    std::string out = all.substr(got, all.size() - got - mark.size());
    got = all.size();
    return out;
  }

  std::string rec_file;
  size_t got = 0;
};

const char kModesOff[] = "\033[?1000l\033[?1006l\033[?1l";

TEST_F(Mouse, ClicksAreReportedInBothEncodings) {
  Tab* t = recorder(320, 24);
  ASSERT_TRUE(t);
  struct Case {
    const char* modes;
    int button, col, row, mods;
    std::string want;
  } cases[] = {
      {"\033[?1000h\033[?1006h", MB_LEFT, 0, 2, 0, "\033[<0;1;3M\033[<0;1;3m"},
      {"\033[?1000h\033[?1006h", MB_LEFT, 0, 0, 0, "\033[<0;1;1M\033[<0;1;1m"},
      {"\033[?1000h\033[?1006h", MB_RIGHT, 9, 4, 0, "\033[<2;10;5M\033[<2;10;5m"},
      {"\033[?1000h\033[?1006h", MB_MIDDLE, 3, 1, MOD_CTRL, "\033[<17;4;2M\033[<17;4;2m"},
      {"\033[?1000h\033[?1006h", MB_LEFT, 5, 5, MOD_ALT, "\033[<8;6;6M\033[<8;6;6m"},
      // Normal encoding: 32 + code, 33 + column and row; a release has the low bits 3.
      {"\033[?1000h", MB_LEFT, 0, 0, 0, "\033[M\x20\x21\x21\033[M\x23\x21\x21"},
      {"\033[?1000h", MB_MIDDLE, 1, 2, 0, "\033[M\x21\x22\x23\033[M\x23\x22\x23"},
      // (Below the side panel, which takes presses over its own rows.)
      {"\033[?1000h", MB_LEFT, 300, 12, MOD_CTRL, "\033[M\x30\xff\x2d\033[M\x33\xff\x2d"},
      {"\033[?1000h", MB_LEFT, 222, 0, 0, "\033[M\x20\xff\x21\033[M\x23\xff\x21"},
      {"\033[?9h", MB_LEFT, 2, 2, 0, "\033[M\x20\x23\x23\033[M\x23\x23\x23"},
      // No mouse mode, or Shift held: the terminal keeps the click.
      {"", MB_LEFT, 1, 1, 0, ""},
      {"\033[?1000h\033[?1006h", MB_LEFT, 1, 1, MOD_SHIFT, ""},
  };
  for (const Case& c : cases) {
    feed(t, kModesOff);
    feed(t, c.modes);
    click(c.button, c.col, c.row, c.mods);
    EXPECT_EQ(received(t), c.want) << c.modes << " button " << c.button << " at " << c.col << "," << c.row;
  }
}

TEST_F(Mouse, MotionIsReportedPerModeOncePerCell) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  struct Step {
    int held, col, row;  // held -1: press here, -2: release here
  };
  struct Case {
    const char* modes;
    std::vector<Step> steps;
    std::string want;
  } cases[] = {
      // A held button in 1002: the first motion after the press is always sent, then once per cell.
      {"\033[?1002h\033[?1006h",
       {{-1, 1, 1}, {HELD_LEFT, 1, 1}, {HELD_LEFT, 1, 1}, {HELD_LEFT, 2, 1}, {HELD_LEFT, 2, 1}, {-2, 2, 1}},
       "\033[<0;2;2M\033[<32;2;2M\033[<32;3;2M\033[<0;3;2m"},
      // 1002 ignores motion without a button; 1003 reports it as button 3 + 32.
      {"\033[?1002h\033[?1006h", {{0, 4, 0}, {0, 5, 0}}, ""},
      {"\033[?1003h\033[?1006h", {{0, 4, 0}, {0, 4, 0}, {0, 5, 0}}, "\033[<35;5;1M\033[<35;6;1M"},
      {"\033[?1003h", {{0, 4, 0}}, "\033[M\x43\x25\x21"},
      // 1000 and 9 report no motion at all.
      {"\033[?1000h\033[?1006h", {{-1, 1, 1}, {HELD_LEFT, 3, 3}, {0, 4, 4}, {-2, 3, 3}}, "\033[<0;2;2M\033[<0;4;4m"},
      {"\033[?9h\033[?1006h", {{0, 3, 3}, {HELD_RIGHT, 4, 4}}, ""},
      // The middle and right buttons drag as themselves.
      {"\033[?1002h\033[?1006h", {{HELD_RIGHT, 6, 2}, {HELD_MIDDLE, 7, 2}}, "\033[<34;7;3M\033[<33;8;3M"},
  };
  for (const Case& c : cases) {
    feed(t, kModesOff);
    feed(t, c.modes);
    for (const Step& s : c.steps) {
      if (s.held == -1) mouse_down(MB_LEFT, px(s.col), py(s.row), 0, 1);
      else if (s.held == -2) mouse_up(MB_LEFT, px(s.col), py(s.row), 0);
      else mouse_move(px(s.col), py(s.row), 0, s.held);
    }
    EXPECT_EQ(received(t), c.want) << c.modes << " with " << c.steps.size() << " steps";
  }
}

TEST_F(Mouse, WheelScrollsReportsOrSendsArrows) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  std::string lines;
  for (int i = 0; i < 100; i++) lines += "line " + std::to_string(i) + "\r\n";
  feed(t, lines);
  ASSERT_GT(t->term.hist_count, 50);
  const int hist = t->term.hist_count;
  struct Case {
    const char* modes;
    int delta, mods;
    std::string want;
    int view;  // the view after the turn, from 0; -1 when it must not move
  } cases[] = {
      {"", 120, 0, "", 3},
      {"", 60, 0, "", 3},
      {"", 1, 0, "", 3},
      {"", 240, 0, "", 6},
      {"", 600, 0, "", 15},
      {"", 100000, 0, "", hist},
      {"", -120, 0, "", 0},
      {"\033[?1000h\033[?1006h", 120, MOD_SHIFT, "", 3},
      {"\033[?1049h", 120, 0, "\033[A\033[A\033[A", -1},
      {"\033[?1049h", 60, 0, "\033[A\033[A\033[A", -1},
      {"\033[?1049h", -240, 0, "\033[B\033[B\033[B\033[B\033[B\033[B", -1},
      {"\033[?1049h", 0, 0, "\033[B\033[B\033[B", -1},
      {"\033[?1049h\033[?1h", 120, 0, "\033OA\033OA\033OA", -1},
      {"\033[?1049h\033[?1h", -120, 0, "\033OB\033OB\033OB", -1},
      {"\033[?1049h", 120, MOD_SHIFT, "", -1},
      {"\033[?1000h\033[?1006h", 120, 0, "\033[<64;3;2M", -1},
      {"\033[?1000h\033[?1006h", -240, 0, "\033[<65;3;2M\033[<65;3;2M", -1},
      {"\033[?1000h\033[?1006h", 120, MOD_CTRL, "\033[<80;3;2M", -1},
      {"\033[?1000h", -120, MOD_ALT, "\033[M\x69\x23\x22", -1},
  };
  for (const Case& c : cases) {
    feed(t, kModesOff);
    feed(t, "\033[?1049l");
    feed(t, c.modes);
    t->term.view = 0;
    mouse_wheel(c.delta, px(2), py(1), c.mods);
    EXPECT_EQ(received(t), c.want) << c.modes << " delta " << c.delta;
    EXPECT_EQ(t->term.view, c.view < 0 ? 0 : c.view) << c.modes << " delta " << c.delta;
  }
}

TEST_F(Mouse, DraggingSelectsAndShiftKeepsTheClickFromTheProgram) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  feed(t, "alpha beta\r\ngamma delta\r\nthird line");
  for (const char* modes : {"", "\033[?1002h\033[?1006h"}) {
    feed(t, kModesOff);
    feed(t, modes);
    int mods = modes[0] ? MOD_SHIFT : 0;
    mouse_down(MB_LEFT, px(6), py(0), mods, 1);
    EXPECT_EQ(term::pointerState().g_sel_on, 0);  // a click alone shows nothing
    mouse_move(px(8), py(1), mods, HELD_LEFT);
    mouse_move(px(4), py(1), mods, HELD_LEFT);
    mouse_up(MB_LEFT, px(4), py(1), mods);
    EXPECT_EQ(term::pointerState().g_sel_on, 1) << modes;
    EXPECT_EQ(term::pointerState().g_sel_drag, 0);
    EXPECT_EQ(copied(), "beta\r\ngamma") << modes;
    EXPECT_EQ(received(t), "") << modes;
  }
  // Reversed ends read in order, and output that scrolls keeps the same text selected.
  feed(t, kModesOff);
  mouse_down(MB_LEFT, px(4), py(1), 0, 1);
  mouse_move(px(0), py(0), 0, HELD_LEFT);
  mouse_up(MB_LEFT, px(0), py(0), 0);
  EXPECT_EQ(copied(), "alpha beta\r\ngamma");
  std::string more;
  for (int i = 0; i < 30; i++) more += "\r\nmore";
  feed(t, more);
  EXPECT_EQ(copied(), "alpha beta\r\ngamma");
}

TEST_F(Mouse, DoubleClickSelectsTheWordUnderIt) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  // Columns: 0 "call", 5 "(word)", 12 "\"quoted\"", 21 "a|b", 25 "x,y", 29 wide "日本", 35 "path/to-file.c"
  feed(t, "call (word) \"quoted\" a|b x,y \xe6\x97\xa5\xe6\x9c\xac  path/to-file.c");
  struct Case {
    int col;
    std::string want;  // empty: nothing selected
  } cases[] = {
      {0, "call"}, {3, "call"},    {6, "word"},  {9, "word"},  {5, ""},      {10, ""},
      {4, ""},     {13, "quoted"}, {12, ""},     {21, "a"},    {23, "b"},    {22, ""},
      {26, ""},    {27, "y"},      {29, "日本"}, {30, "日本"}, {32, "日本"}, {36, "path/to-file.c"},
      {60, ""},
  };
  for (const Case& c : cases) {
    term::pointerState().g_sel_on = 0;
    mouse_down(MB_LEFT, px(c.col), py(0), 0, 1);
    mouse_up(MB_LEFT, px(c.col), py(0), 0);
    mouse_down(MB_LEFT, px(c.col), py(0), 0, 2);
    mouse_up(MB_LEFT, px(c.col), py(0), 0);
    if (c.want.empty()) {
      EXPECT_EQ(term::pointerState().g_sel_on, 0) << "column " << c.col;
    } else {
      EXPECT_EQ(term::pointerState().g_sel_on, 1) << "column " << c.col;
      EXPECT_EQ(copied(), c.want) << "column " << c.col;
    }
  }
  // A third click starts a new selection; a fourth selects the word again.
  for (int clicks = 1; clicks <= 4; clicks++) {
    mouse_down(MB_LEFT, px(7), py(0), 0, clicks);
    mouse_up(MB_LEFT, px(7), py(0), 0);
    EXPECT_EQ(term::pointerState().g_sel_on, clicks % 2 == 0 ? 1 : 0) << clicks << " clicks";
  }
  // A word in the history, shown by scrolling back, is found on its own line.
  std::string push;
  for (int i = 0; i < 30; i++) push += "\r\nfiller";
  feed(t, push);
  scroll_view(7);
  ASSERT_EQ(t->term.view, 7);
  int row = -1;
  for (int r = 0; r < t->term.rows && row < 0; r++) {
    int len = 0;
    int64_t line = 0;
    const Cell* cells = view_line(&t->term, r, &len, &line);
    if (cells && len > 0 && cells[0].cp == 'c') row = r;
  }
  ASSERT_GE(row, 0);
  select_word(7, row);
  EXPECT_EQ(copied(), "word");
}

TEST_F(Mouse, RightClickCopiesTheSelectionOrPastes) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  feed(t, "copy me please");
  mouse_down(MB_LEFT, px(0), py(0), 0, 2);
  mouse_up(MB_LEFT, px(0), py(0), 0);
  ASSERT_EQ(term::pointerState().g_sel_on, 1);
  EXPECT_EQ(copied(), "copy");
  click(MB_RIGHT, 5, 0);
  EXPECT_EQ(term::pointerState().g_sel_on, 0);  // copied and dropped
  EXPECT_EQ(received(t), "");
  // Without a selection the right click pastes: the (empty) clipboard sends nothing here.
  click(MB_RIGHT, 5, 0);
  EXPECT_EQ(received(t), "");
  // A program with the mouse gets the right click instead, and the selection stays.
  mouse_down(MB_LEFT, px(5), py(0), 0, 2);
  mouse_up(MB_LEFT, px(5), py(0), 0);
  feed(t, "\033[?1000h\033[?1006h");
  click(MB_RIGHT, 5, 0);
  EXPECT_EQ(received(t), "\033[<2;6;1M\033[<2;6;1m");
  EXPECT_EQ(term::pointerState().g_sel_on, 1);
}

TEST_F(Mouse, CleanCopyJoinsWhatTheProgramWrapped) {
  Tab* t = recorder(40, 10);
  ASSERT_TRUE(t);
  feed(t, "  one two three four five six seven\r\n  eight nine");
  term::pointerState().g_sel_on = 1;
  term::pointerState().g_sel_a_row = t->term.base_line;
  term::pointerState().g_sel_a_col = 0;
  term::pointerState().g_sel_b_row = t->term.base_line + 1;
  term::pointerState().g_sel_b_col = 39;
  size_t len = 0;
  char* plain = sel_text(&t->term, t->term.base_line, 0, t->term.base_line + 1, 39, &len);
  std::string want_plain(plain, len);
  free(plain);
  char* clean = sel_text_clean(&t->term, t->term.base_line, 0, t->term.base_line + 1, 39, 40, &len);
  std::string want_clean(clean, len);
  free(clean);
  ASSERT_NE(want_plain, want_clean);
  EXPECT_EQ(copied(), want_plain);
  cfgState().g_clean_copy = 1;
  EXPECT_EQ(copied(), want_clean);
  cfgState().g_clean_copy = 0;
}

TEST_F(Mouse, ScrollBarDragsFromOldestToLive) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  // A right-hand side panel covers the bar's top rows: this bar is the left panel's neighbour.
  struct LeftPanel {
    int saved = term::lookState().g_tab_underlay;
    LeftPanel() { term::lookState().g_tab_underlay = 2; }
    ~LeftPanel() { term::lookState().g_tab_underlay = saved; }
  } left;
  std::string lines;
  for (int i = 0; i < 200; i++) lines += "row " + std::to_string(i) + "\r\n";
  feed(t, lines);
  const int hist = t->term.hist_count;
  ASSERT_GT(hist, 100);
  const int bar_x = t->term.cols * cw() - 2;
  const int track_top = term::font_cell_h(term::fontState().g_font), bottom = t->term.rows * ch();
  // The top of the track shows the oldest history line at the top of the window.
  mouse_down(MB_LEFT, bar_x, 0, 0, 1);
  EXPECT_EQ(term::pointerState().g_sb_drag, 1);
  EXPECT_EQ(t->term.view, hist);
  int len = 0;
  int64_t line = 0;
  const Cell* top = view_line(&t->term, 0, &len, &line);
  ASSERT_TRUE(top);
  EXPECT_EQ(line, t->term.base_line - hist);
  mouse_move(bar_x, (track_top + bottom) / 2, 0, HELD_LEFT);
  EXPECT_NEAR(t->term.view, hist / 2, 1);
  mouse_move(bar_x, bottom + 50, 0, HELD_LEFT);
  EXPECT_EQ(t->term.view, 0);
  mouse_up(MB_LEFT, bar_x, bottom + 50, 0);
  EXPECT_EQ(term::pointerState().g_sb_drag, 0);
  EXPECT_EQ(term::pointerState().g_sel_on, 0);
  // A lost capture ends the drag: later motion moves nothing.
  mouse_down(MB_LEFT, bar_x, track_top, 0, 1);
  EXPECT_EQ(t->term.view, hist);
  mouse_capture_lost();
  mouse_move(bar_x, bottom, 0, HELD_LEFT);
  EXPECT_EQ(t->term.view, hist);
  // Left of the bar the press selects; on the alternate screen there is no bar.
  t->term.view = 0;
  mouse_down(MB_LEFT, bar_x - 7 * term::fontState().g_scale, py(3), 0, 1);
  EXPECT_EQ(term::pointerState().g_sb_drag, 0);
  EXPECT_EQ(term::pointerState().g_sel_drag, 1);
  mouse_up(MB_LEFT, bar_x - 7 * term::fontState().g_scale, py(3), 0);
  feed(t, "\033[?1049h");
  mouse_down(MB_LEFT, bar_x, 0, 0, 1);
  EXPECT_EQ(term::pointerState().g_sb_drag, 0);
  EXPECT_EQ(t->term.view, 0);
  mouse_up(MB_LEFT, bar_x, 0, 0);
}

TEST_F(Mouse, DraggingPastTheEdgesScrollsTheView) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  std::string lines;
  for (int i = 0; i < 60; i++) lines += "row " + std::to_string(i) + "\r\n";
  feed(t, lines);
  mouse_down(MB_LEFT, px(1), py(2), 0, 1);
  mouse_move(px(1), -5, 0, HELD_LEFT);
  mouse_move(px(1), -5, 0, HELD_LEFT);
  EXPECT_EQ(t->term.view, 2);
  mouse_move(px(1), t->term.rows * ch() + 3, 0, HELD_LEFT);
  EXPECT_EQ(t->term.view, 1);
  mouse_up(MB_LEFT, px(1), t->term.rows * ch() + 3, 0);
  // The moving end sits on the last row of the view as it is now.
  EXPECT_EQ(term::pointerState().g_sel_b_row, t->term.base_line + t->term.rows - 1 - 1);
}

TEST_F(Mouse, PromptMarksJumpBackAndForth) {
  Tab* t = recorder(40, 10);
  ASSERT_TRUE(t);
  // Three prompts 30 lines apart, the last one on the live screen.
  std::string out;
  for (int p = 1; p <= 3; p++) {
    out += "\033]133;A\033\\prompt" + std::to_string(p) + "\r\n";
    if (p < 3)
      for (int i = 0; i < 30; i++) out += "out\r\n";
  }
  feed(t, out);
  ASSERT_EQ(t->term.nmarks, 3);
  auto top_text = [&] {
    int len = 0;
    int64_t line = 0;
    const Cell* c = view_line(&t->term, 0, &len, &line);
    std::string s;
    for (int i = 0; c && i < len && c[i].cp > 32; i++) s += static_cast<char>(c[i].cp);
    return s;
  };
  jump_mark(-1);
  EXPECT_EQ(top_text(), "prompt2");
  jump_mark(-1);
  EXPECT_EQ(top_text(), "prompt1");
  int at_first = t->term.view;
  jump_mark(-1);  // none above: nothing moves
  EXPECT_EQ(t->term.view, at_first);
  jump_mark(1);
  EXPECT_EQ(top_text(), "prompt2");
  jump_mark(1);  // the next mark is on the live screen
  EXPECT_EQ(t->term.view, 0);
  jump_mark(1);
  EXPECT_EQ(t->term.view, 0);
}

TEST_F(Mouse, AttentionGoesToBlockedThenFailedThenMarkedTabs) {
  start_env();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(add(tab_create_ex(nullptr, 0, KIND_CMD, "exec cat", nullptr, nullptr, 0)));
  auto state = [](int i, const char* s) {
    char osc[64];
    int n = snprintf(osc, sizeof osc, "\033]7501;state=%s\033\\", s);
    vt_feed(&tabReg().g_tabs[i]->term, osc, static_cast<size_t>(n));
  };
  struct Case {
    int active;
    std::vector<std::pair<int, const char*>> states;
    std::vector<int> attn;
    int want;
  } cases[] = {
      {0, {{2, "blocked"}, {1, "error"}}, {3}, 2},
      {3, {{1, "blocked"}, {2, "blocked"}}, {}, 1},  // round from the tab after the active one
      {2, {{0, "error"}, {3, "error"}}, {1}, 3},
      {0, {}, {1, 2}, 1},
      {1, {{1, "blocked"}}, {}, 1},  // the active tab comes last
      {2, {{0, "working"}}, {}, 2},  // nothing needs the user: nothing moves
  };
  for (const Case& c : cases) {
    for (int i = 0; i < tabReg().g_ntabs; i++) {
      state(i, "idle");
      tabReg().g_tabs[i]->attn = 0;
    }
    tabReg().g_active = c.active;
    for (auto& [i, s] : c.states) state(i, s);
    for (int i : c.attn) tabReg().g_tabs[i]->attn = 1;
    jump_to_attention();
    EXPECT_EQ(tabReg().g_active, c.want) << "from " << c.active;
  }
}

TEST_F(Mouse, ChatsListShowsOrOpensChatTabs) {
  std::string fake = env->root() + "/fake-vxm";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REC/vxm-argv\"\nexec cat >/dev/null\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  env->set("VEXMOOR_VXM", fake);
  start_env();
  Tab* first = add(tab_create_ex(nullptr, 0, KIND_CMD, "exec cat", nullptr, nullptr, 0));
  Tab* shown = add(tab_create_ex(nullptr, 0, KIND_CMD, "exec cat", nullptr, nullptr, 0));
  ASSERT_TRUE(first && shown);
  snprintf(shown->term.self_id, sizeof shown->term.self_id, "%s", "chat-b");
  tabReg().g_active = 0;
  const char* ids[] = {"chat-a", "chat-b", "chat-c", "chat-d", "chat-e"};
  chatState().g_nchats = 5;
  for (int i = 0; i < 5; i++) snprintf(chatState().g_chats[i].id, sizeof chatState().g_chats[i].id, "%s", ids[i]);
  mouseState().g_chats_layout = {6, 2};

  struct Hit {
    int row, col, zone, index;
  } hits[] = {
      {6, 21, ZONE_CHAT_NEW, -1},
      {6, 20, ZONE_CHATS_MORE, -1},
      {6, 0, ZONE_CHATS_MORE, -1},
      {7, 3, ZONE_CHAT_ROW, 0},
      {8, 3, ZONE_CHAT_ROW, 1},
      {9, 3, 0, -1},
      {5, 3, 0, -1},
  };
  for (const Hit& h : hits) {
    int index = -1;
    EXPECT_EQ(app_chat_hit(h.row, h.col, &index), h.zone) << h.row << "," << h.col;
    if (h.zone == ZONE_CHAT_ROW) EXPECT_EQ(index, h.index);
  }
  // With every chat shown there is nothing more to page to.
  mouseState().g_chats_layout = {6, 5};
  int index = -1;
  EXPECT_EQ(app_chat_hit(6, 4, &index), ZONE_CHATS_NOTHING);
  mouseState().g_chats_layout = {-1, 0};
  EXPECT_EQ(app_chat_hit(6, 4, &index), 0);
  mouseState().g_chats_layout = {6, 2};

  // A chat a tab already shows is activated; another one opens a resumed chat tab.
  EXPECT_EQ(app_chat_click(ZONE_CHAT_ROW, 1), 1);
  EXPECT_EQ(tabReg().g_active, 1);
  EXPECT_EQ(tabReg().g_ntabs, 2);
  EXPECT_EQ(app_chat_click(ZONE_CHAT_ROW, 3), 1);
  ASSERT_EQ(tabReg().g_ntabs, 3);
  EXPECT_EQ(tabReg().g_active, 2);
  EXPECT_STREQ(tabReg().g_tabs[2]->spec, "vxm:--resume chat-d");
  ASSERT_TRUE(until([&] { return slurp(rec + "/vxm-argv") == "--resume\nchat-d\n"; })) << slurp(rec + "/vxm-argv");
  EXPECT_EQ(app_chat_click(ZONE_CHAT_ROW, 5), 1);  // outside the list: nothing
  EXPECT_EQ(tabReg().g_ntabs, 3);
  EXPECT_EQ(app_chat_click(ZONE_CHAT_NEW, -1), 1);
  ASSERT_EQ(tabReg().g_ntabs, 4);
  EXPECT_STREQ(tabReg().g_tabs[3]->spec, "vxm:");
  // Paging moves by the rows shown and wraps to the start.
  for (int want : {2, 4, 0}) {
    EXPECT_EQ(app_chat_click(ZONE_CHATS_MORE, -1), 1);
    EXPECT_EQ(chatState().g_chat_offset, want);
  }
  EXPECT_EQ(app_chat_click(ZONE_CHATS_NOTHING, -1), 0);
  EXPECT_EQ(app_chat_click(1, 0), 0);
}

TEST_F(Mouse, LeavingForgetsThePointerUnlessAButtonIsHeld) {
  Tab* t = recorder();
  ASSERT_TRUE(t);
  mouse_move(px(3), py(3), 0, 0);
  EXPECT_EQ(term::pointerState().g_mouse_x, px(3));
  mouse_down(MB_LEFT, px(3), py(3), 0, 1);
  mouse_left_window();
  EXPECT_EQ(term::pointerState().g_mouse_x, px(3));
  mouse_up(MB_LEFT, px(3), py(3), 0);
  mouse_left_window();
  EXPECT_EQ(term::pointerState().g_mouse_x, -1);
  EXPECT_EQ(term::pointerState().g_mouse_y, -1);
  // The cell under a pixel is cut to the tab's size.
  int col = 0, row = 0;
  mouse_cell(-20, -20, &col, &row);
  EXPECT_EQ(col, 0);
  EXPECT_EQ(row, 0);
  mouse_cell(10000, 10000, &col, &row);
  EXPECT_EQ(col, t->term.cols - 1);
  EXPECT_EQ(row, t->term.rows - 1);
  mouse_cell(3 * cw(), 2 * ch() - 1, &col, &row);
  EXPECT_EQ(col, 3);
  EXPECT_EQ(row, 1);
}

TEST_F(Mouse, AMiniViewPassesClicksToItsTabAndTakesTheKeyboard) {
  Tab* a = recorder();
  ASSERT_TRUE(a);
  const std::string a_file = rec_file;
  // The program in b asks for SGR mouse reports itself; its cell (4, 2) holds the "h" of hello.
  Tab* b = recorder(80, 24, "\\033[?1000h\\033[?1006h\\033[3;5Hhel%slo", "hello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->term.mouse, 1000);
  EXPECT_TRUE(b->term.mouse_sgr);
  activate(0);
  // What a's program read so far, its sync marks left out.
  size_t a_seen = 0;
  auto a_got = [&] {
    static const std::string mark = "<<a>>";
    tab_write(a, mark.data(), mark.size());
    std::string all;
    until([&] {
      all = slurp(a_file);
      return all.size() >= a_seen + mark.size() && all.compare(all.size() - mark.size(), mark.size(), mark) == 0;
    });
    std::string fresh =
        all.size() >= a_seen + mark.size() ? all.substr(a_seen, all.size() - a_seen - mark.size()) : "<timeout>";
    a_seen = all.size();
    return fresh;
  };
  panel_tabs_install();
  struct Restore {
    ~Restore() {
      term::panelState().g_panel_source = nullptr;
      term::frameState().g_shown_tab = term::ShownTab{};
      term::viewsState().g_cutie_focus_id = 0;
      for (term::TabView& v : term::viewsState().g_tvs) v = term::TabView{};
    }
  } restore;
  const int slot = term::chrome_tv_open_tab(b->id);
  ASSERT_GE(slot, 2);
  term::frameState().g_shown_tab = term::ShownTab{&a->term, int(a->id), 0};
  term::chrome_tv_prepare(&a->term);
  term::render_tvs_range(0, term::kViewSlots);  // clicks answer as the view was drawn
  const term::TabView& v = term::viewsState().g_tvs[slot];
  ASSERT_EQ(v.placed, 1);
  term::MiniViewScreen m;
  ASSERT_TRUE(term::mini_view_build(&m, &b->term, v.r.w - 2, v.r.h - 2, 0));
  int at = -1;
  for (size_t k = 0; k < m.map.size(); k++)
    if (m.map[k] == 2 * b->term.cols + 4) at = int(k);
  ASSERT_GE(at, 0);
  const int vc = v.r.x + 1 + at % m.cols, vr = v.r.y + 1 + at / m.cols;
  click(MB_LEFT, vc, vr);
  EXPECT_EQ(received(b), "\033[<0;5;3M\033[<0;5;3m");
  EXPECT_EQ(term::viewsState().g_cutie_focus_id, b->id);
  EXPECT_EQ(a_got(), "");
  // A press elsewhere takes the keyboard back; a Shift-click gives it again but reports nothing.
  click(MB_LEFT, 2, 2);
  EXPECT_EQ(term::viewsState().g_cutie_focus_id, 0u);
  click(MB_LEFT, vc, vr, MOD_SHIFT);
  EXPECT_EQ(term::viewsState().g_cutie_focus_id, b->id);
  EXPECT_EQ(received(b), "");
  // Typed keys reach the mini view's tab, not the active one.
  handle_text("typed", 0);
  EXPECT_EQ(received(b), "typed");
  EXPECT_EQ(a_got(), "");
  // The close mark ends typing: keys go to the active tab again.
  click(MB_LEFT, v.r.x + v.r.w - 2, v.r.y);
  EXPECT_EQ(term::viewsState().g_tvs[slot].open, 0);
  EXPECT_EQ(term::viewsState().g_cutie_focus_id, 0u);
  handle_text("back", 0);
  EXPECT_EQ(a_got(), "back");
}

TEST_F(Mouse, AMiddlePressThePanelTookKeepsItsReleaseFromThePrograms) {
  Tab* a = recorder(80, 24, "\\033[?1000h\\033[?1006hrea%sdy", "ready");
  ASSERT_TRUE(a);
  const std::string a_file = rec_file;
  Tab* b = recorder(80, 24, "\\033[?1000h\\033[?1006hrea%sdy", "ready");
  ASSERT_TRUE(b);
  const uint32_t b_id = b->id;
  rec_file = a_file;  // what a's program reads
  got = 0;
  activate(0);
  panel_tabs_install();
  struct Restore {
    ~Restore() { term::panelState().g_panel_source = nullptr; }
  } restore;
  term::tab_layout();
  // b's row in the panel, over the right 28 columns.
  const int row = term::panelState().g_chrome.first_tab_row + 1, col = 80 - 28 + 6;
  int index = -1;
  ASSERT_EQ(term::hit_tabbar(px(col), py(row), &index), term::ZONE_TAB);
  ASSERT_EQ(index, 1);
  mouse_down(MB_MIDDLE, px(col), py(row), 0, 1);
  ASSERT_EQ(tabReg().g_ntabs, 1);
  EXPECT_NE(tabReg().g_tabs[0]->id, b_id);
  // The button comes up over a's text: a's program hears nothing of it.
  mouse_up(MB_MIDDLE, px(3), py(3), 0);
  EXPECT_EQ(received(a), "");
  // The next middle click on the text is the program's again, press and release.
  click(MB_MIDDLE, 3, 3);
  EXPECT_EQ(received(a), "\033[<1;4;4M\033[<1;4;4m");
  // A right press on the panel keeps its release too.
  mouse_down(MB_RIGHT, px(col), py(row - 1), 0, 1);
  mouse_up(MB_RIGHT, px(3), py(3), 0);
  EXPECT_EQ(received(a), "");
}

TEST_F(Mouse, HeaderControlsRunTheirActions) {
  start_env();
  Tab* a = recorder();
  ASSERT_TRUE(a);
  snprintf(a->folder, sizeof a->folder, "%s", env->home().c_str());
  panel_tabs_install();
  const std::string empty = env->root() + "/no-programs";
  std::filesystem::create_directories(empty);
  term::panelActs().g_caf_search_path = empty;  // keep-awake is refused: no systemd-inhibit
  struct Restore {
    ~Restore() {
      term::panelState().g_panel_source = nullptr;
      term::panelActs().g_caf_search_path.reset();
      term::panelState().g_music_enabled = 0;
      if (term::panelState().g_pane_grid) term::grid_toggle();
    }
  } restore;
  struct Case {
    const char* what;
    int zone, answer, tabs_added;
  };
  const Case cases[] = {
      {"a tab row is no header control", term::ZONE_TAB, 0, 0},
      {"files: a files tab for the active tab's folder", term::ZONE_FILES, 1, 1},
      {"new terminal", term::ZONE_NEW_TERMINAL, 1, 1},
      {"browser: asked of the window (none here)", term::ZONE_NEW_BROWSER, 1, 0},
      {"camera: asked of the media panes (none here)", term::ZONE_CAMERA, 1, 0},
      {"music: the row stays", term::ZONE_MUSIC, 1, 0},
      {"music's buttons", term::ZONE_MUSIC_PLAY, 1, 0},
      {"keep-awake refused", term::ZONE_KEEP_AWAKE, 1, 0},
      {"expand without the grid", term::ZONE_EXPAND, 1, 0},
      {"grid on", term::ZONE_GRID, 1, 0},
  };
  for (const Case& c : cases) {
    const int before = tabReg().g_ntabs;
    EXPECT_EQ(mac_header_action(c.zone), c.answer) << c.what;
    EXPECT_EQ(tabReg().g_ntabs - before, c.tabs_added) << c.what;
    if (c.tabs_added)
      EXPECT_EQ(tabReg().g_active, c.zone == term::ZONE_FILES ? tabReg().g_ntabs - 1 : 1)
          << c.what;  // new terminals open after the active tab
    if (c.zone == term::ZONE_FILES) {
      EXPECT_STREQ(tabReg().g_tabs[tabReg().g_active]->spec, "files:");
      EXPECT_STREQ(tabReg().g_tabs[tabReg().g_active]->folder, env->home().c_str());
      activate(0);
    }
  }
  EXPECT_EQ(term::panelState().g_music_enabled, 1);
  EXPECT_EQ(term::viewsState().g_caf_on, 0);
  EXPECT_EQ(term::viewsState().g_tvs[1].open, 0);
  EXPECT_EQ(term::panelState().g_pane_grid, 1);
  EXPECT_EQ(mac_header_action(term::ZONE_GRID), 1);
  EXPECT_EQ(term::panelState().g_pane_grid, 0);
}

}  // namespace
