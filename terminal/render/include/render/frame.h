// Frame composition: one whole frame of the terminal window from the shown terminal, in the
// fixed order of layers (cell backgrounds and selection, the side panel, text, pictures,
// cursor, scroll bar, top band, floating views, caption).
#pragma once

#include <cstdint>

struct Term;
struct Cell;

namespace term {

/// The shown terminal and what the frame needs to know of its tab. The window keeps it
/// pointing at the active (or previewed) tab; none draws the empty frame.
struct ShownTab {
  Term* term = nullptr;
  int id = 0;
  int kind = 0;  ///< 3 = browser
};
extern ShownTab g_shown_tab;
/// The shown tab (the window's active tab, or the previewed one).
const ShownTab* display_tab();

/// The side panel's rows for the window height; drawn by the panel, read here.
struct PanelLayout {
  int top_row = 0, end_row = 0;
};
extern PanelLayout g_chrome;
extern float g_chrome_base_alpha;

/// Resolves a cell's colours (default words, palette, true colour, bold brightening,
/// inverse, dim, hidden) to 0xRRGGBB.
void cell_colors(const Cell& c, uint32_t* fg, uint32_t* bg);
/// Whether the cell at (column, visible row) of the shown terminal is selected.
bool display_selected(const ShownTab* tab, int column, int row);
/// Builds the frame: binds the device, clears and appends every quad.
void render();

}  // namespace term
