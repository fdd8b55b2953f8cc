// The tab views' drawing and hit test. Each view lends its rows, x and width to the side
// panel's drawers while it is drawn, so its quads go through the panel's capture: a card gives
// way to the terminal text under it as the panel does, a mini view never does.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <utility>

#include "plat/sysinfo.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// The view's cells: those of the panel's grid, which are the text's.
int cw() { return panel_cell_w(); }
int ch() { return panel_cell_h(); }
// Panel rows count from the client's top, the views' rows from the text's; the pane grid's
// rail places its cards in client rows.
int row_offset() { return panelState().g_pane_grid ? 0 : text_top() / ch(); }

// The view's rows in client rows, as drawn and hit: the Settings card's are the menu's.
PanelLayout client_rows(int s, const TabView& v) {
  if (s == 0) return settings_card_layout(v.r);
  PanelLayout L;
  L.top_row = v.r.y + row_offset();
  L.end_row = L.top_row + v.r.h;
  // These rows do not exist outside the Settings card; -1 equals no row on screen, so comparing
  // them with a real row fails.
  L.settings_row = L.section_row = L.settings_list_row = -1;
  return L;
}

// Decodes UTF-8: the lead byte gives the number of continuation bytes and loses its marker bits.
// For U+00B7 the bytes C2 B7 give n = 1, C2 masked with 1F is 02, and 02 << 6 | 37 is B7. Code
// points above FFFF are dropped, as one char16_t cannot hold them.
std::u16string u16(const char* s) {
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
    char32_t c = *p;
    int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (n) c &= 0x3F >> n;
    p++;
    // Testing *p stops a sequence cut short by the terminator from reading past the end of the
    // string.
    for (int i = 0; i < n && *p; i++, p++) c = c << 6 | (*p & 0x3F);
    if (c < 0x10000) out.push_back(char16_t(c));
  }
  return out;
}

// A text on the view's row from a column, cut to `columns` cells.
void text_at(const std::u16string& text, int col, int row, uint32_t rgb, int columns) {
  // A caller may subtract more than a narrow view has, as with w - 8; nothing is drawn then.
  if (columns <= 0) return;
  std::u16string cut;
  int used = 0;
  for (char16_t c : text) {
    // A double-width character that would cross the limit ends the text instead of being halved: 3
    // columns hold one such character, not two.
    const int w = cp_width(c);
    if (used + w > columns) break;
    cut.push_back(c);
    used += w;
  }
  grid_text(cut.c_str(), col, row, int(rgb));
}

// Both edges are computed from cell numbers, so neighbouring fills meet without a gap or an
// overlap.
void fill_cells(int col, int row, int n, uint32_t rgb) {
  fill_rect(float(col * cw()), float(row * ch()), float((col + n) * cw()), float((row + 1) * ch()), int(rgb), 1);
}

// Looks the id up at width 0 and asks again at the real width just for the match. Id 0 stands for
// no tab. On failure the result is null and *out keeps what it had.
const PanelTab* find_tab(uint32_t id, int columns, PanelTab* out) {
  if (!panelState().g_panel_source || id == 0) return nullptr;
  for (int i = 0; i < panelState().g_panel_source->tab_count(); i++) {
    PanelTab t = panelState().g_panel_source->tab(i, 0);
    if (t.id != id) continue;
    *out = columns > 0 ? panelState().g_panel_source->tab(i, columns) : t;
    return out;
  }
  return nullptr;
}

// Gives 0 when there is no source or its active index is out of range, the value find_tab takes
// for no tab.
uint32_t active_tab_id() {
  if (!panelState().g_panel_source) return 0;
  const int a = panelState().g_panel_source->active_index();
  return a >= 0 && a < panelState().g_panel_source->tab_count() ? panelState().g_panel_source->tab(a, 0).id : 0;
}

