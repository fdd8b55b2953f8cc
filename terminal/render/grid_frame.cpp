// The grid frame: every tab shown in the grid drawn in its own pane with a title row and its
// controls, the panel in a rail beside the panes, and the cards stacked in the rail under it.
// Panes are drawn without the display reflow, pictures and mini views.
#include <algorithm>
#include <cstdio>
#include <string>

#include "render/caption.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// Draws one frame of the pane grid. render_grid_frame measures the grid first, since rail_layout
// and draw_pane read the rail width, pane rectangles and tab ids that this leaves in gridState().
// rail_layout then gives the open cards their places in the rail, and draw_pane paints each tab's
// cells, cursor and title row. The rail's background goes down after the panes, followed by the
// tab bar, the utility names, the overlay and the caption buttons, so later parts lie on top of
// earlier ones.
const char16_t* const kUtilityNames[4] = {u"Config", u"Music", u"Cam", u"CAF"};
// Cell offsets from the rail's left edge. The index doubles as the bit number in
// g_grid_utility_mask and as the value of g_grid_utility_choice.
const int kUtilityCols[4] = {0, 8, 16, 22};
// The cards open at the last layout, kept between frames so that rail_layout can tell which one
// has just opened.
int s_prev_mask = 0;

// Widens byte by byte, which is enough for the ASCII tab number it is used on.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void place_card(int slot, int x, int y, int h) {
  TabView& v = viewsState().g_tvs[slot];
  v.r = TvRect{x, y, 28, h};
  v.placed = 1;
  v.alpha = 1;
  if (v.open) {
    // A card in the rail never fades.
    v.phase = 1;
    v.shown_ms = v.fade_ms = 0;
    // Renewed at each layout, so no elapsed time builds up against the fade.
    v.last_tick = term_tick();
  }
}

// The rail's cards and the utility row that picks one when they do not all fit.
void rail_layout() {
  int cols = 0, rows = 0;
  grid_window_cells(&cols, &rows);
  const int rx = gridState().g_grid_left != 0 ? 0 : std::max(cols - gridState().g_grid_rail, 0);
  int r = panelState().g_chrome.end_row + 1;
  int Y = rows - r;
  FrameOverlay* media = frameState().g_overlay;
  // Without an overlay this is 0, so m and c stay false and media is not dereferenced below.
  const int panes = media ? media->rail_wanted() : 0;
  bool t0 = viewsState().g_tvs[0].open || viewsState().g_settings_open, t1 = viewsState().g_tvs[1].open;
  bool m = panes & 2, c = panes & 4;
  const int mask = (t0 ? 1 : 0) | (m ? 2 : 0) | (c ? 4 : 0) | (t1 ? 8 : 0);
  const int fresh = mask & ~s_prev_mask;
  // A newly opened card takes the choice, the highest bit winning when several open at once: going
  // from mask 1 to 5 leaves fresh at 4 and picks 2.
  if (fresh & 15) gridState().g_grid_utility_choice = (fresh & 8) ? 3 : (fresh & 4) ? 2 : (fresh & 2) ? 1 : 0;
  s_prev_mask = mask;
  gridState().g_grid_utility_mask = mask;
  gridState().g_grid_utility_row = -1;
  // The least rows the open cards can use; all four together need 23.
  int need = 3 * t0 + 9 * m + 9 * c + 2 * t1;
  if (Y >= 4 && need > Y && mask) {
    // The chosen card may have closed since, so fall back to the first open one. This also keeps m
    // and c from being set below for a card the overlay did not ask for.
    if (!(mask & (1 << gridState().g_grid_utility_choice)))
      for (int b = 0; b < 4; b++)
        if (mask & (1 << b)) {
          gridState().g_grid_utility_choice = b;
          break;
        }
    gridState().g_grid_utility_x = rx;
    gridState().g_grid_utility_row = r;
    r++;
    Y--;
    t0 = gridState().g_grid_utility_choice == 0;
    m = gridState().g_grid_utility_choice == 1;
    c = gridState().g_grid_utility_choice == 2;
    t1 = gridState().g_grid_utility_choice == 3;
    // Recounted for the single card left, so that spare comes out right: with 20 rows and all four
    // open, the names take one, and a chosen 9-row card has 10 to spare.
    need = 3 * t0 + 9 * m + 9 * c + 2 * t1;
  }
  // Clear the old places first, or a card that no longer fits would keep last frame's rectangle.
  for (TabView& v : viewsState().g_tvs) v.placed = 0;
  if (media) media->rail_place(1, {}), media->rail_place(2, {});
  // Rows beyond the minimum are handed out from the top down. With 28 rows and both overlay cards
  // open, need is 18 and spare 10: the first takes 7 and becomes 16 rows, the second takes the
  // last 3 and becomes 12.
  int spare = std::max(Y - need, 0);
  if (t0 && Y >= 3) {
    int before = 0;
    const int h0 = settings_rail_card(spare, &before);
    place_card(0, rx, r, h0);
    // need already counted 3 rows for this card, so just the part of before above 3 is taken from
    // spare: 5 rows out of a spare of 10 leave 8.
    spare = std::max(spare - before + 3, 0);
    r += h0;
    Y -= h0;
  }
  if (m && Y >= 9) {
    const int hm = std::min(spare, 7) + 9;
    media->rail_place(1, TvRect{rx, r, gridState().g_grid_rail, hm});
    spare -= std::min(spare, 7);
    r += hm;
    Y -= hm;
  }
  if (c && Y >= 9) {
    const int hk = std::min(spare, 3) + 9;
    media->rail_place(2, TvRect{rx, r, gridState().g_grid_rail, hk});
    r += hk;
    Y -= hk;
  }
  if (t1 && Y >= 2) place_card(1, rx, r, std::min(Y, 6));
}

