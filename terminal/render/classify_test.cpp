#include "render/classify.h"

#include <string>
#include <vector>

#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

class ClassifyTest : public RenderTest {
 protected:
  /// The screen after feeding `text` to an 80 x 24 terminal, as one row-major array.
  std::vector<Cell> screen(const std::string& text, int cols = 80, int rows = 24) {
    Term t{};
    EXPECT_TRUE(term_init(&t, cols, rows));
    vt_feed(&t, text.data(), text.size());
    std::vector<Cell> cells;
    for (int r = 0; r < rows; r++) cells.insert(cells.end(), t.grid[0][r], t.grid[0][r] + cols);
    term_free(&t);
    return cells;
  }
  std::vector<LineRecord> classify(const std::string& text, int cols = 80, int rows = 24) {
    cells = screen(text, cols, rows);
    std::vector<LineRecord> recs(static_cast<size_t>(rows));
    cr_classify_all(recs.data(), cells.data(), cols, rows, nullptr);
    return recs;
  }
  std::vector<Cell> cells;
};

TEST_F(ClassifyTest, RowTable) {
  struct Case {
    const char* text;
    int kind, mark, shape, text_col;
  } cases[] = {
      {"\xe2\x80\xa2 Ran git status", 3, 1, 4, 2},
      {"\xe2\x94\x94 src/a.c", 3, 1, 3, 2},
      {"  \xe2\x94\x94 grep -n foo | wc -l", 2, 2, 3, 4},  // a lone pipe stays fixed
      {"\xe2\x94\x94 if (a || b) { x(); }", 3, 1, 3, 2},
      {"Build Results Summary", 2, 0, 0, 0},
      {"Notes for later:", 2, 0, 0, 0},
      {"The quick brown fox jumps over the lazy dog again today", 1, 0, 0, 0},
      {"- item", 2, 1, 0, 0},
      {"* item", 2, 1, 0, 0},
      {"[x] done", 2, 1, 0, 0},
      {"12. numbered", 2, 1, 0, 0},
      {"$ ls -la", 2, 0, 0, 0},
      {"const x = 1", 2, 0, 0, 0},
      {"call(x) then go", 2, 0, 0, 0},
      {"+ Show details", 3, 1, 5, 0},
      {"+ 12 lines (ctrl+r to expand)", 3, 1, 3, 0},
      {"+ 12 lines (\xe2\x8c\x83r to expand)", 2, 2, 3, 0},
      {"\xe2\x80\xa2 Explored", 3, 1, 7, 2},
      {"\xe2\x80\xa2 Edited src/main.c (+3 -1)", 3, 1, 7, 2},
      {"/usr/lib/x86_64-linux-gnu/libc.so", 3, 1, 2, 2},
      {"src/a.c:12: error: expected", 3, 1, 2, 2},
      {"12  int main() {", 3, 1, 1, 4},
      {"12 + added line", 3, 1, 1, 5},
      {"", 0, 0, 0, 0},
      {"\033[41mred words in a short row\033[0m", 2, 2, 0, 0},
  };
  for (const Case& c : cases) {
    auto recs = classify(c.text);
    const LineRecord& r = recs[0];
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.mark, c.mark) << c.text;
    EXPECT_EQ(r.shape, c.shape) << c.text;
    EXPECT_EQ(r.text_col, c.text_col) << c.text;
  }
}

TEST_F(ClassifyTest, FencesTreesAndPinnedRows) {
  auto recs = classify(
      "```\r\nThe quick brown fox jumps over the lazy dog again today\r\n```\r\n"
      "The quick brown fox jumps over the lazy dog again today\r\n");
  EXPECT_EQ(recs[0].kind, 2);
  EXPECT_EQ(recs[1].kind, 2);  // inside the fence
  EXPECT_EQ(recs[2].kind, 2);
  EXPECT_EQ(recs[3].kind, 1);  // after it: prose again
  // An open tree carries its column: a deeper row continues the tree item.
  recs = classify("\xe2\x94\x94 src/a.c\r\n  more of the tree output here\r\nBack at the start of the row now\r\n");
  EXPECT_EQ(recs[1].kind, 3);
  EXPECT_EQ(recs[1].shape, 3);
  EXPECT_EQ(recs[2].shape, 0);
  // A pinned row is fixed and styled whatever it holds.
  cells = screen("The quick brown fox jumps over the lazy dog again today");
  LineRecord r;
  cr_classify(&r, cells.data(), 80, 1, 0, -1);
  EXPECT_EQ(r.kind, 2);
  EXPECT_EQ(r.mark, 2);
}

