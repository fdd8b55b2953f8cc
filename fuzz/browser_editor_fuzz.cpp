// The terminal's editor on any text and any keys: the text stays within its bound, the cursor
// within the text, and what is drawn within the editor's box.
#include <cstdlib>

#include "fuzz_input.h"
#include "platgui/events.h"
#include "termpanes/browser_ui.h"
#include "termpanes/page.h"

namespace {
// The clipboard returns what the run last put into clip, so a paste also takes its text from the
// input.
struct OneTab : panes::PageTabs {
  bool alive(uint32_t id) override { return id == 1; }
  std::string clipboard() override { return clip; }
  std::string clip;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static OneTab tabs;
  static panes::Browser browser{panes::LinkOptions{}, tabs};
  panes::BrowserPage& page = browser.page_for(1, "");
  const int mode = 2 + data[0] % 2;
  // Width runs from 1 to 60. An odd byte gives height 1, an even one 1, 3, 5 or 7: 6 gives 1 + 6 %
  // 8 = 7.
  const int w = 1 + data[1] % 60, h = data[2] % 2 ? 1 : 1 + data[2] % 8;
  page.edit_secret = data[3] & 1;
  std::string_view text = fuzzin::text(data + 4, size - 4);
  // The first half is both the starting text and the source of keys, the second half the
  // clipboard. With four bytes in all, split is 0 and no key is pressed.
  const size_t split = text.size() / 2;
  panes::wb_begin_edit(page, mode, text.substr(0, split));
  tabs.clip = std::string(text.substr(split));
  static const int kKeys[] = {plat::VK_LEFT,
                              plat::VK_RIGHT,
                              plat::VK_HOME,
                              plat::VK_END,
                              plat::VK_BACK,
                              plat::VK_DELETE,
                              'A',
                              'V',
                              plat::VK_RETURN,
                              'x'};
  for (size_t i = 0; i < split && i < 64; i++) {
    // Unsigned, so the key index cannot be negative: 0x87 is 135, 135 % 10 = 5 picks delete, and
    // its high bit also sends 135 as a character.
    const uint8_t b = static_cast<uint8_t>(text[i]);
    // An earlier key may have ended the edit; it starts again empty so the remaining bytes still
    // meet an editor.
    if (page.edit_mode == panes::EDIT_NONE) panes::wb_begin_edit(page, mode, {});
    const int vk = kKeys[b % 10];
    if (vk == plat::VK_RETURN) (void)panes::wb_edit_insert(page, "\n");
    else browser.browser_key(page, vk, vk == 'A' || vk == 'V', false, false);
    if (b & 0x80) browser.browser_char(page, b);
    if (page.edit_text.size() > static_cast<size_t>(panes::kEditMax) || page.edit_cursor < 0 ||
        page.edit_cursor > static_cast<int>(page.edit_text.size()))
      std::abort();
  }
  if (page.edit_mode == panes::EDIT_NONE) return 0;
  const panes::EditorLayout l = panes::wb_editor_layout(page, w, h);
  // With a secret text, a glyph other than U+2022 would reveal what was typed.
  for (const auto& g : l.glyphs)
    if (g.col < 0 || g.col >= w || g.row < 0 || g.row >= h || (page.edit_secret && g.cp != 0x2022)) std::abort();
  // The caret must be on a real cell even when the cursor stands after the last character.
  if (l.caret_col < 0 || l.caret_col >= w || l.caret_row < 0 || l.caret_row >= h) std::abort();
  panes::OverlayList out;
  panes::wb_draw_editor(out, page, 0, 0, w, h);
  return 0;
}
