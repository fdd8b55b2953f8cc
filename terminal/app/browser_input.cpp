// What the window hands the active browser tab: keys, text, the pointer and the wheel in the
// order the browser takes them before the terminal's own handling, the overlays drawn over the
// page, and what the browser asks of the window in return.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "platgui/events.h"
#include "platgui/window.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/browser_tabs.h"
#include "termapp/mouse.h"
#include "termapp/tab.h"
#include "termapp/window.h"

namespace {

// Looks a browser tab up by id. An unknown id and a tab of another kind both give null, which the
// per-tab methods below turn into zeros, an empty string or false instead of an error.
Tab* browser_tab_of(uint32_t id) {
  const int i = tab_index(id);
  Tab* t = i >= 0 ? tabReg().g_tabs[i] : nullptr;
  return t && t->kind == KIND_BROWSER ? t : nullptr;
}

// Held to at least 1 because cell sizes are divisors in the column and row sums below; a font that
// reports 0 would otherwise divide by zero.
int font_w() { return std::max(1, term::font_cell_w(term::fontState().g_font)); }
int font_h() { return std::max(1, term::font_cell_h(term::fontState().g_font)); }

// The caption buttons' width in cells of the terminal font.
int caption_cols() {
  if (term::fontState().g_embed) return 0;
  // Rounded up so that the last, partly covered column counts as taken: at scale 1 with cells 9
  // pixels wide, (138 + 8) / 9 gives 16 columns, where plain division would give 15 and leave 3
  // pixels uncovered.
  return (138 * std::max(1, term::fontState().g_scale) + font_w() - 1) / font_w();
}

uint32_t colour(panes::OverlayColour c) {
  const term::LookColors& l = term::lookState().g_look;
  switch (c) {
    case panes::OverlayColour::Foreground: return l.foreground;
    case panes::OverlayColour::Accent: return l.cursor;
    case panes::OverlayColour::Selection: return l.selection;
    case panes::OverlayColour::Panel: return l.panel;
    case panes::OverlayColour::Raised: return l.panel_raised;
    case panes::OverlayColour::Line: return l.outline;
    case panes::OverlayColour::Dim: return l.dim;
    case panes::OverlayColour::Palette4: return term::lookState().PAL[4];
  }
  // Reached by a value outside the cases; with no default in the switch, a compiler can still warn
  // when a new overlay colour is left out.
  return l.foreground;
}

}  // namespace

// The gate for input and drawing here: null without an active tab, on a tab that is no browser, or
// while g_cutie_focus_id is set. Handlers then return false, so the event stays with their caller.
// A non-null page also means active_tab() is non-null, which later code relies on when it uses the
// tab unchecked.
panes::BrowserPage* BrowserTabs::active_page() {
  Tab* t = active_tab();
  if (!t || t->kind != KIND_BROWSER || term::viewsState().g_cutie_focus_id != 0) return nullptr;
  return page_of(t->id);
}

// Collects the window's state for one event, in window pixels, so that the browser code need not
// read the terminal's globals. It is built afresh per event because fonts, layout and drags can
// change in between.
panes::PointerView BrowserTabs::pointer_view(int x, int y, bool on_panel) {
  panes::PointerView v;
  int h = 0;
  term::client_size(&v.window_width, &h);
  v.left = term::text_left();
  v.top = term::text_top();
  v.cell_w = font_w();
  v.cell_h = font_h();
  v.caption_cols = caption_cols();
  v.on_panel = on_panel;
  v.in_mini = term::chrome_any_tv_contains(x, y) != 0;
  // A drag slot counts from 0, so the test is >= 0 where the other three are plain flags.
  v.dragging = term::panelState().g_panel_dragging || term::viewsState().g_tv_drag_slot >= 0 ||
               term::pointerState().g_sel_drag || term::pointerState().g_sb_drag;
  v.preview = term::chrome_preview_active() != 0;
  return v;
}

