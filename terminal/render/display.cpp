/*
 * Rearranges a snapshot of the visible cells so that text under a side panel runs beside it, with
 * each display cell recording the index of the source cell it came from. Each frame takes the
 * snapshot, marks the rows that must not move, moves paragraphs, records and labels, and then
 * rewraps input boxes in a second pass. The result is compared with the snapshot and published in
 * displayState() only when no inked cell was lost, changed or doubled. The remaining functions
 * read that published display, and they first check that it still matches the terminal's size,
 * scroll position and history length. Buffers and the last layout live in statics between frames.
 */
#include "render/display.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "render/classify.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/motion.h"
#include "render/panel.h"

namespace term {

namespace {

// Tried in this order, so text keeps two empty columns beside the panel when it fits that way and
// touches the panel only when it does not.
constexpr int kGaps[2] = {2, 0};
const Cell kBlank{32, 0, 0, 0, 0, 0};

// Where the panel lies and how wide a laid-out row may run.
struct Geometry {
  // With side 1 the text ends left of column pc, with side 2 it starts right of pc + width. Rows
  // and columns count from 0 and the ends are exclusive.
  int cols, rows, side, pc, top, width, height;
  bool in_panel(int y) const { return y >= top && y < top + height; }
  // The first column a row's text may use past the panel (side 2), and the column it must end
  // at or before.
  int shift(int y, int gap) const { return side == 2 && in_panel(y) ? pc + width + gap : 0; }
  // With cols 100, pc 70 and gap 2, a row beside the panel ends before column 68 and a row above
  // or below it runs to 100.
  int limit(int y, int gap) const { return side == 1 && in_panel(y) ? std::min(cols, pc - gap) : cols; }
};

// Compares whole structs bytewise, so a difference in colour, attribute or link counts as much as
// one in the character.
bool same_cell(const Cell& a, const Cell& b) { return std::memcmp(&a, &b, sizeof(Cell)) == 0; }

// Reads text from `snap`, which stays as it was, and writes to `d`, which must start as an
// identity copy of it. That lets a later step see which rows an earlier one has used. A cell and
// its src entry are written together, since display_check compares the two.
struct Builder {
  DisplayScreen* d;
  const Cell* snap;
  const uint8_t* pinned;
  Geometry g;
  std::vector<LineRecord> recs;
  std::vector<int> badge_start;  // per row: the badge's first column, -1 none

  Cell& at(int y, int c) { return d->cells[size_t(y) * size_t(g.cols) + size_t(c)]; }
  uint32_t& src(int y, int c) { return d->src[size_t(y) * size_t(g.cols) + size_t(c)]; }
  const Cell& sn(int y, int c) const { return snap[size_t(y) * size_t(g.cols) + size_t(c)]; }
  uint32_t idx(int y, int c) const { return uint32_t(y * g.cols + c); }

  // The source index is compared too: a blank row can look the same and still have been cleared by
  // an earlier layout, which has then claimed it.
  bool row_unchanged(int y) {
    for (int c = 0; c < g.cols; c++)
      if (src(y, c) != idx(y, c) || !same_cell(at(y, c), sn(y, c))) return false;
    return d->marks[size_t(y)] == -1;
  }
  bool row_blank(int y) {
    for (int c = 0; c < g.cols; c++)
      if (!cr_blank(sn(y, c))) return false;
    return true;
  }
  // Text stops two columns before a badge: with a badge at column 60 the limit is at most 58,
  // whatever the panel allows.
  int limit(int y, int gap) {
    int l = g.limit(y, gap);
    if (badge_start[size_t(y)] >= 0) l = std::min(l, badge_start[size_t(y)] - 2);
    return l;
  }
  // Rows after `y` (exclusive) that a layout may run into.
  int free_below(int y) {
    // At most three rows are lent, and the first unsuitable one ends the run. A row with a badge
    // can be lent because limit() stops the text short of the badge and restore_badge() puts the
    // badge back afterwards.
    int n = 0;
    for (int r = y; r < g.rows && n < 3; r++, n++) {
      if (pinned && pinned[r]) break;
      bool blank = row_blank(r) && row_unchanged(r);
      bool badge = badge_start[size_t(r)] > 3 && row_unchanged(r);
      if (!blank && !badge) break;
    }
    return n;
  }
  // Stricter than free_below(): a row with a badge is no use here, nor is one classified as kind
  // 3, even when it is blank.
  int free_above(int y) {
    int n = 0;
    for (int r = y - 1; r >= 0 && n < 3; r--, n++)
      if (!row_blank(r) || !row_unchanged(r) || recs[size_t(r)].kind == 3 || (pinned && pinned[r])) break;
    return n;
  }
  bool covered_ink(int first, int end) {
    return cr_needs_layout(snap, g.cols, first, end, g.side, g.pc, g.top, g.width, g.height) != 0;
  }
  // Blanks still need a source index inside the screen, as display_check rejects any other, so the
  // caller names the cell they should map to.
  void clear_rows(int from, int to, uint32_t map_to) {
    for (int y = from; y < to; y++) {
      for (int c = 0; c < g.cols; c++) at(y, c) = kBlank, src(y, c) = map_to;
      d->marks[size_t(y)] = -1;
    }
  }
  // Clearing a row wipes its badge as well. This copies back everything from two columns before
  // the badge to the row's end, so it has to run after the text is written.
  void restore_badge(int y) {
    int b = badge_start[size_t(y)];
    if (b < 0) return;
    for (int c = std::max(0, b - 2); c < g.cols; c++) at(y, c) = sn(y, c), src(y, c) = idx(y, c);
  }

  // A run of non-blank cells, given by its place in the snapshot.
  struct Word {
    int y, c, len;
  };
  // One display row of a refilled paragraph: its row, its first column, and the range of words it
  // holds.
  struct Placed {
    int row, col;
    size_t first, count;  // words
  };

  // Greedy filling of words into rows from `start`; false when they do not fit before `stop`.
  bool fill(const std::vector<Word>& words, int start, int stop, int gap, int first_indent, int cont_indent,
            bool bulleted, std::vector<Placed>* out) {
    // `out` doubles as working space, so after a false return it holds the rows of a failed
    // attempt and must not be used.
    out->clear();
    int y = start, pos = 0;
    size_t i = 0;
    while (i < words.size()) {
      if (y >= stop) return false;
      int base = g.shift(y, gap) + (out->empty() ? first_indent : cont_indent), lim = limit(y, gap);
      Placed line{y, base, i, 0};
      pos = base;
      while (i < words.size()) {
        int need = (line.count ? 1 : 0) + words[i].len;
        // A word after the first needs one more column for the space. From column 2 with limit 20,
        // words of 8 and 9 end at 10 and 20 and both fit; a further word of 1 would need column 22
        // and wraps.
        if (pos + need > lim) break;
        pos += need;
        line.count++, i++;
      }
      // A word wider than the row fails the whole attempt; paragraph words are never split.
      if (line.count == 0) return false;
      // The bullet can itself be the first word, and it must not be left alone on its row while
      // its text starts on the next.
      if (bulleted && out->empty() && line.count == 1 && i < words.size()) return false;
      out->push_back(line);
      y++;
    }
    return true;
  }

