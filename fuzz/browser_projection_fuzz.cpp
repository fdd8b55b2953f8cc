// A page's projection taken into cells and laid out: whatever the page sends, the limits hold
// and the layout stays inside its grid.
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/grid.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace {
struct OneTab : panes::PageTabs {
  bool alive(uint32_t id) override { return id == 1; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = panes::json_parse(fuzzin::text(data, size));
  if (!doc) return 0;
  static OneTab tabs;
  static panes::Browser browser{panes::LinkOptions{}, tabs};
  panes::BrowserPage& page = browser.page_for(1, "");
  browser.wb_accept(page, *doc);
  if (page.blocks.size() > static_cast<size_t>(panes::kMaxBlocks)) std::abort();
  size_t cells = 0;
  for (const auto& b : page.blocks) {
    cells += b.cells.size();
    if (b.cells.size() != b.nodes.size() || b.columns > panes::kMaxColumns || b.indent > 12) std::abort();
  }
  // Wide characters take two cells each.
  if (cells > 2u * panes::kMaxCells) std::abort();
  if (page.shown_images.size() > static_cast<size_t>(panes::kMaxImages)) std::abort();
  constexpr int W = 40, H = 30;
  static panes::BrowserCell grid[W * H];
  static int16_t nodes[W * H];
  const int rows = panes::browser_grid_layout_nodes(page.blocks, grid, nodes, W, H, 0, panes::GridPanel{1, 20, 0, 5});
  if (rows < 0 || rows > panes::kMaxDocRows) std::abort();
  return 0;
}
