/*
 * Turns pointer movement and clicks into a docked position for the panel, a tab preview, and the
 * keep-awake state with its card. A drag runs begin, move, end: begin stores the grab offset and
 * height in panelActs(), move writes row and side into lookState(), and end asks the host to save.
 * Starting a drag cancels a preview, and none starts while a drag runs.
 */
#include "ui/panel_actions.h"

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

namespace {

plat::KeepAwake s_awake;

void repaint() {
  if (settingsModel().g_settings_host.repaint) settingsModel().g_settings_host.repaint();
}

}  // namespace

int chrome_drag_begin(int x, int y) {
  int index = 0;
  if (panelState().g_pane_grid || fontState().g_embed || hit_tabbar(x, y, &index) != ZONE_MOVE) return 0;
  tab_layout();
  panelState().g_panel_dragging = 1;
  // Pixels between the panel's top edge and the press, so the panel does not jump to the pointer.
  // With 24-pixel cells and top row 1, a press at y 34 stores 10; a move to y 154 then gives (154
  // - 10) / 24 = row 6.
  panelActs().g_chrome_drag_grab = y - panelState().g_chrome.top_row * panel_cell_h();
  panelActs().g_chrome_drag_height = panelState().g_chrome.end_row - panelState().g_chrome.top_row;
  pointerState().g_mouse_x = x;
  pointerState().g_mouse_y = y;
  chrome_preview_cancel();
  repaint();
  return 1;
}

void chrome_drag_move(int x, int y) {
  if (!panelState().g_panel_dragging) return;
  tab_layout();
  // Keeps the tallest height seen in this drag, so a layout that comes out shorter midway does not
  // loosen the bottom limit.
  panelActs().g_chrome_drag_height =
      std::max(panelActs().g_chrome_drag_height, panelState().g_chrome.end_row - panelState().g_chrome.top_row);
  int w = 0, h = 0;
  client_size(&w, &h);
  const int ch = std::max(panel_cell_h(), 1), rows = panel_rows();
  // With 20 rows and height 7 the top stays within 0 to 13. The inner max keeps the upper bound
  // from going below 0, which std::clamp does not allow.
  const int top =
      std::clamp((y - panelActs().g_chrome_drag_grab) / ch, 0, std::max(rows - panelActs().g_chrome_drag_height, 0));
  const int side = x < w / 2 ? 2 : 1;
  const bool changed = top != lookState().g_dock_row || side != lookState().g_tab_underlay;
  lookState().g_dock_row = top;
  lookState().g_tab_underlay = side;
  pointerState().g_mouse_x = x;
  pointerState().g_mouse_y = y;
  if (changed) {
    tab_layout();
    repaint();
  }
}

// Without a running drag this returns before the save, so a stray release writes nothing.
void chrome_drag_end() {
  if (!panelState().g_panel_dragging) return;
  panelState().g_panel_dragging = 0;
  tab_layout();
  if (settingsModel().g_settings_host.save) settingsModel().g_settings_host.save();
  repaint();
}

void chrome_preview_pointer(int x, int y) {
  int index = -1;
  const int zone = (x >= 0 && y >= 0) ? hit_tabbar(x, y, &index) : ZONE_NONE;
  uint32_t candidate = 0;
  if ((zone == ZONE_TAB || zone == ZONE_TAB_CLOSE || zone == ZONE_TAB_VIEW_TOGGLE) && panelState().g_panel_source &&
      index >= 0 && index < panelState().g_panel_source->tab_count())
    candidate = panelState().g_panel_source->tab(index, 0).id;
  const uint32_t active = panel_active_id();
  if (active > 0 && candidate > 0 && candidate != active && !panelState().g_pane_grid && winState().g_focused &&
      !pointerState().g_sel_drag && !panelState().g_panel_dragging && !pointerState().g_sb_drag &&
      viewsState().g_tv_drag_slot < 0) {
    // The pair holds the active tab's id as well as the previewed one. Comparing both means a
    // pointer resting on the same row causes no further repaints.
    if (panelActs().g_tab_preview[0] != active || panelActs().g_tab_preview[1] != candidate) {
      panelActs().g_tab_preview[0] = active;
      panelActs().g_tab_preview[1] = candidate;
      repaint();
    }
    return;
  }
  chrome_preview_cancel();
}

void caf_toggle() {
  if (viewsState().g_caf_on) {
    plat::keepAwakeEnd(s_awake);
    viewsState().g_caf_on = 0;
    chrome_tv_close_slot(1);
  } else if (plat::keepAwakeBegin(s_awake, panelActs().g_caf_search_path)) {
    viewsState().g_caf_on = 1;
    viewsState().g_caf_began = term_tick();
    chrome_tv_open_card(1);
  } else {
    // The request was refused: g_caf_on stays 0 and no card is left open.
    chrome_tv_close_slot(1);
  }
  repaint();
}

}  // namespace term
