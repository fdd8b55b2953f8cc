// The settings menu of the Settings card: the font list with its size buttons, the theme list
// with the update and version lines and the section switch, their layout and drawing. What the
// card does with the pointer is ui/settings_actions.h.
#pragma once

#include <string>
#include <vector>

#include "render/panel.h"
#include "render/views.h"

namespace term {

struct FontMenuButton {
  int face = 0;             ///< FONTS row
  int left = 0, right = 0;  ///< panel columns, right exclusive
  std::u16string text;
};

struct FontMenuRow {
  int family = 0;  ///< FONTS row of the family's first face
  int name_shown = 0;
  int name_start = 0, name_end = 0;
  int label_col = -1;  ///< -1: no label
  std::u16string label;
  std::vector<FontMenuButton> buttons;
};

inline constexpr int kFontMenuMax = 192;

/// What the settings show of the updates: the program fills it at start, before any window.
/// Without `mode_get` the row says "built here" and a click changes nothing.
struct UpdateRow {
  std::string version = "0.1.0";
  std::string (*mode_get)() = nullptr;  ///< "auto", "ask" or "off"
  void (*mode_set)(const char* mode) = nullptr;
};
inline UpdateRow& updateRow() {
  static UpdateRow s;
  return s;
}
/// The update mode the row shows: "off" while updates are off for this build.
std::string update_mode_get();
/// Stores the mode when updates are on; nothing otherwise.
void update_mode_set(const char* mode);

struct ThemeFamily {
  const char* name;
  int dark, light;  ///< scheme keys; 0: none
};
inline constexpr int kFamilyCount = 10;
extern const ThemeFamily FAMILIES[kFamilyCount];

/// The window's side: writing config.ini and telling the other windows, refitting every tab
/// to a new cell size, repainting. None: nothing is saved (tests).
struct SettingsHost {
  void (*save)() = nullptr;
  void (*refit)() = nullptr;
  void (*repaint)() = nullptr;
};
/// The settings card: its font rows, open section, scroll offsets and host.
struct SettingsModel {
  std::vector<FontMenuRow> g_font_menu_rows{};
  int g_font_menu_count = 0;
  int g_settings_tab = 0;            ///< 0 "Font", 1 "Theme"
  int g_setting_offset[2] = {0, 0};  ///< first list row shown, per section
  SettingsHost g_settings_host{};
  int g_card_capacity = 0;  ///< the card's list rows per page, as last laid out
};
inline SettingsModel& settingsModel() {
  static SettingsModel s;
  return s;
}

/// A face's cell in pixels at the scale in force (FONTS row).
int font_face_w(int row);
int font_face_h(int row);

/// Builds the font list for a page capacity (0: no paging); `total` is an earlier build's row
/// count, for the page numbers. Returns the row count.
int font_menu_build(int capacity, int total);
/// The face (FONTS row) of the button of list row `row` covering column `col`, or -1.
int font_menu_hit(int row, int col);

/// The Settings card's wanted height for `room` rows: its list rows plus 2. Snaps the shown
/// section's offset to a page.
int settings_card_height(int room);
/// The Settings card's height in the pane grid's rail with `spare` rows to spare (its list's
/// page snapped); `*before` receives the height it had before the font list shortened it.
int settings_rail_card(int spare, int* before);
/// The card's rows as the panel's drawers and hit test take them, from its rectangle in cells
/// of the shown terminal: client rows of the window's face.
PanelLayout settings_card_layout(const TvRect& r);
/// The rows of the Settings card's shown section.
int settings_section_total();
/// The zone of a press on item `item` of the Settings card's list at card column `col`
/// (`index` receives a face row or a scheme index); the views' hit test asks it.
int settings_item_zone(int item, int col, int* index);

/// Draws the section switch and the shown rows into the rows of g_chrome.
void render_settings(int hover_zone, int hover_index);
}  // namespace term