// Row l of a pane: line s0 + l of the tab's view (history or screen).
const Cell* pane_row(const Term* t, int l, int* n) {
  const int line = t->hist_count + l - t->view;
  *n = 0;
  // The alternate screen has no history here; rows above it return null and draw as empty.
  if (line < t->hist_count && !t->alt) {
    if (line < 0) return nullptr;
    const HistLine* h = term_hist_line(t, line);
    if (!h) return nullptr;
    *n = h->len;
    // A history line has its own length, so callers must stop at n and not at the terminal's
    // column count.
    return h->cells;
  }
  const int sr = l - t->view;
  if (sr < 0 || sr >= t->rows) return nullptr;
  *n = t->cols;
  return t->grid[t->alt][sr];
}

bool blank_row(const Term* t, int row) {
  for (int c = 0; c < t->cols; c++) {
    const Cell& x = t->grid[t->alt][row][c];
    // Colours and line attributes count as content because they can show on a space. Bold alone
    // does not.
    if ((x.cp != 32 && x.cp != 0) || x.fg || x.bg || (x.attr & (ATTR_UNDERLINE | ATTR_INVERSE | ATTR_STRIKE)))
      return false;
  }
  return true;
}

// Paints the tab named by g_grid_ids[j] into panes[j], where p.h includes the title row. It
// narrows the shared clip to the pane and leaves it so; the caller restores it.
void draw_pane(int j, int W) {
  (void)W;
  const PaneRect& p = gridState().g_grid.panes[j];
  if (p.w < 1 || p.h < 2 || !panelState().g_panel_source) return;
  // The grid stores ids, so the tab's current position is looked up for each frame; an id that is
  // gone draws nothing.
  int pos = -1;
  for (int i = 0; i < panelState().g_panel_source->tab_count(); i++)
    if (panelState().g_panel_source->tab(i, 0).id == gridState().g_grid_ids[j]) {
      pos = i;
      break;
    }
  if (pos < 0) return;
  Term* T = gridState().g_grid_host ? gridState().g_grid_host->term(pos) : nullptr;
  const int cw = font_cell_w(fontState().g_cf), ch = font_cell_h(fontState().g_cf), L = text_left();
  const float u = float(fontState().g_scale);
  // Rows are offset by one for the bar at the window's top, and the contents by one more for the
  // title.
  const int X = L + (gridState().g_grid_left + p.x) * cw, Yt = (p.y + 1) * ch, Y0 = (p.y + 2) * ch;
  const int Xr = L + (gridState().g_grid_left + p.x + p.w) * cw;
  drawPen().g_clip_w = Xr;
  drawPen().g_clip_h = (p.y + 1 + p.h) * ch;
  const int R = p.h - 1;
  const bool active = pos == panelState().g_panel_source->active_index();
  // A browser pane's screen holds its page laid out at the pane's size.
  if (T) {
    int s0 = 0;
    // While the terminal's resize is held, its row count can differ from the pane's, so s0 picks
    // which part shows.
    if (gridState().g_grid_host->resize_held(pos) && !T->alt && T->view == 0 && R != T->rows) {
      // k is the row to keep at the bottom: the cursor's, or the last screen row if anything is
      // written below the cursor.
      int k = T->cy;
      for (int row = T->cy + 1; row < T->rows; row++)
        if (!blank_row(T, row)) k = T->rows - 1;
      // With R 10 and k 20 this gives 11, so rows 11 to 20 show. A taller pane gives a negative s0
      // and pulls in history, as far as there is any. The limit at cy keeps the cursor from
      // scrolling off the top.
      s0 = std::max(std::min(k - p.h + 2, T->cy), -T->hist_count);
    }
    ShownTab shown{T, int(gridState().g_grid_ids[j]), 0, nullptr};
    for (int l = 0; l < R; l++) {
      int n = 0;
      const Cell* row = pane_row(T, s0 + l, &n);
      const float top = float(Y0 + l * ch), bottom = top + float(ch);
      // All backgrounds of the row go down before its glyphs, since a wide or bold glyph reaches
      // past its first cell and a later fill would cut it.
      for (int c = 0; c < p.w; c++) {
        uint32_t bg = lookState().g_look.background, fg = 0;
        if (row && c < n && !(row[c].wide & 8)) cell_colors(row[c], &fg, &bg);
        if (active && pointerState().g_sel_on && display_selected(&shown, c, s0 + l)) bg = lookState().g_look.selection;
        if (bg != lookState().g_look.background)
          fill_rect(float(X + c * cw), top, float(X + (c + 1) * cw), bottom, int(bg), 1);
      }
      if (!row) continue;
      for (int c = 0; c < std::min(n, p.w); c++) {
        const Cell& cell = row[c];
        if (cell.wide == WIDE_RIGHT || (cell.wide & 8)) continue;
        const int cells = cell.wide == WIDE_LEFT ? 2 : 1;
        // A wide character that starts in the last column is dropped instead of being cut in half.
        if (c + cells > p.w) continue;
        uint32_t fg, bg;
        cell_colors(cell, &fg, &bg);
        const float x = float(X + c * cw);
        if (cell.cp > 0x20 && fg != bg) {
          set_rgba(fg, 1);
          draw_glyph(int(term_base_cp(T, cell.cp)), x, top, cells);
          const uint32_t base = term_base_cp(T, cell.cp);
          // Bold is a second copy shifted slightly right. Box drawing and block characters are
          // left out because they meet the cell's edges and the copy would run into the next cell.
          if ((cell.attr & ATTR_BOLD) && !(base >= 0x2500 && base <= 0x259F)) {
            set_rgba(fg, 1);
            draw_glyph(int(base), x + float(font_scale(fontState().g_cf)), top, cells);
          }
        }
        const float wpx = float(cells * cw);
        if (cell.attr & ATTR_UNDERLINE) fill_rect(x, bottom - 1, x + wpx, bottom, int(fg), cell.link ? 0.25f : 1);
        else if (cell.link) fill_rect(x, bottom - 1, x + wpx, bottom, int(fg), 0.25f);
        if (cell.attr & ATTR_STRIKE) {
          const float mid = top + float(ch / 2);
          fill_rect(x, mid, x + wpx, mid + 1, int(fg), 1);
        }
      }
    }
    // The cursor belongs to the live screen, so it is hidden while scrolled back, and its row is
    // counted from s0.
    if (active && T->view == 0 && T->cursor_on && T->cx < p.w && T->cy - s0 >= 0 && T->cy - s0 < R) {
      const float x = float(X + T->cx * cw), y = float(Y0 + (T->cy - s0 + 1) * ch - 2);
      fill_rect(x, y, x + float(cw), y + 2, int(lookState().g_look.cursor), 1);
    }
  }
  // The title row.
  fill_rect(float(X), float(Yt), float(Xr), float(Yt + ch), int(lookState().g_look.panel), 1);
  const PanelTab tab = panelState().g_panel_source->tab(pos, 0);
  char number[16];
  // Tabs are numbered from 1, and a mark is added for attention or status 3 or 5: the third tab
  // reads "3!".
  snprintf(number, sizeof number, (tab.attn || tab.status == 3 || tab.status == 5) ? "%d!" : "%d", pos + 1);
  const int w = p.w, digits = int(std::char_traits<char>::length(number));
  // Cells left for the title beside the buttons. The widths 14 and 24 must match the tests that
  // draw Hide and Expand below. At w 20 the title has 7 cells, 1 to 7, and Hide starts at 9.
  const int A = (w >= 24 && gridState().g_grid.free_cells > 0) ? w - 22 : w >= 14 ? w - 13 : std::max(w, 8) - 7;
  std::u16string title = u16(number) + u" " + panelState().g_panel_source->tab(pos, std::max(A - digits - 1, 1)).label;
  if (title.size() > 280) title.resize(280);
  layout_text(title.c_str(), float(X + cw), float(Yt), float(A * cw), 1,
              int(active ? lookState().g_look.cursor : lookState().g_look.dim));
  const int xr = Xr / cw;
  (void)xr;
  const float right = float(Xr);
  layout_text(u"Solo", right - float(5 * cw), float(Yt), float(4 * cw), 1, int(lookState().g_look.faint));
  if (w >= 14) layout_text(u"Hide", right - float(11 * cw), float(Yt), float(4 * cw), 1, int(lookState().g_look.faint));
  if (w >= 24 && gridState().g_grid.free_cells > 0)
    layout_text(u"Expand", right - float(19 * cw), float(Yt), float(6 * cw), 1,
                int(j == 0 ? lookState().g_look.cursor : lookState().g_look.faint));
  fill_rect(float(X), float(Yt + ch - 1), right, float(Yt + ch), int(lookState().g_look.outline), 0.5f);
  // Each pane draws just its left and top borders, and those at the grid's outer edge are skipped,
  // so neighbours share one line.
  if (p.x > 0)
    fill_rect(float(X), float(Yt), float(X + 1), float((p.y + 1 + p.h) * ch), int(lookState().g_look.outline), 0.5f);
  if (p.y > 0) fill_rect(float(X), float(Yt), right, float(Yt + 1), int(lookState().g_look.outline), 0.5f);
  (void)u;
}

}  // namespace