  // Gathers the words of rows [y0, y1) from the snapshot and refills them around the panel.
  // Nothing is written until some attempt fits, so on failure the rows stay as they are.
  void paragraph(int y0, int y1, const LineRecord& head) {
    const int first_indent = head.indent, cont = head.bullet ? head.text_col : head.indent;
    std::vector<Word> words;
    for (int y = y0; y < y1; y++) {
      for (int c = 0; c < g.cols;) {
        if (cr_blank(sn(y, c))) {
          c++;
          continue;
        }
        int e = c;
        while (e < g.cols && !cr_blank(sn(y, e))) e++;
        words.push_back({y, c, e - c});
        c = e;
      }
    }
    if (words.empty()) return;
    const int below = free_below(y1), above = free_above(y0);
    std::vector<Placed> lines;
    bool ok = false;
    int start = y0;
    // Staying at the original row comes first, with the wide gap and then none; only then does the
    // paragraph start one row higher, up to the free rows above.
    for (int up = 0; up <= above && !ok; up++)
      for (int gap : kGaps)
        if (!ok && fill(words, y0 - up, y1 + below, gap, first_indent, cont, head.bullet, &lines)) {
          ok = true;
          start = y0 - up;
        }
    if (!ok) return;
    const Word& last = words.back();
    // Blanks map to the cell just after the last word, held to that row's last column so that the
    // index does not slip to the next row.
    uint32_t after = idx(last.y, std::min(last.c + last.len, g.cols - 1));
    // Covers the old rows as well as the new ones, so a paragraph that became shorter or moved up
    // leaves no stale text behind.
    int end = std::max(y1, lines.back().row + 1);
    clear_rows(start, end, after);
    for (const Placed& p : lines) {
      int pos = p.col;
      for (size_t k = p.first; k < p.first + p.count; k++) {
        const Word& w = words[k];
        if (k > p.first) {
          // The joining space is the blank that stood before the word, which keeps its colours. A
          // word from column 0 has no such blank, and the cleared cell serves instead.
          if (w.c > 0 && cr_blank(sn(w.y, w.c - 1)))
            at(p.row, pos) = sn(w.y, w.c - 1), src(p.row, pos) = idx(w.y, w.c - 1);
          pos++;
        }
        for (int j = 0; j < w.len; j++) at(p.row, pos + j) = sn(w.y, w.c + j), src(p.row, pos + j) = idx(w.y, w.c + j);
        pos += w.len;
      }
      const Word& lw = words[p.first + p.count - 1];
      uint32_t rest = idx(lw.y, std::min(lw.c + lw.len, g.cols - 1));
      for (int c = pos; c < g.cols; c++) src(p.row, c) = rest;
      const Word& fw = words[p.first];
      // The mark is the column just before the text and is set only where the row's first word has
      // moved. Column 0 gets none, because -1 already means no mark.
      if (p.col > 0 && (fw.y != p.row || fw.c != p.col)) d->marks[size_t(p.row)] = p.col - 1;
    }
    for (int y = start; y < end; y++) restore_badge(y);
    d->layouts++;
  }

  // Where a logical record line may be broken: the last opportunity in [from, to] that fits.
  int break_at(const std::vector<Cell>& line, int from, int to) {
    // Returns the whole length when the rest fits and -1 when there is no place to break. A blank
    // exactly at `to` is taken at once, as the row is then filled completely.
    to = std::min<int>(to, int(line.size()));
    if (to >= int(line.size())) return int(line.size());
    if (cr_blank(line[size_t(to)])) return to;
    int best = -1;
    // Quotes are followed from the start of the line, not from `from`, so that a later row knows
    // whether it begins inside a string.
    bool sq = false, dq = false;
    for (int i = 0; i < to; i++) {
      uint32_t cp = line[size_t(i)].cp;
      // The escaped character is skipped as well, so \" neither opens nor closes a string.
      if (cp == '\\') {
        i++;
        continue;
      }
      if (cp == '\'' && !dq) sq = !sq;
      if (cp == '"' && !sq) dq = !dq;
      if (i <= from) continue;
      if (cr_blank(line[size_t(i)]) && !cr_blank(line[size_t(i - 1)])) best = i;
      if ((cp == ';' || cp == ',') && !sq && !dq && i + 1 <= to) best = i + 1;
      // A break after a slash is allowed only in a word that looks like a path: it starts with a
      // slash, holds a tilde or a dot, has a quote followed by a slash, or has more than one
      // slash. So "a/b/c" may break after a slash, while "and/or" stays whole.
      if (cp == '/' && i + 1 <= to && line[size_t(i - 1)].cp != '/') {
        int s = i, e = i;
        while (s > 0 && !cr_blank(line[size_t(s - 1)])) s--;
        while (e < int(line.size()) && !cr_blank(line[size_t(e)])) e++;
        int slashes = 0;
        bool pathy = line[size_t(s)].cp == '/';
        for (int k = s; k < e; k++) {
          uint32_t q = line[size_t(k)].cp;
          if (q == '/') slashes++;
          if (q == '~' || q == '.') pathy = true;
          if ((q == '"' || q == '\'') && k + 1 < e && line[size_t(k + 1)].cp == '/') pathy = true;
        }
        if (pathy || slashes > 1) best = i + 1;
      }
    }
    return best;
  }

  // A block of records from row y; returns the row after it.
  // A footer that counts the lines a record hides ("+ 3 lines (⌃t to expand)") stays a fixed row
  // when it names its key with a caret, but it belongs to the record above it.
  bool hidden_lines_footer(int y) const {
    const LineRecord& r = recs[size_t(y)];
    if (r.kind != 2 || r.shape != 3 || r.end <= r.indent + 2) return false;
    const Cell* row = snap + size_t(y) * size_t(g.cols);
    if (row[r.indent].cp != '+' || !cr_blank(row[r.indent + 1])) return false;
    // With indent 4 the plus sign is at column 4, the blank at 5 and the digits start at 6. The
    // return below asks for at least one digit.
    int d = r.indent + 2;
    while (d < r.end && row[d].cp >= '0' && row[d].cp <= '9') d++;
    return d > r.indent + 2 && (cr_starts(row, d, r.end, " line (") || cr_starts(row, d, r.end, " lines ("));
  }

