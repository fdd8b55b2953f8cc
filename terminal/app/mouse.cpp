// The window's mouse: presses, releases, motion and the wheel go to the terminal text, where
// they become reports to programs that asked for the mouse, selections, scroll-bar drags and
// Ctrl+clicked links. The side panel and the tab views take theirs first; the pane grid and the
// media and browser panes take nothing yet.
#include "termapp/mouse.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "render/cuties.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/cuties.h"
#include "termapp/keys.h"
#include "termapp/panel_tabs.h"
#include "termapp/scroll.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"
#include "ui/panel_actions.h"
#include "ui/settings_actions.h"
#include "ui/view_actions.h"
#include "ui/grid_actions.h"

namespace {

using term::pointerState;

// Buttons held since their press reached us; while any is held the pointer is captured, so
// leaving the window is not a leave.
int s_held = 0;
// Bit 0: a middle press went to the panel or a view, bit 1: a right press did; the matching
// release is theirs too, and is swallowed.
int s_aux_taken = 0;

// The last report, so that motion inside one cell is reported once.
struct LastReport {
  uint32_t tab = 0;
  int col = -1, row = -1, button = -1;
};
LastReport s_last;

// Parts of the window that take the mouse before the text does: the side panel (its blank
// cells drag the window through the caption's hit test).
bool chrome_at(int x, int y) {
  int index = 0;
  return !pointerState().g_sel_drag && term::hit_tabbar(x, y, &index) != term::ZONE_NONE;
}
int s_hover_zone = 0;

int cell_w() { return std::max(1, term::font_cell_w(term::fontState().g_cf)); }
int cell_h() { return std::max(1, term::font_cell_h(term::fontState().g_cf)); }

// The top of the scroll bar's track: below the caption row, which an embedded pane lacks.
int track_top() { return term::fontState().g_embed ? 0 : term::font_cell_h(term::fontState().g_font); }

bool on_scroll_bar(const Tab* t, int x) {
  int edge = term_ox() + t->term.cols * cell_w();
  return x >= edge - 6 * term::fontState().g_scale && x <= edge;
}

bool is_delimiter(uint32_t cp) { return cp < 128 && strchr("\"'`()[]{}<>|;,", static_cast<int>(cp)) != nullptr; }

bool word_cell(const Cell& c) {
  if (c.wide == WIDE_RIGHT) return true;
  return c.cp > 32 && !is_delimiter(c.cp);
}

void write_arrows(Tab* t, bool up, int count) {
  const char* seq = t->term.app_cursor ? (up ? "\033OA" : "\033OB") : (up ? "\033[A" : "\033[B");
  for (int i = 0; i < count; i++) tab_write(t, seq, 3);
}

void left_down(int x, int y, int mods, int clicks) {
  Tab* t = active_tab();
  if (!t) return;
  if (t->term.hist_count > 0 && t->term.alt == 0 && on_scroll_bar(t, x)) {
    pointerState().g_sb_drag = 1;
    scrollbar_set(y);
    return;
  }
  int col = 0, row = 0;
  mouse_cell(x, y, &col, &row);
  if (mods & MOD_CTRL) {
    char link[2048];
    if (link_at(col, row, link)) {
      open_url(link);
      return;
    }
  }
  if (mouse_report(MB_LEFT, 1, 0, x, y, mods)) return;
  // Clicks alternate between a double click and a single one, as a third click starts over.
  if (clicks >= 2 && clicks % 2 == 0) {
    select_word(col, row);
  } else {
    pointerState().g_sel_on = 0;
    pointerState().g_sel_drag = 1;
    pointerState().g_sel_a_row = pointerState().g_sel_b_row = t->term.base_line + row - t->term.view;
    pointerState().g_sel_a_col = pointerState().g_sel_b_col = col;
  }
  windowLink().repaint();
}

// The shown selection's text, handed to the clipboard or the PRIMARY selection.
void sel_give(void (WindowLink::*to)(const char*, size_t)) {
  size_t len = 0;
  char* text = sel_copy_text(&len);
  if (!text) return;
  (windowLink().*to)(text, len);
  free(text);
}

// A selection made with the mouse is also the PRIMARY selection.
void sel_to_primary() { sel_give(&WindowLink::set_primary); }

void right_down(int x, int y, int mods) {
  if (!active_tab()) return;
  if (mouse_report(MB_RIGHT, 1, 0, x, y, mods)) return;
  if (pointerState().g_sel_on) {
    sel_copy();
    pointerState().g_sel_on = 0;
    windowLink().repaint();
  } else {
    paste();
  }
}

}  // namespace

