/*
 * Places a 28-column panel of header controls, tabs and chats in the window and turns pointer
 * positions into zones. The layout step turns the window size, tab source, dock row and page
 * offset into the row numbers in g_chrome, and writes the clamped dock row and offset back. Hit
 * and hover tests run that step first, then divide pixels by the panel cell size and compare the
 * result with those rows. A valid tab preview makes the step return early, so the tests then
 * answer from the rows already stored.
 */
#include <algorithm>
#include <cstdio>

#include "render/fonts.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/quads.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

// After the two texts come row, column, width and zone, with the row counted from the panel's top.
// A control covers column up to but not including column + width: settings takes columns 9 to 16.
const HeaderControl CHROME_HEADER_CONTROLS[10] = {
    {"move", u"\u2195 move", 0, 1, 7, ZONE_MOVE},   {"settings", u"\u2699config", 0, 9, 8, ZONE_SETTINGS},
    {"camera", u"cam", 0, 18, 4, ZONE_CAMERA},      {"caf", u"CAF", 0, 24, 3, ZONE_KEEP_AWAKE},
    {"term", u"+term", 1, 1, 6, ZONE_NEW_TERMINAL}, {"web", u"+www", 1, 8, 5, ZONE_NEW_BROWSER},
    {"files", u"files", 1, 14, 6, ZONE_FILES},      {"music", u"music", 1, 21, 6, ZONE_MUSIC},
    {"grid", u"Grid", 2, 1, 7, ZONE_GRID},          {"expand", u"Expand", 2, 10, 17, ZONE_EXPAND},
};
const HeaderControl CHROME_MUSIC_CONTROLS[5] = {
    {"previous", u"", 3, 1, 3, ZONE_MUSIC_PREVIOUS}, {"play", u"", 3, 5, 3, ZONE_MUSIC_PLAY},
    {"next", u"", 3, 9, 3, ZONE_MUSIC_NEXT},         {"stop", u"", 3, 13, 3, ZONE_MUSIC_STOP},
    {"track", u"", 3, 17, 10, ZONE_MUSIC},
};

namespace {

// The literal 27 in chrome_menu_source_col is the last of these columns and has to change along
// with this value.
constexpr int kPanelCols = 28;

// Makes the window face current for the length of a layout or hit test.
struct PanelFace {
  const FontFace* saved = fontState().g_cf;
  PanelFace() { fontState().g_cf = fontState().g_font; }
  // Restoring in the destructor covers every early return in hit_tabbar. Nesting works too: the
  // guard inside tab_layout puts back the face its caller's guard had set.
  ~PanelFace() { fontState().g_cf = saved; }
};

int tab_count() { return panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0; }
int active_index() { return panelState().g_panel_source ? panelState().g_panel_source->active_index() : -1; }

bool tab_exists(uint32_t id) {
  // Id 0 stands for no tab, as in the cleared preview pair.
  if (!panelState().g_panel_source || !id) return false;
  for (int i = 0; i < panelState().g_panel_source->tab_count(); i++)
    if (panelState().g_panel_source->tab(i, 0).id == id) return true;
  return false;
}

void repaint() {
  if (settingsModel().g_settings_host.repaint) settingsModel().g_settings_host.repaint();
}

// What the last layout saw, so that the page follows the active tab only when it changes.
int s_last_active = -2, s_last_count = -1;

}  // namespace

uint32_t panel_active_id() {
  if (!panelState().g_panel_source) return 0;
  const int a = panelState().g_panel_source->active_index();
  return a >= 0 && a < panelState().g_panel_source->tab_count() ? panelState().g_panel_source->tab(a, 0).id : 0;
}

// Callers divide by the cell size, hence the minimum of 1.
int panel_cell_w() { return std::max(1, font_cell_w(fontState().g_font)); }
int panel_cell_h() { return std::max(1, font_cell_h(fontState().g_font)); }

// The panel's grid starts where the text does: the window's resize zone on the left is not
// counted, so panel cells sit on text cells.
int panel_x0() {
  int w = 0, h = 0;
  client_size(&w, &h);
  const int left = text_left(), cw = panel_cell_w();
  if (lookState().g_tab_underlay == 2) return left;
  int cols = std::max(w - left - text_pad(), 0) / cw;
  // The panel is pushed right by whole cells: with 80 columns it starts at column 52, with 29 at
  // column 1, and with 28 or fewer at the text's left edge.
  return left + (cols >= kPanelCols + 1 ? cols - kPanelCols : 0) * cw;
}