  // Finds the block, joins its rows into logical lines, tries start rows and gaps, and writes the
  // attempt that leaves the fewest lines unbroken in their source form. The returned row is past
  // the block even when nothing was changed, so the caller can go on from there.
  int records(int y) {
    int e = y;
    bool footer = false;
    while (e < g.rows && recs[size_t(e)].kind == 3) {
      const LineRecord& r = recs[size_t(e)];
      // A row of shape 7 opens a new block, so it ends this one unless it is the block's own first
      // row.
      if (r.shape == 7 && e > y) break;
      e++;
      if (r.shape == 5) {
        footer = true;
        // A shape 7 row right after the footer joins the block only when the row below it is blank
        // and not yet used.
        if (e + 1 < g.rows && recs[size_t(e)].shape == 7 && row_blank(e + 1) && row_unchanged(e + 1)) e++;
        break;
      }
    }
    // It moves with its record, on one row like a details footer.
    const int caret_footer = !footer && e > y && e < g.rows && hidden_lines_footer(e) ? e : -1;
    if (caret_footer >= 0) e++;
    const int block_end = e;
    if (!covered_ink(y, block_end)) return block_end;
    // `cells` and `map` run in step: map[i] is the snapshot index of cells[i], even where the line
    // was joined from several rows.
    struct Logical {
      int indent, text_col, shape, src_row, src_rows;
      std::vector<Cell> cells;
      std::vector<uint32_t> map;
    };
    std::vector<Logical> lines;
    for (int r = y; r < block_end; r++) {
      const LineRecord& rec = recs[size_t(r)];
      // A joined row is appended without its indentation, so text that was cut at the row's end
      // reads on without a gap. Other rows start a line of their own and keep their leading
      // blanks.
      bool cont = rec.shape == 6 && rec.join && !lines.empty();
      // Shape 5 makes the later steps keep this footer on a single row.
      if (!cont) lines.push_back({rec.indent, rec.text_col, r == caret_footer ? 5 : rec.shape, r, 0, {}, {}});
      Logical& L = lines.back();
      L.src_rows++;
      int from = cont ? rec.indent : 0;
      for (int c = from; c < rec.end; c++) L.cells.push_back(sn(r, c)), L.map.push_back(idx(r, c));
    }
    // The block may move up only when the row above it is of kind 0. For y = 0 the row looked at
    // is the block's own first one, of kind 3, so the result is 0.
    const int below = free_below(block_end), above = recs[size_t(std::max(y - 1, 0))].kind == 0 ? free_above(y) : 0;
    struct Row {
      int line;
      int from, to;  // cells of the logical line
      int kept_row;  // >= 0: a source row kept as it stands
    };
    std::vector<Row> best;
    int best_kept = -1, best_start = y, best_gap = kGaps[0];
    // An attempt that breaks every line ends the search. Otherwise the fewest kept lines win, and
    // on a tie the earlier attempt stays, which means the smaller move and the wider gap.
    for (int up = 0; up <= above && best_kept != 0; up++) {
      for (int gap : kGaps) {
        if (best_kept == 0) break;
        std::vector<Row> rows;
        int row = y - up, kept = 0;
        bool failed = false;
        for (size_t li = 0; li < lines.size() && !failed; li++) {
          const Logical& L = lines[li];
          std::vector<Row> mine;
          int r2 = row, pos = 0;
          bool broke = false;
          while (pos < int(L.cells.size())) {
            if (r2 >= block_end + below) {
              broke = true;
              break;
            }
            // The first row carries its indentation in its own cells; the rows after it hang at
            // text_col. With a limit of 68 and text_col 4, the first has 68 columns and the next
            // ones 64.
            int lead = mine.empty() ? 0 : L.text_col;
            int room = limit(r2, gap) - g.shift(r2, gap) - lead;
            if (!mine.empty())
              while (pos < int(L.cells.size()) && cr_blank(L.cells[size_t(pos)])) pos++;
            if (pos >= int(L.cells.size())) break;
            int cut = pos + room >= int(L.cells.size()) ? int(L.cells.size()) : break_at(L.cells, pos, pos + room);
            // The first row must reach past text_col, or whatever stands before the text would be
            // left on a row by itself.
            if (room <= 0 || cut <= pos || (mine.empty() && cut <= L.text_col)) {
              broke = true;
              break;
            }
            // Lines of these two shapes go on one row or are kept as they stand; they are never
            // broken.
            if ((L.shape == 7 || L.shape == 5) && cut < int(L.cells.size())) {
              broke = true;
              break;
            }
            mine.push_back({int(li), pos, cut, -1});
            pos = cut;
            r2++;
          }
          // A line that cannot be broken well is shown in its source rows again, and only this
          // line counts as kept. The attempt itself fails only if those rows do not fit either.
          if (broke) {
            mine.clear();
            kept++;
            for (int k = 0; k < L.src_rows; k++) {
              if (row + k >= block_end + below) {
                failed = true;
                break;
              }
              // A kept row is copied whole, badge included, while restore_badge() puts the badge
              // back on its own row. Moved, the badge would appear twice, so the attempt is
              // dropped.
              if (badge_start[size_t(L.src_row + k)] >= 0) failed = true;
              mine.push_back({int(li), 0, 0, L.src_row + k});
            }
          }
          row += int(mine.size());
          rows.insert(rows.end(), mine.begin(), mine.end());
        }
        if (failed) continue;
        if (best_kept < 0 || kept < best_kept) {
          best_kept = kept;
          best = rows;
          best_start = y - up;
          best_gap = gap;
        }
      }
    }
    if (best_kept < 0 || best_kept == int(lines.size())) {
      if (best_kept < 0 || best_start == y) return block_end;
    }
    const Logical& lastL = lines.back();
    uint32_t after = lastL.map.empty() ? idx(block_end - 1, 0)
                                       : std::min<uint32_t>(lastL.map.back() + 1, uint32_t(g.cols * g.rows - 1));
    int end = std::max(block_end, best_start + int(best.size()));
    clear_rows(best_start, end, after);
    std::vector<int> first_row_of(lines.size(), -1);
    for (size_t k = 0; k < best.size(); k++) {
      const Row& R = best[k];
      const int yy = best_start + int(k);
      const Logical& L = lines[size_t(R.line)];
      // Copied from the snapshot, since clear_rows() has just wiped the display's own copy.
      if (R.kept_row >= 0) {
        for (int c = 0; c < g.cols; c++) at(yy, c) = sn(R.kept_row, c), src(yy, c) = idx(R.kept_row, c);
        continue;
      }
      bool first = first_row_of[size_t(R.line)] < 0;
      if (first) first_row_of[size_t(R.line)] = yy;
      // The rows were broken for the winning attempt's gap: they are placed with the same one.
      const int off = g.shift(yy, best_gap) + (first ? 0 : L.text_col);
      // The row's background continues the look of the text's first cell. Only inverse survives of
      // its attributes, because an underline or a link would run on across the empty columns.
      Cell fill = L.text_col < int(L.cells.size()) ? L.cells[size_t(L.text_col)] : kBlank;
      fill.cp = 32, fill.wide = 0, fill.link = 0, fill.attr &= ATTR_INVERSE;
      // Every column first maps to the row's first source cell. The text and then the columns
      // after it overwrite this, so it remains for the columns on the left.
      for (int c = 0; c < g.cols; c++) src(yy, c) = L.map[size_t(R.from)];
      for (int c = off; c < g.cols; c++) at(yy, c) = fill;
      for (int i = R.from; i < R.to; i++)
        at(yy, off + i - R.from) = L.cells[size_t(i)], src(yy, off + i - R.from) = L.map[size_t(i)];
      uint32_t rest = L.map[size_t(R.to - 1)] + 1;
      rest = std::min<uint32_t>(rest, uint32_t(g.cols * g.rows - 1));
      for (int c = off + R.to - R.from; c < g.cols; c++) src(yy, c) = rest;
      int lead = first ? L.indent : 0;
      int tc = off + lead - 1;
      // Only a text row that left its source row is marked, and only when the column before its
      // text is blank.
      if (tc >= 0 && cr_blank(at(yy, tc)) && yy != L.src_row + 0) d->marks[size_t(yy)] = tc;
    }
    for (int r = best_start; r < end; r++) restore_badge(r);
    d->layouts += std::max(1, int(lines.size()) - best_kept);
    return block_end;
  }

