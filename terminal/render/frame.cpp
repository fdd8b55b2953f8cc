/*
 * Builds one frame of the window as a list of quads, later ones covering earlier ones. render sets
 * the clip, starts the device frame and picks one path: the pane grid, an empty window, a page
 * image or the cells of a terminal. The terminal path first lets the panel and floating views
 * settle their places, since that can replace the cells to be shown, then draws backgrounds,
 * panel, text, cursor and scroll bar. frame_row is the one source of cells for the background and
 * text passes, and both frame paths end in frame_tail.
 */
#include "render/frame.h"

#include <algorithm>

#include "render/caption.h"
#include "render/device.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/motion.h"
#include "render/pictures.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

const ShownTab* display_tab() { return frameState().g_shown_tab.term ? &frameState().g_shown_tab : nullptr; }

// Turns a cell's stored colours into the two RGB values to draw. Zero means the look's default,
// TERM_PALETTE marks an index and anything else is a 24-bit colour, so true black needs a flag bit
// beside it to differ from the default.
void cell_colors(const Cell& c, uint32_t* fgp, uint32_t* bgp) {
  bool bold = c.attr & ATTR_BOLD;
  uint32_t fg, bg;
  if (c.fg == 0) {
    fg = bold ? lookState().g_look.strong : lookState().g_look.foreground;
  } else if (c.fg & TERM_PALETTE) {
    uint32_t i = c.fg & 0xFF;
    // Bold lifts only the first eight foreground colours: 1 becomes 9, while 9 and 196 stay.
    fg = lookState().PAL[(bold && i < 8) ? i + 8 : i];
  } else {
    fg = c.fg & 0xFFFFFF;
  }
  if (c.bg == 0) bg = lookState().g_look.background;
  else if (c.bg & TERM_PALETTE) bg = lookState().PAL[c.bg & 0xFF];
  else bg = c.bg & 0xFFFFFF;
  // The order counts: inverse swaps first, so dim blends towards the background really shown, and
  // hidden copies that final background. White on black with inverse and dim gives 7F7F7F on
  // FFFFFF.
  if (c.attr & ATTR_INVERSE) std::swap(fg, bg);
  // Averages the two colours by halves; the mask drops the bit that each channel's shift pushes
  // into the one below.
  if (c.attr & ATTR_DIM) fg = ((fg >> 1) & 0x7F7F7F) + ((bg >> 1) & 0x7F7F7F);
  if (c.attr & ATTR_HIDDEN) fg = bg;
  *fgp = fg;
  *bgp = bg;
}

bool display_selected(const ShownTab* tab, int column, int row) {
  if (!pointerState().g_sel_on || !tab || !tab->term) return false;
  const Term* t = tab->term;
  // Moved text is selected where its source cell is.
  display_source_cell(t, &column, &row);
  // Selection ends are stored as absolute lines, so the row is converted with the view offset:
  // with view 5, row 0 is base_line - 5.
  int64_t line = t->base_line + row - t->view;
  int64_t lo = pointerState().g_sel_a_row, hi = pointerState().g_sel_b_row;
  int lc = pointerState().g_sel_a_col, hc = pointerState().g_sel_b_col;
  // A drag upwards, or leftwards on one line, leaves the ends reversed. After the swap both ends
  // are inclusive, and lines strictly between them are selected at every column.
  if (lo > hi || (lo == hi && lc > hc)) std::swap(lo, hi), std::swap(lc, hc);
  if (line < lo || line > hi) return false;
  if (line == lo && column < lc) return false;
  if (line == hi && column > hc) return false;
  return true;
}

// Row r of the frame: history line, screen row or nothing; at most `cols` cells.
static const Cell* frame_row(const Term* t, int r, int* n) {
  // The prepared display copy takes precedence over history and grid, because its cells may have
  // been moved from where the terminal holds them.
  if (display_valid_for(t) && r >= 0 && r < t->rows) {
    *n = t->cols;
    return &displayState().g_display->cells[size_t(r) * size_t(t->cols)];
  }
  int h = t->hist_count, v = t->view;
  int line = h + r - v;
  *n = 0;
  // The alternate screen shows no history, so rows above its first one come back null with a count
  // of 0.
  if (line < h && t->alt == 0) {
    if (line < 0) return nullptr;
    const HistLine* hl = term_hist_line(t, line);
    if (!hl) return nullptr;
    *n = std::min(hl->len, t->cols);
    return hl->cells;
  }
  int sr = r - v;
  if (sr < 0 || sr >= t->rows) return nullptr;
  *n = std::min(int(t->used[t->alt][sr]), t->cols);
  return t->grid[t->alt][sr];
}