// The screen a mini view shows, rebuilt only when what it is built from changed.
bool mini_screen(int slot, const Term* t, int cols, int rows) {
  TabView& v = viewsState().g_tvs[slot];
  MiniViewScreen& m = viewsState().g_cuties[slot];
  if (!t || t->cols < 1 || t->cols > 48000 || t->rows < 1) return false;
  // History belongs to the main screen; on the alternate one the grid's rows are the whole supply.
  const int hist = t->alt ? 0 : t->hist_count;
  // The newest rows are hashed, at most 128 and at most 48000 cells. With 400 columns, 50 rows and
  // 1000 history lines n is 120 and the first line is 930, so 70 lines come from history and 50
  // from the grid.
  const int n = std::min({48000 / t->cols, 128, t->rows + hist});
  if (n < 1 || n > 128 || cols > 258 || rows > 130) return false;
  uint64_t h = 0x14650fb0739d0383ULL;
  auto word = [&](uint64_t x) {
    h ^= x;
    h *= 0x100000001b3ULL;
  };
  word(v.tab_id);
  word(uint32_t(t->cols) | uint64_t(uint32_t(n)) << 32);
  word(uint32_t(cols) | uint64_t(uint32_t(rows)) << 32);
  // The cursor flag takes bit 63, which is free as long as cy is not negative.
  word(uint32_t(t->cx) | uint64_t(uint32_t(t->cy)) << 32 | uint64_t(t->cursor_on) << 63);
  word(uint64_t(uint32_t(v.scroll)) | uint64_t(t->alt) << 32);
  word(uint64_t(t->base_line) ^ uint64_t(hist));
  for (int k = 0; k < n; k++) {
    const int line = hist + t->rows - n + k;
    // A history line that cannot be had stays null with length 0, so the cell loop below does not
    // touch it.
    const Cell* row = nullptr;
    int len = 0;
    if (line < hist) {
      if (const HistLine* hl = term_hist_line(t, line)) row = hl->cells, len = std::min(hl->len, t->cols);
    } else {
      row = t->grid[t->alt][line - hist], len = t->cols;
    }
    // Hashing the length keeps the end of one row from passing for the start of the next.
    word(uint64_t(len));
    for (int x = 0; x < len; x++) {
      word(row[x].cp | uint64_t(row[x].fg) << 32);
      word(row[x].bg | uint64_t(row[x].attr) << 32 | uint64_t(row[x].wide) << 40 | uint64_t(row[x].link) << 48);
    }
  }
  if (h != m.hash || m.cells.empty()) {
    // The new screen is built aside, so a failed build leaves the old one and its hash in place
    // and the next call tries again.
    MiniViewScreen built;
    if (!mini_view_build(&built, t, cols, rows, v.scroll)) return false;
    built.hash = h;
    m = std::move(built);
  }
  // The scroll the screen was built with goes back to the view. If it differs from the one asked
  // for, the next call hashes the new value and builds once more.
  v.scroll = m.scroll;
  return true;
}

// Draws the cell's first code point across its full width and the others over it, one cell wide.
// In a double-width cell they start half a cell in, which centres them: with 10-pixel cells, 5
// pixels into 20.
void draw_cell_text(const Term* t, const Cell& c, float x, float y, int cells, uint32_t fg) {
  uint32_t cps[TERM_CLUSTER_MAX];
  const int n = term_cell_cps(t, c.cp, cps);
  set_rgba(fg, 1);
  draw_glyph(int(cps[0]), x, y, cells);
  for (int i = 1; i < n; i++) draw_glyph(int(cps[i]), cells == 2 ? x + float(cw()) / 2 : x, y, 1);
  const uint32_t base = term_base_cp(t, c.cp);
  // Bold is a second strike of the first glyph, shifted by the scale. Box-drawing and block
  // characters (2500 to 259F) are left out, because the shift would thicken lines and spill blocks
  // into the next cell.
  if ((c.attr & ATTR_BOLD) && !(base >= 0x2500 && base <= 0x259F)) {
    set_rgba(fg, 1);
    draw_glyph(int(cps[0]), x + float(fontState().g_scale), y, cells);
  }
}

