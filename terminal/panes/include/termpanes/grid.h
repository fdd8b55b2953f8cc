// A projected page laid out in the character grid: text wrapped at word boundaries, indents,
// tables with their column widths (or as label/value records when too narrow), pictures as
// rectangles of cells, and text that flows beside the side panel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "termpanes/projection.h"

namespace panes {

inline constexpr int kPanelColumns = 28;
inline constexpr int kMaxDocRows = 20000;

/// Where the side panel covers the grid: side 1 on the right from `col`, 2 on the left (28
/// columns), 0 none; it covers the screen rows top .. top + rows - 1.
struct GridPanel {
  int side = 0, col = 0, top = 0, rows = 0;
};

/// One line of a column's text: the first cell drawn, the end of the drawn part (trailing
/// spaces left out) and where the next line starts.
struct GridSlice {
  size_t first = 0, end = 0, next = 0;
};
GridSlice browser_grid_slice(const BrowserCell* cells, size_t from, size_t to, int width);

/// Lays `blocks` out in a W x H grid (`cells`, and `nodes` when not null, both W x H) whose top
/// shows document row `scroll`; the document's rows, or 0 with nothing written when W is
/// outside 4..4096, H outside 1..20000 or there are more than 100000 blocks. A null `cells`
/// only measures.
int browser_grid_layout_nodes(const std::vector<BrowserBlock>& blocks, BrowserCell* cells, int16_t* nodes, int W, int H,
                              int scroll, const GridPanel& panel);

/// Lays the table rows blocks[first, end) out in columns x .. x + width - 1 from document row
/// `row`; the row after the table. A null `cells` only measures.
int browser_grid_table_render(const std::vector<BrowserBlock>& blocks, size_t first, size_t end, BrowserCell* cells,
                              int16_t* nodes, int W, int H, int scroll, int row, int x, int width);

}  // namespace panes
