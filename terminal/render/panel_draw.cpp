// The side panel's drawing: its quads are captured, then emitted with rounded corners and,
// unless the panel is raised, moved aside for the terminal text under it, so that a reader
// sees both the panel and the output beneath.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "render/display.h"
#include "render/frame.h"
#include "render/fonts.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

// The spinner's frames. render_tabbar shows one for 70 ms, so a round takes 24 * 70 = 1680 ms. The
// values stay below 0x10000, which lets the drawing code put one into a single char16_t.
const char32_t g_drip[24] = {0x2801, 0x2802, 0x2804, 0x2840, 0x2848, 0x2850, 0x2860, 0x28C0,
                             0x28C1, 0x28C2, 0x28C4, 0x28CC, 0x28D4, 0x28E4, 0x28E5, 0x28E6,
                             0x28EE, 0x28F6, 0x28F7, 0x28FF, 0x28F6, 0x28E4, 0x28C0, 0x2800};

namespace {

// The panel's width in cells. The control columns used below and the motion's scoring width of 28
// rely on the same number.
constexpr int kCols = 28;

// The panel's geometry while it is drawn.
struct Frame {
  float x = 0;  // pixel x of the panel
  int cw = 1, ch = 1;
  float width = 0;        // background width in pixels
  bool right_in = false;  // the right edge lies inside the clip (and is rounded)
};
// Shared by the drawing helpers here, which take cell positions and turn them into pixels with cw
// and ch. It must be set for the surface at hand before they run, by render_tabbar,
// chrome_surface_begin or chrome_frame_lend.
Frame s_frame;
float s_opacity = 1;  // base x motion
int s_term_col = 0;   // the terminal column under the surface's first cell

void use_opacity() { drawPen().g_draw_alpha = s_opacity; }

// Columns count from the panel's left edge; the panel's own pixel position is held in g_chrome_x.
void fill_cells(int col, int row, int n, uint32_t rgb, float a = 1) {
  fill_rect(float(col * s_frame.cw), float(row * s_frame.ch), float((col + n) * s_frame.cw),
            float((row + 1) * s_frame.ch), int(rgb), a);
}

void text_at(const std::u16string& text, int col, int row, uint32_t rgb, int max_cols = kCols) {
  // Cuts the text at the panel's edge: at column 24 no more than 4 units remain. The inner max
  // turns a negative width into an empty string, since a negative count cast to size_t would keep
  // the whole text.
  std::u16string cut = text.substr(0, size_t(std::max(0, std::min(max_cols, kCols - col))));
  grid_text(cut.c_str(), col, row, int(rgb));
}

}  // namespace

// Sets up the frame for a surface other than the tab bar. The cell sizes are held at 1 or more
// because later code divides by them.
void chrome_surface_begin(float x, int cw, int ch, float width, bool right_in, float opacity, int term_col) {
  s_frame.x = x;
  s_frame.cw = std::max(1, cw);
  s_frame.ch = std::max(1, ch);
  s_frame.width = width;
  s_frame.right_in = right_in;
  s_opacity = opacity;
  s_term_col = term_col;
  drawPen().g_chrome_x = x;
}

void chrome_sides(int row, uint32_t rgb) {
  const float y0 = float(row * s_frame.ch), y1 = y0 + float(s_frame.ch);
  fill_rect(0, y0, 1, y1, int(rgb), 1);
  // A right edge cut off by the clip gets no line, as the surface does not end there.
  if (s_frame.right_in) fill_rect(s_frame.width - 1, y0, s_frame.width, y1, int(rgb), 1);
}

void chrome_rule(int row, uint32_t rgb) {
  // A surface that continues another one above it leaves out its top rule, so that the two read as
  // one.
  if (row == panelState().g_chrome.top_row && panelDraw().g_chrome_join_top) return;
  const float y = float(row * s_frame.ch);
  fill_rect(0, y, s_frame.width, y + 1, int(rgb), 1);
}

namespace {

void chrome_row_fill(int row, bool active, bool hover) {
  use_opacity();
  // Hover wins over active, so the pointed row stands out even when it belongs to the active tab.
  // A row that is neither keeps the panel's background.
  if (hover) fill_cells(0, row, kCols, lookState().g_look.panel_raised);
  else if (active) fill_cells(0, row, kCols, lookState().g_look.background);
}

// The left line sits one pixel outside the first cell and so clears the label's first glyph.
void chrome_button_outline(int col, int width, int row) {
  const float x0 = float(col * s_frame.cw) - 1, x1 = float((col + width) * s_frame.cw);
  const float y0 = float(row * s_frame.ch), y1 = y0 + float(s_frame.ch);
  const int c = int(lookState().g_look.outline);
  fill_rect(x0, y0, x1, y0 + 1, c, 0.45f);
  fill_rect(x0, y1 - 1, x1, y1, c, 0.45f);
  fill_rect(x0, y0, x0 + 1, y1, c, 0.45f);
  fill_rect(x1 - 1, y0, x1, y1, c, 0.45f);
}

// Cells of 12 x 24 give min(8, 6, 6) = 6 and cells of 6 x 12 give 3. Tiny cells give 0, which
// switches rounding off.
int corner_radius() {
  int r = std::min({s_frame.ch / 3, s_frame.cw / 2, 6});
  return r < 1 ? 0 : r;
}

// How many pixels the corner cuts off row n, counted from the edge: the first m that lies inside
// the circle. For R 6 and n from 0 to 5 the insets are 3, 2, 1, 1, 1 and 0.
int corner_inset(int n, int R) {
  if (n >= R) return 0;
  for (int m = 0; m <= R; m++)
    if ((R - 1 - n) * (R - 1 - n) + (R - m) * (R - m) <= R * R) return m;
  return R;
}

}  // namespace