// False leaves the key to the terminal, so the exceptions must come before browser_key, which
// would otherwise see them first. Ctrl+Shift+Tab is let through by the Ctrl+Shift branch, plain
// Ctrl+Tab by the check after it, and Ctrl+Alt+1 to 9 by the last.
bool BrowserTabs::key(int vk, int mods) {
  panes::BrowserPage* p = active_page();
  if (!p) return false;
  const bool ctrl = mods & plat::GUI_CTRL, shift = mods & plat::GUI_SHIFT, alt = mods & plat::GUI_ALT;
  // The terminal's own: tab switching and Ctrl+Shift shortcuts (Ctrl+Shift+M switches the view).
  if (ctrl && shift && !alt) {
    if (vk != 'M') return false;
    browser_->browser_command(*p, 0);
    return true;
  }
  if (vk == plat::VK_TAB && ctrl && !shift && !alt) return false;
  if (ctrl && alt && vk >= '1' && vk <= '9') return false;
  return browser_->browser_key(*p, vk, ctrl, shift, alt);
}

bool BrowserTabs::text(const std::string& utf8, bool alt) {
  panes::BrowserPage* p = active_page();
  if (!p) return false;
  // Alt+D's "d" would land in the address it opens.
  if (alt) return true;
  browser_->browser_text(*p, utf8);
  return true;
}

bool BrowserTabs::key_up(int vk) {
  panes::BrowserPage* p = active_page();
  return p && browser_->browser_key_up(*p, vk);
}

bool BrowserTabs::command(int c) {
  panes::BrowserPage* p = active_page();
  if (!p) return false;
  browser_->browser_command(*p, c);
  return true;
}

bool BrowserTabs::nav_at(int x, int y) {
  panes::BrowserPage* p = active_page();
  return p && browser_->nav_contains(pointer_view(x, y, false), x, y);
}

// Kind 0 is a press, 1 a release and anything else a move. For a left press the order decides who
// gets it: the browser's own bar and overlays, then the page's native view, then the links of the
// text view. False hands the event back to the terminal.
bool BrowserTabs::mouse(int kind, int button, int x, int y, int clicks, int held, bool on_panel) {
  panes::BrowserPage* p = active_page();
  if (!p) return false;
  panes::Browser& b = *browser_;
  const panes::PointerView v = pointer_view(x, y, on_panel);
  const bool grid = pane_grid();
  Tab* t = active_tab();
  if (kind == 0 && button == MB_LEFT) {
    // Must run before the next line, which reads the nav_hover it updates.
    b.nav_hover_at(*p, v, x, y);
    const bool bar = b.nav_hover && b.nav_contains(v, x, y);
    // Over a panel the browser's interface gets the press just when the bar is showing under the
    // pointer or the address is being edited; other panel presses belong to the panel.
    if (!grid && (!on_panel || bar || p->edit_mode == panes::EDIT_ADDRESS) && b.ui_mouse(*p, v, x, y)) return true;
    if (on_panel) return false;
    // The click count is folded to 1 or 2 by parity: presses 1, 2, 3, 4 in a row arrive as 1, 2,
    // 1, 2, so a third quick press starts a new single click.
    if (b.native_mouse(*p, v, 0, 0, x, y, clicks >= 2 && clicks % 2 == 0 ? 2 : 1)) {
      b.native_drag = true;
      return true;
    }
    if (!grid && !t->native_view) {
      const int col = (x - v.left) / v.cell_w, row = (y - v.top) / v.cell_h;
      const int W = t->term.cols;
      // The pixel checks on x and y are needed beside the cell checks: integer division rounds
      // toward zero, so a press one pixel left of the text would still give column 0.
      if (x >= v.left && y >= v.top && col < W && row < p->view_rows) {
        // The map runs row by row: with 80 columns, row 3 and column 2 give entry 242. The size
        // check covers a map shorter than the grid, and an entry of 0 means no action there.
        const size_t at = size_t(row) * size_t(W) + size_t(col);
        if (at < p->action_map.size() && p->action_map[at]) {
          b.browser_action(*p, p->action_map[at]);
          return true;
        }
      }
    }
    return false;
  }
  if (kind == 0) {
    if (on_panel) return false;
    if (b.native_mouse(*p, v, 0, button, x, y, 1)) return true;
    // The page has had its chance at the right button by now; the browser's own menu opens when it
    // did not take it.
    if (button == MB_RIGHT && !grid) {
      b.browser_context(*p, v, x, y);
      return true;
    }
    return false;
  }
  if (kind == 1) {
    if (button == MB_LEFT) {
      // A left release goes to the page just when its press did, so the page never sees a release
      // without a press. The flag is cleared first, which ends the drag whatever the page answers.
      if (!b.native_drag) return false;
      b.native_drag = false;
      return b.native_mouse(*p, v, 1, 0, x, y, 1);
    }
    return b.native_mouse(*p, v, 1, button, x, y, 1);
  }
  // During a drag moves go straight to the page, past the hover check, so dragging across the top
  // does not bring up the bar.
  if (b.native_drag) return b.native_mouse(*p, v, 2, 0, x, y, 0);
  b.nav_hover_at(*p, v, x, y);
  // Right wins when both buttons are held; -1 says that neither is.
  const int with = (held & HELD_RIGHT) ? 2 : (held & HELD_MIDDLE) ? 1 : -1;
  return b.native_mouse(*p, v, 2, with, x, y, 0);
}

