// What the Settings card does with the pointer: its clicks, the theme preview under the pointer,
// applying a chosen face or scheme, opening and closing the card, and the menu's state as JSON
// for tests. The menu they act on is render/settings.h's.
#pragma once

#include <string>

namespace term {

/// Acts on a click at a client pixel.
void settings_click(int x, int y);
/// Previews the theme under the pointer, or shows the chosen one again.
void settings_point();
/// Applies g_scheme and g_font everywhere.
void settings_apply();
/// Opens or closes the settings (the panel's settings control).
void settings_toggle();
/// Writes the menu's state as JSON (only under VEXMOOR_TERM_TEST_CONFIG); 1 on success.
int font_menu_test_state(const std::string& path);
/// The state's JSON text.
std::string font_menu_state_json();

}  // namespace term