// Draws one outline pixel per row at the inset where the trimmed fill begins, so both must use
// corner_inset. A joined edge stays square, and so does a side that meets the window's left edge
// or the clip.
void chrome_round_edges() {
  const int R = corner_radius();
  if (!R) return;
  const float top = float(panelState().g_chrome.top_row * s_frame.ch),
              bottom = float(panelState().g_chrome.end_row * s_frame.ch);
  for (int n = 0; n < R; n++) {
    const float m = float(corner_inset(n, R));
    for (int side = 0; side < 2; side++) {
      if (side == 0 ? panelDraw().g_chrome_join_top : panelDraw().g_chrome_join_bottom) continue;
      const float y = side == 0 ? top + float(n) : bottom - 1 - float(n);
      if (s_frame.x > 0) fill_rect(m, y, m + 1, y + 1, int(lookState().g_look.outline), 1);
      if (s_frame.right_in)
        fill_rect(s_frame.width - 1 - m, y, s_frame.width - m, y + 1, int(lookState().g_look.outline), 1);
    }
  }
}

namespace {

void push(const QuadInstance& q) {
  // Empty quads take no place in the list; a full list is flushed first so that the write below
  // stays within it.
  if (q.x1 <= q.x0 || q.y1 <= q.y0) return;
  if (quadList().g_ninst == kMaxQuads) r_flush();
  quadList().g_inst[quadList().g_ninst++] = q;
}

// Emits a captured quad; solid quads at the rounded rows are cut into pixel rows and trimmed.
void chrome_emit_inst(QuadInstance q) {
  const int R = corner_radius();
  const int px0 = int(s_frame.x), px1 = int(s_frame.x + s_frame.width);
  const int top = panelState().g_chrome.top_row * s_frame.ch, bottom = panelState().g_chrome.end_row * s_frame.ch;
  const bool round_top = R && !panelDraw().g_chrome_join_top, round_bottom = R && !panelDraw().g_chrome_join_bottom;
  // Glyphs, and solids that miss the rounded rows, go out whole; only the rest pay for the cutting
  // into pixel rows.
  if (q.u0 != kSolid || R == 0 ||
      !((round_top && q.y0 < top + R && q.y1 > top) || (round_bottom && q.y1 > bottom - R && q.y0 < bottom))) {
    push(q);
    return;
  }
  for (int y = q.y0; y < q.y1; y++) {
    QuadInstance p = q;
    p.y0 = int16_t(y);
    p.y1 = int16_t(y + 1);
    // n is the distance from the rounded edge, or -1 for pixel rows between the corners, which are
    // trimmed only to the panel's sides.
    int n = -1;
    if (round_top && y >= top && y < top + R) n = y - top;
    if (round_bottom && y < bottom && y >= bottom - R) n = bottom - 1 - y;
    int left = px0, right = px1;
    if (n >= 0) {
      int m = corner_inset(n, R);
      if (px0 > 0) left += m;
      if (s_frame.right_in) right -= m;
    }
    p.x0 = int16_t(std::max<int>(p.x0, left));
    p.x1 = int16_t(std::min<int>(p.x1, right));
    push(p);
  }
}

// Places the row's text segments out of the way of [s, e): the cheapest moves, order kept.
void remap_row(PanelRemapRow* row, const uint8_t* occupied, int width, int s, int e) {
  // dst[c] tells where the content of cell c is drawn, src is the reverse and -1 means nowhere.
  // shown marks cells that hold a placed segment. The arrays have 64 entries, so width must not
  // exceed 64; chrome_capture_end checks this.
  for (int c = 0; c < 64; c++) row->dst[c] = row->src[c] = -1, row->shown[c] = 0;
  row->s = s, row->e = e;
  // Nothing intrudes on this row, so all cells, blank ones included, map to themselves.
  if (s >= e) {
    for (int c = 0; c < width; c++) row->dst[c] = row->src[c] = int16_t(c), row->shown[c] = 1;
    return;
  }
  struct Seg {
    int a, len;
  };
  std::vector<Seg> segs;
  // A segment is an unbroken run of occupied cells and moves as a unit; a single blank cell
  // separates two segments.
  for (int c = 0; c < width;) {
    if (!occupied[c]) {
      c++;
      continue;
    }
    int k = c;
    while (k < width && occupied[k]) k++;
    segs.push_back({c, k - c});
    c = k;
  }
  // A quarter of the range, which leaves room to add costs to it without overflow.
  const long long INF = LLONG_MAX / 4;
  const int W = width;
  // dp[f] is the lowest cost of the segments handled so far when column f is the first one still
  // free. Going left to right over f keeps the segments in order.
  std::vector<long long> dp(size_t(W + 1), INF);
  dp[0] = 0;
  // choice[i][f]: how segment i reached free column f (the previous free column, and x or -1).
  std::vector<std::vector<std::pair<int, int>>> choice(segs.size(), std::vector<std::pair<int, int>>(size_t(W + 1)));
  for (size_t i = 0; i < segs.size(); i++) {
    std::vector<long long> next(size_t(W + 1), INF);
    const Seg g = segs[i];
    for (int f = 0; f <= W; f++) {
      if (dp[size_t(f)] >= INF) continue;
      // Leaving out a cell costs 100000, while moves cost cells times distance, under 64 * 64 for
      // a whole row. Showing more cells therefore beats any saving in movement.
      long long drop = dp[size_t(f)] + 100000LL * g.len;
      if (drop < next[size_t(f)]) next[size_t(f)] = drop, choice[i][size_t(f)] = {f, -1};
      for (int x = f; x + g.len <= W; x++) {
        if (!(x + g.len <= s || x >= e)) continue;
        // For a segment of 4 cells at column 8 and an intrusion over [10, 16), x 6 costs 4 * 2 = 8
        // and x 16 costs 32, so on its own it moves to 6.
        long long cost = dp[size_t(f)] + (long long)g.len * std::abs(x - g.a);
        // One blank column is kept after a segment so that neighbours do not run together; the min
        // lets a segment end flush with the panel's edge.
        int nf = std::min(x + g.len + 1, W);
        if (cost < next[size_t(nf)]) next[size_t(nf)] = cost, choice[i][size_t(nf)] = {f, x};
      }
    }
    dp.swap(next);
  }
  int best = 0;
  // The strict comparison gives ties to the smallest free column.
  for (int f = 0; f <= W; f++)
    if (dp[size_t(f)] < dp[size_t(best)]) best = f;
  std::vector<int> at(segs.size(), -1);
  // Walks the choices backwards: each entry names the segment's place and the free column from
  // which the previous segment's entry is read.
  for (size_t i = segs.size(); i-- > 0;) {
    auto [pf, x] = choice[i][size_t(best)];
    at[i] = x;
    best = pf;
  }
  for (size_t i = 0; i < segs.size(); i++) {
    if (at[i] < 0) continue;
    for (int k = 0; k < segs[i].len; k++) {
      row->dst[segs[i].a + k] = int16_t(at[i] + k);
      row->src[at[i] + k] = int16_t(segs[i].a + k);
      row->shown[at[i] + k] = 1;
    }
  }
  // A dropped segment may still show the cells that lie outside the intrusion, in place. Cells
  // next to a placed segment are skipped, or leftovers would read as part of its text. shown stays
  // 0 here, so the leftovers do not block each other.
  for (size_t i = 0; i < segs.size(); i++) {
    if (at[i] >= 0) continue;
    for (int c = segs[i].a; c < segs[i].a + segs[i].len; c++) {
      if (c >= s && c < e) continue;
      if (row->src[c] >= 0) continue;
      bool near = (c > 0 && row->shown[c - 1]) || (c + 1 < width && row->shown[c + 1]);
      if (near) continue;
      row->dst[c] = int16_t(c);
      row->src[c] = int16_t(c);
    }
  }
}

}  // namespace