void mouse_down(int button, int x, int y, int mods, int clicks) {
  if (button == MB_LEFT) s_held |= HELD_LEFT;
  if (button == MB_MIDDLE) s_held |= HELD_MIDDLE;
  if (button == MB_RIGHT) s_held |= HELD_RIGHT;
  if (button == MB_LEFT) {
    // Typing in a mini view ends with a press anywhere else.
    if (term::cutie_at(x, y) < 0) mac_cutie_blur();
    if (term::panelState().g_pane_grid && !chrome_at(x, y) && term::mac_grid_down(x, y)) return;
    if (term::mac_tv_drag_begin(x, y)) {
      win_set_pointer(term::cutieMouse().g_tv_drag_mode == 1 ? Pointer::SizeNWSE : Pointer::SizeAll);
      return;
    }
    if (mac_cutie_click(x, y, mods)) return;
    mac_cutie_blur();
    if (term::chrome_drag_begin(x, y)) return;
    if (windowLink().browser_mouse(0, button, x, y, clicks, 0, chrome_at(x, y))) return;
  }
  // A middle or right press on a view, on the panel or during a view drag is theirs, and so is
  // its release.
  const int aux = button == MB_MIDDLE ? 1 : button == MB_RIGHT ? 2 : 0;
  if (aux && (term::viewsState().g_tv_drag_slot >= 0 || term::chrome_any_tv_contains(x, y))) {
    s_aux_taken |= aux;
    return;
  }
  if (chrome_at(x, y)) {
    s_aux_taken |= aux;
    panel_press(button, x, y);
    return;
  }
  if (button != MB_LEFT && windowLink().browser_mouse(0, button, x, y, 1, 0, false)) return;
  if (term::panelState().g_pane_grid && button != MB_LEFT) term::mac_grid_point(x, y);
  switch (button) {
    case MB_LEFT: left_down(x, y, mods, clicks); break;
    case MB_RIGHT: right_down(x, y, mods); break;
    case MB_MIDDLE:
      // A middle click the program does not take pastes the PRIMARY selection, as X programs do.
      if (active_tab() && !mouse_report(MB_MIDDLE, 1, 0, x, y, mods)) paste_primary();
      break;
    default: break;
  }
}

void mouse_up(int button, int x, int y, int mods) {
  if (button == MB_LEFT) s_held &= ~HELD_LEFT;
  if (button == MB_MIDDLE) s_held &= ~HELD_MIDDLE;
  if (button == MB_RIGHT) s_held &= ~HELD_RIGHT;
  const int aux = button == MB_MIDDLE ? 1 : button == MB_RIGHT ? 2 : 0;
  if (!(aux & s_aux_taken) && windowLink().browser_mouse(1, button, x, y, 1, 0, false)) return;
  if (aux & s_aux_taken) {
    s_aux_taken &= ~aux;
    return;
  }
  if (button == MB_LEFT && term::viewsState().g_tv_drag_slot >= 0) {
    term::mac_tv_drag_move(x, y);
    term::mac_tv_drag_end();
    mac_cutie_release();
    win_set_pointer(Pointer::Arrow);
    return;
  }
  if (button == MB_LEFT && term::cutieMouse().g_cutie_mouse_consumed) {
    mac_cutie_release();
    return;
  }
  if (button == MB_LEFT && term::panelState().g_panel_dragging) {
    term::chrome_drag_move(x, y);
    term::chrome_drag_end();
    return;
  }
  if (button == MB_LEFT && term::gridState().g_grid_mouse_consumed) {
    if (term::gridState().g_grid_drag_axis) term::mac_grid_drag(x, y);
    term::gridState().g_grid_mouse_consumed = 0;
    term::gridState().g_grid_drag_axis = 0;
    return;
  }
  if (button == MB_LEFT && (pointerState().g_sel_drag || pointerState().g_sb_drag)) {
    // The selection stays shown; the drag is over.
    if (pointerState().g_sel_drag && pointerState().g_sel_on) sel_to_primary();
    pointerState().g_sel_drag = 0;
    pointerState().g_sb_drag = 0;
    return;
  }
  if (button == MB_LEFT || button == MB_MIDDLE || button == MB_RIGHT) mouse_report(button, 0, 0, x, y, mods);
}

