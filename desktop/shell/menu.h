// The menus, their commands and the window's shortcuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct menu_row {
  const char* menu;
  int command;
  const char* label;
  char key;
  int flags;
};
enum {
  MF_SEP = 0x1,
  MF_SHIFT = 0x40,
  MF_ALT = 0x80,
  MF_FKEY = 0x100,
  MF_AGENTS = 0x20,
  MF_TABS = 0x10,
  MF_CLASSIC = 0x8
};
const menu_row* desk_menu_items(int* count);
/// Forgets the filtered rows (the self-test changes the one-tree switch).
void desk_menu_reset();
const menu_row* desk_tabs_new_menu(int* count);
void desk_menu_label(const menu_row* row, char* out, size_t size, int keep_marks);
const char* desk_menu_dynamic_label(int command);
int desk_cmd_enabled(int command);
void plat_menu_install();
void desk_command(int command);
void menu_cmd(const char* name);
void desk_chat_menu(const char* name);
void keys_sheet();
/// The key of a menu row as its label shows it ("Ctrl+Shift+E", "F5", "Alt+F4"); empty
/// without one.
std::string desk_menu_keys(const menu_row& r);
/// The keys sheet's text.
std::string keys_sheet_text();
/// A key press from the window: 1 when a shortcut took it.
int desk_key(unsigned keyval, int mods, int repeat);
struct desk_acc {
  unsigned key;
  int mods;  ///< 1 Ctrl, 2 Shift, 4 Alt
  int command;
};
/// The window's shortcuts, built from the menu table (UI thread).
struct accel_table {
  desk_acc acc[96];
  int n = 0;
};
accel_table& desk_accels();
void desk_build_accels();