void chrome_fill_cells(int col, int row, int n, uint32_t rgb) { fill_cells(col, row, n, rgb); }
void chrome_text(const std::u16string& text, int col, int row, uint32_t rgb, int max_cols) {
  text_at(text, col, row, rgb, max_cols);
}
void chrome_side_lines(int row, uint32_t rgb) { chrome_sides(row, rgb); }
void chrome_rule_at(int row, uint32_t rgb) { chrome_rule(row, rgb); }
void chrome_fill_row(int row, bool active, bool hover) { chrome_row_fill(row, active, hover); }
// Points the helpers at another surface of the given width, taking cell sizes from the panel and
// the opacity from the pen's current alpha.
void chrome_frame_lend(float x, int cols) {
  s_frame.cw = panel_cell_w();
  s_frame.ch = panel_cell_h();
  s_frame.x = x;
  s_frame.width = float(cols * s_frame.cw);
  s_frame.right_in = true;
  s_opacity = drawPen().g_draw_alpha;
  drawPen().g_chrome_x = x;
}
float chrome_opacity() { return s_opacity; }

// Draws the page buttons and the counter, and returns the column of the forward button so that the
// caller can end its label there; 0 means no pager was drawn.
int chrome_pager_draw(int row, int first, int page, int total, int mode, int hover_dir) {
  int arrow = 0, text = 0;
  if (!chrome_pager_geometry(first, page, total, mode, &arrow, &text)) return 0;
  char counter[32];
  // With first 10, page 5 and total 23 the counter reads "3/5": 10 / 5 + 1 and (23 + 4) / 5.
  snprintf(counter, sizeof counter, "%d/%d", std::max(first, 0) / page + 1, (total + page - 1) / page);
  std::u16string p16(counter, counter + std::char_traits<char>::length(counter));
  if (hover_dir) fill_cells(hover_dir < 0 ? 1 : arrow, row, 4, lookState().g_look.panel_raised);
  // A button with nowhere to go takes the fainter outline colour but stays in place.
  const bool first_page = first <= 0, last_page = first + page >= total;
  text_at(u"[<-]", 1, row, first_page ? lookState().g_look.outline : lookState().g_look.dim);
  text_at(u"[->]", arrow, row, last_page ? lookState().g_look.outline : lookState().g_look.dim);
  text_at(p16, text, row, lookState().g_look.faint);
  return arrow;
}

namespace {

// The terminal row that panel row r lies over.
int term_row_of(int r) {
  // Panel and terminal can use different fonts, so rows are matched by pixels: panel row 5 at 24
  // pixels, less a text top of 24, is pixel 96 and lies over row 4 of a 20-pixel font.
  const int th = std::max(1, font_cell_h(fontState().g_tfont));
  const int y = r * s_frame.ch - text_top();
  // The sign is tested first because integer division would turn a small negative y into row 0.
  return y < 0 ? -1 : y / th;
}

}  // namespace