int panel_rows() {
  int w = 0, h = 0;
  client_size(&w, &h);
  const int top = text_top(), th = std::max(1, font_cell_h(fontState().g_font));
  // The text height is cut to whole rows before the top is added back. With 24-pixel cells, a top
  // of 24, no padding and a height of 490, the text ends at 480, which gives 20 rows.
  const int text_end = top + std::max(h - top - text_pad(), 0) / th * th;
  return text_end / panel_cell_h();
}

int panel_term_column() {
  if (lookState().g_tab_underlay == 2) return 0;
  const int cw = panel_cell_w();
  // The panel's pixel offset is divided by the terminal font's cell width, which can differ from
  // the panel's. 52 panel cells of 12 pixels are 624 pixels, or column 62 with 10-pixel terminal
  // cells.
  return (panel_x0() - text_left()) / cw * cw / std::max(1, font_cell_w(fontState().g_tfont));
}

void panel_term_rows_for(int top_row, int end_row, int* top, int* end) {
  // Panel rows count from the client's top; the text starts below the caption row.
  const int ch = panel_cell_h(), th = std::max(1, font_cell_h(fontState().g_tfont)), off = text_top();
  // Rounds up to the first terminal row that starts at or below the panel row's edge. With ch 24,
  // off 24 and th 20, panel row 3 begins 48 pixels into the text and gives row 3. Edges above the
  // text give 0.
  auto to_term = [&](int row) { return std::max(0, (row * ch - off + th - 1) / th); };
  *top = to_term(top_row);
  *end = to_term(end_row);
}

void panel_term_rows(int* top, int* end) {
  panel_term_rows_for(panelState().g_chrome.top_row, panelState().g_chrome.end_row, top, end);
}

void chrome_preview_cancel() {
  if (!panelActs().g_tab_preview[0] && !panelActs().g_tab_preview[1]) return;
  panelActs().g_tab_preview[0] = panelActs().g_tab_preview[1] = 0;
  repaint();
}

// The pair holds the tab that was active when the preview began and the tab being previewed. If
// the active tab changed, the previewed one is gone or the window lost focus, the pair is cleared
// without a repaint. The pane grid answers 0 but keeps the pair.
int chrome_preview_active() {
  if (panelState().g_pane_grid) return 0;
  const uint32_t active = panel_active_id();
  if (active > 0 && panelActs().g_tab_preview[0] == active && panelActs().g_tab_preview[1] != active &&
      tab_exists(panelActs().g_tab_preview[1]) && winState().g_focused)
    return 1;
  panelActs().g_tab_preview[0] = panelActs().g_tab_preview[1] = 0;
  return 0;
}

// The pair is looked at only when set: asking for the tabs costs more than this test.
bool chrome_previewing() {
  return !panelState().g_pane_grid && (panelActs().g_tab_preview[0] || panelActs().g_tab_preview[1]) &&
         chrome_preview_active();
}