void render_grid_frame(int W, int H) {
  const FontFace* saved_cf = fontState().g_cf;
  // draw_pane measures with g_cf while the grid was measured with g_font; they must be the same
  // face or the panes would not line up.
  fontState().g_cf = fontState().g_font;
  const int cw = font_cell_w(fontState().g_font), ch = font_cell_h(fontState().g_font), L = text_left();
  int cols = 0, rows = 0;
  grid_window_cells(&cols, &rows);
  grid_measure(cols, rows);
  fontState().g_cf = fontState().g_font;
  tab_layout();
  rail_layout();
  displayState().g_display.reset();
  displayState().g_display_term = nullptr;
  drawPen().g_draw_alpha = 1;
  drawPen().g_chrome_x = 0;
  // Saved because every draw_pane call changes the clip, and the rail would otherwise be cut to
  // the last pane.
  const int clip_w = drawPen().g_clip_w, clip_h = drawPen().g_clip_h;
  for (int j = 0; j < gridState().g_grid_count && j < gridState().g_grid.count; j++) draw_pane(j, W);
  drawPen().g_clip_w = clip_w;
  drawPen().g_clip_h = clip_h;
  // The rail.
  const float rail0 = gridState().g_grid_left ? float(L) : float(L + (cols - gridState().g_grid_rail) * cw);
  // A rail on the right runs to the window's edge, covering the padding and any partial cell; one
  // on the left is filled from pixel 0 for the same reason.
  const float rail1 = gridState().g_grid_left ? float(L + gridState().g_grid_rail * cw) : float(W);
  fill_rect(gridState().g_grid_left ? 0 : rail0, float(ch), rail1, float(H), int(lookState().g_look.panel), 1);
  // The one-pixel line lies on the rail's side of the boundary, so it does not cover a column of
  // the panes.
  const float edge = gridState().g_grid_left ? rail1 : rail0;
  fill_rect(edge - (gridState().g_grid_left ? 1 : 0), float(ch), edge + (gridState().g_grid_left ? 0 : 1), float(H),
            int(lookState().g_look.outline), 0.5f);
  if (gridState().g_grid_count == 0)
    layout_text(u"All tabs hidden. Use show in the menu.", float(L + (gridState().g_grid_left + 1) * cw), float(3 * ch),
                float(std::max(gridState().g_grid.width - 1, 1) * cw), 1, int(lookState().g_look.faint));
  render_tabbar(W, H);  // the cards in the rail with it
  // The row is -1 when all cards fit, and then no names are drawn.
  if (gridState().g_grid_utility_row >= 0) {
    for (int b = 0; b < 4; b++) {
      if (!(gridState().g_grid_utility_mask & (1 << b))) continue;
      layout_text(kUtilityNames[b], float(L + (gridState().g_grid_utility_x + kUtilityCols[b]) * cw),
                  float(gridState().g_grid_utility_row * ch), float(6 * cw), 1,
                  int(b == gridState().g_grid_utility_choice ? lookState().g_look.cursor : lookState().g_look.faint));
    }
  }
  if (frameState().g_overlay) frameState().g_overlay->draw();
  // Put back before the caption buttons, so they and the caller see the face that was set on
  // entry.
  fontState().g_cf = saved_cf;
  render_caption_buttons(W);
}

}  // namespace term