bool BrowserTabs::wheel(int x, int y, int delta) {
  panes::BrowserPage* p = active_page();
  if (!p) return false;
  panes::Browser& b = *browser_;
  const int notches = panes::wheel_notches(delta);
  const panes::PointerView v = pointer_view(x, y, false);
  // Signs flip here: the overlays and the text view count rows downward, so one positive notch
  // becomes -1 for them and -3 rows for the page, while the native view gets the notches as they
  // are.
  if (!pane_grid() && b.ui_scroll(*p, v, y, -notches)) return true;
  if (!v.in_mini && b.native_wheel(*p, v, x, y, notches)) return true;
  if (active_tab()->native_view) return false;
  b.browser_scroll(*p, -3 * notches);
  return true;
}

bool BrowserTabs::pointer(int x, int y, int& shape) {
  panes::BrowserPage* p = active_page();
  if (!p || pane_grid() || term::chrome_any_tv_contains(x, y)) return false;
  const int32_t hover = browser_->hover_link(*p, pointer_view(x, y, false), x, y);
  // Marks the layout and repaints on a change of link alone, so moving within one link costs no
  // redraw.
  if (hover != p->hover_action) {
    p->hover_action = hover;
    p->layout_dirty = true;
    repaint();
  }
  switch (browser_->ui_move(*p, pointer_view(x, y, false), x, y)) {
    case panes::POINTER_IBEAM: shape = int(Pointer::IBeam); return true;
    case panes::POINTER_HAND: shape = int(Pointer::Hand); return true;
    case panes::POINTER_ARROW: shape = int(Pointer::Arrow); return true;
    default: return false;
  }
}

void BrowserTabs::draw(const panes::OverlayList& list, int ox, int oy) {
  const float cw = float(font_w()), ch = float(font_h()), u = float(std::max(1, term::fontState().g_scale));
  const float alpha = term::drawPen().g_draw_alpha;
  const term::FontFace* saved = term::fontState().g_cf;
  // Positions are computed from this font's cells, so glyphs must be drawn with it too; the
  // previous font is put back at the end for whoever draws next.
  term::fontState().g_cf = term::fontState().g_font;
  for (const panes::OverlayDraw& d : list) {
    const float x = float(ox) + float(d.col) * cw, y = float(oy) + float(d.row) * ch;
    const int rgb = int(colour(d.colour));
    switch (d.kind) {
      case panes::OverlayDraw::Fill:
        term::fill_rect(x, y, x + float(d.w) * cw, y + float(d.h) * ch, rgb, alpha * d.alpha);
        break;
      case panes::OverlayDraw::BottomLine:
        term::fill_rect(x, y + ch - u, x + float(d.w) * cw, y + ch, rgb, alpha);
        break;
      case panes::OverlayDraw::TopLine: term::fill_rect(x, y, x + float(d.w) * cw, y + u, rgb, alpha); break;
      case panes::OverlayDraw::Caret: term::fill_rect(x, y, x + u, y + ch, rgb, alpha); break;
      case panes::OverlayDraw::Text: {
        int col = 0;
        for (size_t i = 0; i < d.text.size();) {
          auto [cp, n] = base::decodeRune(std::string_view(d.text).substr(i));
          // Steps at least one byte even when the decoder reports none, or the loop would not end.
          i += n ? n : 1;
          const int w = cp_width(cp);
          if (w <= 0) continue;
          // A wide character that would cross the edge is dropped whole: with d.w at 5 and column
          // 4 reached, a two-column one stops the text.
          if (col + w > d.w) break;
          if (cp > ' ') {
            term::set_rgba(uint32_t(rgb), alpha);
            term::draw_glyph(int(cp), x + float(col) * cw, y, w);
          }
          col += w;
        }
        break;
      }
    }
  }
  term::fontState().g_cf = saved;
}