static uint32_t cell_background(const ShownTab* d, const Cell* row, int n, int col, int r) {
  uint32_t bg = lookState().g_look.background;
  // The count guards the row pointer too, as a null row comes with n = 0. Cells past the end keep
  // the default background yet can still be selected.
  if (col < n && !(row[col].wide & 8)) {
    uint32_t fg;
    cell_colors(row[col], &fg, &bg);
  }
  if (display_selected(d, col, r)) bg = lookState().g_look.selection;
  return bg;
}

// A cell's character: its base over `cells` columns, then its combining marks over the base
// (centred on a wide one).
static void draw_cell_glyph(const Term* t, uint32_t cp, float x, float y, int cells) {
  uint32_t cps[TERM_CLUSTER_MAX];
  int n = term_cell_cps(t, cp, cps);
  draw_glyph(int(cps[0]), x, y, cells);
  // On a 12-pixel cell a wide base spans 24 pixels, so its marks start 6 pixels in.
  float mx = cells == 2 ? x + float(font_cell_w(fontState().g_cf)) / 2 : x;
  for (int i = 1; i < n; i++) draw_glyph(int(cps[i]), mx, y, 1);
}

static void draw_cursor(const Term* t, float ox, float oy, float cw, float ch, float u) {
  if (t->view != 0 || !t->cursor_on) return;
  // The stored cursor may lie outside the grid, and it indexes the cells next.
  int cx = std::clamp(t->cx, 0, t->cols - 1), cy = std::clamp(t->cy, 0, t->rows - 1);
  Cell under = t->grid[t->alt][cy][cx];
  if (display_valid_for(t) && displayState().g_display->cursor >= 0) {
    // The input box may have moved the cursor with the text it follows.
    cx = displayState().g_display->cursor % t->cols;
    cy = displayState().g_display->cursor / t->cols;
    under = displayState().g_display->cells[size_t(displayState().g_display->cursor)];
  }
  // Tests the unclamped column, so a cursor pulled back to the edge stays one cell wide.
  int width = (t->cx >= 0 && t->cx < t->cols && under.wide == WIDE_LEFT) ? 2 : 1;
  float x = ox + float(cx) * cw, y = oy + float(cy) * ch, right = x + float(width) * cw, bottom = y + ch;
  uint32_t cur = lookState().g_look.cursor;
  if (winState().g_focused) {
    if (t->cursor_shape == 2) {
      fill_rect(x, y, x + 2 * u, bottom, int(cur), 1.0f);
    } else if (t->cursor_shape == 1) {
      fill_rect(x, bottom - 2 * u, right, bottom, int(cur), 1.0f);
    } else {
      fill_rect(x, y, right, bottom, int(cur), 0.9f);
      // The block has just covered the character, so it is drawn again in the background colour.
      // Blanks and the right half of a wide character have nothing to redraw.
      if (under.cp >= 0x21 && under.wide != WIDE_RIGHT) {
        set_rgba(lookState().g_look.background, 1.0f);
        draw_cell_glyph(t, under.cp, x, y, width);
      }
    }
    return;
  }
  fill_rect(x, y, right, y + u, int(cur), 0.9f);
  fill_rect(x, bottom - u, right, bottom, int(cur), 0.9f);
  fill_rect(x, y, x + u, bottom, int(cur), 0.9f);
  fill_rect(right - u, y, right, bottom, int(cur), 0.9f);
}

// The track runs from below the top band to the last row. Ten rows of 24 pixels with a 24-pixel
// band leave 216; with 30 lines of history the thumb is 216 * 10 / 40 = 54 high, from 186 to 240
// at view 0 and from 24 at view 30. The early return also keeps the division by h away from zero.
static void draw_scroll_bar(const Term* t, float ox, float oy, float cw, float ch, float u) {
  int h = t->hist_count;
  if (h <= 0 || t->alt != 0) return;
  float T = fontState().g_embed ? 0 : float(font_cell_h(fontState().g_font));
  float bottom = oy + float(t->rows) * ch, L = bottom - T;
  float x = ox + float(t->cols) * cw - 5 * u;
  fill_rect(x, T, x + 4 * u, T + L, int(lookState().g_look.panel_raised), 0.5f);
  float th = std::max(12 * u, float(t->rows) * L / float(t->rows + h));
  float top = (L - th) * (1.0f - float(t->view) / float(h)) + T;
  fill_rect(x, top, x + 4 * u, top + th, int(lookState().g_look.cursor), t->view > 0 ? 0.8f : 0.3f);
}