  // Moves a right-aligned label out from under the panel.
  void float_shift(int y, int s, int e) {
    // A label whose cells were already rearranged by an earlier step is left alone.
    for (int c = s; c < e; c++)
      if (src(y, c) != idx(y, c) || !same_cell(at(y, c), sn(y, c))) return;
    const int len = e - s;
    // Nothing to do when the label already keeps two columns clear of the panel on the text's
    // side.
    if (g.side == 1 ? e <= g.pc - 2 : s >= g.pc + g.width + 2) return;
    // The side where the text runs is tried first, left for side 1 and right for side 2, then the
    // other one. With pc 70, width 28 and a label of 10, the left places start at columns 58 and
    // 60, the right ones at 100 and 98.
    for (int dir = 0; dir < 2; dir++) {
      const bool left = (g.side == 1) == (dir == 0);
      for (int gap : kGaps) {
        int ns = left ? g.pc - gap - len : g.pc + g.width + gap;
        if (ns < 0 || ns + len > g.cols) continue;
        bool ok = true;
        // The old and new places may overlap, so the label's own cells count as free.
        for (int c = ns; c < ns + len && ok; c++) ok = (c >= s && c < e) || cr_blank(at(y, c));
        if (!ok) continue;
        Cell label[512];
        uint32_t map[512];
        // The label is copied out before anything is overwritten, again because the places may
        // overlap. Longer labels than the buffers hold are not moved.
        if (len > 512) return;
        for (int k = 0; k < len; k++) label[k] = at(y, s + k), map[k] = src(y, s + k);
        const Cell filler = sn(y, 0);
        for (int c = std::min(s, ns); c < std::max(e, ns + len); c++) at(y, c) = filler, src(y, c) = idx(y, 0);
        for (int k = 0; k < len; k++) at(y, ns + k) = label[k], src(y, ns + k) = map[k];
        // At column 0 this gives -1, which is the value for no mark.
        d->marks[size_t(y)] = ns - 1;
        d->layouts++;
        return;
      }
    }
  }
};

// The identity layout: every cell shows itself and no row is marked. It is a valid display even if
// no later step changes anything.
bool reset(DisplayScreen* d, const Cell* snap, int cols, int rows) {
  const size_t n = size_t(cols) * size_t(rows);
  d->cols = cols, d->rows = rows, d->layouts = 0, d->cursor = -1;
  d->cells.assign(snap, snap + n);
  d->src.resize(n);
  for (size_t i = 0; i < n; i++) d->src[i] = uint32_t(i);
  d->marks.assign(size_t(rows), -1);
  return true;
}

bool ink(const Cell& c) { return cell_covers_chrome(c); }

}  // namespace

// Decides what counts as ink throughout this code: whether a cell shows something that the panel
// would hide. Hidden cells never do. A blank can count only when it is the right half of a wide
// character, underlined, struck through, linked or has bit 8 of `wide` set.
bool cell_covers_chrome(const Cell& c) {
  if (c.attr & ATTR_HIDDEN) return false;
  const uint32_t cp = c.cp;
  const bool space =
      cp <= 32 || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  // Most cells of a screen are plain blanks: they show nothing whatever their colours.
  if (space && !((c.wide & 8) || c.wide == WIDE_RIGHT || (c.attr & (ATTR_UNDERLINE | ATTR_STRIKE)) || c.link))
    return false;
  // Text in the colour of its own background cannot be seen, so it does not count. The colours are
  // resolved first, so a change of palette can change the answer.
  uint32_t fg, bg;
  cell_colors(c, &fg, &bg);
  return fg != bg;
}

// Looks for non-blank cells under the panel and in the two columns next to it on the text's side.
// With cols 100, pc 70 and width 28 that is columns 68 to 97 for side 1 and 70 to 99 for side 2.
int cr_needs_layout(const Cell* snap, int cols, int first, int end, int side, int pc, int top, int width, int height) {
  int a = side == 1 ? pc - 2 : pc, b = side == 1 ? pc + width : pc + width + 2;
  a = std::clamp(a, 0, cols), b = std::clamp(b, 0, cols);
  for (int y = std::max(first, top); y < std::min(end, top + height); y++)
    for (int c = a; c < b; c++)
      if (!cr_blank(snap[size_t(y) * size_t(cols) + size_t(c)])) return 1;
  return 0;
}

// Returns 0, with an empty display, only for an unusable size; 1 also stands for a display in
// which nothing had to move. Rows are classified first, then paragraphs and records are laid out
// from the top down, and labels move last into whatever room is left.
int chrome_reflow_build_checked(DisplayScreen* d, const Cell* snap, int cols, int rows, const uint8_t* pinned, int side,
                                int pc, int top, int width, int height) {
  // The product is taken in 64 bits so that it cannot overflow. The bound keeps every cell index
  // within both int and uint32_t.
  if (cols <= 0 || rows <= 0 || int64_t(cols) * rows > (int64_t(1) << 28)) {
    *d = DisplayScreen{};
    return 0;
  }
  // Must come before the Builder is used, which recognises free rows by their still being equal to
  // the snapshot.
  reset(d, snap, cols, rows);
  if ((side != 1 && side != 2) || width <= 0 || height <= 0) return 1;
  if (!cr_needs_layout(snap, cols, 0, rows, side, pc, top, width, height)) return 1;
  Builder b{d,
            snap,
            pinned,
            {cols, rows, side, pc, top, width, height},
            std::vector<LineRecord>(size_t(rows)),
            std::vector<int>(size_t(rows), -1)};
  cr_classify_all(b.recs.data(), snap, cols, rows, pinned);
  for (int y = 0; y < rows; y++) {
    int s = 0, e = 0;
    if (chrome_badge_span(snap, cols, y, &s, &e)) b.badge_start[size_t(y)] = s;
  }
  // Floats: a right-aligned label on its own.
  bool fence = false;
  for (int y = 0; y < rows; y++) {
    const Cell* row = snap + size_t(y) * size_t(cols);
    bool fl = cr_fence_line(row, cols);
    LineRecord& r = b.recs[size_t(y)];
    // Rows inside a fence are content and are not searched for labels, nor are pinned rows.
    if (!fence && !(pinned && pinned[y]) && r.shape == 0 && r.end > 0) {
      int s = 0, e = 0;
      if (chrome_float_span(snap, cols, y, &s, &e)) {
        // A neighbouring row with text at nearly the same indent, at most two columns off, means
        // that this row belongs to a block and is no label. A row with a badge is taken as a label
        // regardless.
        auto near = [&](int k) {
          return k >= 0 && k < rows && b.recs[size_t(k)].end > 0 && std::abs(b.recs[size_t(k)].indent - r.indent) <= 2;
        };
        // Kind 2 keeps the row out of the paragraph and record passes; mark 3 lets the last loop
        // find it again.
        if (b.badge_start[size_t(y)] >= 0 || (!near(y - 1) && !near(y + 1))) r.kind = 2, r.mark = 3;
      }
    }
    if (fl) fence = !fence;
  }
  for (int y = 0; y < rows;) {
    const LineRecord& r = b.recs[size_t(y)];
    if (r.kind == 1 && r.words > 1) {
      const int cont = r.bullet ? r.text_col : r.indent;
      int e = y + 1;
      while (e < rows) {
        const LineRecord& n = b.recs[size_t(e)];
        const LineRecord& u = b.recs[size_t(e - 1)];
        if (n.kind != 1 || n.bullet || n.indent != cont) break;
        const Cell* nr = snap + size_t(e) * size_t(cols);
        const Cell* ur = snap + size_t(e - 1) * size_t(cols);
        uint32_t f = nr[n.indent].cp, last = u.end > 0 ? ur[u.end - 1].cp : 0;
        // A capital after a short row starts a new paragraph, as the row above apparently ended by
        // choice. With 100 columns, short means fewer than 72 from the indent to the end.
        if (!r.bullet && f >= 'A' && f <= 'Z' && (u.end - r.indent) * 100 < 72 * cols) break;
        if (last == ':') break;
        if (n.words == 1 && (last == '.' || last == '!' || last == '?')) break;
        e++;
      }
      // Set when a fixed row directly above or below belongs with this text. That row will not
      // move, so the paragraph stays with it even if the panel covers part of it.
      bool alone = false;
      if (y > 0) {
        const LineRecord& u = b.recs[size_t(y - 1)];
        if (!r.bullet && u.mark == 1) alone = true;
        if (u.kind == 2 && u.mark == 2 && u.end > 0 && (u.bullet ? u.text_col : u.indent) == r.indent) alone = true;
      }
      if (e < rows) {
        const LineRecord& n = b.recs[size_t(e)];
        // A pinned blank row (the cursor's, often) is no styled text to keep the paragraph by.
        if (n.kind == 2 && n.mark == 2 && n.end > 0 && n.indent == cont) alone = true;
      }
      if (!alone && b.covered_ink(y, e)) b.paragraph(y, e, r);
      y = e;
      continue;
    }
    if (r.kind == 3 && r.shape != 5) {
      y = std::max(y + 1, b.records(y));
      continue;
    }
    y++;
  }
  // Runs after the text passes because they may have used these rows. The span is measured again
  // on the display, not on the snapshot.
  for (int y = std::max(top, 0); y < std::min(top + height, rows); y++) {
    if (b.recs[size_t(y)].mark != 3 || b.recs[size_t(y)].kind != 2) continue;
    int s = 0, e = 0;
    if (chrome_float_span(d->cells.data(), cols, y, &s, &e)) b.float_shift(y, s, e);
  }
  return 1;
}

// Rewraps the typed text of each input box that the panel covers, keeping it within the box's own
// rows. It needs a display already built for the same size and returns 0 otherwise. A box that
// cannot be handled is skipped untouched, and *out_cursor keeps the incoming cursor unless the
// cursor's box was laid out.
int chrome_panel_reflow_apply_checked(DisplayScreen* d, const Cell* snap, int cols, int rows, int cursor, int side,
                                      int pc, int top, int width, int height, uint32_t default_bg, int* out_cursor,
                                      const uint8_t* pinned) {
  if (out_cursor) *out_cursor = cursor;
  if (d->cols != cols || d->rows != rows) return 0;
  Geometry g{cols, rows, side, pc, top, width, height};
  int pos = 0;
  ComposerBox box;
  while (cp_next(snap, cols, rows, &pos, default_bg, &box)) {
    // Bounds the work for a single box: at 200 columns, one of more than 240 rows is skipped.
    if (int64_t(box.end - box.top) * cols > 48000) continue;
    if (box.end <= top || box.top >= top + height) continue;
    bool pinned_row = false;
    for (int y = box.top; y < box.end && pinned; y++) pinned_row = pinned_row || pinned[y];
    if (pinned_row) continue;
    const int cy = cursor >= 0 ? cursor / cols : -1, cx = cursor >= 0 ? cursor % cols : -1;
    const bool cur_in = cy >= box.top && cy < box.end;
    // The cursor under the panel is reason enough to rewrap, even where the cell below it is
    // empty.
    bool needed = cur_in && g.in_panel(cy) && cx >= pc && cx < pc + width;
    for (int y = box.top; y < box.end && !needed; y++) {
      if (!g.in_panel(y)) continue;
      for (int c = pc; c < std::min(pc + width, cols) && !needed; c++)
        needed = cell_covers_chrome(snap[size_t(y) * size_t(cols) + size_t(c)]);
    }
    if (!needed) continue;
    int last_text = box.last_text;
    if (cur_in) {
      if (cy < box.first_text) continue;
      // The cursor may stand on an empty row after the text, and that row then has to be part of
      // what is laid out.
      last_text = std::max(last_text, cy);
      // Only the first text row has the cells before its text carried over, so a cursor in those
      // columns of another row would have nowhere to go.
      if (cx < box.text_col && cy != box.first_text) continue;
    }
    // Everything below is rebuilt from the snapshot, which would undo changes the first pass made
    // to these rows. Such a box is left alone.
    bool changed = false;
    for (int y = box.top; y < box.end && !changed; y++)
      for (int c = 0; c < cols && !changed; c++) {
        size_t i = size_t(y) * size_t(cols) + size_t(c);
        changed = d->src[i] != i || !same_cell(d->cells[i], snap[i]);
      }
    if (changed) continue;
    // The typed text as one stream of source cells; -1 is a break between rows.
    auto ink_end = [&](int y) {
      int e = cols;
      while (e > box.text_col && !cell_covers_chrome(snap[size_t(y) * size_t(cols) + size_t(e - 1)])) e--;
      return e;
    };
    std::vector<int> stream;
    int prev_end = -1;
    for (int y = box.first_text; y <= last_text; y++) {
      int e = ink_end(y);
      // The cursor's cell is taken in even past the end of the ink, so that it is given a place of
      // its own.
      if (y == cy) e = std::max(e, std::min(cx + 1, cols));
      if (y > box.first_text) {
        // A row without text on either side of the boundary is a real line break. Between two rows
        // with text the break is treated as a wrap, and they are joined.
        if (box.text_col >= prev_end || box.text_col >= e) {
          stream.push_back(-1);
        } else {
          const Cell& up = snap[size_t(y - 1) * size_t(cols) + size_t(prev_end - 1)];
          const Cell& low = snap[size_t(y) * size_t(cols) + size_t(box.text_col)];
          // Two inked ends would run together into one word, so a source cell is put between them:
          // the one just after the upper text, or, if that row is full, the one just before the
          // lower text. With cols 80, upper row 5 and its text ending at 40, that is cell 440.
          if (cell_covers_chrome(up) && cell_covers_chrome(low))
            stream.push_back(prev_end < cols ? (y - 1) * cols + prev_end : y * cols + box.text_col - 1);
        }
      }
      // Filler cells are left out, or they would turn up as holes in the middle of a rewrapped
      // row.
      for (int c = box.text_col; c < e; c++)
        if (snap[size_t(y) * size_t(cols) + size_t(c)].wide != WIDE_FILL) stream.push_back(y * cols + c);
      prev_end = e;
    }
    auto blank_at = [&](int i) { return i < 0 || !cell_covers_chrome(snap[size_t(i)]); };
    // The display index for each stream entry. It stays -1 for line breaks and for blanks dropped
    // at a wrap.
    std::vector<int> place(stream.size(), -1);
    int used_top = -1;
    bool ok = false;
    // Begins at the row where the text started and moves up towards the top of the box, trying
    // both gaps on each row; the first fit wins.
    for (int start = box.first_text; start >= box.top && !ok; start--) {
      for (int gap : kGaps) {
        std::fill(place.begin(), place.end(), -1);
        int y = start, c = box.text_col + g.shift(y, gap);
        bool fits = true;
        for (size_t k = 0; k < stream.size() && fits;) {
          if (y >= box.end) {
            fits = false;
            break;
          }
          const int lim = g.limit(y, gap);
          if (stream[k] < 0) {
            y++;
            c = box.text_col + (y < rows ? g.shift(y, gap) : 0);
            k++;
            continue;
          }
          size_t w = k;  // a word: ink cells (with a trailing blank run at the end of the stream)
          if (blank_at(stream[k])) {
            while (w < stream.size() && stream[w] >= 0 && blank_at(stream[w])) w++;
          } else {
            while (w < stream.size() && stream[w] >= 0 && !blank_at(stream[w])) w++;
          }
          int len = int(w - k);
          bool blanks = blank_at(stream[k]);
          if (c + len <= lim) {
            for (size_t j = k; j < w; j++) place[j] = y * cols + c++;
            k = w;
            continue;
          }
          // Only blanks with more text behind them on the same line are dropped. Blanks at the end
          // of a line or of the stream are placed like a word, so a cursor among them keeps its
          // cell.
          if (blanks && w < stream.size() && stream[w] >= 0) {
            k = w;  // blanks at a wrap are dropped
            y++;
            c = box.text_col + (y < rows ? g.shift(y, gap) : 0);
            continue;
          }
          int row_start = box.text_col + g.shift(y, gap);
          // The word moves whole to the next row first; it is cut only if it does not fit from a
          // row's start either.
          if (c > row_start) {
            y++;
            c = box.text_col + (y < rows ? g.shift(y, gap) : 0);
            continue;
          }
          // A word wider than the row: cut it, never after a wide character's first half.
          int take = lim - c;
          if (take <= 0) {
            fits = false;
            break;
          }
          // The word is longer than `take` here, so this index lies inside it. Giving up one
          // column moves both halves of the wide character to the next row.
          if (snap[size_t(stream[k + size_t(take) - 1])].wide == WIDE_LEFT) take--;
          if (take <= 0) {
            fits = false;
            break;
          }
          for (int j = 0; j < take; j++) place[k + size_t(j)] = y * cols + c++;
          k += size_t(take);
          y++;
          c = box.text_col + (y < rows ? g.shift(y, gap) : 0);
        }
        if (fits) {
          ok = true;
          used_top = start;
          break;
        }
      }
    }
    if (!ok) continue;
    int new_cursor = -1;
    if (cur_in) {
      // A cursor before the text moves with the cells around it, so this has to be the same
      // gap-free shift that is used below to copy them.
      if (cy == box.first_text && cx < box.text_col) {
        new_cursor = used_top * cols + cx + g.shift(used_top, 0);
      } else {
        for (size_t k = 0; k < stream.size(); k++)
          if (stream[k] == cursor) new_cursor = place[k];
      }
      // The cursor stood on a blank that was dropped at a wrap. Since it would have no place, the
      // box is left as it was.
      if (new_cursor < 0) continue;
    }
    Cell fill = snap[size_t(box.first_text) * size_t(cols) + size_t(box.text_col)];
    const uint32_t fill_src = uint32_t(box.first_text * cols + box.text_col);
    fill.cp = 32, fill.wide = 0, fill.link = 0;
    // Underline and strike are removed: they would show across the whole box, and as ink in cells
    // that differ from their source they would make display_check reject the display.
    fill.attr &= ATTR_BOLD | ATTR_DIM | ATTR_ITALIC | ATTR_INVERSE | ATTR_HIDDEN;
    for (int y = box.top; y < box.end; y++)
      for (int c = 0; c < cols; c++) {
        size_t i = size_t(y) * size_t(cols) + size_t(c);
        d->cells[i] = fill, d->src[i] = fill_src;
      }
    const int sh = g.shift(used_top, 0);
    for (int c = 0; c < box.text_col && c + sh < cols; c++) {
      size_t from = size_t(box.first_text) * size_t(cols) + size_t(c),
             to = size_t(used_top) * size_t(cols) + size_t(c + sh);
      d->cells[to] = snap[from], d->src[to] = uint32_t(from);
    }
    for (size_t k = 0; k < stream.size(); k++) {
      if (stream[k] < 0 || place[k] < 0) continue;
      d->cells[size_t(place[k])] = snap[size_t(stream[k])];
      d->src[size_t(place[k])] = uint32_t(stream[k]);
    }
    if (cur_in && out_cursor) *out_cursor = new_cursor;
    d->layouts++;
  }
  return 1;
}

// Returns null when every inked source cell appears exactly once and unchanged and the cursor
// still sits on its own cell, otherwise the reason. Cells without ink may be repeated, replaced or
// dropped freely.
const char* display_check(const Cell* from_cells, int cols, int rows, const DisplayScreen& to, int from_cursor,
                          int to_cursor) {
  if (cols != to.cols || rows != to.rows) return "size";
  const size_t n = size_t(cols) * size_t(rows);
  if (to.cells.size() != n || to.src.size() != n) return "arrays";
  // Per source cell: bit 0 inked, bit 1 shown. Each cell's ink is worked out once.
  static std::vector<uint8_t> mark;
  // The buffer is static to save an allocation per call, so two calls must not run at the same
  // time. resize() may leave old values in it, which the loop below overwrites.
  mark.resize(n);
  for (size_t i = 0; i < n; i++) mark[i] = ink(from_cells[i]) ? 1 : 0;

  for (size_t i = 0; i < n; i++) {
    const uint32_t j = to.src[i];
    if (j >= n) return "a cell maps outside the screen";
    const Cell& old = from_cells[j];
    if (!same_cell(old, to.cells[i])) {
      // A display cell may differ from its source only if it shows nothing; this is how the filler
      // blanks pass.
      if (ink(to.cells[i])) return "an inked cell shows another cell";
      continue;
    }
    if (!(mark[j] & 1)) continue;  // the same cell as its source: inked exactly when the source is
    if (mark[j] & 2) return "an inked cell is shown twice";
    mark[j] |= 2;
  }
  // A mark of 1 is ink that was never shown, while shown ink has 3 by now and blank cells have 0.
  for (size_t i = 0; i < n; i++)
    if (mark[i] == 1) return "an inked cell is lost";
  if (from_cursor >= 0) {
    if (to_cursor < 0 || size_t(to_cursor) >= n) return "the cursor is lost";
    if (to.src[size_t(to_cursor)] != uint32_t(from_cursor) ||
        !same_cell(to.cells[size_t(to_cursor)], from_cells[size_t(from_cursor)]))
      return "the cursor shows another cell";
  }
  return nullptr;
}

// Assigns into the existing vectors, which reuses their storage when it is large enough.
void display_copy(DisplayScreen* to, const DisplayScreen& from) {
  to->cells.assign(from.cells.begin(), from.cells.end());
  to->src.assign(from.src.begin(), from.src.end());
  to->marks.assign(from.marks.begin(), from.marks.end());
  to->cols = from.cols, to->rows = from.rows, to->layouts = from.layouts, to->cursor = from.cursor;
}

// Compares the inputs with the stored key as they arrive, so an unchanged frame copies nothing.
// Inputs have to be added in the same order each time, because the key is one run of bytes without
// separators.
void LayoutMemo::add(const void* p, size_t n) {
  if (n == 0) return;
  if (same_ && at_ + n <= key_.size() && std::memcmp(key_.data() + at_, p, n) == 0) {
    at_ += n;
    return;
  }
  // From here on the inputs differ: they become the key of the layout about to be built.
  same_ = false;
  valid_ = false;
  // The bytes before at_ already equal this frame's inputs, so only the part from the first
  // differing piece onwards is written.
  if (key_.size() < at_ + n) key_.resize(at_ + n);
  std::memcpy(key_.data() + at_, p, n);
  at_ += n;
}

// Colours belong to the key because ink depends on them: text can appear or vanish against its
// background without any cell changing.
void LayoutMemo::add_colors() {
  add_value(lookState().g_look);
  add(lookState().PAL, sizeof lookState().PAL);
}

// Call after the last add(). The length test catches inputs that match only the beginning of a
// longer key. On a miss the key is cut to this frame's inputs and stays invalid until store() is
// called.
bool LayoutMemo::hit() {
  const bool h = valid_ && same_ && at_ == key_.size();
  if (!h) valid_ = false;
  key_.resize(at_);
  return h;
}

// `d` may be null for an outcome without a display. The older display then remains in the memo, so
// the outcome has to be checked before display() is used.
void LayoutMemo::store(int outcome, const DisplayScreen* d) {
  outcome_ = outcome;
  if (d) display_copy(&display_, *d);
  valid_ = true;
}

std::vector<Cell> display_snapshot(const Term* t) {
  std::vector<Cell> s;
  display_snapshot_into(t, &s);
  return s;
}

void display_snapshot_into(const Term* t, std::vector<Cell>* into) {
  const int cols = t->cols, rows = t->rows;
  std::vector<Cell>& s = *into;
  s.assign(size_t(cols) * size_t(rows), kBlank);
  for (int j = 0; j < rows; j++) {
    int line = t->hist_count - t->view + j;
    Cell* out = &s[size_t(j) * size_t(cols)];
    if (line < t->hist_count) {
      // History is not shown behind the alternate screen, so such rows stay blank.
      if (line < 0 || t->alt) continue;
      const HistLine* h = term_hist_line(t, line);
      if (!h) continue;
      // A history line can be narrower or wider than the screen is now: extra cells are cut and
      // missing ones stay blank.
      std::copy(h->cells, h->cells + std::min(h->len, cols), out);
      continue;
    }
    int sr = line - t->hist_count;
    if (sr < rows) std::copy(t->grid[t->alt][sr], t->grid[t->alt][sr] + cols, out);
  }
}

namespace {

// The cells of absolute line `line` (history then screen) and whether it wraps into the next.
const Cell* line_cells(const Term* t, int line, int* n, bool* wraps) {
  *n = 0;
  *wraps = false;
  if (line < 0) return nullptr;
  if (line < t->hist_count) {
    if (t->alt) return nullptr;
    const HistLine* h = term_hist_line(t, line);
    if (!h) return nullptr;
    *n = std::min(h->len, t->cols);
    *wraps = h->wrap != 0;
    return h->cells;
  }
  int sr = line - t->hist_count;
  if (sr >= t->rows) return nullptr;
  *n = t->cols;
  *wraps = t->wrapped[t->alt][sr] != 0;
  return t->grid[t->alt][sr];
}

bool letter(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= 0xC0 && cp <= 0xFF); }

}  // namespace