// The mini view's body: the re-wrapped screen from the view's column 1, row 1.
void draw_mini_body(int slot, const Term* t, int top_row) {
  const TabView& v = viewsState().g_tvs[slot];
  const MiniViewScreen& m = viewsState().g_cuties[slot];
  // The border takes one cell on each side. The cached screen may also be smaller than the view,
  // so the lesser size wins and the indexing below stays inside m.cells.
  const int rows = std::min(m.rows, v.r.h - 2), cols = std::min(m.cols, v.r.w - 2);
  const float u = float(fontState().g_scale);
  // Backgrounds are painted in a pass of their own, or the next cell's background would cover the
  // overhang of a bold glyph or the right half of a wide one.
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      const Cell& cell = m.cells[size_t(r * m.cols + c)];
      uint32_t fg, bg;
      cell_colors(cell, &fg, &bg);
      fill_cells(1 + c, top_row + 1 + r, 1, bg);
    }
  for (int r = 0; r < rows; r++) {
    const float y = float((top_row + 1 + r) * ch()), bottom = y + float(ch());
    for (int c = 0; c < cols; c++) {
      const Cell& cell = m.cells[size_t(r * m.cols + c)];
      // The left half has already drawn both cells, along with their underline and strike.
      if (cell.wide == WIDE_RIGHT) continue;
      const int cells = cell.wide == WIDE_LEFT ? 2 : 1;
      // A wide character in the last visible column has no room for its right half and is left
      // out.
      if (c + cells > cols) continue;
      uint32_t fg, bg;
      cell_colors(cell, &fg, &bg);
      const float x = float((1 + c) * cw());
      if (cell.cp > 32 && !(cell.wide & 8)) draw_cell_text(t, cell, x, y, cells, fg);
      if ((cell.attr & ATTR_UNDERLINE) || cell.link)
        fill_rect(x, bottom - u, x + float(cw() * cells), bottom, int(fg), 1);
      if (cell.attr & ATTR_STRIKE) {
        const float mid = y + float(ch() / 2);
        fill_rect(x, mid, x + float(cw() * cells), mid + u, int(fg), 1);
      }
    }
  }
  // The cursor shows while the view has the typing focus and is not scrolled back; a negative
  // index means the built screen has none.
  if (viewsState().g_cutie_focus_id == v.tab_id && v.scroll == 0 && m.cursor_index >= 0) {
    // The index counts cells at the built width: with m.cols = 26, index 55 is row 2, column 3.
    const int r = m.cursor_index / m.cols, c = m.cursor_index % m.cols;
    if (r < rows && c < cols) {
      const float x = float((1 + c) * cw()), bottom = float((top_row + 2 + r) * ch());
      fill_rect(x, bottom - 2 * u, x + float(cw()), bottom, int(lookState().g_look.cursor), 1);
    }
  }
}

// Draws diagonals running down and to the left. Each next one starts 3 pixels lower and is 3
// shorter, so they end on the same pixel row: with 8 by 16 cells the lengths are 5 and 2.
void draw_grip(float right, float bottom) {
  int n = std::min(cw() - 3, ch() - 5);
  float y0 = bottom - float(n + 2);
  set_rgba(lookState().g_look.faint, 1);
  while (n > 1) {
    for (int i = 0; i < n; i++)
      fill_rect(right - 4 - float(i), y0 + float(i), right - 3 - float(i), y0 + float(i) + 1,
                int(lookState().g_look.faint), 1);
    y0 += 3;
    n -= 3;
  }
}