void mouse_move(int x, int y, int mods, int held) {
  if (term::winState().g_nc_hover) {
    term::winState().g_nc_hover = 0;
    windowLink().repaint();
  }
  term::pointerState().g_mouse_x = x;
  term::pointerState().g_mouse_y = y;
  if (term::viewsState().g_tv_drag_slot >= 0 && (held & HELD_LEFT)) {
    term::mac_tv_drag_move(x, y);
    return;
  }
  if (term::cutieMouse().g_cutie_mouse_consumed && (held & HELD_LEFT)) return;
  if (term::panelState().g_panel_dragging) {
    term::chrome_drag_move(x, y);
    return;
  }
  if (windowLink().browser_mouse(2, MB_NONE, x, y, 0, held, chrome_at(x, y))) return;
  term::chrome_preview_pointer(x, y);
  if (term::gridState().g_grid_mouse_consumed && (held & HELD_LEFT)) {
    if (term::gridState().g_grid_drag_axis) term::mac_grid_drag(x, y);
    return;
  }
  if (pointerState().g_sb_drag) {
    scrollbar_set(y);
    return;
  }
  Tab* t = pointer_tab();
  if (pointerState().g_sel_drag && t) {
    // Dragging past the text's top or bottom edge scrolls the view one line a step.
    if (y < term_oy()) scroll_view(1);
    else if (y >= term_oy() + t->term.rows * cell_h()) scroll_view(-1);
    int col = 0, row = 0;
    mouse_cell(x, y, &col, &row);
    pointerState().g_sel_b_row = t->term.base_line + row - t->term.view;
    pointerState().g_sel_b_col = col;
    pointerState().g_sel_on = 1;
    windowLink().repaint();
    return;
  }
  int index = 0;
  int zone = pointerState().g_sel_drag ? 0 : term::hit_tabbar(x, y, &index);
  // Hovering a theme shows it until the pointer leaves the theme rows.
  if (term::viewsState().g_settings_open || term::lookState().g_shown != term::lookState().g_scheme)
    term::settings_point();
  if (zone != s_hover_zone) {
    s_hover_zone = zone;
    windowLink().repaint();
  }
  if (zone) windowLink().repaint();  // the panel's highlights follow the pointer
  if (!t || zone) return;
  if (held & HELD_LEFT) mouse_report(MB_LEFT, 1, 1, x, y, mods);
  else if (held & HELD_MIDDLE) mouse_report(MB_MIDDLE, 1, 1, x, y, mods);
  else if (held & HELD_RIGHT) mouse_report(MB_RIGHT, 1, 1, x, y, mods);
  else if (t->term.mouse == 1003) mouse_report(MB_NONE, 1, 1, x, y, mods);
}

void mouse_wheel(int delta, int x, int y, int mods) {
  int steps = (delta >= 120 || delta <= -120) ? delta / 120 : (delta > 0 ? 1 : -1);
  term::chrome_preview_cancel();
  int slot = 0;
  const int zone = pointerState().g_sel_drag ? 0 : term::chrome_tv_hit(x, y, &slot);
  if (zone && slot >= 2) {
    // The wheel over a mini view scrolls the tab it shows, three lines a notch.
    term::chrome_tv_scroll(slot, steps * 3);
    windowLink().repaint();
    return;
  }
  if (chrome_at(x, y)) return;
  if (windowLink().browser_wheel(x, y, delta)) return;
  // Over a pane of the grid the wheel acts on that pane's tab.
  const int pane = term::grid_pane_at(x, y);
  Tab* saved = mouseState().g_pointer_tab;
  if (pane >= 0 && pane < tabReg().g_ntabs) mouseState().g_pointer_tab = tabReg().g_tabs[pane];
  struct Restore {
    Tab* t;
    ~Restore() { mouseState().g_pointer_tab = t; }
  } restore{saved};
  Tab* t = pointer_tab();
  if (!t) return;
  int lines = steps * 3;
  if ((mods & MOD_SHIFT) || t->term.mouse == 0) {
    if (t->term.alt == 0 || (mods & MOD_SHIFT)) scroll_view(lines);
    else write_arrows(t, lines > 0, std::abs(lines));
    return;
  }
  int button = steps > 0 ? MB_WHEEL_UP : MB_WHEEL_DOWN;
  for (int i = 0; i < std::abs(steps); i++) mouse_report(button, 1, 0, x, y, mods & (MOD_CTRL | MOD_ALT));
}