void tab_layout() {
  // While another tab is previewed its rows stay put under the pointer, even when the window
  // changes size meanwhile; a stale preview is cleared on the way. The grid has no preview.
  if (chrome_previewing()) return;
  PanelFace face;
  const int rows = panel_rows();
  const int tabs = tab_count(), active = active_index();
  PanelLayout& L = panelState().g_chrome;
  const int header = std::min(3 + (panelState().g_music_enabled ? 1 : 0), rows);
  // The lowest top row that still leaves room for the header and one tab: 14 rows with a 3-row
  // header give 10, so a dock row of 400 becomes 10.
  const int space = std::max(rows - header - (tabs > 0 ? 1 : 0), 0);
  int top = std::min(std::max(lookState().g_dock_row, 0), space);
  if (lookState().g_tab_underlay != 2) top = std::max(top, std::min(1, space));
  int capacity;
  if (panelState().g_pane_grid) {
    // The grid ignores the dock row and limits the tabs to a quarter of the rows: 40 rows give a
    // top of 2 and at most 10 tabs.
    top = std::min(rows - header, 2);
    capacity = std::min(std::max(rows / 4, 1), rows - top - header);
  } else {
    capacity = rows - top - header;
  }
  capacity = std::max(0, std::min(capacity, tabs));
  // Starting from a fresh value drops the previous chat block; chats_row stays -1 unless it is set
  // below.
  L = PanelLayout{};
  L.top_row = top;
  L.header_rows = header;
  L.first_tab_row = top + header;
  L.page_capacity = capacity;
  // The grid's own top is not stored, so the docked position survives a spell in grid mode.
  if (!panelState().g_pane_grid) lookState().g_dock_row = top;

  if (active != s_last_active || tabs != s_last_count) {
    if (active >= 0) panelState().g_tab_offset = active;
    s_last_active = active;
    s_last_count = tabs;
  }
  if (tabs <= 0 || capacity <= 0) {
    panelState().g_tab_offset = 0;
  } else {
    // Snaps the offset to the start of a page and holds it to the last one. With a capacity of 10,
    // offset 25 of 30 tabs becomes 20; with 12 tabs it becomes 10.
    panelState().g_tab_offset =
        capacity * std::min(std::max(panelState().g_tab_offset, 0) / capacity, (tabs - 1) / capacity);
  }
  L.shown_tabs = capacity > 0 ? std::max(0, std::min(capacity, tabs - panelState().g_tab_offset)) : 0;
  L.end_row = L.first_tab_row + L.shown_tabs;

  const bool app = panelState().g_panel_source && panelState().g_panel_source->app_mode();
  // The chat title needs a free row beneath it: with 7 rows and tabs ending at row 6 there is no
  // block. App mode shows the title even with no chats.
  if (!panelState().g_pane_grid && (app || chatState().g_nchats > 0) && L.end_row + 1 < rows) {
    L.chats_row = L.end_row;
    L.chats_count = std::clamp(std::min(chatState().g_nchats - chatState().g_chat_offset, rows - L.end_row - 1), 0, 16);
    L.end_row = L.chats_row + 1 + L.chats_count;
  }
}

// Right-aligns the counter against a fixed edge and puts the next arrow in the four columns before
// it. For 25 tabs in pages of 10, mode 0 gives "1/3" at column 24 and the arrow at 20. With a
// single page it returns 0 and leaves the outputs unset.
int chrome_pager_geometry(int first, int page, int total, int mode, int* arrow_start, int* text_start) {
  if (page <= 0 || page >= total) return 0;
  char text[32];
  int n = snprintf(text, sizeof text, "%d/%d", std::max(first, 0) / page + 1, (total + page - 1) / page);
  int edge = mode == 0 ? 27 : panelState().g_pane_grid ? 20 : 23;
  *text_start = edge - n;
  *arrow_start = *text_start - 4;
  return 1;
}

int chrome_page_hit(int column, int first, int page, int total, int mode, int* direction) {
  int arrow = 0, text = 0;
  if (!chrome_pager_geometry(first, page, total, mode, &arrow, &text)) return 0;
  // Must match the edge in chrome_pager_geometry, or the clickable columns drift from the counter.
  // The tab edges, 20 and 23, end before the row buttons at columns 21 and 24.
  int edge = mode == 0 ? 27 : panelState().g_pane_grid ? 20 : 23;
  if (column >= 1 && column <= 4) {
    *direction = -1;
    return 1;
  }
  if (column >= text && column < edge) return 2;
  if (column >= arrow && column < text) {
    *direction = 1;
    return 1;
  }
  return 0;
}

// The first pane spans the free cells; without any there is nothing to expand into.
bool chrome_expand_shown() { return panelState().g_pane_grid && gridState().g_grid.free_cells > 0; }

int chrome_header_hit(int h, int c) {
  if (h >= 0 && h <= 2) {
    for (const HeaderControl& k : CHROME_HEADER_CONTROLS) {
      if (k.row != h || c < k.column || c >= k.column + k.width) continue;
      if (k.zone == ZONE_EXPAND && !chrome_expand_shown()) return ZONE_INERT;
      return k.zone;
    }
    return ZONE_INERT;
  }
  if (h == 3 && panelState().g_music_enabled) {
    for (const HeaderControl& k : CHROME_MUSIC_CONTROLS)
      if (c >= k.column && c < k.column + k.width) return k.zone;
  }
  return ZONE_INERT;
}

