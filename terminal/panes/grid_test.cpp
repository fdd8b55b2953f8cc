/*
 * Runs browser_grid_layout_nodes on small hand-made blocks and compares the rows it fills with the
 * expected text. The helpers text and row build the input, and the tests then adjust single fields
 * such as the indent or a picture cell. The helper lay runs the layout into a W x H grid and turns
 * the cells back into strings, so the expectations read like the screen. No state is shared: each
 * call of lay starts from a fresh grid.
 */
#include "termpanes/grid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using panes::BrowserBlock;
using panes::BrowserCell;

// Builds a plain block with one nodes entry for each cell; the two vectors must grow together.
BrowserBlock text(const std::u32string& s, int gap = 0) {
  BrowserBlock b;
  b.gap = gap;
  b.hang = 0;
  for (char32_t ch : s) {
    BrowserCell c;
    c.ch = ch;
    const bool wide = ch >= 0x4E00 && ch <= 0x9FFF;
    c.wide_part = wide ? 1 : 0;
    b.cells.push_back(c);
    b.nodes.push_back(0);
    if (wide) {
      c.ch = ' ';
      c.wide_part = 2;
      b.cells.push_back(c);
      b.nodes.push_back(0);
    }
  }
  return b;
}

BrowserBlock row(std::vector<std::u32string> cols, bool header = false, int table = 1) {
  BrowserBlock b;
  b.table = table;
  b.header = header;
  b.gap = 0;
  b.columns = static_cast<int32_t>(cols.size());
  for (const auto& c : cols) {
    BrowserBlock t = text(c);
    b.cells.insert(b.cells.end(), t.cells.begin(), t.cells.end());
    b.nodes.insert(b.nodes.end(), t.nodes.begin(), t.nodes.end());
    // Ends are exclusive and count cells from the start of the row: Name, Size and Kind give 4, 8
    // and 12. The columns' text lies end to end with no separator between.
    b.column_ends.push_back(static_cast<int32_t>(b.cells.size()));
  }
  return b;
}

struct Shown {
  int doc_rows;
  std::vector<std::u32string> rows;  // trailing blanks cut; picture cells as '#'
};

Shown lay(const std::vector<BrowserBlock>& blocks, int W, int H, panes::GridPanel panel = {}, int scroll = 0) {
  std::vector<BrowserCell> cells(static_cast<size_t>(W) * static_cast<size_t>(H));
  Shown s;
  s.doc_rows = panes::browser_grid_layout_nodes(blocks, cells.data(), nullptr, W, H, scroll, panel);
  for (int y = 0; y < H; y++) {
    std::u32string line;
    for (int x = 0; x < W; x++) {
      const BrowserCell& c = cells[static_cast<size_t>(y * W + x)];
      // The second half of a wide character is skipped, so the character reads back once and the
      // strings compare directly.
      if (c.wide_part == 2) continue;
      line += c.wide_part == panes::kImageCell ? U'#' : static_cast<char32_t>(c.ch);
    }
    while (!line.empty() && line.back() == U' ') line.pop_back();
    s.rows.push_back(line);
  }
  return s;
}

TEST(BrowserGrid, TextWrapsAtWordsSlashesAndWidth) {
  struct Case {
    const char* name;
    std::u32string in;
    int W;
    std::vector<std::u32string> want;
  } cases[] = {
      {"words", U"one two three four", 10, {U"one two", U"three four"}},
      {"long word", U"abcdefghijkl", 5, {U"abcde", U"fghij", U"kl"}},
      {"wide at the cut", U"abcd\u4e00x", 5, {U"abcd", U"\u4e00x"}},
      {"slashes", U"aa/bb/cc//dd", 8, {U"aa/bb/", U"cc//dd"}},
      {"no break in //", U"abcdef//gh", 7, {U"abcdef/", U"/gh"}},
      {"line break", U"ab\ncd", 10, {U"ab", U"cd"}},
  };
  for (const Case& c : cases) {
    Shown s = lay({text(c.in)}, c.W, 4);
    // The grid has 4 rows whatever the case, so only the leading rows are compared; doc_rows then
    // shows that the text took no further row.
    std::vector<std::u32string> got(s.rows.begin(), s.rows.begin() + static_cast<long>(c.want.size()));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(s.doc_rows, static_cast<int>(c.want.size())) << c.name;
  }
}

TEST(BrowserGrid, GapsIndentsAndEmptyPages) {
  EXPECT_EQ(lay({}, 20, 3).doc_rows, 0);
  // The gap follows its own block: a is on row 0, rows 1 to 8 stay blank and b lands on row 9.
  Shown s = lay({text(U"a", 10), text(U"b")}, 20, 12);
  EXPECT_EQ(s.rows[0], U"a");
  EXPECT_EQ(s.rows[9], U"b");  // a gap of 10 is 8 rows
  BrowserBlock hung = text(U"aaa bbb ccc");
  hung.indent = 2;
  // The hang adds to the indent on continuation rows, so the first row starts at column 2 and the
  // next at column 4. The first row fills 9 of 10 columns, which leaves no room for ccc.
  hung.hang = 2;
  s = lay({hung}, 10, 3);
  EXPECT_EQ(s.rows, (std::vector<std::u32string>{U"  aaa bbb", U"    ccc", U""}));
  s = lay({text(U"x y z", 0)}, 20, 2, {}, 5);  // scrolled past: nothing shown, rows still counted
  EXPECT_EQ(s.doc_rows, 1);
  EXPECT_EQ(s.rows[0], U"");
}

