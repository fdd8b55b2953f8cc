// What the Settings card does with the pointer: its clicks, the theme preview under the pointer,
// applying a chosen face or scheme, opening and closing the card, and the menu's state as JSON
// for tests.
#include "ui/settings_actions.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "plat/fs.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// Slot 0 of the views is the Settings card.
bool card_open() { return viewsState().g_tvs[0].open != 0; }

void repaint() {
  if (settingsModel().g_settings_host.repaint) settingsModel().g_settings_host.repaint();
}

// Puts an open card back to full opacity and zeroes its shown and fade times, so a click restarts
// its timing. A closed card is left alone.
void keep_card_shown() {
  TabView& v = viewsState().g_tvs[0];
  if (!v.open) return;
  v.phase = 1;
  v.alpha = 1;
  v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
}

// The caller sets g_font or g_scheme first; both the save and settings_apply work from that state.
void save_and_apply() {
  if (settingsModel().g_settings_host.save) settingsModel().g_settings_host.save();
  settings_apply();
}

}  // namespace

void settings_toggle() {
  if (!card_open()) {
    viewsState().g_settings_open = 1;
    TabView& v = viewsState().g_tvs[0];
    v.open = 1;
    v.phase = 1;
    v.alpha = 1;
    v.shown_ms = v.fade_ms = 0;
    v.last_tick = term_tick();
    // Drops the placement left from the last time the card was open, so it is placed afresh.
    v.current = PlacementResult{};
  } else {
    chrome_tv_close_slot(0);  // ends a drag of the card too
  }
}

void settings_click(int x, int y) {
  int index = 0;
  const int zone = hit_tabbar(x, y, &index);
  switch (zone) {
    case ZONE_SETTINGS: settings_toggle(); break;
    case ZONE_TAB_PAGER: {
      const int c = panelState().g_chrome.page_capacity,
                n = panelState().g_panel_source ? panelState().g_panel_source->tab_count() : 0;
      // Moves by whole pages and keeps the offset a multiple of the capacity. With 12 tabs,
      // capacity 5 and offset 5, a step of 1 gives page min(10 / 5, 11 / 5) = 2, offset 10;
      // another step stays at 10. A step back from 0 stays at 0, and no tabs or no capacity gives
      // 0.
      panelState().g_tab_offset =
          (n > 0 && c > 0) ? c * std::min(std::max(0, panelState().g_tab_offset + index * c) / c, (n - 1) / c) : 0;
      break;
    }
    case ZONE_VIEW_BODY:
      // The slot comes from the hit test, so a click on the body of another open view renews that
      // view's timing, not just the Settings card's.
      if (index >= 0 && index < kViewSlots && viewsState().g_tvs[index].open) {
        TabView& v = viewsState().g_tvs[index];
        v.phase = 1, v.alpha = 1, v.shown_ms = v.fade_ms = 0;
        v.last_tick = term_tick();
      }
      break;
    case ZONE_VIEW_CLOSE: chrome_tv_close_slot(index); break;
    // Clicks in the remaining zones, even those that change nothing, keep the card shown. An index
    // outside its table matches no branch and has no further effect.
    default:
      keep_card_shown();
      if (zone == ZONE_FONT_ITEM && index >= 0 && index < kFontCount) {
        fontState().g_font = &FONTS[index];
        fontState().g_font_auto = 0;
        // Fitted before save_and_apply, because settings_apply copies g_font to the other two
        // faces and has the host refit.
        font_fit_dpi(fontState().g_dpi);
        save_and_apply();
      } else if (zone == ZONE_THEME_ITEM && index >= 0 && index < kSchemeCount) {
        lookState().g_scheme = &SCHEMES[index];
        save_and_apply();
      } else if (zone == ZONE_SETTINGS_SECTION) {
        settingsModel().g_settings_tab = index == 1 ? 1 : 0;
      } else if (zone == ZONE_UPDATE_MODE) {
        if (updateRow().mode_get) {
          const std::string mode = update_mode_get();
          // Cycles auto, ask, off and back to auto; an unknown mode also becomes auto.
          update_mode_set(mode == "auto" ? "ask" : mode == "ask" ? "off" : "auto");
        }
      } else if (zone == ZONE_SETTINGS_PAGER) {
        const int section = settingsModel().g_settings_tab ? 1 : 0, c = settingsModel().g_card_capacity,
                  t = settings_section_total();
        // Each section has its own offset, changed in place through the reference, so switching
        // sections does not lose the page of the other. The paging arithmetic is that of the tab
        // pager.
        int& offset = settingsModel().g_setting_offset[section];
        offset = (c > 0 && t > 0) ? c * std::min(std::max(0, offset + index * c) / c, (t - 1) / c) : 0;
      }
      break;
  }
  // The click may have opened, closed or paged what lies under a still pointer, so the preview is
  // worked out again. It repaints only when the scheme changes, hence the repaint that follows.
  settings_point();
  repaint();
}