// Works out whether the surface about to be drawn touches another one above or below. It has to
// run before the drawing, because chrome_rule, chrome_round_edges and the quad trimming read the
// two flags.
void chrome_prepare_edges(const PanelLayout& layout, float x, float fade) {
  panelDraw().g_chrome_join_top = panelDraw().g_chrome_join_bottom = 0;
  if (fade > 0 && x == drawPen().g_chrome_x && layout.end_row > layout.top_row &&
      panelState().g_chrome.end_row > panelState().g_chrome.top_row && &layout != &panelState().g_chrome) {
    // A surface ending at the row where the panel starts counts as joined at the top in this call,
    // as both checks only compare touching rows in the same pixel column.
    if (layout.end_row == panelState().g_chrome.top_row) panelDraw().g_chrome_join_top = 1;
    if (layout.top_row == panelState().g_chrome.end_row) panelDraw().g_chrome_join_bottom = 1;
  }
  // A card or view right below or above in the same columns joins it: no rule, no corners. The
  // views' rows are text rows, one caption row above the panel's.
  const int off = text_top() / std::max(1, panel_cell_h()), cw = std::max(1, panel_cell_w());
  for (const TabView& v : viewsState().g_tvs) {
    // Closed, unplaced or fully transparent views do not count, nor do views of another width,
    // whose edges would not line up.
    if (!v.open || !v.placed || v.r.h <= 0 || v.alpha * v.anim_alpha <= 0 || v.r.w != kCols) continue;
    if (float(text_left() + v.r.x * cw) != x) continue;
    // A view at row 2 with height 5 and an offset of 1 ends at panel row 8, so a layout starting
    // at row 8 joins it.
    if (v.r.y + v.r.h + off == layout.top_row) panelDraw().g_chrome_join_top = 1;
    if (v.r.y + off == layout.end_row) panelDraw().g_chrome_join_bottom = 1;
  }
}