// The outline of the view showing the active tab: two pixels inside its edge.
void draw_focus(const TabView& v, float width, int top_row, bool right_edge, bool join_top, bool join_bottom) {
  const float y0 = float(top_row * ch()), y1 = float((top_row + v.r.h) * ch());
  const int c = int(lookState().g_look.outline);
  if (right_edge) fill_rect(width - 1, y0, width, y1, c, 1);
  // With 4 pixels or less either way there is no room for an outline set 2 pixels in from both
  // edges.
  if (width <= 4 || y1 - y0 <= 4) return;
  // The clamp keeps the radius from 0 to 4 after the 2-pixel inset: 8 by 16 cells give min(4, 5) =
  // 4, less 2 is 2.
  const int r = std::clamp(std::min(cw() / 2, ch() / 3), 2, 6) - 2;
  const float a = 2, b = width - 2, top = y0 + 2, low = y1 - 2;
  // A joined end gets radius 0, so its lines run right into the corner, towards the neighbour.
  const float rt = join_top ? 0 : float(r), rb = join_bottom ? 0 : float(r);
  const float rl = v.r.x == 0 ? 0 : 1;  // no rounding against the window's left edge
  fill_rect(a + rl * rt, top, b - rt, top + 1, c, 1);
  fill_rect(a + rl * rb, low - 1, b - rb, low, c, 1);
  fill_rect(a, top + rl * rt, a + 1, low - rl * rb, c, 1);
  fill_rect(b - 1, top + rt, b, low - rb, c, 1);
  // The corners follow a circle of radius r.
  for (int i = 0; i < r; i++) {
    const int m = r - 1 - i;
    int k = 0;
    while (k < r && (r - 1 - k) * (r - 1 - k) + m * m > r * r) k++;
    const float dx = float(r - 1 - k), dy = float(i);
    if (!join_top) {
      if (rl > 0) fill_rect(a + dx, top + dy, a + dx + 1, top + dy + 1, c, 1);
      fill_rect(b - 1 - dx, top + dy, b - dx, top + dy + 1, c, 1);
    }
    if (!join_bottom) {
      if (rl > 0) fill_rect(a + dx, low - 1 - dy, a + dx + 1, low - dy, c, 1);
      fill_rect(b - 1 - dx, low - 1 - dy, b - dx, low - dy, c, 1);
    }
  }
}