void settings_point() {
  // An embedded pane shows the desktop app's look and has no settings.
  if (fontState().g_embed) return;
  // Starts from the chosen scheme, so leaving the theme rows or closing the card brings it back. A
  // preview changes the shown look and leaves g_scheme untouched.
  const ColorScheme* want = lookState().g_scheme;
  // A negative stored y skips the hit test, which ends a preview.
  if (pointerState().g_mouse_y >= 0 && viewsState().g_settings_open) {
    int index = 0;
    if (hit_tabbar(pointerState().g_mouse_x, pointerState().g_mouse_y, &index) == ZONE_THEME_ITEM && index >= 0 &&
        index < kSchemeCount)
      want = &SCHEMES[index];
  }
  // Comparing with the shown scheme keeps pointer moves within one theme row from setting the look
  // and repainting each time.
  if (want && want != lookState().g_shown) {
    look_set(want);
    term_look_sync();
    repaint();
  }
}

// Drops the cached display and its terminal first, so nothing drawn with the old face or colours
// is reused. settings_point comes last because look_set has just shown the chosen scheme, while
// the pointer may rest on another theme's row.
void settings_apply() {
  displayState().g_display.reset();
  displayState().g_display_term = nullptr;
  look_set(lookState().g_scheme);
  fontState().g_cf = fontState().g_tfont = fontState().g_font;
  term_look_sync();
  if (settingsModel().g_settings_host.refit) settingsModel().g_settings_host.refit();
  repaint();
  settings_point();
}

// Lays the panel out first, so the rows and capacities reported match the current state rather
// than the last painted frame.
std::string font_menu_state_json() {
  tab_layout();
  nlohmann::ordered_json j;
  j["fontkey"] = std::string(1, char(fontState().g_font->key));
  j["settings_open"] = viewsState().g_settings_open != 0;
  j["settings_tab"] = settingsModel().g_settings_tab;
  j["scale"] = fontState().g_scale;
  j["cell"] = {{"width", font_cell_w(fontState().g_font)}, {"height", font_cell_h(fontState().g_font)}};
  int w = 0, h = 0;
  client_size(&w, &h);
  const int cols = std::max(w - text_left() - text_pad(), 0) / panel_cell_w();
  // The panel's left column: at 80 columns a right-hand panel starts at 52. On the left side, or
  // with fewer than 29 columns, it is 0.
  const int dock_x = (lookState().g_tab_underlay != 2 && cols >= 29) ? cols - 28 : 0;
  j["dock"] = {{"x", dock_x}, {"width", 28}};
  // A placed card has its own rectangle and so its own row numbers; otherwise the rows come from
  // the panel's layout.
  const PanelLayout L =
      viewsState().g_tvs[0].placed ? settings_card_layout(viewsState().g_tvs[0].r) : panelState().g_chrome;
  const int section = settingsModel().g_settings_tab ? 1 : 0;
  j["pages"] = {{"settings_row", L.settings_row},
                {"section_row", L.section_row},
                {"settings",
                 {{"row", L.settings_list_row},
                  {"offset", settingsModel().g_setting_offset[section]},
                  {"capacity", L.settings_capacity},
                  {"total", settings_section_total()}}}};
  nlohmann::ordered_json fonts = nlohmann::ordered_json::array();
  for (int r = 0; r < kFontCount; r++)
    fonts.push_back({{"fontkey", std::string(1, char(FONTS[r].key))},
                     {"name", FONTS[r].family},
                     {"width", font_face_w(r)},
                     {"height", font_face_h(r)},
                     {"dev", FONTS[r].native}});
  j["fonts"] = fonts;
  nlohmann::ordered_json buttons = nlohmann::ordered_json::array();
  // Lists just the buttons on the visible page of section 0. With offset 4 and list row 6, k = 2
  // reads menu row 6 and reports it at row 8. The loop ends early when a last page is not full.
  if (viewsState().g_settings_open && section == 0) {
    for (int k = 0; k < L.settings_count; k++) {
      const int i = settingsModel().g_setting_offset[0] + k;
      if (i < 0 || i >= int(settingsModel().g_font_menu_rows.size())) break;
      for (const FontMenuButton& b : settingsModel().g_font_menu_rows[size_t(i)].buttons)
        buttons.push_back({{"fontkey", std::string(1, char(FONTS[b.face].key))},
                           {"name", FONTS[b.face].family},
                           {"width", font_face_w(b.face)},
                           {"height", font_face_h(b.face)},
                           {"row", L.settings_list_row + k},
                           {"left", b.left},
                           {"right", b.right}});
    }
  }
  j["font_buttons"] = buttons;
  return base::jsonEncode(j) + "\n";
}

// Returns 0 without writing unless the environment variable is set and the path has 1 to 4096
// bytes.
int font_menu_test_state(const std::string& path) {
  if (!plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG") || path.empty() || path.size() > 4096) return 0;
  return base::writeFileAtomic(path, font_menu_state_json(), 0644) ? 0 : 1;
}

}  // namespace term
