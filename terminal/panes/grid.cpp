/*
 * Lays page blocks out as rows of terminal cells, wrapping text, flowing it beside pictures and
 * setting tables as columns or stacked records. browser_grid_layout_nodes walks the blocks with a
 * running document row and hands each run of table rows to browser_grid_table_render, which wraps
 * its columns with browser_grid_slice. Rows count from the document's top; Out turns them into
 * screen rows and drops what falls outside. Without a cell buffer the same walk only measures the
 * height, though the scroll still matters when a panel narrows some rows.
 */
#include "termpanes/grid.h"

#include <algorithm>

namespace panes {

namespace {

constexpr size_t kMaxLayoutBlocks = 100000;
constexpr size_t kMaxBlockCells = 100000;
constexpr int kMaxFloats = 32;

// The second half of a wide character is no space, whatever its ch. An image cell keeps data in
// ch, so it must be ruled out before ch is read as a character.
bool is_space(const BrowserCell& c) { return c.ch == ' ' && c.wide_part != 2 && c.wide_part != kImageCell; }
bool is_newline(const BrowserCell& c) { return c.ch == '\n' && c.wide_part != kImageCell; }
bool is_image(const BrowserCell& c) { return c.wide_part == kImageCell; }

BrowserCell blank() {
  BrowserCell c;
  c.ch = ' ';
  return c;
}

// What writing to the grid needs: the grid, its size and the scroll.
struct Out {
  // Both arrays hold W times H entries, row by row. Either may be null, but without cells no nodes
  // are written either.
  BrowserCell* cells;
  int16_t* nodes;
  int W, H, scroll;
  void put(int row, int col, const BrowserCell& c, int16_t node) const {
    const int y = row - scroll;
    if (!cells || y < 0 || y >= H || col < 0 || col >= W) return;
    cells[static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(col)] = c;
    if (nodes) nodes[static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(col)] = node;
  }
};

// Checks what the table code relies on when it indexes cells. The ends are exclusive, never fall,
// and the last one equals the cell count: ends 4, 4, 10 over 10 cells make columns of 4, 0 and 6.
bool table_row_ok(const BrowserBlock& b) {
  if (b.table <= 0 || b.columns < 1 || b.columns > kMaxColumns ||
      b.column_ends.size() != static_cast<size_t>(b.columns))
    return false;
  int32_t prev = 0;
  for (int32_t e : b.column_ends) {
    if (e < prev || e > static_cast<int32_t>(b.cells.size())) return false;
    // A column may not begin with the second half of a wide character.
    if (e < static_cast<int32_t>(b.cells.size()) && b.cells[static_cast<size_t>(e)].wide_part == 2) return false;
    prev = e;
  }
  return prev == static_cast<int32_t>(b.cells.size());
}

// The usable columns [lo, hi) of document row r, beside the panel when it covers that row.
void usable(const Out& o, const GridPanel& p, int r, int& lo, int& hi) {
  lo = 0;
  hi = o.W;
  const int y = r - o.scroll;
  if (p.side == 0 || y < p.top || y >= p.top + p.rows) return;
  if (p.side == 2) lo = kPanelColumns;
  else hi = std::min(o.W, p.col);
  // Fewer than four columns beside the panel are not worth wrapping into, so the row takes the
  // full width as if there were no panel.
  if (hi - lo < 4) {
    lo = 0;
    hi = o.W;
  }
}

struct Float {
  int bottom;  // the row after the image
  int right;   // the column after the image, left blank
  int top;
};

}  // namespace

// Cuts one line of at most width cells: draw first to end, then call again from next. "red fox
// ran" at width 6 gives first 0, end 3 and next 4, so "fox" opens the following line.
GridSlice browser_grid_slice(const BrowserCell* cells, size_t from, size_t to, int width) {
  GridSlice s{from, from, from};
  // Here next equals from, so a caller looping on it needs a width of at least 2.
  if (width < 2) return s;
  size_t i = from;
  while (i < to && is_space(cells[i])) i++;
  if (i >= to) return GridSlice{to, to, to};
  s.first = i;
  size_t brk = 0;
  size_t j = i;
  const size_t limit = i + static_cast<size_t>(width);
  while (j < to && j < limit && !is_newline(cells[j])) {
    if (j > i && is_space(cells[j])) brk = j;
    // A line may break after a slash but not inside a double one, so an address is split at its
    // path with the slash kept above.
    if (j > i && cells[j].ch == '/' && cells[j].wide_part == 0 && j + 1 < to && cells[j + 1].ch != '/') brk = j + 1;
    j++;
  }
  size_t end = j;
  // The break counts only when the width cut the text short. Without one, a long word is split at
  // the width.
  if (j == limit && j < to && !is_newline(cells[j]) && brk > i) end = brk;
  if (end < to && end > i && cells[end].wide_part == 2) end--;
  // At least one whole character is taken, so the caller moves on. A line break right at the start
  // is the exception: it gives an empty line and is consumed below.
  if (end == i && !(end < to && is_newline(cells[end]))) end = std::min(to, i + (cells[i].wide_part == 1 ? 2 : 1));
  size_t next = end;
  // One line break is consumed and no spaces after it, so empty lines survive; at a wrap the
  // spaces vanish.
  if (next < to && is_newline(cells[next])) next++;
  else
    while (next < to && is_space(cells[next])) next++;
  size_t drawn = end;
  while (drawn > i && is_space(cells[drawn - 1])) drawn--;
  return GridSlice{i, drawn, next};
}

// Draws rows first to end as one table in e columns from x and returns the row after it. The rows
// must have passed table_row_ok and share a column count.
int browser_grid_table_render(const std::vector<BrowserBlock>& blocks, size_t first, size_t end, BrowserCell* cells,
                              int16_t* nodes, int W, int H, int scroll, int row, int x, int e) {
  if (e <= 3 || first >= end) return row;
  const Out o{cells, nodes, W, H, scroll};
  const int k = blocks[first].columns;
  // Starting at 2 keeps even an empty column wide enough for browser_grid_slice.
  std::vector<int> natural(static_cast<size_t>(k), 2), width(static_cast<size_t>(k)), minimum(static_cast<size_t>(k));
  auto column = [&](const BrowserBlock& b, int j, size_t& from, size_t& to) {
    from = j ? static_cast<size_t>(b.column_ends[static_cast<size_t>(j - 1)]) : 0;
    to = static_cast<size_t>(b.column_ends[static_cast<size_t>(j)]);
  };
  for (size_t r = first; r < end; r++)
    for (int j = 0; j < k; j++) {
      size_t from, to;
      column(blocks[r], j, from, to);
      int line = 0;
      for (size_t c = from; c < to; c++) {
        if (is_newline(blocks[r].cells[c])) line = 0;
        else line = std::min(48, line + 1);
        natural[static_cast<size_t>(j)] = std::max(natural[static_cast<size_t>(j)], line);
      }
    }
  // Between two columns go a blank, a bar and a blank. Widths 10, 20 and 30 come to 66 in all.
  int total = 3 * (k - 1);
  for (int j = 0; j < k; j++) {
    const size_t u = static_cast<size_t>(j);
    width[u] = std::min(natural[u], 48);
    minimum[u] = std::min(natural[u], k == 2 ? 8 : 6);
    total += width[u];
  }
  const int limit = std::min(e, 112);
  bool stacked = false;
  // Takes one cell at a time from the widest column, the leftmost on a tie, so long columns shrink
  // before short ones. Widths 40 and 20 with limit 43 end at 20 and 20.
  while (total > limit) {
    int widest = -1;
    for (int j = 0; j < k; j++)
      if (width[static_cast<size_t>(j)] > minimum[static_cast<size_t>(j)] &&
          (widest < 0 || width[static_cast<size_t>(j)] > width[static_cast<size_t>(widest)]))
        widest = j;
    // Every column is at its minimum and the table still does not fit.
    if (widest < 0) {
      stacked = true;
      break;
    }
    width[static_cast<size_t>(widest)]--;
    total--;
  }
  // Copies one slice of a column at (r, col), pictures as a mark.
  auto draw = [&](const BrowserBlock& b, const GridSlice& s, int r, int col) {
    for (size_t c = s.first; c < s.end; c++, col++) {
      BrowserCell cell = b.cells[c];
      // The node list may be shorter than the cells; the rest belong to node 0.
      const int16_t node = c < b.nodes.size() ? b.nodes[c] : 0;
      if (is_image(cell)) {
        // A picture takes one cell in a table, which is what the width count gave it, and the mark
        // keeps its action.
        BrowserCell mark;
        mark.ch = 0x25A7;
        mark.action = cell.action;
        cell = mark;
      }
      o.put(r, col, cell, node);
    }
  };
  BrowserCell rule;
  rule.style = 2;
  if (!stacked) {
    for (size_t r = first; r < end && row < kMaxDocRows; r++) {
      const BrowserBlock& b = blocks[r];
      std::vector<size_t> at(static_cast<size_t>(k)), to(static_cast<size_t>(k));
      for (int j = 0; j < k; j++) column(b, j, at[static_cast<size_t>(j)], to[static_cast<size_t>(j)]);
      bool more = true;
      // Runs until the longest column is used up. Finished columns give empty slices, so the bars
      // go on beside them, and a row of empty cells still takes one line.
      while (more && row < kMaxDocRows) {
        more = false;
        int col = x;
        for (int j = 0; j < k; j++) {
          const size_t u = static_cast<size_t>(j);
          GridSlice s = browser_grid_slice(b.cells.data(), at[u], to[u], width[u]);
          const int used = static_cast<int>(s.end - s.first);
          // A numeric column is set to the right: 3 cells in a width of 8 start 5 further on.
          draw(b, s, row, col + ((b.numeric >> j) & 1u ? width[u] - used : 0));
          at[u] = s.next;
          if (at[u] < to[u]) more = true;
          col += width[u];
          if (j + 1 < k) {
            BrowserCell bar = rule;
            bar.ch = 0x2502;
            o.put(row, col + 1, bar, 0);
            col += 3;
          }
        }
        row++;
      }
      // The line is drawn once, after the last header row in a group, and only when a body row
      // follows.
      if (b.header && r + 1 < end && !blocks[r + 1].header) {
        int col = x;
        for (int j = 0; j < k; j++) {
          BrowserCell line = rule;
          line.ch = 0x2500;
          for (int c = 0; c < width[static_cast<size_t>(j)]; c++) o.put(row, col++, line, 0);
          if (j + 1 < k) {
            // These three cells sit under the blank, bar and blank above, so the cross meets the
            // bar.
            for (uint32_t ch : {0x2500u, 0x253Cu, 0x2500u}) {
              line.ch = ch;
              o.put(row, col++, line, 0);
            }
          }
        }
        row++;
      }
    }
    return row;
  }
  // Too narrow for columns: each row a record of labels and values.
  const BrowserBlock* head = nullptr;
  for (size_t r = first; r < end; r++)
    if (blocks[r].header) {
      head = &blocks[r];
      break;
    }
  // A third goes to labels, two columns stay blank, and values get the rest: 30 splits into 10 and
  // 18. From 8 up both parts are at least 2 wide, as browser_grid_slice needs.
  const int lw = e / 3 < 3 ? 2 : e / 3;
  const int vw = e - lw - 2;
  const bool labelled = head && e >= 8;
  for (size_t r = first; r < end && row < kMaxDocRows; r++) {
    const BrowserBlock& b = blocks[r];
    // The header serves as the labels, so it is no record of its own unless it is the only row.
    if (&b == head && labelled && end - first > 1) continue;
    for (int j = 0; j < k; j++) {
      size_t vf, vt;
      column(b, j, vf, vt);
      if (labelled) {
        size_t lf, lt;
        column(*head, j, lf, lt);
        // Label and value wrap on their own, and the one that ends first leaves its side blank.
        while ((lf < lt || vf < vt) && row < kMaxDocRows) {
          GridSlice ls = browser_grid_slice(head->cells.data(), lf, lt, lw);
          GridSlice vs = browser_grid_slice(b.cells.data(), vf, vt, vw);
          draw(*head, ls, row, x);
          draw(b, vs, row, x + lw + 2);
          lf = ls.next;
          vf = vs.next;
          row++;
        }
      } else {
        while (vf < vt && row < kMaxDocRows) {
          GridSlice vs = browser_grid_slice(b.cells.data(), vf, vt, e);
          draw(b, vs, row, x);
          vf = vs.next;
          row++;
        }
      }
    }
    row++;
  }
  return row;
}

// Fills the screen and returns the document's height in rows, capped at kMaxDocRows. Sizes outside
// the limits return 0 and leave the buffers untouched.
int browser_grid_layout_nodes(const std::vector<BrowserBlock>& blocks, BrowserCell* cells, int16_t* nodes, int W, int H,
                              int scroll, const GridPanel& panel) {
  if (blocks.size() > kMaxLayoutBlocks || W < 4 || W > 4096 || H < 1 || H > kMaxDocRows) return 0;
  const Out o{cells, nodes, W, H, scroll};
  if (cells) std::fill(cells, cells + static_cast<size_t>(W) * static_cast<size_t>(H), blank());
  if (nodes) std::fill(nodes, nodes + static_cast<size_t>(W) * static_cast<size_t>(H), int16_t{0});
  int R = 0;
  for (size_t bi = 0; bi < blocks.size() && R < kMaxDocRows; bi++) {
    const BrowserBlock& b = blocks[bi];
    if (b.cells.size() > kMaxBlockCells) continue;
    const int gap = std::clamp(b.gap, 0, 8);
    if (table_row_ok(b)) {
      size_t end = bi + 1;
      while (end < blocks.size() && blocks[end].table == b.table && blocks[end].columns == b.columns &&
             table_row_ok(blocks[end]))
        end++;
      int x = std::min(std::max(b.indent, 0), W - 4);
      int width = W - x;
      if (panel.side) {
        // Measured first at full width, drawing nothing, to learn whether the table touches the
        // panel's rows. If it does, the whole table is narrowed, since its columns must keep one
        // width throughout.
        const int bottom = browser_grid_table_render(blocks, bi, end, nullptr, nullptr, W, H, scroll, R, x, width);
        const int top = R - scroll, last = bottom - scroll;
        if (top < panel.top + panel.rows && last > panel.top) {
          const int x2 = panel.side == 2 ? x + kPanelColumns : x;
          const int lim = panel.side == 2 ? W : panel.col;
          if (lim - x2 > 3) {
            x = x2;
            width = lim - x2;
          }
        }
      }
      R = browser_grid_table_render(blocks, bi, end, cells, nodes, W, H, scroll, R, x, width);
      // Only the last row's gap counts; the gaps of rows within the table are not used.
      R += std::clamp(blocks[end - 1].gap, 0, 8);
      bi = end - 1;
      continue;
    }
    if (b.cells.empty()) {
      R += gap;
      continue;
    }
    std::vector<Float> floats;
    const size_t n = b.cells.size();
    size_t i = 0;
    int r = R;
    int bottom = R;
    bool continuation = false;
    int col = -1;  // where text stands on row r; -1 a fresh row
    // Finds the first column for text on a row: the indent, plus the hang on wrapped lines, pushed
    // right past every picture that covers the row. A picture 10 wide at column 0 puts text at 11.
    auto line_start = [&](int row, bool cont, int& lo, int& hi) {
      usable(o, panel, row, lo, hi);
      const int h = cont ? std::min(std::max(b.hang, 0), 12) : 0;
      int start = std::min(std::max(b.indent + h, 0), W - 4) + lo;
      for (const Float& f : floats)
        if (row >= f.top && row < f.bottom) start = std::max(start, f.right + 1);
      return start;
    };
    while (i < n && r < kMaxDocRows) {
      int lo, hi;
      int start = line_start(r, continuation, lo, hi);
      if (col >= 0) start = std::max(start, col);
      // Pictures or earlier text fill the row, so the search moves down, where a picture may have
      // ended.
      if (start >= hi) {
        r++;
        col = -1;
        continuation = true;
        continue;
      }
      const BrowserCell& c = b.cells[i];
      if (is_image(c)) {
        // An image cell carries its wanted width and height in fg and bg, held here to 24 by 8.
        const int cw = std::clamp(static_cast<int>(c.fg), 1, 24), ch = std::clamp(static_cast<int>(c.bg), 1, 8);
        int placed = std::min(cw, W);
        // The panel may begin partway down the picture, so the width must fit on every row it
        // would cover.
        for (int k = 0; k < ch; k++) {
          int l2, h2;
          usable(o, panel, r + k, l2, h2);
          if (start < l2 || start >= h2) {
            placed = 0;
            break;
          }
          placed = std::min(placed, h2 - start);
        }
        if (placed <= 0) {
          r++;
          col = -1;
          continuation = false;
          continue;
        }
        // A narrowed picture loses height in proportion, rounded: 20 by 8 squeezed to 10 wide gets
        // (80 + 10) / 20 = 4 rows.
        const int rows = placed < cw ? std::max(1, (placed * ch + cw / 2) / cw) : ch;
        const int16_t node = i < b.nodes.size() ? b.nodes[i] : 0;
        for (int y = 0; y < rows; y++)
          for (int xx = 0; xx < placed; xx++) {
            BrowserCell out;
            // Each cell holds the picture's low byte with the placed width and height above it,
            // and style holds the cell's own place in it. With at most 8 rows and 24 columns, y *
            // 32 + xx peaks at 247 and fits a byte.
            out.ch = (c.ch & 0xFFu) | (static_cast<uint32_t>(placed) << 8) | (static_cast<uint32_t>(rows) << 16);
            out.style = static_cast<uint8_t>(y * 32 + xx);
            out.wide_part = kImageCell;
            out.action = c.action;
            o.put(r + y, start + xx, out, node);
          }
        if (static_cast<int>(floats.size()) < kMaxFloats) floats.push_back(Float{r + rows, start + placed, r});
        bottom = std::max(bottom, r + rows);
        // The row stays the same, so text goes on beside the picture; bottom remembers how far
        // down it reaches.
        col = start + placed + 1;
        i++;
        continue;
      }
      // Text: one run up to the width, an image or a line break.
      const int room = hi - start;
      size_t j = i, brk = 0;
      while (j < n && static_cast<int>(j - i) < room && !is_image(b.cells[j]) && !is_newline(b.cells[j])) {
        if (j > i && is_space(b.cells[j])) brk = j;
        if (j >= i + 2 && b.cells[j].ch == '/' && b.cells[j].wide_part == 0 && j + 1 < n && b.cells[j + 1].ch != '/')
          brk = j + 1;
        j++;
      }
      size_t stop = j;
      if (static_cast<int>(j - i) == room && j < n && !is_image(b.cells[j]) && !is_newline(b.cells[j]) && brk > i)
        stop = brk;
      if (stop < n && stop > i && b.cells[stop].wide_part == 2) stop--;
      // Either a line break stands here or a wide character met a single free column. The break
      // ends the row; the wide character moves to the next one.
      if (stop == i) {
        if (is_newline(c)) {
          i++;
          r++;
          col = -1;
          continuation = false;
          continue;
        }
        const size_t need = c.wide_part == 1 ? 2 : 1;
        if (static_cast<size_t>(room) >= need) {
          stop = i + need;
        } else {
          r++;
          col = -1;
          continuation = true;
          continue;
        }
      }
      int x = start;
      for (size_t k = i; k < stop; k++) o.put(r, x++, b.cells[k], k < b.nodes.size() ? b.nodes[k] : 0);
      i = stop;
      bottom = std::max(bottom, r + 1);
      if (i >= n) {
        // A block with a rule fills the rest of its last line, one blank after the text, if at
        // least five columns are left.
        if (b.rule && hi - x >= 5) {
          BrowserCell line;
          line.ch = 0x2500;
          line.style = 2;
          for (int k = x + 1; k < hi; k++) o.put(r, k, line, 0);
        }
        break;
      }
      if (is_image(b.cells[i])) {
        col = x + 1;
        continue;
      }
      if (is_newline(b.cells[i])) {
        // Consumed with the text before it, so a second break in a row meets the empty case above
        // and leaves a blank row.
        i++;
        r++;
        col = -1;
        continuation = false;
        continue;
      }
      while (i < n && is_space(b.cells[i])) i++;
      r++;
      col = -1;
      continuation = true;
    }
    // A picture may reach lower than the text beside it; the next block starts below both, so
    // pictures need not be remembered across blocks.
    R = std::max(bottom, r);
    R += gap;
  }
  return std::min(R, kMaxDocRows);
}

}  // namespace panes
