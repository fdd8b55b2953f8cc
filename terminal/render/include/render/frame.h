// Frame composition: one whole frame of the terminal window from the shown terminal, in the
// fixed order of layers (cell backgrounds and selection, the side panel, text, pictures,
// cursor, scroll bar, top band, floating views, caption).
#pragma once

#include <cstdint>
#include <functional>

#include "render/panel.h"

struct Term;
struct Cell;

namespace term {

struct BrowserPage;

/// The shown terminal and what the frame needs to know of its tab. The window keeps it
/// pointing at the active (or previewed) tab; none draws the empty frame.
/// The hold ticks of a tab (milliseconds of term_tick, 0 = none); the window sets them,
/// paint_now clears the ones that have run out.
struct TabHolds {
  uint32_t reflow_hold = 0;     ///< a resize was applied: hold frames while the program redraws
  uint32_t resize_pending = 0;  ///< a new size was sent to the program and not answered yet
  double resize_ms = 0;         ///< the tab's running average resize latency
  uint32_t new_tab = 0;         ///< the tab was just opened by the new-tab command
};
struct ShownTab {
  Term* term = nullptr;
  int id = 0;
  int kind = 0;                 ///< 3 = browser
  TabHolds* holds = nullptr;    ///< none: no holds
  BrowserPage* page = nullptr;  ///< a browser tab's page (its picture cells)
  bool native = false;          ///< a browser tab shown as the browser's own screen image
};
/// The shown tab (the window's active tab, or the previewed one).
const ShownTab* display_tab();

/// What floats over the shown tab besides the tab views (the window's media panes): laid out
/// with the views before anything is drawn, drawn over everything but the caption.
struct TvRect;

class FrameOverlay {
 public:
  virtual ~FrameOverlay() = default;
  virtual void layout(const Term* t) = 0;
  virtual void draw() = 0;
  /// The floating panes the pane grid's rail stacks: bit 1 the music pane is shown, bit 2 the
  /// camera pane.
  virtual int rail_wanted() const { return 0; }
  /// This grid frame's place in the rail of the pane of `bit` (window cells; width 0: none).
  virtual void rail_place(int bit, const TvRect& r) { (void)bit, (void)r; }
};

/// The tab a frame shows and the panel's base opacity.
struct FrameState {
  ShownTab g_shown_tab{};
  float g_chrome_base_alpha = 1.0f;
  FrameOverlay* g_overlay = nullptr;  ///< set by the window while it lives
};
inline FrameState& frameState() {
  static FrameState s;
  return s;
}

/// What the window draws over a frame that the renderer does not know of: over the side panel
/// and under the floating views, and over everything but the caption buttons.
struct FrameHooks {
  std::function<void()> over_panel, over_all;
};
inline FrameHooks& frameHooks() {
  static FrameHooks s;
  return s;
}

/// Resolves a cell's colours (default words, palette, true colour, bold brightening,
/// inverse, dim, hidden) to 0xRRGGBB.
void cell_colors(const Cell& c, uint32_t* fg, uint32_t* bg);
/// Whether the cell at (column, visible row) of the shown terminal is selected.
bool display_selected(const ShownTab* tab, int column, int row);
/// Builds the frame: binds the device, clears and appends every quad.
void render();

}  // namespace term
