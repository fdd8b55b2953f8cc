// Tab views: the Settings card, the keep-awake card and up to four mini views of other tabs,
// floating over the shown tab's text where they cover least of it. This module keeps the six
// slots, their card clock, their placement for the frame and the re-wrapped screen a mini view
// shows. Times come from term_tick (g_term_clock), so tests run on a clock of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  int held = 0;    ///< cards: the pointer is on it
  int placed = 0;  ///< has a rectangle in this frame
  float alpha = 0;
  TvRect r;
  uint32_t shown_ms = 0, fade_ms = 0, last_tick = 0;
  PlacementResult current;
  uint32_t tab_id = 0;  ///< mini views: the tab shown
  int scroll = 0;       ///< mini views: lines scrolled back
  int pref_w = 0, pref_h = 0;
  int pinned = 0;  ///< moved by the person: it keeps its own place
  int pin_x = 0, pin_y = 0;
};

inline constexpr int kViewSlots = 6;
/// Slot 0 the Settings card, 1 the keep-awake card, 2-5 mini views.
extern TabView g_tvs[kViewSlots];
/// The Settings are open (the card follows it; its closing by itself clears it).
extern int g_settings_open;

/// The cards' clock, once per frame: mini views of vanished tabs close, the Settings card
/// opens with the settings, each card counts its 10 s while the pointer is off it, then fades
/// for 300 ms and closes.
void chrome_tv_clock();
/// Places every open view over `t` for this frame (`t` null: none is placed).
void chrome_tv_prepare(const Term* t);
/// Shows a tab in a mini view: the slot (2-5), or -1 for a bad id or when all four are in use.
int chrome_tv_open_tab(uint32_t tab_id);
void chrome_tv_close_slot(int slot);
/// Scrolls a mini view back (positive) or toward the live end.
void chrome_tv_scroll(int slot, int lines);
/// The whole seconds a card shows before hiding.
int chrome_tv_countdown(int slot);

/// The generic search over twelve candidates around an anchor; the cost function answers 0
/// to reject a rectangle, else fills the three costs.
using TvCost = int (*)(const TvRect& r, int costs[3], void* ctx);
void tq_tv_place(PlacementResult* out, int cols, int rows, const TvRect& anchor, int w, int h,
                 const PlacementResult* previous, TvCost cost, void* ctx);

/// The re-wrapped screen a mini view shows.
struct MiniViewScreen {
  std::vector<Cell> cells;  ///< cols x rows
  std::vector<int> map;     ///< per cell: its index in the tail, -1 for filler
  int cols = 0, rows = 0;
  int cursor_index = -1;
  int lines = 0, top = 0, scroll = 0;
};
/// Builds the screen of a terminal's last lines re-wrapped to cols x rows, scrolled back by
/// `scroll` lines (clamped, and written back to the result's scroll). 0 when it cannot be
/// built (a broken wide character, a bad size).
int mini_view_build(MiniViewScreen* out, const Term* t, int cols, int rows, int scroll);
/// The mini view's status line.
const char* mini_view_status(bool typing, bool browser, bool scrolled_back);

}  // namespace term