void BrowserTabs::draw_overlays() {
  panes::BrowserPage* p = active_page();
  Tab* t = active_tab();
  if (!p || term::chrome_preview_active() || pane_grid()) return;
  panes::OverlayView v;
  v.cols = t->term.cols;
  v.rows = t->term.rows;
  // The inspector, box and menu sit in the tab's grid; the address bar in the window's columns.
  draw(panes::browser_draw_overlay(*p, v), term::text_left(), term::text_top());
}

// The bar stays hidden during selections and drags, so it does not cover what the user is marking.
void BrowserTabs::draw_nav() {
  panes::BrowserPage* p = active_page();
  Tab* t = active_tab();
  if (!p || !browser_->nav_hover || pane_grid() || term::chrome_preview_active() || term::pointerState().g_sel_on ||
      term::pointerState().g_sel_drag || term::pointerState().g_sb_drag || term::panelState().g_panel_dragging)
    return;
  panes::OverlayView v;
  v.cols = t->term.cols;
  v.rows = t->term.rows;
  int h = 0;
  term::client_size(&v.window_width, &h);
  v.cell_w = font_w();
  v.caption_cols = caption_cols();
  v.native = t->native_view;
  v.address = t->browser_url;
  draw(panes::browser_nav_overlay(*p, v), 0, 0);
}

void BrowserTabs::beep() { win_beep(); }

void BrowserTabs::set_clipboard(const std::string& text) { set_clipboard_utf8(text.data(), text.size()); }

std::string BrowserTabs::clipboard() {
  std::string data;
  if (!plat::guiClipboardText(&data)) return {};
  return data;
}

void BrowserTabs::focus() { win_take_focus(); }

void BrowserTabs::grid(uint32_t tab_id, int& cols, int& rows) {
  Tab* t = browser_tab_of(tab_id);
  cols = t ? t->term.cols : 0;
  rows = t ? t->term.rows : 0;
}

void BrowserTabs::pointer_cell(int& col, int& row) {
  // Clamped on the left and top alone: a pointer over the margin counts as column or row 0, while
  // one past the grid's far edge gives a number beyond its size.
  col = std::max(0, term::pointerState().g_mouse_x - term::text_left()) / font_w();
  row = std::max(0, term::pointerState().g_mouse_y - term::text_top()) / font_h();
}

panes::GridPanel BrowserTabs::panel(uint32_t) { return shown_panel(); }

bool BrowserTabs::native_view(uint32_t tab_id) {
  Tab* t = browser_tab_of(tab_id);
  return t && t->native_view;
}

void BrowserTabs::set_native_view(uint32_t tab_id, bool on) {
  // Records the switch without preparing or repainting; sync does both.
  if (Tab* t = browser_tab_of(tab_id)) {
    t->native_view = on;
    t->layout_key[0] = -1;
  }
}

bool BrowserTabs::pane_grid() { return term::panelState().g_pane_grid != 0; }

std::string BrowserTabs::address(uint32_t tab_id) {
  Tab* t = browser_tab_of(tab_id);
  return t ? t->browser_url : std::string();
}

void BrowserTabs::new_tab(uint32_t beside, const std::string& url) { (void)new_tab(url, beside, false, {}); }

void BrowserTabs::open_welcome(uint32_t beside) { (void)new_tab("vexmoor:welcome", beside, false, {}); }

void BrowserTabs::close_tab(uint32_t tab_id) {
  const int i = tab_index(tab_id);
  // The :: reaches the free function, which takes an index, where this method takes an id; without
  // it the call would be this method again.
  if (i >= 0) ::close_tab(i);
}

void BrowserTabs::copy_selection() { sel_copy(); }

void BrowserTabs::clear_selection() { term::pointerState().g_sel_on = 0; }

void BrowserTabs::sync(uint32_t) {
  // The tab is laid out again and the page's frames start or stop.
  prepare_shown(active_tab());
  repaint();
}

std::vector<int16_t> BrowserTabs::screen_actions(uint32_t tab_id) {
  Tab* t = browser_tab_of(tab_id);
  panes::BrowserPage* p = page_of(tab_id);
  if (!t || !p) return {};
  // Prepared first so that the copied map matches the tab's present layout, also for a tab that is
  // not showing.
  prepare(t);
  return p->action_map;
}