// Marks the rows that the reflow must not move: both rows of a word split by the terminal's own
// wrap, the cursor's row, and every row of an input box.
std::vector<uint8_t> display_pinned(const Term* t, const std::vector<Cell>& snap) {
  const int cols = t->cols, rows = t->rows;
  std::vector<uint8_t> pinned(size_t(rows), 0);
  const int first = t->hist_count - t->view;
  // Each step looks at the boundary between rows j - 1 and j. That includes the line just above
  // the view, for j = 0, and the bottom row running on below it, for j = rows.
  for (int j = 0; j <= rows; j++) {
    int n = 0;
    bool wraps = false;
    const Cell* up = line_cells(t, first + j - 1, &n, &wraps);
    if (!up || !wraps || n <= 0) continue;
    int k = n - 1;
    while (k > 0 && up[k].wide == WIDE_FILL) k--;
    // A blank on either side of the boundary means that the wrap fell between words, so the rows
    // can be laid out normally.
    if (up[k].cp <= 32) continue;
    if (j == rows) {
      pinned[size_t(rows - 1)] = 1;  // the bottom row goes on below the view
      continue;
    }
    const Cell& low = snap[size_t(j) * size_t(cols)];
    if (low.cp <= 32) continue;
    // A hyphen after a letter or digit with a letter below it, as in "well-" and "known", is a
    // natural place to break and pins nothing.
    if (up[k].cp == '-' && k > 0 && (letter(up[k - 1].cp) || (up[k - 1].cp >= '0' && up[k - 1].cp <= '9')) &&
        letter(low.cp))
      continue;
    pinned[size_t(j)] = 1;
    if (j > 0) pinned[size_t(j - 1)] = 1;
  }
  // Scrolling back moves the screen down in the view: with a view of 3, cursor row 5 is shown on
  // row 8. The row is pinned even when the cursor is switched off.
  int cr = t->view + t->cy;
  if (cr >= 0 && cr < rows) pinned[size_t(cr)] = 1;
  int pos = 0;
  ComposerBox box;
  while (cp_next(snap.data(), cols, rows, &pos, lookState().g_look.background, &box))
    for (int y = box.top; y < box.end; y++) pinned[size_t(y)] = 1;
  return pinned;
}