// Maps a displayed cell to the column whose content it shows, or -1 when it shows none. The remap
// rows count only while their position, cell size and row range equal the current layout's; after
// a move or resize they answer -1.
int chrome_menu_source_col(int r, int c) {
  const PanelRemap& m = panelState().g_chrome_menu;
  if (c < 0 || c > 27 || m.alpha <= 0) return -1;
  if (m.raised || m.count == 0) return c;
  if (m.count < 0) return -1;
  if (m.x != float(panel_x0()) || m.cw != panel_cell_w() || m.ch != panel_cell_h()) return -1;
  if (m.top != panelState().g_chrome.top_row ||
      m.count != panelState().g_chrome.end_row - panelState().g_chrome.top_row)
    return -1;
  int k = r - m.top;
  if (k < 0 || k >= m.count || size_t(k) >= m.rows.size()) return -1;
  const PanelRemapRow& row = m.rows[size_t(k)];
  return row.shown[c] ? row.src[c] : -1;
}

int hit_tabbar(int x, int y, int* index) {
  if (fontState().g_embed) return 0;
  // Integer division rounds toward zero, so a small negative y would otherwise count as row 0.
  if (y < 0) return 0;
  PanelFace face;
  // The views float above the panel.
  int out = 0;
  // index is written only for zones that carry one, so callers should preset it.
  if (const int zone = chrome_tv_hit(x, y, &out)) return *index = out, zone;
  tab_layout();
  const int x0 = panel_x0(), cw = panel_cell_w(), ch = panel_cell_h();
  if (x < x0 || x >= x0 + kPanelCols * cw) return 0;
  const PanelLayout& L = panelState().g_chrome;
  int c = (x - x0) / cw, r = y / ch;
  if (r < L.top_row || r >= L.end_row) return 0;
  if (!panelState().g_chrome_menu.raised && panelState().g_chrome_menu.count != 0) {
    c = chrome_menu_source_col(r, c);
    if (c < 0) return 0;
  }
  if (r < L.first_tab_row) return chrome_header_hit(r - L.top_row, c);
  const int tabs_end = L.first_tab_row + L.shown_tabs;
  if (r < tabs_end) {
    int k = r - L.first_tab_row, tab = panelState().g_tab_offset + k;
    // The row buttons are tested before the pager and the tab itself, so they keep working on the
    // first row, which also holds the page controls.
    if (panelState().g_pane_grid && c >= 21 && c <= 24) return *index = tab, ZONE_GRID_HIDE;
    if (!panelState().g_pane_grid && c == 24) return *index = tab, ZONE_TAB_VIEW_TOGGLE;
    if (c == 26) return *index = tab, ZONE_TAB_CLOSE;
    if (k == 0) {
      int dir = 0;
      int hit = chrome_page_hit(c, panelState().g_tab_offset, L.page_capacity, tab_count(), 1, &dir);
      if (hit == 1) return *index = dir, ZONE_TAB_PAGER;
      // A click on the counter must not select the tab beneath it.
      if (hit == 2) return ZONE_INERT;
    }
    return *index = tab, ZONE_TAB;
  }
  if (L.chats_row >= 0 && r == L.chats_row) {
    if (c > 20) return ZONE_CHAT_NEW;
    return L.chats_count < chatState().g_nchats ? ZONE_CHAT_PAGER : ZONE_INERT;
  }
  if (L.chats_row >= 0 && r > L.chats_row && r <= L.chats_row + L.chats_count)
    return *index = chatState().g_chat_offset + (r - L.chats_row - 1), ZONE_CHAT;
  return ZONE_PANEL_BLANK;
}

int tabbar_action(int x, int y) {
  int index = 0;
  // Zones not listed count as actions, so a new passive zone has to be added to this list.
  switch (hit_tabbar(x, y, &index)) {
    case ZONE_NONE:
    case ZONE_PANEL_BLANK:
    case 11:
    case 14:
    case 15:
    case 16:
    case ZONE_INERT:
    case ZONE_MOVE:
    case ZONE_VIEW_TITLE:
    case ZONE_VIEW_RESIZE: return 0;
    default: return 1;
  }
}

int chrome_hovered() {
  if (fontState().g_embed || pointerState().g_sel_drag) return 0;
  // During a panel drag the hover holds even when the pointer leaves the panel's cells.
  if (panelState().g_panel_dragging) return 1;
  if (pointerState().g_mouse_x < 0 || pointerState().g_mouse_y < 0) return 0;
  PanelFace face;
  tab_layout();
  const int x0 = panel_x0(), cw = panel_cell_w(), r = pointerState().g_mouse_y / panel_cell_h();
  return pointerState().g_mouse_x >= x0 && pointerState().g_mouse_x < x0 + kPanelCols * cw &&
         r >= panelState().g_chrome.top_row && r < panelState().g_chrome.end_row;
}

}  // namespace term