std::string elapsed_line() {
  // The subtraction is unsigned, so it stays right when the tick count wraps between start and
  // now. While g_caf_on is not 1 the time reads 00:00:00; 3725000 ms reads 01:02:05.
  const uint32_t ms = viewsState().g_caf_on == 1 ? term_tick() - viewsState().g_caf_began : 0;
  const unsigned s = ms / 1000;
  char line[48];
  snprintf(line, sizeof line, "Elapsed %02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return line;
}

// Draws one view; the panel's globals are lent to it and given back by the caller.
void draw_view(int s, const PanelLayout& panel, float panel_x, float panel_fade, int hover, int hover_index) {
  TabView& v = viewsState().g_tvs[s];
  const bool card = s < 2;
  const PanelLayout L = client_rows(s, v);
  // The shared drawers work from g_chrome, so the view's rows must be in it before the first of
  // them is called.
  panelState().g_chrome = L;
  const float x = float(text_left() + v.r.x * cw());
  const float fade = v.alpha * v.anim_alpha;
  panelDraw().g_chrome_motion_alpha = fade;
  drawPen().g_chrome_surface_cols = v.r.w;
  // Joins: a card or view right on the panel's edge, or on another view's, in the same columns.
  panelDraw().g_chrome_join_top = panelDraw().g_chrome_join_bottom = 0;
  // A view joins the panel when both are 28 cells wide and share a left edge. end_row is one past
  // the last row, so equal numbers mean the two touch.
  if (v.r.w == 28 && x == panel_x && panel_fade > 0 && panel.end_row > panel.top_row) {
    if (L.top_row == panel.end_row) panelDraw().g_chrome_join_top = 1;
    if (L.end_row == panel.top_row) panelDraw().g_chrome_join_bottom = 1;
  }
  for (int o = 0; o < kViewSlots; o++) {
    const TabView& w = viewsState().g_tvs[o];
    if (o == s || !w.open || !w.placed || w.r.x != v.r.x || w.r.w != v.r.w) continue;
    if (w.r.y + w.r.h == v.r.y) panelDraw().g_chrome_join_top = 1;
    if (v.r.y + v.r.h == w.r.y) panelDraw().g_chrome_join_bottom = 1;
  }
  const float full = float(v.r.w * cw());
  // A view reaching past the clip edge is drawn at its visible width: x = 900, full = 224 and a
  // clip of 1000 give 100, with right_in false.
  const float width = std::min(full, float(drawPen().g_clip_w) - x);
  const bool right_in = x + full <= float(drawPen().g_clip_w);
  chrome_surface_begin(x, cw(), ch(), width, right_in, frameState().g_chrome_base_alpha * fade, v.r.x);
  drawPen().g_draw_alpha = frameState().g_chrome_base_alpha * fade;
  // The list and its failure flag are reset before recording starts, or the previous view's quads
  // would count as this one's.
  quadList().g_chrome_quad_count = 0;
  quadList().g_chrome_capture_failed = 0;
  quadList().g_chrome_capture = 1;

  const int w = v.r.w, top = L.top_row;
  for (int r = L.top_row; r < L.end_row; r++) {
    // Drawing on this surface is relative to the view's left edge, hence the 0.
    fill_rect(0, float(r * ch()), width, float((r + 1) * ch()), int(lookState().g_look.panel), 1);
    chrome_sides(r, lookState().g_look.outline);
  }
  PanelTab tab;
  // The label gets columns 1 to w - 8, the buttons w - 6, w - 4 and w - 2: at 28 cells, 1 to 20,
  // then 22, 24 and 26. chrome_tv_hit tests for w - 4 and w - 2, so drawing and hit test must
  // change together.
  const bool have_tab = !card && find_tab(v.tab_id, std::max(0, w - 8), &tab);
  if (card) {
    text_at(s == 0 ? u"Settings" : u"CAF \u00b7 awake", 1, top, lookState().g_look.panel_text, w - 8);
    char secs[16];
    snprintf(secs, sizeof secs, "%u", unsigned(chrome_tv_countdown(s)));
    text_at(u16(secs), w - 6, top, lookState().g_look.outline, 3);
    text_at(u"\u00d7", w - 2, top, lookState().g_look.dim, 1);
  } else {
    if (w > 8 && have_tab) text_at(tab.label, 1, top, lookState().g_look.panel_text, w - 8);
    text_at(u"\u2195", w - 6, top, lookState().g_look.faint, 1);
    text_at(u"\u2197", w - 4, top, lookState().g_look.faint, 1);
    text_at(u"\u2212", w - 2, top, lookState().g_look.dim, 1);
  }
  chrome_sides(top, lookState().g_look.outline);
  chrome_rule(top, lookState().g_look.outline);

  if (s == 1) {
    const std::string lines[5] = {"-d  Display stays awake", "-i  System stays awake", elapsed_line(),
                                  keep_awake_power_line("/sys/class/power_supply"), "Keep lid open \u00b7 CAF to stop"};
    const uint32_t colours[5] = {lookState().g_look.dim, lookState().g_look.dim, lookState().g_look.faint,
                                 lookState().g_look.faint, lookState().g_look.outline};
    // The rows may use the last column: the lid line is 27 cells long.
    for (int i = 0; i < 5; i++)
      if (top + 1 + i < L.end_row) text_at(u16(lines[i].c_str()), 1, top + 1 + i, colours[i], w - 1);
  } else if (s >= 2) {
    MiniViewScreen& m = viewsState().g_cuties[s];
    // Set again after draw_mini_body has run, so a view left without a body is not marked as
    // drawn.
    m.drawn = 0;
    const bool browser = have_tab && tab.kind == 3;
    const Term* body = tab.term;
    // A browser tab's body comes from the hook at the inner size, two cells less each way for the
    // border. With no hook or no inner room it is null and the view keeps an empty frame.
    if (browser)
      body = viewsState().g_browser_view && w > 3 && v.r.h > 2 ? viewsState().g_browser_view(v.tab_id, w - 2, v.r.h - 2)
                                                               : nullptr;
    if (have_tab && body && w > 3 && v.r.h > 2 && mini_screen(s, body, w - 2, v.r.h - 2)) {
      draw_mini_body(s, body, top);
      m.drawn = 1;
      const bool typing = viewsState().g_cutie_focus_id == v.tab_id;
      text_at(u16(mini_view_status(typing, browser, v.scroll > 0)), 1, L.end_row - 1,
              typing ? lookState().g_look.cursor : lookState().g_look.outline, w - 3);
    }
  }
  if (s == 0) render_settings(hover, hover_index);
  const float bottom = float(L.end_row * ch());
  // A joined view leaves its bottom line out, so no line parts it from what lies below.
  if (!panelDraw().g_chrome_join_bottom) fill_rect(0, bottom - 1, width, bottom, int(lookState().g_look.outline), 1);
  const bool pointer_on =
      !pointerState().g_sel_drag && chrome_tv_contains(s, pointerState().g_mouse_x, pointerState().g_mouse_y);
  if (card) {
    chrome_round_edges();
    // Mini views pass 1 here; a card under the pointer does the same and so stays in front of the
    // text. A selection drag passing over it does not count.
    chrome_capture_end(pointer_on ? 1 : 0);
  } else {
    draw_grip(full, bottom);
    chrome_round_edges();
    // The previewed tab is the one on show, so its view is outlined as the active tab's is.
    const bool previewed = chrome_previewing() && v.tab_id == panelActs().g_tab_preview[1];
    if (!panelState().g_pane_grid && (v.tab_id == active_tab_id() || previewed))
      draw_focus(v, width, top, x + full >= float(drawPen().g_clip_w), panelDraw().g_chrome_join_top,
                 panelDraw().g_chrome_join_bottom);
    chrome_capture_end(1);
  }
  // Keeps what the settings rows were drawn from; chrome_tv_hit refuses to answer for the Settings
  // card once one of these has changed.
  v.drawn_settings_tab = settingsModel().g_settings_tab;
  v.drawn_settings_offset = settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0];
  v.drawn_font_count = settingsModel().g_font_menu_count;
}

}  // namespace

