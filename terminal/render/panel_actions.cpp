/*
 * Handles what the pointer does to the side panel: dragging it, previewing a tab by hovering, and
 * switching keep-awake on and off. A drag runs from chrome_drag_begin through chrome_drag_move to
 * chrome_drag_end, with g_panel_dragging as the gate, so stray moves and ends do nothing. A
 * preview is a pair of tab ids that stays valid only while the same tab is active. Changes reach
 * the screen through the host's repaint callback.
 */
#include "render/panel_actions.h"

#include <algorithm>

#include "plat/awake.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

// Pixels from the panel's top edge to the pointer when the drag began; keeping it stops the panel
// from jumping to the pointer.
int g_chrome_drag_grab = 0;
int g_chrome_drag_height = 0;
// The active tab's id when the preview began, then the previewed tab's id; two zeros mean no
// preview.
uint32_t g_tab_preview[2] = {0, 0};
std::optional<std::string> g_caf_search_path;

namespace {

plat::KeepAwake s_awake;

void repaint() {
  if (g_settings_host.repaint) g_settings_host.repaint();
}

// Returns 0 for no source or an index out of range, and callers read 0 as no tab.
uint32_t active_id() {
  if (!g_panel_source) return 0;
  const int a = g_panel_source->active_index();
  return a >= 0 && a < g_panel_source->tab_count() ? g_panel_source->tab(a, 0).id : 0;
}

bool tab_exists(uint32_t id) {
  if (!g_panel_source || !id) return false;
  for (int i = 0; i < g_panel_source->tab_count(); i++)
    if (g_panel_source->tab(i, 0).id == id) return true;
  return false;
}

}  // namespace

int chrome_drag_begin(int x, int y) {
  int index = 0;
  if (g_pane_grid || g_embed || hit_tabbar(x, y, &index) != ZONE_MOVE) return 0;
  // Refreshes the layout before the grab offset and the height are taken from it.
  tab_layout();
  g_panel_dragging = 1;
  g_chrome_drag_grab = y - g_chrome.top_row * panel_cell_h();
  g_chrome_drag_height = g_chrome.end_row - g_chrome.top_row;
  g_mouse_x = x;
  g_mouse_y = y;
  chrome_preview_cancel();
  repaint();
  return 1;
}

void chrome_drag_move(int x, int y) {
  if (!g_panel_dragging) return;
  tab_layout();
  // The height only grows during a drag. If it followed a panel that gets shorter near the bottom,
  // the clamp below would let the panel slide further down.
  g_chrome_drag_height = std::max(g_chrome_drag_height, g_chrome.end_row - g_chrome.top_row);
  int w = 0, h = 0;
  client_size(&w, &h);
  const int ch = std::max(panel_cell_h(), 1), rows = h / ch;
  // With a grab of 4 and 24-pixel cells, y 180 gives row 7; the clamp keeps the tallest height
  // seen inside the window.
  const int top = std::clamp((y - g_chrome_drag_grab) / ch, 0, std::max(rows - g_chrome_drag_height, 0));
  const int side = x < w / 2 ? 2 : 1;
  const bool changed = top != g_dock_row || side != g_tab_underlay;
  g_dock_row = top;
  g_tab_underlay = side;
  g_mouse_x = x;
  g_mouse_y = y;
  if (changed) {
    tab_layout();
    repaint();
  }
}

void chrome_drag_end() {
  if (!g_panel_dragging) return;
  g_panel_dragging = 0;
  tab_layout();
  // Saved once at the end rather than on each change of place.
  if (g_settings_host.save) g_settings_host.save();
  repaint();
}

void chrome_preview_pointer(int x, int y) {
  int index = -1;
  // Negative coordinates stand for no pointer and so end in the cancel below.
  const int zone = (x >= 0 && y >= 0) ? hit_tabbar(x, y, &index) : ZONE_NONE;
  uint32_t candidate = 0;
  if ((zone == ZONE_TAB || zone == ZONE_TAB_CLOSE || zone == ZONE_TAB_VIEW_TOGGLE) && g_panel_source && index >= 0 &&
      index < g_panel_source->tab_count())
    candidate = g_panel_source->tab(index, 0).id;
  const uint32_t active = active_id();
  if (active > 0 && candidate > 0 && candidate != active && !g_pane_grid && g_focused && !g_sel_drag &&
      !g_panel_dragging && !g_sb_drag && g_tv_drag_slot < 0) {
    if (g_tab_preview[0] != active || g_tab_preview[1] != candidate) {
      g_tab_preview[0] = active;
      g_tab_preview[1] = candidate;
      repaint();
    }
    return;
  }
  chrome_preview_cancel();
}

void chrome_preview_cancel() {
  if (!g_tab_preview[0] && !g_tab_preview[1]) return;
  g_tab_preview[0] = g_tab_preview[1] = 0;
  repaint();
}

// Also tidies up: a preview whose active tab changed, whose target closed or whose window lost
// focus is cleared here. In the pane grid it is reported inactive but kept.
int chrome_preview_active() {
  if (g_pane_grid) return 0;
  const uint32_t active = active_id();
  if (active > 0 && g_tab_preview[0] == active && g_tab_preview[1] != active && tab_exists(g_tab_preview[1]) &&
      g_focused)
    return 1;
  g_tab_preview[0] = g_tab_preview[1] = 0;
  return 0;
}

void caf_toggle() {
  if (g_caf_on) {
    plat::keepAwakeEnd(s_awake);
    g_caf_on = 0;
    // Closes the card in slot 1, the same one that a successful start opens; a refused start
    // leaves g_caf_on at 0.
    chrome_tv_close_slot(1);
  } else if (plat::keepAwakeBegin(s_awake, g_caf_search_path)) {
    g_caf_on = 1;
    g_caf_began = term_tick();
    chrome_tv_open_card(1);
  } else {
    chrome_tv_close_slot(1);
  }
  repaint();
}

}  // namespace term
