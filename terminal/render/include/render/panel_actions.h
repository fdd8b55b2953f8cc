// What the side panel does under the pointer besides its clicks: dragging it by its move
// handle to another row or side, previewing the tab whose row the pointer rests on, and
// keeping the computer awake from the header's control.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace term {

// g_panel_dragging (panel.h) is set while the panel is dragged.
// g_caf_on and g_caf_began are the views' (views.h): the keep-awake card shows them.
/// The panel's drag and the tabs it previews.
struct PanelActs {
  int g_chrome_drag_grab = 0;    ///< pixels between the panel's top edge and the pointer at the press
  int g_chrome_drag_height = 0;  ///< the panel's height in rows during the drag
  /// The active tab's id when the preview began and the previewed tab's id; 0, 0 for none.
  uint32_t g_tab_preview[2] = {0, 0};
  /// Where the keep-awake helper is looked for; none: our PATH (tests give a folder of their own).
  std::optional<std::string> g_caf_search_path{};
};
inline PanelActs& panelActs() {
  static PanelActs s;
  return s;
}

/// 1 when a press starts a panel drag (the press is taken).
int chrome_drag_begin(int x, int y);
void chrome_drag_move(int x, int y);
/// Ends a drag: the place is saved and the other windows told.
void chrome_drag_end();

/// Lets the preview follow a pointer move.
void chrome_preview_pointer(int x, int y);
void chrome_preview_cancel();
/// 1 while a valid preview runs; a stale one is cleared.
int chrome_preview_active();

/// Switches keep-awake on (its card opens) or off (its card closes).
void caf_toggle();

}  // namespace term