// Ends the capture and emits the stored quads. The glyph quads show which cells hold text,
// remap_row then finds room for each row's text around the terminal's, and a second pass over the
// same quads moves, cuts or drops them accordingly. A raised panel ignores the terminal text.
void chrome_capture_end(int raised) {
  quadList().g_chrome_capture = 0;
  PanelRemap& m = panelState().g_chrome_menu;
  // The remap counts as absent until it is complete, so the early return below cannot leave an old
  // one in force.
  m.count = -1;
  m.raised = 0;
  const int rows = panelState().g_chrome.end_row - panelState().g_chrome.top_row,
            width = drawPen().g_chrome_surface_cols;
  if (width < 1 || width > 64 || rows <= 0 || quadList().g_chrome_capture_failed) return;
  const int cw = s_frame.cw, ch = s_frame.ch;
  const float px = s_frame.x;
  std::vector<uint8_t> occ(size_t(rows) * size_t(width), 0);
  // The vertical middle decides the row, so a glyph that reaches slightly beyond its cell still
  // belongs to the right one.
  auto quad_row = [&](const QuadInstance& q) { return (q.y0 + q.y1) / 2 / ch - panelState().g_chrome.top_row; };
  // Three pixels of overhang on the right are forgiven: with 12-pixel cells a glyph from 0 to 14
  // fills only column 0, while one from 0 to 26 fills columns 0 and 1.
  auto quad_cols = [&](const QuadInstance& q, int* c0, int* c1) {
    *c0 = int((float(q.x0) - px) / float(cw));
    *c1 = std::max(*c0, int((float(q.x1) - px - 3) / float(cw)));
  };
  for (int i = 0; i < quadList().g_chrome_quad_count; i++) {
    const QuadInstance& q = quadList().g_chrome_quads[i];
    // Only glyphs make a cell occupied; backgrounds and lines can give way to the terminal's text.
    if (q.u0 == kSolid) continue;
    int r = quad_row(q), c0 = 0, c1 = 0;
    if (r < 0 || r >= rows) continue;
    quad_cols(q, &c0, &c1);
    for (int c = std::max(c0, 0); c <= std::min(c1, width - 1); c++) occ[size_t(r) * size_t(width) + size_t(c)] = 1;
  }
  // The vector only grows, so count, not its size, tells how many rows are valid.
  if (m.rows.size() < size_t(rows)) m.rows.resize(size_t(rows));
  const bool no_side = lookState().g_tab_underlay != 1 && lookState().g_tab_underlay != 2;
  const int P = s_term_col;
  for (int r = 0; r < rows; r++) {
    int s = 0, e = 0;
    if (!raised && !no_side) {
      // The intruding span comes in terminal columns and is shifted to panel columns: with P 72, a
      // span from 75 to 90 becomes [3, 18). Without a span, s and e stay equal and the row is left
      // as it is.
      int tr = term_row_of(panelState().g_chrome.top_row + r);
      int ts = 0, te = 0;
      if (tr >= 0 && chrome_intrusion_span_at(tr, P, 0, INT_MAX, &ts, &te)) s = ts - P, e = te - P;
    }
    remap_row(&m.rows[size_t(r)], &occ[size_t(r) * size_t(width)], width, s, e);
  }
  m.top = panelState().g_chrome.top_row;
  m.count = rows;
  m.cols = width;
  m.x = px;
  m.cw = cw;
  m.ch = ch;
  m.raised = raised;
  m.alpha = panelDraw().g_chrome_motion_alpha;
  // True only if the columns c0 to c1 are all placed and moved by the same amount, which goes to
  // shift. A quad can be slid as a whole but not split.
  auto maps = [&](const PanelRemapRow& row, int c0, int c1, int* shift) {
    if (c0 < 0 || c1 >= width || row.dst[c0] < 0) return false;
    for (int c = c0 + 1; c <= c1; c++)
      if (row.dst[c] != row.dst[c0] + (c - c0)) return false;
    *shift = row.dst[c0] - c0;
    return true;
  };
  for (int i = 0; i < quadList().g_chrome_quad_count; i++) {
    QuadInstance q = quadList().g_chrome_quads[i];
    int r = quad_row(q);
    if (r < 0 || r >= rows) continue;
    const PanelRemapRow& row = m.rows[size_t(r)];
    int c0 = 0, c1 = 0, shift = 0;
    quad_cols(q, &c0, &c1);
    if (q.u0 != kSolid) {
      // A glyph whose cells found no place is left out rather than drawn over the terminal's text.
      if (!maps(row, c0, c1, &shift)) continue;
      q.x0 = int16_t(q.x0 + shift * cw);
      q.x1 = int16_t(q.x1 + shift * cw);
      chrome_emit_inst(q);
      continue;
    }
    if (row.s >= row.e) {
      chrome_emit_inst(q);
      continue;
    }
    const bool cell_high = q.y1 - q.y0 == ch, aligned = (int(float(q.x0) - px) % cw) == 0;
    const int cells = (q.x1 - q.x0) / cw;
    // A cell-high fill of 1 to 8 whole cells is taken for the highlight behind a label and follows
    // its text; if those cells did not move together, it is dropped. With 12-pixel cells a
    // 48-pixel fill moves, while a 336-pixel row background stays and is only cut below.
    if (cell_high && aligned && cells >= 1 && cells <= 8 && (q.x1 - q.x0) % cw == 0) {
      if (!maps(row, c0, c0 + cells - 1, &shift)) continue;
      q.x0 = int16_t(q.x0 + shift * cw);
      q.x1 = int16_t(q.x1 + shift * cw);
    }
    // Solids are split around the intrusion: with px 864, s 3, e 18 and 12-pixel cells, the gap
    // runs from pixel 900 to 1080. A solid wholly inside it leaves neither part.
    const int cut0 = int(px) + row.s * cw, cut1 = int(px) + row.e * cw;
    QuadInstance a = q, b = q;
    a.x1 = int16_t(std::min<int>(q.x1, cut0));
    b.x0 = int16_t(std::max<int>(q.x0, cut1));
    if (a.x1 > a.x0) chrome_emit_inst(a);
    if (b.x1 > b.x0) chrome_emit_inst(b);
  }
  // A thin outline frames the text that shows through.
  float saved = drawPen().g_draw_alpha;
  // These lines bypass the capture and the helpers, so the opacity is set here; the pen's earlier
  // value is put back at the end.
  drawPen().g_draw_alpha = s_opacity;
  set_rgba(lookState().g_look.outline, 1);
  auto line = [&](float x0, float y0, float x1, float y1) {
    QuadInstance q{int16_t(x0),         int16_t(y0),         int16_t(x1),         int16_t(y1),        kSolid, 0, 0, 0,
                   drawPen().g_rgba[0], drawPen().g_rgba[1], drawPen().g_rgba[2], drawPen().g_rgba[3]};
    push(q);
  };
  for (int r = 0; r < rows; r++) {
    const PanelRemapRow& row = m.rows[size_t(r)];
    const float y0 = float((panelState().g_chrome.top_row + r) * ch), y1 = y0 + float(ch);
    if (row.s < row.e) {
      // The upright lines stand just outside the gap, and a gap that reaches the panel's side gets
      // none there.
      if (row.s > 0) line(px + float(row.s * cw) - 1, y0, px + float(row.s * cw), y1);
      if (row.e < width) line(px + float(row.e * cw), y0, px + float(row.e * cw) + 1, y1);
    }
    if (r + 1 >= rows) continue;
    const PanelRemapRow& below = m.rows[size_t(r + 1)];
    for (int c = 0; c < width; c++) {
      // A horizontal line is needed where only one of two neighbouring rows is open. With gaps [3,
      // 18) and [3, 10) below it, columns 10 to 17 get a line at the top of the lower row.
      bool up = c >= row.s && c < row.e, down = c >= below.s && c < below.e;
      if (up == down) continue;
      float y = up ? y1 : y1 - 1;  // drawn in the row that is not intruded
      line(px + float(c * cw), y, px + float((c + 1) * cw), y + 1);
    }
  }
  drawPen().g_draw_alpha = saved;
}