// Gives -1 while scrolled back, when the cursor is off, or when it lies outside the grid; the
// callers then treat the frame as having no cursor.
int display_cursor_index(const Term* t) {
  if (t->view == 0 && t->cursor_on && t->cx >= 0 && t->cx < t->cols && t->cy >= 0 && t->cy < t->rows)
    return t->cy * t->cols + t->cx;
  return -1;
}

// Runs the text pass and then the input box pass for a panel 28 columns wide. The order matters,
// since the second pass expects a display of the right size and leaves alone any box the first one
// changed. Returns 0 for an unusable size.
int chrome_display_build(DisplayScreen* d, const Cell* snap, const Term* t, const uint8_t* pinned, int side,
                         int panel_col, int top, int height) {
  const int cursor = display_cursor_index(t);
  if (!chrome_reflow_build_checked(d, snap, t->cols, t->rows, pinned, side, panel_col, top, 28, height)) return 0;
  int out = cursor;
  // No pinned rows are passed here: display_pinned() pins every input box to keep the first pass
  // away, and this pass would then skip them all.
  chrome_panel_reflow_apply_checked(d, snap, t->cols, t->rows, cursor, side, panel_col, top, 28, height,
                                    lookState().g_look.background, &out, nullptr);
  d->cursor = out;
  return 1;
}