static void frame_tail(int W) {
  if (frameHooks().over_panel) frameHooks().over_panel();
  const FontFace* cf = fontState().g_cf;
  int clip_w = drawPen().g_clip_w;
  float base = frameState().g_chrome_base_alpha, alpha = drawPen().g_draw_alpha;
  // Floating views are drawn with the panel's face, across the full width and at full base
  // opacity. All four values are put back before the overlay draws, including the draw alpha,
  // which is saved although it is not set here.
  fontState().g_cf = fontState().g_font;
  drawPen().g_clip_w = W;
  frameState().g_chrome_base_alpha = 1.0f;
  render_tvs_range(2, 6);
  fontState().g_cf = cf;
  drawPen().g_clip_w = clip_w;
  frameState().g_chrome_base_alpha = base;
  drawPen().g_draw_alpha = alpha;
  if (frameState().g_overlay) frameState().g_overlay->draw();
  if (frameHooks().over_all) frameHooks().over_all();
  // The caption comes last so that nothing covers its buttons.
  render_caption_buttons(W);
}

static void terminal_frame(const ShownTab* d, int W, int H) {
  const Term* t = d->term;
  const float cw = float(font_cell_w(fontState().g_cf)), ch = float(font_cell_h(fontState().g_cf));
  const float s = float(font_scale(fontState().g_cf)), u = float(fontState().g_scale);
  const float ox = float(text_left()), oy = float(text_top());
  chrome_tv_clock();
  tab_layout();
  int P = fontState().g_embed ? 0 : panel_term_column();
  int ptop = 0, pend = 0;
  panel_term_rows(&ptop, &pend);
  if (fontState().g_embed) {
    displayState().g_display.reset(), displayState().g_display_term = nullptr;
  } else {
    // Must run before any row is read, since frame_row and draw_cursor prefer the copy it
    // prepares.
    chrome_prepare_display_internal(t, P, ptop, pend - ptop, 1);
    // The automatic placement may have moved the panel.
    P = panel_term_column();
    panel_term_rows(&ptop, &pend);
  }
  chrome_tv_prepare(d->term);
  if (frameState().g_overlay) frameState().g_overlay->layout(d->term);

  // Backgrounds: the clear colour is the look's background, so only other colours cost a quad.
  for (int r = 0; r < t->rows; r++) {
    int n;
    const Cell* row = frame_row(t, r, &n);
    // Rows hold only their used cells; a selection must also colour the empty ones up to the last
    // column.
    int last = pointerState().g_sel_on ? t->cols : n;
    for (int c = 0; c < last; c++) {
      uint32_t bg = cell_background(d, row, n, c, r);
      if (bg != lookState().g_look.background)
        fill_rect(ox + float(c) * cw, oy + float(r) * ch, ox + float(c + 1) * cw, oy + float(r + 1) * ch, int(bg), 1);
    }
  }
  // The panel lies over the backgrounds but under the text drawn next.
  render_tabbar(W, H);
  if (!fontState().g_embed) drawPen().g_draw_alpha = 1;

  for (int r = 0; r < t->rows; r++) {
    int n;
    const Cell* row = frame_row(t, r, &n);
    float y = oy + float(r) * ch, bottom = y + ch;
    if (!fontState().g_embed) {
      // An empty span by default; the call may widen it to the columns where text reaches into the
      // panel. Their backgrounds are painted again, default colour included, because the panel has
      // just covered them.
      int start = P, end = P;
      chrome_intrusion_span_at(r, P, ptop, pend, &start, &end);
      for (int c = start; c < end; c++)
        fill_rect(ox + float(c) * cw, y, ox + float(c + 1) * cw, bottom, int(cell_background(d, row, n, c, r)), 1);
    }
    for (int c = 0; c < n; c++) {
      const Cell& cell = row[c];
      if ((cell.wide & 8) && d->kind == 3) {
        picture_cell_draw(d->page, cell, c, r, ox, oy, int(cw), int(ch));
        continue;
      }
      // Codes below 0x21 have no visible glyph, and the right half of a wide character is already
      // covered by its left half.
      if (cell.cp < 0x21 || cell.wide == WIDE_RIGHT || (cell.wide & 8)) continue;
      uint32_t fg, bg;
      cell_colors(cell, &fg, &bg);
      if ((cell.attr & ATTR_HIDDEN) || fg == bg) continue;
      float x = ox + float(c) * cw;
      set_rgba(fg, 1.0f);
      int cells = cell.wide == WIDE_LEFT ? 2 : 1;
      draw_cell_glyph(t, cell.cp, x, y, cells);
      uint32_t base = term_base_cp(t, cell.cp);
      // Bold is a second strike one font pixel to the right. Box drawing and block characters
      // (U+2500 to U+259F) are left out, as the shift would spill over the cell edges where they
      // join.
      if ((cell.attr & ATTR_BOLD) && !(base >= 0x2500 && base <= 0x259F)) {
        set_rgba(fg, 1.0f);
        draw_cell_glyph(t, cell.cp, x + s, y, cells);
      }
    }
    // A second pass lays the lines over the row's glyphs. It does not test for blanks, so
    // underlined spaces get their line.
    for (int c = 0; c < n; c++) {
      const Cell& cell = row[c];
      if (cell.wide & 8) continue;
      bool under = cell.attr & ATTR_UNDERLINE, strike = cell.attr & ATTR_STRIKE, link = cell.link != 0;
      if (!under && !strike && !link) continue;
      uint32_t fg, bg;
      cell_colors(cell, &fg, &bg);
      if ((cell.attr & ATTR_HIDDEN) || fg == bg) continue;
      float x = ox + float(c) * cw;
      // A link without an underline is dotted, u on and u off: a 12-pixel cell with u = 1 gets six
      // dots.
      if (link && !under)
        for (float off = 0; off < cw; off += 2 * u) fill_rect(x + off, bottom - u, x + off + u, bottom, int(fg), 0.6f);
      if (under) fill_rect(x, bottom - u, x + cw, bottom, int(fg), 1);
      if (strike) {
        float mid = y + float(int(ch) / 2);
        fill_rect(x, mid, x + cw, mid + u, int(fg), 1);
      }
    }
  }
  kitty_draw(t, ox, oy, cw, ch);
  draw_cursor(t, ox, oy, cw, ch, u);
  draw_scroll_bar(t, ox, oy, cw, ch, u);
  if (winState().g_top_hover) {
    float T = fontState().g_embed ? 0 : float(font_cell_h(fontState().g_font));
    fill_rect(0, 0, float(W) - 138 * u, T, int(lookState().g_look.panel), 0.55f);
  }
  // Draws the panel a second time, now over the text, while it is hovered, the mouse is on a
  // floating view outside a selection drag, or a preview is active.
  if (!fontState().g_embed &&
      (chrome_hovered() ||
       (!pointerState().g_sel_drag && chrome_any_tv_contains(pointerState().g_mouse_x, pointerState().g_mouse_y)) ||
       chrome_preview_active()))
    render_tabbar(W, H);
  frame_tail(W);
}