TEST(BrowserGrid, TextFlowsBesideThePanelAndWidensBelowIt) {
  const std::u32string words = U"aaa bbb ccc ddd eee fff ggg hhh iii jjj";
  // A right panel from column 8 over the first two rows.
  Shown s = lay({text(words)}, 20, 6, panes::GridPanel{1, 8, 0, 2});
  // Two words and their space take 7 columns and fit left of column 8. From row 2 the same
  // paragraph has all 20 columns again and uses 19.
  EXPECT_EQ(s.rows[0], U"aaa bbb");
  EXPECT_EQ(s.rows[1], U"ccc ddd");
  EXPECT_EQ(s.rows[2], U"eee fff ggg hhh iii");
  // A left panel: text starts after its 28 columns.
  s = lay({text(U"abc def")}, 40, 3, panes::GridPanel{2, 0, 0, 3});
  EXPECT_EQ(s.rows[0], std::u32string(28, U' ') + U"abc def");
  // Fewer than 4 columns beside it: the panel is ignored.
  s = lay({text(U"abc def")}, 31, 3, panes::GridPanel{2, 0, 0, 3});
  EXPECT_EQ(s.rows[0], U"abc def");
}

TEST(BrowserGrid, PicturesTakeTheirRectangleAndTextGoesOnBeside) {
  BrowserBlock b;
  b.hang = 0;
  b.gap = 0;
  BrowserCell img;
  img.ch = 1;
  // In a picture cell fg and bg carry its size in cells, not colours: 3 columns by 2 rows.
  img.fg = 3;
  img.bg = 2;
  img.wide_part = panes::kImageCell;
  b.cells.push_back(img);
  b.nodes.push_back(0);
  BrowserBlock t = text(U"left of it and below");
  b.cells.insert(b.cells.end(), t.cells.begin(), t.cells.end());
  b.nodes.insert(b.nodes.end(), t.nodes.begin(), t.nodes.end());
  Shown s = lay({b, text(U"next")}, 12, 6);
  // One blank column parts picture and text: 3 + 1 + 7 makes 11 of 12 columns. Row 2 lies below
  // the picture, so its text starts at column 0 again.
  EXPECT_EQ(s.rows[0], U"### left of");
  EXPECT_EQ(s.rows[1], U"### it and");
  EXPECT_EQ(s.rows[2], U"below");
  EXPECT_EQ(s.rows[3], U"next");
  // A picture wider than the room is narrowed and keeps its shape.
  img.fg = 8;
  img.bg = 4;
  BrowserBlock one;
  one.cells = {img};
  one.nodes = {0};
  // 8 x 4 cells in 4 columns are halved both ways, to 4 x 2.
  s = lay({one}, 4, 6);
  EXPECT_EQ(s.rows[0], U"####");
  EXPECT_EQ(s.rows[1], U"####");
  EXPECT_EQ(s.rows[2], U"");
  EXPECT_EQ(s.doc_rows, 3);  // two rows and its gap
}

TEST(BrowserGrid, TablesShrinkTheirWidestColumnsThenStack) {
  std::vector<BrowserBlock> t = {row({U"Name", U"Size", U"Kind"}, true), row({U"alpha", U"12", U"file"})};
  Shown s = lay(t, 40, 4);
  EXPECT_EQ(s.rows[0], U"Name  \u2502 Size \u2502 Kind");
  // The columns are 5, 4 and 4 wide, and the rule also covers the blank on each side of a bar: 5 +
  // 1, 1 + 4 + 1 and 1 + 4 dashes.
  EXPECT_EQ(s.rows[1], std::u32string(6, U'\u2500') + U"\u253c" + std::u32string(6, U'\u2500') + U"\u253c" +
                           std::u32string(5, U'\u2500'));
  EXPECT_EQ(s.rows[2], U"alpha \u2502 12   \u2502 file");

  // Natural widths 20, 20, 4 in 30 columns: the wide ones shrink, evenly, never below 6.
  std::vector<BrowserBlock> w = {row({U"aaaaaaaaaaaaaaaaaaaa", U"bbbbbbbbbbbbbbbbbbbb", U"cccc"})};
  s = lay(w, 30, 3);
  // Two separators of 3 columns leave 24; the last column keeps its 4 and the other two share 20,
  // so each 20-letter word breaks into two rows of 10.
  EXPECT_EQ(s.rows[0], U"aaaaaaaaaa \u2502 bbbbbbbbbb \u2502 cccc");
  EXPECT_EQ(s.rows[1], U"aaaaaaaaaa \u2502 bbbbbbbbbb \u2502");

  // Too narrow for 6 + 6 + 4 and the gaps: label and value records.
  t.push_back(row({U"beta", U"7", U"dir"}));
  s = lay(t, 12, 10);
  // The table needs 5 + 4 + 4 columns and 6 for separators, 19 in all, against 12. Labels come
  // from the header row, and a blank row parts the records.
  EXPECT_EQ(s.rows[0], U"Name  alpha");
  EXPECT_EQ(s.rows[1], U"Size  12");
  EXPECT_EQ(s.rows[2], U"Kind  file");
  EXPECT_EQ(s.rows[3], U"");
  EXPECT_EQ(s.rows[4], U"Name  beta");

  // A picture in a cell is a mark.
  BrowserBlock p = row({U"x", U"y"});
  // Cell 1 is the whole second column, since x takes only cell 0.
  p.cells[1].wide_part = panes::kImageCell;
  p.cells[1].ch = 1;
  s = lay({p}, 20, 2);
  EXPECT_EQ(s.rows[0], U"x  \u2502 \u25a7");
}

}  // namespace