void render_tvs_range(int first, int end) {
  if (fontState().g_embed) return;
  // Everything the views borrow from the panel comes back as it was.
  const PanelLayout panel = panelState().g_chrome;
  // A g_chrome_x of 0 is taken as not set, and the panel's left edge is asked for instead.
  const float panel_x = drawPen().g_chrome_x != 0 ? drawPen().g_chrome_x : float(panel_x0());
  const float panel_fade = panelDraw().g_chrome_motion_alpha, saved_alpha = drawPen().g_draw_alpha;
  const int saved_cols = drawPen().g_chrome_surface_cols, jt = panelDraw().g_chrome_join_top,
            jb = panelDraw().g_chrome_join_bottom;
  const float saved_x = drawPen().g_chrome_x;
  const FontFace* saved_cf = fontState().g_cf;
  // The panel's remap is set aside because g_chrome_menu holds the remap of whichever view is
  // being drawn.
  PanelRemap panel_menu = std::move(panelState().g_chrome_menu);
  fontState().g_cf = fontState().g_font;
  for (int s = std::max(first, 0); s < std::min(end, kViewSlots); s++) {
    TabView& v = viewsState().g_tvs[s];
    if (!v.open || !v.placed) continue;
    // The Settings card lights what the pointer is on, as its last drawing answers it.
    int hover = 0, hover_index = 0;
    // This has to come before v.drawn is moved away below, since chrome_tv_hit reads it.
    if (s == 0 && pointerState().g_mouse_x >= 0 && pointerState().g_mouse_y >= 0)
      hover = chrome_tv_hit(pointerState().g_mouse_x, pointerState().g_mouse_y, &hover_index);
    panelState().g_chrome_menu = std::move(v.drawn);
    draw_view(s, panel, panel_x, panel_fade, hover, hover_index);
    // The remap made by this drawing returns to the view, where the next hit test reads it.
    v.drawn = std::move(panelState().g_chrome_menu);
  }
  panelState().g_chrome_menu = std::move(panel_menu);
  panelState().g_chrome = panel;
  drawPen().g_chrome_x = saved_x;
  panelDraw().g_chrome_motion_alpha = panel_fade;
  drawPen().g_draw_alpha = saved_alpha;
  drawPen().g_chrome_surface_cols = saved_cols;
  panelDraw().g_chrome_join_top = jt, panelDraw().g_chrome_join_bottom = jb;
  fontState().g_cf = saved_cf;
}