// A browser tab in native view: its page image (or the waiting text), the panel over it, then
// the floating views and the caption.
static void page_frame(const ShownTab* d, int W, int H) {
  page_image_draw(d->page, W, H);
  chrome_tv_clock();
  tab_layout();
  chrome_tv_prepare(d->term);
  if (frameState().g_overlay) frameState().g_overlay->layout(d->term);
  render_tabbar(W, H);
  // Drawing the panel may leave another opacity behind, and frame_tail starts from this one.
  drawPen().g_draw_alpha = 1;
  frame_tail(W);
}

void render() {
  const ShownTab* d = display_tab();
  int W = 0, H = 0;
  client_size(&W, &H);
  int cw = font_cell_w(fontState().g_cf), ch = font_cell_h(fontState().g_cf);
  // Whole cells only, inside the margins.
  const int left = text_left(), top = text_top(), pad = text_pad();
  // Dividing and multiplying back rounds down to whole cells: 487 pixels with 12-pixel cells and
  // no margins give 480. The max keeps a window smaller than its margins at zero cells.
  drawPen().g_clip_w = left + std::max(W - left - pad, 0) / cw * cw;
  drawPen().g_clip_h = top + std::max(H - top - pad, 0) / ch * ch;
  // Drops the quads of the previous frame before any are added.
  quadList().g_ninst = 0;
  if (gpuState().g_device) gpuState().g_device->begin_frame(W, H, lookState().g_look.background);
  if (panelState().g_pane_grid && !fontState().g_embed) {
    render_grid_frame(W, H);
    return;
  }
  if (!d) {
    chrome_tv_clock();
    chrome_tv_prepare(nullptr);  // no text to float over: no view is placed
    render_tabbar(W, H);
    render_caption_buttons(W);
    return;
  }
  if (d->kind == 3 && d->native) {
    // The previewed tab's cells show while a preview holds; without one the panel's placement
    // starts over, as the page has no text to keep clear of.
    if (!chrome_preview_active()) {
      chrome_motion_reset();
      page_frame(d, W, H);
      return;
    }
  }
  terminal_frame(d, W, H);
}

}  // namespace term
