// What a page answers about a control, a link or a node for the inspector: whatever it sends,
// the menu, the editor and the inspector stay inside their limits.
#include <cstdlib>

#include "fuzz_input.h"
#include "termpanes/browser_ui.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace {
// Only tab 1 is alive, the id that the page and the request below both use. The pointer's row 30
// lies below the 24 rows the edit box is later held to.
struct OneTab : panes::PageTabs {
  bool alive(uint32_t id) override { return id == 1; }
  void pointer_cell(int& col, int& row) override {
    col = 70;
    row = 30;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static OneTab tabs;
  // The browser and its page outlive one input, so each full run ends by closing the menu, the
  // editor and the inspector.
  static panes::Browser browser{panes::LinkOptions{}, tabs};
  auto doc = panes::json_parse(fuzzin::text(data + 1, size - 1));
  if (!doc) return 0;
  panes::BrowserPage& page = browser.page_for(1, "");
  static const int kKinds[] = {panes::EVAL_ACTIVATE, panes::EVAL_MENU_LINK, panes::EVAL_INSPECT};
  panes::PageRequest req;
  req.tab_id = 1;
  // Serial, generation and epoch are copied from the page, so the answer matches its present
  // state.
  req.serial = page.serial;
  req.kind = kKinds[data[0] % 3];
  // One byte gives both kind and index: 7 % 3 = 1 picks the menu link and 7 / 3 = 2 is the index,
  // which can reach 85.
  req.index = data[0] / 3;
  req.generation = page.generation;
  req.epoch = page.epoch;
  if (req.kind == panes::EVAL_MENU_LINK) browser.wb_context_at(page, 0, 0, req.index, 0);
  browser.wb_eval_done(page, req, &*doc);
  if (page.menu_items.size() > 1000 || page.menu_link.size() > 4095) std::abort();
  for (const auto& i : page.menu_items)
    if (i.label.size() > 159 || i.value.size() > 511) std::abort();
  if (page.edit_text.size() > static_cast<size_t>(panes::kEditMax)) std::abort();
  // The box counts only while one of these two modes is on; its far edges may touch 80 and 24 but
  // not pass them.
  if (page.edit_mode == panes::EDIT_FIELD || page.edit_mode == panes::EDIT_AREA) {
    const panes::EditBox& b = page.edit_box;
    if (b.col < 0 || b.row < 0 || b.col + b.width > 80 || b.row + b.height > 24) std::abort();
  }
  for (const auto& list : page.inspect_lists)
    for (const auto& l : list)
      if (l.text.size() > 1000) std::abort();
  panes::OverlayView view;
  page.view_rows = 16;
  const panes::OverlayList drawn = panes::browser_draw_overlay(page, view);
  for (const auto& d : drawn)
    if (d.kind == panes::OverlayDraw::Text && d.text.size() > 4 * 4095) std::abort();
  panes::wb_menu_close(page);
  page.edit_mode = panes::EDIT_NONE;
  page.inspector_open = false;
  return 0;
}