void mouse_capture_lost() {
  s_held = 0;
  term::gridState().g_grid_mouse_consumed = 0;
  term::gridState().g_grid_drag_axis = 0;
  term::chrome_drag_end();
  term::mac_tv_drag_end();
  term::cutieMouse().g_cutie_mouse_consumed = 0;
  term::cutieMouse().g_cutie_mouse_id = 0;
  pointerState().g_sel_drag = 0;
  pointerState().g_sb_drag = 0;
}

void mouse_left_window() {
  if (s_held) return;
  term::pointerState().g_mouse_x = -1;
  term::pointerState().g_mouse_y = -1;
  term::chrome_preview_cancel();
  term::settings_point();
  windowLink().repaint();
}

Tab* pointer_tab() { return mouseState().g_pointer_tab ? mouseState().g_pointer_tab : active_tab(); }

// The text keeps clear of the window's resize zones and of the caption row (see winstate).
// In the pane grid the text of a tab starts at its pane's first text row.
int term_ox() {
  int c = 0, r = 0, x = 0, y = 0;
  const Tab* t = pointer_tab();
  if (t && term::grid_pane_of(t->id, &c, &r, &x, &y)) return x;
  return term::text_left();
}
int term_oy() {
  int c = 0, r = 0, x = 0, y = 0;
  const Tab* t = pointer_tab();
  if (t && term::grid_pane_of(t->id, &c, &r, &x, &y)) return y;
  return term::text_top();
}

void mouse_cell(int x, int y, int* col, int* row) {
  int c = x - term_ox(), r = y - term_oy();
  c = c < 0 ? 0 : c / cell_w();
  r = r < 0 ? 0 : r / cell_h();
  if (const Tab* t = pointer_tab()) {
    c = std::min(c, t->term.cols - 1);
    r = std::min(r, t->term.rows - 1);
    // Text laid out beside the panel still answers for its own cells.
    term::display_source_cell(&t->term, &c, &r);
  }
  *col = c;
  *row = r;
}

int mouse_report(int button, int press, int motion, int x, int y, int mods) {
  Tab* t = pointer_tab();
  if (!t || (mods & MOD_SHIFT) || t->term.mouse == 0) return 0;
  int mode = t->term.mouse;
  if (motion && !(mode == 1003 || (mode == 1002 && button != MB_NONE))) return 1;
  int col = 0, row = 0;
  mouse_cell(x, y, &col, &row);
  if (motion && s_last.tab == t->id && s_last.col == col && s_last.row == row && s_last.button == button) return 1;
  int code = button + 4 * (mods & (MOD_ALT | MOD_CTRL)) + (motion ? 32 : 0);
  bool down = press || motion;
  char buf[48];
  int n;
  if (t->term.mouse_sgr) {
    n = snprintf(buf, sizeof buf, "\033[<%d;%d;%d%c", code, col + 1, row + 1, down ? 'M' : 'm');
  } else {
    int b = down ? code : ((code & ~3) | 3);
    n = snprintf(buf, sizeof buf, "\033[M%c%c%c", static_cast<char>(32 + b), static_cast<char>(33 + std::min(col, 222)),
                 static_cast<char>(33 + std::min(row, 222)));
  }
  tab_write(t, buf, static_cast<size_t>(n));
  s_last = {t->id, motion ? col : -1, row, button};
  return 1;
}

const Cell* view_line(const Term* t, int row, int* len, int64_t* line) {
  int k = row + t->hist_count - t->view;
  *len = 0;
  *line = t->base_line + row - t->view;
  if (k >= t->hist_count || t->alt) {
    int sr = k - t->hist_count;
    if (sr < 0 || sr >= t->rows) return nullptr;
    *len = t->cols;
    return t->grid[t->alt][sr];
  }
  if (k < 0) return nullptr;
  const HistLine* h = term_hist_line(t, k);
  if (!h) return nullptr;
  *len = h->len;
  return h->cells;
}

void select_word(int col, int row) {
  Tab* t = active_tab();
  if (!t) return;
  int len = 0;
  int64_t line = 0;
  const Cell* cells = view_line(&t->term, row, &len, &line);
  if (!cells || col < 0 || col >= len || !word_cell(cells[col])) return;
  int a = col, b = col;
  while (a > 0 && word_cell(cells[a - 1])) a--;
  while (b + 1 < len && word_cell(cells[b + 1])) b++;
  pointerState().g_sel_a_row = pointerState().g_sel_b_row = line;
  pointerState().g_sel_a_col = a;
  pointerState().g_sel_b_col = b;
  pointerState().g_sel_on = 1;
  sel_to_primary();
  windowLink().repaint();
}