// The first slot containing the point settles the answer; slots after it are not asked. The pixel
// becomes a row and column of the view, and the remap from its last drawing tells which original
// column shows there.
int chrome_tv_hit(int px, int py, int* out) {
  for (int s = 0; s < kViewSlots; s++) {
    if (!chrome_tv_contains(s, px, py)) continue;
    const TabView& v = viewsState().g_tvs[s];
    const PanelRemap& d = v.drawn;
    const int x0 = text_left() + v.r.x * cw();
    if (d.alpha <= 0 || d.count <= 0 || py < 0) return 0;
    const int k = py / ch() - d.top;
    int c = (px - x0) / cw();
    if (k < 0 || k >= d.count || c < 0 || c >= v.r.w) return 0;
    const PanelLayout L = client_rows(s, v);
    // The remap is good only for the place, size and cell metrics it was drawn with. After a move,
    // a resize or a font change the answer is 0 until the view is drawn again.
    if (d.cols != v.r.w || d.x != float(x0) || d.cw != cw() || d.ch != ch() || d.top != L.top_row || d.count != v.r.h ||
        d.rows.size() < size_t(d.count))
      return 0;
    const PanelRemapRow& row = d.rows[size_t(k)];
    const int w = v.r.w, offset = settingsModel().g_setting_offset[settingsModel().g_settings_tab ? 1 : 0];
    if (s == 0) {
      if (v.drawn_settings_tab != settingsModel().g_settings_tab || v.drawn_settings_offset != offset ||
          v.drawn_font_count != settingsModel().g_font_menu_count)
        return 0;
      *out = 0;
    } else {
      *out = s;
    }
    // The grip answers in the last two columns of the bottom row: in a 28 by 9 view, columns 26
    // and 27 of row 8. The rest below the title is body.
    if (s >= 2 && k > 0) return k == v.r.h - 1 && c >= w - 2 ? ZONE_VIEW_RESIZE : ZONE_VIEW_BODY;
    if (k == 0) {
      // On a card that is not raised, columns from row.s up to row.e are the terminal text's and
      // do not hit. Elsewhere c becomes the column drawn there, or -1, which matches neither
      // button and so counts as title.
      if (!d.raised) {
        if (row.s < row.e && c >= row.s && c < row.e) return 0;
        c = row.shown[c] ? row.src[c] : -1;
      }
      if (c == w - 2) return ZONE_VIEW_CLOSE;
      if (s >= 2 && c == w - 4) return ZONE_VIEW_ACTIVATE;
      return ZONE_VIEW_TITLE;
    }
    // Below the title a column that is not shown gives no hit at all, unlike in the title row.
    if (!d.raised) {
      if (!row.shown[c]) return 0;
      c = row.src[c];
    }
    if (s == 1) return ZONE_VIEW_BODY;
    const int r = L.top_row + k;
    if (r == L.section_row) {
      *out = c >= 14 ? 1 : 0;
      return ZONE_SETTINGS_SECTION;
    }
    if (r < L.settings_list_row || r >= L.settings_list_row + L.settings_count) return ZONE_VIEW_BODY;
    // The list's first row may hold a pager. Its arrows return the direction in *out, its other
    // cells are inert, and without a pager hit the row falls through to be an ordinary item.
    if (r == L.settings_list_row) {
      int dir = 0;
      const int hit = chrome_page_hit(c, offset, L.settings_capacity, settings_section_total(), 0, &dir);
      if (hit == 1) return *out = dir, ZONE_SETTINGS_PAGER;
      if (hit == 2) return ZONE_INERT;
    }
    // List rows count from the page's offset: with offset 6, the third list row is item 8.
    const int item = offset + (r - L.settings_list_row);
    return viewHooks().g_settings_item_hit ? viewHooks().g_settings_item_hit(item, c, out) : ZONE_INERT;
  }
  return 0;
}

std::string keep_awake_power_line(const char* supply_root) {
  const plat::PowerStatus p = plat::powerStatus(supply_root);
  // An ac_line of 255 is treated as unknown, so it must be caught here; further down a value other
  // than 1 reads as on battery.
  if (!p.known || p.ac_line == 255) return "Power status unavailable";
  const char* word = p.ac_line == 1 ? "Plugged in" : "On battery";
  // A percentage outside 0 to 100 is left out, and the supply word stands alone. Mains, a battery
  // at 80 and charging give "Plugged in · 80% charging".
  if (!p.battery || p.percent < 0 || p.percent > 100) return word;
  char line[64];
  snprintf(line, sizeof line, "%s \u00b7 %d%%%s", word, p.percent, p.charging ? " charging" : "");
  return line;
}

}  // namespace term
