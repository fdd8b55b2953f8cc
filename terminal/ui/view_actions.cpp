// What the pointer does with a tab view: moving it by its title row or resizing it by its lower
// right corner, in whole cells.
#include "ui/view_actions.h"

#include <algorithm>
#include <cmath>

#include "render/cuties.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// At least 1, since mac_tv_drag_move divides pixel distances by these two sizes.
int tcw() { return std::max(1, font_cell_w(fontState().g_tfont)); }
int tch() { return std::max(1, font_cell_h(fontState().g_tfont)); }

// The host may have set no repaint callback; the change then stays in the shared state without a
// redraw request from here.
void repaint() {
  if (settingsModel().g_settings_host.repaint) settingsModel().g_settings_host.repaint();
}

// The view shows at once where it is now, without fading from an earlier place.
void reset_move_animation(TabView& v) {
  v.anim_on = 0;
  v.anim_phase = 0;
  v.anim_alpha = 1;
}

// The right and bottom edges are exclusive, so views may touch: one at x 10 with width 30 does not
// overlap one at x 40. An empty rectangle overlaps nothing.
bool overlap(const TvRect& a, const TvRect& b) {
  return a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

}  // namespace

// Returns 1 when the press starts a drag and 0 when it is left to other handlers.
int mac_tv_drag_begin(int x, int y) {
  if (panelState().g_pane_grid) return 0;
  // The views' zones as they were last drawn.
  int s = -1;
  const int zone = chrome_tv_hit(x, y, &s);
  if ((zone == ZONE_VIEW_TITLE || zone == ZONE_VIEW_RESIZE) && s >= 0 && s < kViewSlots) {
    viewsState().g_cutie_focus_id = 0;
    chrome_preview_cancel();
    TabView& v = viewsState().g_tvs[s];
    viewsState().g_tv_drag_slot = s;
    cutieMouse().g_tv_drag_mode = zone == ZONE_VIEW_RESIZE ? 1 : 0;
    // The rectangle and pointer at the press stay fixed for the whole drag. Each move is measured
    // from them, so rounding does not add up and a refused move loses nothing.
    cutieMouse().g_tv_drag_origin = v.r;
    cutieMouse().g_tv_drag_x = x;
    cutieMouse().g_tv_drag_y = y;
    cutieMouse().g_cutie_mouse_consumed = 1;
    cutieMouse().g_cutie_mouse_id = 0;
    pointerState().g_mouse_x = x;
    pointerState().g_mouse_y = y;
    pointerState().g_sel_drag = pointerState().g_sb_drag = 0;
    reset_move_animation(v);
    if (v.open) {
      v.phase = 1;
      v.alpha = 1;
      v.shown_ms = v.fade_ms = 0;
      v.last_tick = term_tick();
    }
    repaint();
    return 1;
  }
  return 0;
}

void mac_tv_drag_move(int x, int y) {
  const ShownTab* d = display_tab();
  // The drag ends here if the shown tab, its terminal or the view itself has gone since the press.
  if (viewsState().g_tv_drag_slot < 0 || !d || !d->term || !viewsState().g_tvs[viewsState().g_tv_drag_slot].open) {
    viewsState().g_tv_drag_slot = -1;
    repaint();
    return;
  }
  TabView& v = viewsState().g_tvs[viewsState().g_tv_drag_slot];
  const int cols = d->term->cols, rows = d->term->rows;
  // Rounds to the nearest cell: with 12-pixel cells, 5 pixels give 0 and 6 give 1.
  const int dx = int(std::lround(double(x - cutieMouse().g_tv_drag_x) / tcw())),
            dy = int(std::lround(double(y - cutieMouse().g_tv_drag_y) / tch()));
  const TvRect& o = cutieMouse().g_tv_drag_origin;
  TvRect r = o;
  if (cutieMouse().g_tv_drag_mode == 1) {
    // The room left in the terminal is applied after the minimum and wins over it. From height 9
    // at row 10 of 40, a pull of 100 rows gives 30.
    r.h = std::min(std::min(std::max(o.h + dy, 4), rows - o.y), 64);
    r.w = std::min(std::min(std::max(o.w + dx, 18), cols - o.x), 64);
  } else {
    // The inner max keeps the upper bound from falling below 0, which std::clamp requires. A view
    // larger than the terminal lands at 0 and is refused below.
    r.x = std::clamp(o.x + dx, 0, std::max(cols - r.w, 0));
    r.y = std::clamp(o.y + dy, 0, std::max(rows - r.h, 0));
  }
  pointerState().g_mouse_x = x;
  pointerState().g_mouse_y = y;
  if (r.x < 0 || r.y < 0 || r.w <= 0 || r.h <= 0 || r.x + r.w > cols || r.y + r.h > rows) return;
  if (!fontState().g_embed) {
    tab_layout();
    int top = 0, end = 0;
    panel_term_rows(&top, &end);
    const TvRect panel{panel_term_column(), top, 28, end - top};
    if (overlap(r, panel)) return;
  }
  for (int s = 0; s < kViewSlots; s++)
    if (s != viewsState().g_tv_drag_slot && viewsState().g_tvs[s].open && viewsState().g_tvs[s].placed &&
        overlap(r, viewsState().g_tvs[s].r))
      return;
  // Staying within the same cells does not pin the view, so a plain click on the title leaves its
  // placement alone.
  if (r.x == v.r.x && r.y == v.r.y && r.w == v.r.w && r.h == v.r.h) return;
  v.pinned = 1;
  v.pin_x = r.x;
  v.pin_y = r.y;
  v.pref_w = r.w;
  v.pref_h = r.h;
  v.r = r;
  v.current = PlacementResult{r, 0, 0, 0, -1, 1};
  reset_move_animation(v);
  // A mini view's cells are where they were no longer: clicks wait for its next drawing.
  if (viewsState().g_tv_drag_slot >= 2) viewsState().g_cuties[viewsState().g_tv_drag_slot].drawn = 0;
  v.phase = 1;
  v.alpha = 1;
  v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
  repaint();
}

void mac_tv_drag_end() {
  if (viewsState().g_tv_drag_slot < 0) return;
  viewsState().g_tv_drag_slot = -1;
  cutieMouse().g_cutie_mouse_id = 0;
  repaint();
}

}  // namespace term
