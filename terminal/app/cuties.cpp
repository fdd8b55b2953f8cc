/*
 * Turns clicks on the mini views of tabs into focus changes, terminal mouse reports and page
 * clicks for the tab shown. mac_cutie_click finds the view, maps its cell back to the tab's screen
 * through source_cell, and stores the press so that mac_cutie_release can send the matching
 * release. mac_cutie_blur ends a view's focus and first releases a press still open. Focus and
 * press are stored as tab ids and looked up again at each use, so a tab closed in between is
 * simply not found.
 */
#include "termapp/cuties.h"

#include <algorithm>
#include <cstdio>

#include "render/cuties.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/winstate.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"

namespace {

// Id 0 stands for "no tab" and matches nothing.
Tab* tab_by_id(uint32_t id) {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (id && tabReg().g_tabs[i]->id == id) return tabReg().g_tabs[i];
  return nullptr;
}
int index_of(uint32_t id) {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (id && tabReg().g_tabs[i]->id == id) return i;
  return -1;
}

// The tab's screen cell a mini view's cell shows, as the view was last drawn: false for
// filler, history, a view not drawn, or a cell that changed since the drawing.
bool source_cell(const Tab* t, int slot, int col, int row, int* sc, int* sr) {
  const Term& tm = t->term;
  const term::MiniViewScreen& m = term::viewsState().g_cuties[slot];
  if (!m.drawn || m.cols <= 0 || col < 0 || row < 0 || col >= m.cols || row >= m.rows) return false;
  const size_t at = size_t(row) * size_t(m.cols) + size_t(col);
  if (at >= m.map.size() || at >= m.cells.size()) return false;
  const int index = m.map[at];
  if (index < 0 || tm.cols < 1) return false;
  // The copied lines are the last ones of history and screen.
  const int tc = tm.cols, hist = tm.alt ? 0 : tm.hist_count;
  const int n = std::min({48000 / tc, 128, tm.rows + hist});
  const int line = hist + tm.rows - n + index / tc;
  if (line < hist || line - hist >= tm.rows) return false;
  const Cell& now = tm.grid[tm.alt][line - hist][index % tc];
  // The program may have redrawn since the view was drawn. A cell that differs is refused, so a
  // click cannot land on something the user did not see there.
  const Cell& shown = m.cells[at];
  if (now.cp != shown.cp || now.fg != shown.fg || now.bg != shown.bg || now.attr != shown.attr) return false;
  *sr = line - hist;
  *sc = index % tc;
  return true;
}

// Sends the focus in or out sequence, and only to a program that has asked for focus events.
void focus_report(Tab* t, bool in) {
  if (t && t->term.focus_events) tab_write(t, in ? "\033[I" : "\033[O", 3);
}

}  // namespace

