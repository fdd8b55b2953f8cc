// Looks: the colour schemes of the app's own surfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deskjson.h"

struct desk_look {
  const char* name;
  uint32_t light[6];  ///< by role: page, bars, caption text, dim text, hot item, border
  uint32_t dark[6];
};
extern const desk_look DESK_LOOKS[7];
/// The custom properties of one look and scheme (67 declarations).
const char* desk_look_css_text(int look, int dark);
const char* desk_look_script();
int look_set(const char* name);
int desk_look_index();
int desk_theme_pref();
void desk_theme_pref_set(int pref);
int desk_theme_dark();
uint32_t desk_look_rgb(int dark, int role);
/// Reads VEXMOOR_DESK_APPEARANCE and "theme.txt"; the scheme preference (0 system, 1 light, 2 dark).
int desk_prepare_theme();
/// The style text of the look in force; the length it needs.
size_t desk_look_css(char* buf, size_t size);
/// A local page's HTML with the look's block and its call injected.
std::string desk_look_html(const char* html);
std::string desk_look_message();
void desk_look_broadcast();
int theme_save();
/// Paints the native surfaces for the scheme and tells the panes.
void desk_window_dark(int dark);
void desk_theme_message(const nlohmann::json& msg);
void desk_system_scheme_changed();
/// Posts a look message to the strip's surfaces.
void desk_tabs_look(const char* json);