void chrome_prepare_display_internal(const Term* t, int panel_col, int top, int height, int motion) {
  // The display's arrays are kept for the next frame: a frame allocates nothing once warm.
  static std::unique_ptr<DisplayScreen> spare;
  // Takes the old display back before anything else, so from here until a new one is published
  // there is no valid display, including on every early return.
  if (displayState().g_display) spare = std::move(displayState().g_display);
  displayState().g_display_term = nullptr;
  const ShownTab* shown = display_tab();
  // Below 33 columns a panel of 28 would leave at most 4 for the text, too few to lay anything
  // out.
  if (!t || lookState().g_tab_underlay == 0 || lookState().g_chrome_reflow || t->cols < 33 ||
      (shown && shown->term == t && shown->kind == 3)) {
    // Without the reflow the panel stays where it is.
    if (motion) chrome_motion_reset();
    return;
  }
  static std::vector<Cell> snap;
  display_snapshot_into(t, &snap);
  std::vector<uint8_t> pinned = display_pinned(t, snap);
  // The caller's column and rows describe the panel before it moved, so all three are read again
  // before they are used for the layout and its key.
  if (motion && chrome_motion_frame(t, snap, pinned)) {
    // The panel moved: lay the display out for its new place.
    tab_layout();
    panel_col = panel_term_column();
    int end = 0;
    panel_term_rows(&top, &end);
    height = end - top;
  }
  std::unique_ptr<DisplayScreen> d = spare ? std::move(spare) : std::make_unique<DisplayScreen>();
  const int side = lookState().g_tab_underlay == 2 ? 2 : 1;
  const int cursor = display_cursor_index(t);
  // Text that stands still between frames keeps the layout it was given.
  enum { kNone, kRejected, kBuilt };
  static LayoutMemo memo;
  memo.begin();
  // Everything chrome_display_build() depends on has to go into the key. An input left out here
  // would let an outdated layout be shown after that input changes.
  memo.add(snap);
  memo.add(pinned);
  for (int v : {t->cols, t->rows, cursor, side, panel_col, top, height}) memo.add_value(v);
  memo.add_colors();
  int outcome = kNone;
  if (memo.hit()) {
    outcome = memo.outcome();
    // Copied, not moved, because the memo needs its display again for the next unchanged frame.
    if (outcome == kBuilt) display_copy(d.get(), memo.display());
  } else {
    if (chrome_display_build(d.get(), snap.data(), t, pinned.data(), side, panel_col, top, height)) {
      const char* fault = display_check(snap.data(), t->cols, t->rows, *d, cursor, d->cursor);
      // A layout that would lose or change text is a fault of the layout: show the tab as it is.
      assert(!fault && "display layout broke a cell of ink");
      outcome = fault ? kRejected : kBuilt;
    }
    // Failures are remembered too, so a layout that was rejected is not built again for the same
    // inputs.
    memo.store(outcome, outcome == kBuilt ? d.get() : nullptr);
  }
  if (outcome != kBuilt) {
    if (outcome == kRejected) displayState().g_display_rejects++;
    spare = std::move(d);
    return;
  }
  // The terminal, view and history length are stored with the display so that display_valid_for()
  // can tell when it no longer belongs to what is on screen.
  displayState().g_display = std::move(d);
  displayState().g_display_term = t;
  displayState().g_display_view = t->view;
  displayState().g_display_hcount = t->hist_count;
}