namespace {

// Widens byte by byte, which is right for ASCII only; UTF-8 text needs decoding instead, as the
// chat titles get.
std::u16string ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// The header label of a control as the state in force words it, in its colour.
std::u16string header_label(const HeaderControl& k, bool on, uint32_t* colour) {
  *colour = on ? lookState().g_look.panel_text : lookState().g_look.faint;
  switch (k.zone) {
    case ZONE_MOVE: return panelState().g_pane_grid ? u"Menu" : k.label;
    case ZONE_GRID: return panelState().g_pane_grid ? u"Normal" : u"Grid";
    case ZONE_KEEP_AWAKE:
      if (viewsState().g_caf_on) {
        *colour = lookState().g_look.cursor;
        return u"CAF";
      }
      *colour = on ? lookState().g_look.panel_text : lookState().g_look.outline;
      return u"caf";
    case ZONE_CAMERA:
      // Values 3 to 5 read as recording; render_tabbar adds the spinner beside the label for 5.
      if (panelDraw().g_panel_camera >= 3 && panelDraw().g_panel_camera <= 5) {
        *colour = lookState().g_look.alert;
        return u"REC";
      }
      return k.label;
    case ZONE_EXPAND: {
      // The one-based place in the tab list of the tab the grid shows first.
      int place = 0;
      const int tabs = panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0;
      // The !place test stops at the first match. The label shows 0 when the grid is empty or its
      // first tab is not in the list.
      for (int i = 0; gridState().g_grid_count > 0 && i < tabs && !place; i++)
        if (panelState().g_panel_source->tab(i, 0).id == gridState().g_grid_ids[0]) place = i + 1;
      return ascii16("Expand: " + std::to_string(place));
    }
    default: return k.label;
  }
}

// The music row's icon for one control, drawn with quads around the control's centre.
void music_icon(int zone, int cx, int cy, int R, uint32_t rgb) {
  const int c = int(rgb);
  // Fills one pixel row from x0 up to but not including x1; the triangles are stacks of such rows.
  auto line = [&](int x0, int y, int x1) { fill_rect(float(x0), float(y), float(x1), float(y + 1), c, 1); };
  auto bar = [&](int x0, int x1) { fill_rect(float(x0), float(cy - R), float(x1), float(cy + R + 1), c, 1); };
  switch (zone) {
    case ZONE_MUSIC_PREVIOUS:
      for (int d = -R; d <= R; d++) line(cx - (R - std::abs(d)), cy + d, cx + R);
      bar(cx - R - 3, cx - R - 2);
      break;
    case ZONE_MUSIC_PLAY:
      // While playing, the control shows two upright bars in place of the triangle.
      if (panelDraw().g_panel_music.playing) {
        bar(cx - 4, cx - 2);
        bar(cx + 2, cx + 4);
        break;
      }
      // The row through the middle is the longest, so the triangle points right: with R 3 it is 7
      // pixels long there and 4 at the top and bottom.
      for (int d = -R; d <= R; d++) line(cx - R, cy + d, cx + R - std::abs(d) + 1);
      break;
    case ZONE_MUSIC_NEXT:
      for (int d = -R; d <= R; d++) line(cx - R, cy + d, cx + R - std::abs(d) + 1);
      bar(cx + R + 3, cx + R + 4);
      break;
    case ZONE_MUSIC_STOP: fill_rect(float(cx - R + 1), float(cy - R + 1), float(cx + R), float(cy + R), c, 1); break;
    default: break;
  }
}

// What the track field reads: a failure first, then the selected track and where it stands.
std::u16string music_track_text() {
  const PanelMusic& m = panelDraw().g_panel_music;
  if (m.failed) return u"Retry";
  if (m.episode >= 0) {
    // Episode 3 at 754 seconds reads "3 12:34"; the seconds are padded to two digits.
    return ascii16(fmt::format("{} {}:{:02}", m.episode, m.position_s / 60, m.position_s % 60));
  }
  return m.loading ? u"Loading" : u"Music";
}

// The music row: a rule above it, the four player controls as icons and the track field.
void music_row(int row, int hover, bool pointer_here) {
  chrome_rule(row, lookState().g_look.outline);
  const int cw = s_frame.cw, ch = s_frame.ch;
  // The icon's half-height is a fifth of the cell, held between 3 and 6: 24 gives 4, 18 gives 3
  // and 40 gives 6.
  const int R = ch / 5 < 4 ? 3 : std::min(ch / 5, 6);
  for (const HeaderControl& k : CHROME_MUSIC_CONTROLS) {
    const bool on = pointer_here && hover == k.zone;
    if (on) fill_cells(k.column, row, k.width, lookState().g_look.panel_raised);
    chrome_button_outline(k.column, k.width, row);
    const uint32_t colour = on ? lookState().g_look.panel_text : lookState().g_look.faint;
    if (k.zone == ZONE_MUSIC) text_at(music_track_text(), k.column, row, colour, k.width);
    else music_icon(k.zone, k.column * cw + k.width * cw / 2, row * ch + ch / 2, R, colour);
  }
  chrome_sides(row, lookState().g_look.outline);
}

}  // namespace