TEST_F(ClassifyTest, HyphenJoinProcessTableAndDiffWraps) {
  // A word cut at a hyphen in the last column continues on the next row.
  std::string up = "The words " + std::string(66, 'a') + " lo-";
  ASSERT_EQ(up.size(), 80u);
  auto recs = classify(up + "ng words go on here\r\n");
  EXPECT_EQ(recs[0].kind, 3);
  EXPECT_EQ(recs[0].shape, 2);
  EXPECT_EQ(recs[1].shape, 6);
  EXPECT_EQ(recs[1].join, 1);
  recs = classify("PID PPID PGID TTY STARTED COMMAND\r\n  12    1   12 pts/0 1000 bash -l\r\n");
  EXPECT_EQ(recs[0].kind, 3);
  EXPECT_EQ(recs[0].shape, 1);
  EXPECT_EQ(recs[1].kind, 3);
  EXPECT_EQ(recs[1].text_col, 26);
  // A numbered diff line that runs to the edge goes on in its own colours.
  std::string head = "\033[42m12 + " + std::string(75, 'c');
  recs = classify(head + "     more code\033[0m\r\n");
  EXPECT_EQ(recs[0].kind, 3);
  EXPECT_EQ(recs[0].shape, 1);
  EXPECT_EQ(recs[0].text_col, 5);
  EXPECT_EQ(recs[1].shape, 6);
  EXPECT_EQ(recs[1].text_col, 5);
}

TEST_F(ClassifyTest, BadgeFloatAndInputBox) {
  const char* badge = "\xe2\x86\x93 Back to bottom \xc2\xb7 esc";  // 22 cells
  struct Case {
    int end_col;  // the column after the badge's last cell
    int is_badge;
  } cases[] = {{78, 1}, {80, 0}, {60, 1}};
  for (const Case& c : cases) {
    cells = screen("\033[1;" + std::to_string(c.end_col - 22 + 1) + "H" + badge);
    int s = 0, e = 0;
    EXPECT_EQ(chrome_badge_span(cells.data(), 80, 0, &s, &e), c.is_badge) << c.end_col;
    if (c.is_badge) EXPECT_EQ(e, c.end_col);
  }
  cells = screen("\033[1;70HWorking 12s");
  int s = 0, e = 0;
  ASSERT_EQ(chrome_float_span(cells.data(), 80, 0, &s, &e), 1);
  EXPECT_EQ(s, 69);
  EXPECT_EQ(e, 80);
  cells = screen("\033[1;70HWorking on:");  // a label ending in ":" is a heading, no float
  EXPECT_EQ(chrome_float_span(cells.data(), 80, 0, &s, &e), 0);
  // A shaded run with "›" is the input box; a blinking cell in its text spoils it.
  std::string box =
      "\r\n\033[48;5;236m\033[K \xe2\x80\xba hello there\033[K\r\n\033[K   more text\033[K\r\n\033[K\033[0m\r\n";
  cells = screen("top line" + box);
  int pos = 0;
  ComposerBox b;
  ASSERT_EQ(cp_next(cells.data(), 80, 24, &pos, lookState().g_look.background, &b), 1);
  EXPECT_EQ(b.top, 1);
  EXPECT_EQ(b.end, 4);
  EXPECT_EQ(b.first_text, 1);
  EXPECT_EQ(b.last_text, 2);
  EXPECT_EQ(b.text_col, 3);
  std::string blink = "\r\n\033[48;5;236m\033[K \xe2\x80\xba hel\033[5mlo\033[25m\033[K\r\n\033[K\033[0m\r\n";
  cells = screen("top line" + blink);
  pos = 0;
  EXPECT_EQ(cp_next(cells.data(), 80, 24, &pos, lookState().g_look.background, &b), 0);
  std::string left = "\r\n\033[48;5;236m\033[K \xe2\x80\xba hello\033[K\r\n\033[K more\033[K\r\n\033[0m";
  cells = screen("top line" + left);
  pos = 0;
  EXPECT_EQ(cp_next(cells.data(), 80, 24, &pos, lookState().g_look.background, &b), 0);
}

}  // namespace
}  // namespace term