// Scrolling, new history lines, a resize or another terminal make the display invalid. A change to
// the cells alone is not noticed here; the next prepare call picks it up.
bool display_valid_for(const Term* t) {
  return displayState().g_display && t && displayState().g_display_term == t &&
         displayState().g_display->cols == t->cols && displayState().g_display->rows == t->rows &&
         displayState().g_display_view == t->view && displayState().g_display_hcount == t->hist_count;
}

// Turns a position on the display into the one it was taken from, in place. With 80 columns,
// source index 250 becomes row 3, column 10. Without a valid display, or outside the screen, the
// position is left unchanged.
void display_source_cell(const Term* t, int* col, int* row) {
  if (!display_valid_for(t) || *col < 0 || *row < 0 || *col >= t->cols || *row >= t->rows) return;
  uint32_t s = displayState().g_display->src[size_t(*row) * size_t(t->cols) + size_t(*col)];
  *row = int(s) / t->cols;
  *col = int(s) % t->cols;
}

// Finds the part of a row's inked extent that falls in the 28 columns from first_col. The extent
// runs from the first ink to the last, gaps included: ink at columns 5 and 99 with first_col 60
// gives 60 to 88. Returns 0, with the outputs unset, when nothing is left.
int chrome_intrusion_span_at(int row, int first_col, int top, int end_row, int* start, int* end) {
  const ShownTab* shown = display_tab();
  if (!shown || !shown->term || row < top || row >= end_row) return 0;
  const Term* t = shown->term;
  if (row < 0 || row >= t->rows || shown->kind == 3) return 0;
  const Cell* cells;
  int n = t->cols;
  // Uses the rearranged cells when they are valid, so that the span fits what is shown, and the
  // terminal's own line otherwise.
  if (display_valid_for(t)) {
    cells = &displayState().g_display->cells[size_t(row) * size_t(t->cols)];
  } else {
    int line = t->hist_count - t->view + row;
    bool wraps = false;
    cells = line_cells(t, line, &n, &wraps);
    if (!cells) n = 0;
  }
  int s = -1, e = -1;
  for (int c = 0; c < n; c++)
    if (cell_covers_chrome(cells[c])) {
      if (s < 0) s = c;
      e = c + 1;
    }
  if (t->view == 0 && t->cursor_on) {
    int cx = t->cx, cy = t->cy;
    if (display_valid_for(t) && displayState().g_display->cursor >= 0)
      cx = displayState().g_display->cursor % t->cols, cy = displayState().g_display->cursor / t->cols;
    if (cy == row && cx >= 0 && cx < t->cols) {
      // The width comes from the terminal's own cell under the cursor, even when the column and
      // row come from the display: a wide character makes the cursor two columns wide.
      int w = t->grid[t->alt][std::clamp(t->cy, 0, t->rows - 1)][std::clamp(t->cx, 0, t->cols - 1)].wide == WIDE_LEFT
                  ? 2
                  : 1;
      s = s < 0 ? cx : std::min(s, cx);
      e = std::max(e, cx + w);
    }
  }
  if (s < 0) return 0;
  s = std::max(s, first_col);
  e = std::min(e, first_col + 28);
  if (s >= e) return 0;
  *start = s;
  *end = e;
  return 1;
}

}  // namespace term