char* sel_copy_text(size_t* len) {
  *len = 0;
  Tab* t = active_tab();
  if (!t || !pointerState().g_sel_on) return nullptr;
  int64_t l0 = pointerState().g_sel_a_row, l1 = pointerState().g_sel_b_row;
  int c0 = pointerState().g_sel_a_col, c1 = pointerState().g_sel_b_col;
  if (l0 > l1 || (l0 == l1 && c0 > c1)) {
    std::swap(l0, l1);
    std::swap(c0, c1);
  }
  if (cfgState().g_clean_copy) return sel_text_clean(&t->term, l0, c0, l1, c1, t->term.cols, len);
  return sel_text(&t->term, l0, c0, l1, c1, len);
}

void sel_copy() { sel_give(&WindowLink::set_clipboard); }

void scrollbar_set(int y) {
  Tab* t = active_tab();
  if (!t || t->term.hist_count <= 0) return;
  int top = track_top();
  int length = term_oy() + t->term.rows * cell_h() - top;
  if (length <= 0) return;
  double f = std::clamp(static_cast<double>(y - top) / length, 0.0, 1.0);
  t->term.view = static_cast<int>(t->term.hist_count * (1.0 - f));
  windowLink().repaint();
}

void jump_to_attention() {
  if (tabReg().g_ntabs <= 0) return;
  // Blocked programs first, then failed ones, then tabs marked for attention.
  for (int pass = 0; pass < 3; pass++) {
    for (int step = 1; step <= tabReg().g_ntabs; step++) {
      int i = (tabReg().g_active + step) % tabReg().g_ntabs;
      const Tab* t = tabReg().g_tabs[i];
      bool hit = pass == 0 ? t->term.ps_state == 3 : pass == 1 ? t->term.ps_state == 5 : t->attn != 0;
      if (hit) {
        activate(i);
        windowLink().repaint();
        return;
      }
    }
  }
}

int app_chat_hit(int row, int col, int* index) {
  const ChatsLayout& l = mouseState().g_chats_layout;
  if (l.header_row < 0) return 0;
  if (row == l.header_row) {
    if (col > 20) return ZONE_CHAT_NEW;
    return chatState().g_nchats > l.shown ? ZONE_CHATS_MORE : ZONE_CHATS_NOTHING;
  }
  if (row > l.header_row && row <= l.header_row + l.shown) {
    *index = chatState().g_chat_offset + (row - l.header_row - 1);
    return ZONE_CHAT_ROW;
  }
  return 0;
}

int app_chat_click(int zone, int index) {
  switch (zone) {
    case ZONE_CHAT_ROW: {
      if (index < 0 || index >= chatState().g_nchats) return 1;
      const char* id = chatState().g_chats[index].id;
      // The id becomes an argument of the chat program: only a well-formed one is used.
      if (!app_id_ok(id)) return 1;
      for (int i = 0; i < tabReg().g_ntabs; i++) {
        if (strcmp(tabReg().g_tabs[i]->term.self_id, id) == 0) {
          activate(i);
          windowLink().repaint();
          return 1;
        }
      }
      char args[64];
      snprintf(args, sizeof args, "--resume %s", id);
      plat_chat_open(args);
      windowLink().repaint();
      return 1;
    }
    case ZONE_CHAT_NEW:
      plat_chat_open("");
      windowLink().repaint();
      return 1;
    case ZONE_CHATS_MORE:
      chatState().g_chat_offset += std::max(1, mouseState().g_chats_layout.shown);
      if (chatState().g_chat_offset >= chatState().g_nchats) chatState().g_chat_offset = 0;
      windowLink().repaint();
      return 1;
    default: return 0;
  }
}

Pointer win_pointer_cursor_at(int x, int y, int mods) {
  // A view being moved or resized keeps its shape wherever the pointer goes.
  if (term::viewsState().g_tv_drag_slot >= 0)
    return term::cutieMouse().g_tv_drag_mode == 1 ? Pointer::SizeNWSE : Pointer::SizeAll;
  if (chrome_at(x, y)) return Pointer::Arrow;
  if (mods & MOD_CTRL) {
    int col = 0, row = 0;
    char link[2048];
    mouse_cell(x, y, &col, &row);
    if (active_tab() && link_at(col, row, link)) return Pointer::Hand;
  }
  return Pointer::IBeam;
}
