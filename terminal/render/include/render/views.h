// Tab views: the Settings card, the keep-awake card and up to four mini views of other tabs,
// floating over the shown tab's text where they cover least of it. This module keeps the six
// slots, their card clock, their placement, move animation and settling for the frame, the
// text laid out again around each placed view, their drawing (views_draw.cpp) and their hit
// test. Times come from term_tick (g_term_clock), so tests run on a clock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/panel.h"
#include "term/term.h"

namespace term {

/// A rectangle in cells of the shown terminal.
struct TvRect {
  int x = 0, y = 0, w = 0, h = 0;
};

/// The result of one placement search.
struct PlacementResult {
  TvRect r;
  int covered_rows = 0, covered_cells = 0, cost3 = 0;
  int index = -1;  ///< the candidate chosen, 0-11
  int valid = 0;
};

struct TabView {
  int open = 0;
  int phase = 0;   ///< cards: 1 shown, 2 fading away
  int held = 0;    ///< cards: the pointer is on it, or it is dragged
  int placed = 0;  ///< has a rectangle in this frame
  float alpha = 0;
  TvRect r;  ///< the rectangle in force
  uint32_t shown_ms = 0, fade_ms = 0, last_tick = 0;
  // The move animation and settling.
  int anim_on = 0;
  int anim_phase = 0;  ///< 0 still, 1 fading out before a move, 2 fading in after it
  int settled = 0;
  int moved_recently = 0;
  uint64_t content_hash = 0, layout_hash = 0;
  uint32_t changed_at = 0, phase_at = 0, moved_at = 0;
  float anim_alpha = 1;
  PlacementResult current, pending;
  /// The rows of the card, in rows of the shown terminal (top_row = y, end_row = y + h).
  PanelLayout layout;
  /// What the last drawing made of it, read by the hit test.
  PanelRemap drawn;
  int drawn_settings_tab = 0, drawn_settings_offset = 0, drawn_font_count = 0;
  int busy = 0;  ///< the person was interacting when the frame was prepared
  int pinned = 0, pin_x = 0, pin_y = 0;
  int pref_w = 0, pref_h = 0;  ///< mini views: 0 is 28 by 9
  uint32_t tab_id = 0;         ///< mini views: the tab shown
  int scroll = 0;              ///< mini views: lines scrolled back
};

inline constexpr int kViewSlots = 6;

/// The cards' clock, once per frame: mini views of vanished tabs close, the Settings card
/// opens with the settings, each card counts its 10 s while the pointer is off it, then fades
/// for 300 ms and closes. Ends by arming the views' timer.
void chrome_tv_clock();
/// Opens a card (0 Settings, 1 keep-awake); it keeps the place the person gave it.
void chrome_tv_open_card(int slot);
/// Arms timer 7 with the shortest wait any open view needs, or stops it.
void chrome_tv_schedule();
/// Places every open view over `t` for this frame (`t` null: none is placed) and lays the
/// displayed text out again around each.
void chrome_tv_prepare(const Term* t);
/// Shows a tab in a mini view: the slot (2-5), or -1 for a bad id or when all four are in use.
int chrome_tv_open_tab(uint32_t tab_id);
void chrome_tv_close_slot(int slot);
/// Scrolls a mini view back (positive) or toward the live end.
void chrome_tv_scroll(int slot, int lines);
/// The whole seconds a card shows before hiding.
int chrome_tv_countdown(int slot);
/// The slot of the mini view showing a tab, -1 when none does.
int chrome_tv_slot_of(uint32_t tab_id);

/// 1 when a client pixel lies in a placed, visible view.
int chrome_tv_contains(int slot, int px, int py);
int chrome_any_tv_contains(int px, int py);
/// The zone of a client pixel over a view as last drawn (0: none); `out` gets the slot, or
/// the settings item of the zones that carry one.
int chrome_tv_hit(int px, int py, int* out);
/// Hooks the settings card installs.
struct ViewHooks {
  /// The settings menu's answer for a press on item `item` of the Settings card's list at a
  /// column (its zone, `out` the item); none: the list answers ZONE_INERT.
  int (*g_settings_item_hit)(int item, int column, int* out) = nullptr;
};
inline ViewHooks& viewHooks() {
  static ViewHooks s;
  return s;
}
/// Draws the open, placed views of slots [first, end).
void render_tvs_range(int first, int end);

/// 1 when the rectangle lies inside the term, off the keep-out rectangle and off every placed
/// view but `slot` (-1: all).
int chrome_tv_rect_available(const TvRect& r, const TvRect& keep_out, const Term* t, int slot);
int tq_tv_rect_overlap(const TvRect& a, const TvRect& b);

/// The generic search over twelve candidates around an anchor; the cost function answers 0
/// to reject a rectangle, else fills the three costs.
using TvCost = int (*)(const TvRect& r, int costs[3], void* ctx);
void tq_tv_place(PlacementResult* out, int cols, int rows, const TvRect& anchor, int w, int h,
                 const PlacementResult* previous, TvCost cost, void* ctx);

/// What the views' cost function needs: the shown term, the keep-out rectangle (the side
/// panel) and the mini views placed earlier in the frame.
struct TabViewCostContext {
  const Term* t = nullptr;
  TvRect keep_out;
  TvRect minis[4];
  int count = 0;
};
/// The views' cost: rows and cells of ink a rectangle would cover.
int chrome_tv_cost(const TvRect& r, int costs[3], void* ctx);
/// Lays the displayed text out again around `r`, leaving the text under the placed
/// rectangles where it is; a layout that would lose, double or move ink is dropped.
void chrome_tv_reflow_apply(const Term* t, const TvRect& r, const TvRect* placed, int count);

/// The re-wrapped screen a mini view shows.
struct MiniViewScreen {
  std::vector<Cell> cells;  ///< cols x rows
  std::vector<int> map;     ///< per cell: its index in the tail, -1 for filler
  int cols = 0, rows = 0;
  int cursor_index = -1;
  int lines = 0, top = 0, scroll = 0;
  uint64_t hash = 0;  ///< of what the screen was built from
  int drawn = 0;      ///< built and drawn in this frame
};
/// The tab views: their slots, screens, focus and drag.
struct ViewsState {
  /// Slot 0 the Settings card, 1 the keep-awake card, 2-5 mini views.
  TabView g_tvs[kViewSlots]{};
  /// The Settings are open (the card follows it; its closing by itself clears it).
  int g_settings_open = 0;
  /// The tab whose mini view takes the keys (0: none), and the view being dragged (-1: none).
  uint32_t g_cutie_focus_id = 0;
  int g_tv_drag_slot = -1;
  /// The keep-awake switch: on (1), and the tick it was switched on at.
  int g_caf_on = 0;
  uint32_t g_caf_began = 0;
  /// The stacking state: a hash of what the views stand on, and a restack waiting for a pause.
  uint64_t g_tv_stack_signature = 0;
  int g_tv_stack_pending = 0;
  /// The screens of the mini view slots.
  MiniViewScreen g_cuties[kViewSlots]{};
  /// A browser tab's page laid out for a mini view of cols x rows, as a screen the view copies
  /// (the window's; null: the view stays empty).
  const Term* (*g_browser_view)(uint32_t tab_id, int cols, int rows) = nullptr;
};
inline ViewsState& viewsState() {
  static ViewsState s;
  return s;
}
/// Builds the screen of a terminal's last lines re-wrapped to cols x rows, scrolled back by
/// `scroll` lines (clamped, and written back to the result's scroll). 0 when it cannot be
/// built (a broken wide character, a bad size).
int mini_view_build(MiniViewScreen* out, const Term* t, int cols, int rows, int scroll);
/// The mini view's status line.
const char* mini_view_status(bool typing, bool browser, bool scrolled_back);

/// The keep-awake card's power line.
std::string keep_awake_power_line(const char* supply_root);

}  // namespace term