// Draws the whole panel: frame geometry first, then the joined edges, then the captured header,
// music, tab and chat rows, and last the emission around the terminal's text and the first two
// views. The clip, the font face and the alpha are put back before it returns. An embedded
// terminal has no panel, so nothing is touched.
void render_tabbar(int clip_w, int bottom) {
  (void)bottom;  // the disk warning has no free-space figure on this system
  if (fontState().g_embed) return;
  const uint32_t tick = term_tick();
  const char32_t spin = g_drip[(tick / 70) % 24];
  frameState().g_chrome_base_alpha = drawPen().g_draw_alpha;
  const int saved_clip = drawPen().g_clip_w;
  const FontFace* saved_cf = fontState().g_cf;
  drawPen().g_clip_w = clip_w;
  fontState().g_cf = fontState().g_font;
  int hover_index = 0, hover = 0;
  if (pointerState().g_mouse_x >= 0 && pointerState().g_mouse_y >= 0)
    hover = hit_tabbar(pointerState().g_mouse_x, pointerState().g_mouse_y, &hover_index);
  tab_layout();
  drawPen().g_chrome_surface_cols = kCols;
  s_frame.cw = panel_cell_w();
  s_frame.ch = panel_cell_h();
  s_frame.x = float(panel_x0());
  const float end = s_frame.x + float(kCols * s_frame.cw);
  // A leftover strip narrower than one cell is filled too. With a clip of 1205, x 864 and 12-pixel
  // cells, the panel ends at 1200 and is widened to 341 pixels; it then has no right edge of its
  // own.
  s_frame.width = float(clip_w) - end < float(s_frame.cw) ? float(clip_w) - s_frame.x : float(kCols * s_frame.cw);
  s_frame.right_in = s_frame.x + s_frame.width < float(clip_w) + 0.5f && end <= float(clip_w) - float(s_frame.cw);
  drawPen().g_chrome_x = s_frame.x;
  s_term_col = panel_term_column();
  chrome_prepare_edges(panelState().g_chrome, drawPen().g_chrome_x, panelDraw().g_chrome_motion_alpha);
  // The list is emptied before the capture flag goes up, since from then on the panel's quads are
  // collected until chrome_capture_end.
  quadList().g_chrome_quad_count = 0;
  quadList().g_chrome_capture_failed = 0;
  quadList().g_chrome_capture = 1;
  s_opacity = frameState().g_chrome_base_alpha * panelDraw().g_chrome_motion_alpha;
  use_opacity();
  const PanelLayout& L = panelState().g_chrome;
  const int mrow = pointerState().g_mouse_y >= 0 ? pointerState().g_mouse_y / s_frame.ch : -1;
  const bool in_cols = pointerState().g_mouse_x >= s_frame.x && pointerState().g_mouse_x < end;
  for (int r = L.top_row; r < L.end_row; r++)
    fill_rect(0, float(r * s_frame.ch), s_frame.width, float((r + 1) * s_frame.ch), int(lookState().g_look.panel), 1);

  // Only the first three header rows hold these controls; a fourth is the music row below.
  for (int h = 0; h < std::min(3, L.header_rows); h++) {
    const int row = L.top_row + h;
    for (const HeaderControl& k : CHROME_HEADER_CONTROLS) {
      if (k.row != h) continue;
      if (k.zone == ZONE_EXPAND && !chrome_expand_shown()) continue;
      // "music" and the music row's track field share a zone: the row tells them apart.
      const bool on =
          (hover == k.zone && mrow == row && in_cols) || (k.zone == ZONE_MOVE && panelState().g_panel_dragging);
      uint32_t colour = 0;
      const std::u16string label = header_label(k, on, &colour);
      if (on) fill_cells(k.column, row, k.width, lookState().g_look.panel_raised);
      text_at(label, k.column, row, colour, k.width);
      // A clip being saved turns the spinner beside "REC".
      if (k.zone == ZONE_CAMERA && panelDraw().g_panel_camera == 5)
        text_at(std::u16string(1, char16_t(spin)), k.column + 3, row, lookState().g_look.cursor, 1);
      if (k.zone == ZONE_GRID || k.zone == ZONE_EXPAND) chrome_button_outline(k.column, k.width, row);
    }
    chrome_sides(row, lookState().g_look.outline);
    if (h == 0) chrome_rule(row, lookState().g_look.outline);
  }
  if (panelState().g_music_enabled && L.header_rows > 3)
    music_row(L.top_row + 3, hover, mrow == L.top_row + 3 && in_cols);

  const int tabs = panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0;
  const int active = panelState().g_panel_source ? panelState().g_panel_source->active_index() : -1;
  for (int i = 0; i < L.shown_tabs; i++) {
    // i counts rows on the page, t tabs in the whole list; the break covers a page that reaches
    // beyond the last tab.
    const int row = L.first_tab_row + i, t = panelState().g_tab_offset + i;
    if (t >= tabs) break;
    const bool row_hover = (hover == ZONE_TAB || hover == ZONE_TAB_CLOSE || hover == ZONE_TAB_PAGER ||
                            hover == ZONE_INERT || hover == ZONE_TAB_VIEW_TOGGLE || hover == ZONE_GRID_HIDE) &&
                           mrow == row && in_cols;
    const bool is_active = t == active;
    chrome_row_fill(row, is_active, row_hover);
    // start is the column of the mark, and the label fills the columns after it up to limit: with
    // 1 and 23 that is 2 to 22. The cells beyond hold the view toggle and the close sign, or
    // "show" and "hide" in the grid.
    int start = 1, limit = panelState().g_pane_grid ? 20 : 23;
    if (i == 0) {
      const int dir = hover == ZONE_TAB_PAGER && mrow == row ? (hover_index < 0 ? -1 : 1) : 0;
      int arrow = chrome_pager_draw(row, panelState().g_tab_offset, L.page_capacity, tabs, 1, dir);
      // The first tab row shares its line with the pager, so the mark and the label move in
      // between the two buttons.
      if (arrow > 0) {
        start = 5;
        limit = arrow;  // the label stops before the forward button
      } else {
        limit = 25;
      }
      if (panelState().g_pane_grid) limit = std::min(limit, 20);
    }
    const PanelTab tab = panelState().g_panel_source->tab(t, std::max(0, limit - start - 1));
    const uint32_t text_colour = is_active                                ? lookState().g_look.cursor
                                 : tab.hidden && panelState().g_pane_grid ? lookState().g_look.outline
                                                                          : lookState().g_look.dim;
    text_at(tab.label, start + 1, row, row_hover ? lookState().g_look.panel_text : text_colour,
            std::max(0, limit - start - 1));
    std::u16string mark = u" ";
    uint32_t mark_colour = text_colour;
    // One mark is shown, and the first that applies wins: busy, wants attention, active, unseen.
    // The colour is settled separately below, so a busy tab of status 5 spins in the alert colour.
    if (tab.busy) mark = std::u16string(1, char16_t(spin)), mark_colour = lookState().g_look.cursor;
    else if (tab.status == 3 || tab.status == 5 || tab.attn) mark = u"!";
    else if (is_active) mark = u"\u25cf";
    else if (tab.unseen) mark = u"\u00b7";
    if (tab.status == 5) mark_colour = lookState().g_look.alert;
    else if (tab.status == 3 || tab.attn) mark_colour = lookState().g_look.cursor;
    text_at(mark, start, row, mark_colour);
    if (panelState().g_pane_grid) {
      const bool mark_hover = hover == ZONE_GRID_HIDE && mrow == row;
      text_at(tab.hidden ? u"show" : u"hide", 21, row,
              mark_hover ? lookState().g_look.cursor : lookState().g_look.faint);
    } else if (row_hover || tab.in_view) {
      const bool mark_hover = hover == ZONE_TAB_VIEW_TOGGLE && mrow == row;
      // On a pointed row the minus sign stands for a tab already in a view; otherwise the square
      // is shown.
      text_at(row_hover && tab.in_view ? u"\u2212" : u"\u25a1", 24, row,
              mark_hover ? lookState().g_look.cursor : lookState().g_look.dim);
    }
    if (row_hover)
      text_at(u"\u00d7", 26, row, hover == ZONE_TAB_CLOSE ? lookState().g_look.alert : lookState().g_look.outline);
    // Drawn after the row's fill, which spans all 28 columns and would cover the side lines.
    chrome_sides(row, lookState().g_look.outline);
    if (i == 0) chrome_rule(row, lookState().g_look.outline);
  }

  // A negative chats_row means the layout has no chat section.
  if (L.chats_row >= 0) {
    const int row = L.chats_row;
    const bool title_hover = hover == ZONE_CHAT_NEW || hover == ZONE_CHAT_PAGER;
    chrome_row_fill(row, false, title_hover);
    char title[48] = "Chats";
    // The range appears only when some chats are off the page: offset 10, 5 shown and 23 in all
    // read "Chats 11-15/23".
    if (L.chats_count > 0 && L.chats_count < chatState().g_nchats)
      snprintf(title, sizeof title, "Chats %d-%d/%d", chatState().g_chat_offset + 1,
               chatState().g_chat_offset + L.chats_count, chatState().g_nchats);
    std::u16string t16(title, title + std::char_traits<char>::length(title));
    text_at(t16, 1, row, hover == ZONE_CHAT_PAGER ? lookState().g_look.panel_text : lookState().g_look.faint);
    text_at(u"+ new", 22, row, hover == ZONE_CHAT_NEW ? lookState().g_look.cursor : lookState().g_look.panel_text);
    chrome_rule(row, lookState().g_look.outline);
    chrome_sides(row, lookState().g_look.outline);
    for (int j = 0; j < L.chats_count; j++) {
      const int r = row + 1 + j, k = chatState().g_chat_offset + j;
      if (k < 0 || k >= chatState().g_nchats) break;
      const ChatRow& chat = chatState().g_chats[k];
      bool running = false, active_chat = false;
      // Goes on after a match, because several tabs can hold the same chat and a later one may be
      // the active tab.
      for (int t = 0; t < tabs; t++) {
        PanelTab pt = panelState().g_panel_source->tab(t, 0);
        if (pt.chat_id != chat.id) continue;
        running = true;
        if (t == active) active_chat = true;
      }
      const bool h = hover == ZONE_CHAT && hover_index == k;
      chrome_row_fill(r, active_chat, h);
      std::string state = chat.state;
      // The chat's own state decides before the running check, so a busy or dead chat keeps its
      // colour with or without a tab; the filled circle alone tells that a tab holds it.
      uint32_t circle = state == "busy"   ? lookState().g_look.cursor
                        : state == "dead" ? lookState().g_look.alert
                        : running         ? lookState().g_look.panel_text
                                          : lookState().g_look.outline;
      text_at(running ? u"\u25cf" : u"\u25cb", 1, r, circle);
      std::string id = chat.id, name = chat.title;
      std::string line = name.empty() ? id : name == id ? name : name + " \u00b7 " + id;
      std::u16string l16;
      // Decodes UTF-8 by hand: n is the number of bytes that follow the lead byte. For C2 B7, n is
      // 1 and the result is 2 << 6 | 0x37 = 0xB7. The inner bound keeps a sequence cut short at
      // the end from reading past the string.
      for (size_t p = 0; p < line.size() && p < 199;) {
        unsigned char b = static_cast<unsigned char>(line[p]);
        char32_t cp = b;
        int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        cp = n ? (b & (0x3F >> n)) : b;
        for (int q = 1; q <= n && p + size_t(q) < line.size(); q++) cp = cp << 6 | (line[p + size_t(q)] & 0x3F);
        p += size_t(n) + 1;
        // Code points from 0x10000 up would need two units, so they are left out.
        if (cp < 0x10000) l16.push_back(char16_t(cp));
      }
      text_at(l16, 3, r,
              active_chat ? lookState().g_look.cursor
              : h         ? lookState().g_look.panel_text
                          : lookState().g_look.dim,
              24);
      chrome_sides(r, lookState().g_look.outline);
    }
  }
  // A joined surface below carries on the panel, so no closing line is drawn between them.
  if (L.end_row > L.top_row && !panelDraw().g_chrome_join_bottom) {
    const float y = float(L.end_row * s_frame.ch) - 1;
    fill_rect(0, y, s_frame.width, y + 1, int(lookState().g_look.outline), 1);
  }
  // Has to come before the capture ends, so that the corner pixels are emitted with the other
  // quads.
  chrome_round_edges();
  // Under the pointer, and in the pane grid, the panel is shown raised, with its rows whole and no
  // terminal text let through.
  chrome_capture_end(panelState().g_pane_grid || chrome_hovered());
  drawPen().g_chrome_x = 0;
  // The views are drawn with the base alpha, so the panel's motion fade does not carry over to
  // them.
  drawPen().g_draw_alpha = frameState().g_chrome_base_alpha;
  render_tvs_range(0, 2);
  drawPen().g_clip_w = saved_clip;
  fontState().g_cf = saved_cf;
  drawPen().g_draw_alpha = frameState().g_chrome_base_alpha;
}

}  // namespace term