// Returns 1 when the click belonged to a view, also if nothing was sent to the tab, and 0 when the
// caller should go on handling it.
int mac_cutie_click(int x, int y, int mods) {
  using namespace term;
  // The view's zones as it was last drawn; the cards are the panel's clicks.
  int slot = -1, col = 0, row = 0;
  const int zone = chrome_tv_hit(x, y, &slot);
  if (!zone || slot < 2 || slot >= kViewSlots || !tab_by_id(viewsState().g_tvs[slot].tab_id) ||
      !tv_cell_at(slot, x, y, &col, &row))
    return 0;
  TabView& v = viewsState().g_tvs[slot];
  Tab* t = tab_by_id(v.tab_id);
  cutieMouse().g_cutie_mouse_consumed = 1;
  cutieMouse().g_cutie_mouse_id = 0;
  if (zone == ZONE_VIEW_CLOSE) {
    // v refers to the slot itself, so its tab id is compared before the slot is closed.
    if (viewsState().g_cutie_focus_id == v.tab_id) mac_cutie_blur();
    chrome_tv_close_slot(slot);
    windowLink().repaint();
    return 1;
  }
  // The top row only activates the tab. The content starts at row 1 and column 1, hence the - 1 on
  // both further down.
  if (row == 0) {
    if (zone == ZONE_VIEW_ACTIVATE) {
      activate(index_of(v.tab_id));
      windowLink().title_changed();
      windowLink().repaint();
    }
    return 1;
  }
  int sc = 0, sr = 0;
  const bool live = t->kind != KIND_BROWSER && source_cell(t, slot, col - 1, row - 1, &sc, &sr);
  if (viewsState().g_cutie_focus_id != v.tab_id) {
    // The view focused before gets its focus-out report here, before the id is overwritten.
    mac_cutie_blur();
    viewsState().g_cutie_focus_id = v.tab_id;
    windowLink().take_focus();
    pointerState().g_sel_on = pointerState().g_sel_drag = 0;
    Tab* a = active_tab();
    if (a != t) focus_report(a, false);
    focus_report(t, true);
  }
  // Bit 0 of mods keeps the click from the program. It becomes 4 in the report, which is Shift in
  // the xterm mouse protocol.
  if (live && !(mods & 1) && t->term.mouse) {
    // Button 0 plus the modifiers, which xterm reports from bit 2 up: mods 2 gives code 8.
    const int code = mods * 4;
    char buf[48];
    int n = 0;
    if (t->term.mouse_sgr) {
      n = snprintf(buf, sizeof buf, "\033[<%d;%d;%dM", code, sc + 1, sr + 1);
    } else if (sc <= 222 && sr < 223) {
      // The old format has one byte per coordinate, 33 + cell, so cell 222 gives 255, the last
      // that fits. Beyond it nothing is sent and no press is stored, so no release follows either.
      n = snprintf(buf, sizeof buf, "\033[M%c%c%c", char(32 + code), char(33 + sc), char(33 + sr));
    }
    if (n > 0) {
      tab_write(t, buf, size_t(n));
      cutieMouse().g_cutie_mouse_id = t->id;
      cutieMouse().g_cutie_mouse_col = sc;
      cutieMouse().g_cutie_mouse_row = sr;
      cutieMouse().g_cutie_mouse_mods = code;
    }
  }
  if (t->kind == KIND_BROWSER) {
    // The view's cell as it was drawn, in the page laid out at the view's size.
    const term::MiniViewScreen& m = viewsState().g_cuties[slot];
    // With col 0 this index is not a cell of the row; the col >= 1 test below stops it from being
    // used.
    const size_t at = size_t(row - 1) * size_t(std::max(m.cols, 0)) + size_t(col - 1);
    if (m.drawn && m.cols > 0 && col >= 1 && col <= m.cols && row <= m.rows && at < m.map.size() && m.map[at] >= 0) {
      const int index = m.map[at], n = std::min({48000 / m.cols, 128, m.rows});
      (void)windowLink().browser_view_click(t->id, index % m.cols, m.rows - n + index / m.cols, false);
    }
  }
  v.scroll = 0;
  windowLink().repaint();
  return 1;
}

// Reports the release at the cell of the press, not where the pointer is now.
void mac_cutie_release() {
  using namespace term;
  if (cutieMouse().g_cutie_mouse_id) {
    Tab* t = tab_by_id(cutieMouse().g_cutie_mouse_id);
    // The tab may have closed, or its program may have turned mouse reports off, since the press.
    if (t && t->term.mouse) {
      char buf[48];
      int n;
      // SGR marks a release with a final 'm'. The old format has button code 3 instead, sent as 32
      // + 3 = '#'.
      if (t->term.mouse_sgr)
        n = snprintf(buf, sizeof buf, "\033[<%d;%d;%dm", cutieMouse().g_cutie_mouse_mods,
                     cutieMouse().g_cutie_mouse_col + 1, cutieMouse().g_cutie_mouse_row + 1);
      else
        n = snprintf(buf, sizeof buf, "\033[M#%c%c", char(33 + cutieMouse().g_cutie_mouse_col),
                     char(33 + cutieMouse().g_cutie_mouse_row));
      tab_write(t, buf, size_t(n));
    }
  }
  cutieMouse().g_cutie_mouse_id = 0;
  cutieMouse().g_cutie_mouse_consumed = 0;
}

void mac_cutie_blur() {
  using namespace term;
  if (!viewsState().g_cutie_focus_id) return;
  Tab* t = tab_by_id(viewsState().g_cutie_focus_id);
  viewsState().g_cutie_focus_id = 0;
  if (cutieMouse().g_cutie_mouse_id) {
    // mac_cutie_release clears this flag, but the real button may still be down, so the flag is
    // put back afterwards.
    const int consumed = cutieMouse().g_cutie_mouse_consumed;
    mac_cutie_release();
    cutieMouse().g_cutie_mouse_consumed = consumed;
  }
  // If the view showed the active tab, that tab keeps the focus and gets no report.
  if (t && t != active_tab()) {
    focus_report(t, false);
    if (winState().g_focused) focus_report(active_tab(), true);
  }
  windowLink().repaint();
}
