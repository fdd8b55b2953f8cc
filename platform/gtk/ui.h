// What the web view takes from the window code.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "platgtk/plat.h"

namespace platgtk {
/// The box below the menu bar that holds the web view; null before the window exists.
GtkWidget* content_box();
GtkWidget* main_window();
/// The overlay over the area below the menu bar: the content box, the strip's surfaces and
/// the panes are its children.
GtkWidget* overlay();
/// The overlay's base child beneath everything (the caption band's empty parts).
GtkWidget* overlay_base();
GtkWidget* menu_bar();
const plat_ui_hooks& ui_hooks();
/// The main menu as the caption's pop-up: the menu bar's menus move into it the first time.
GtkWidget* caption_menu();
/// Opens it at (x, y) of the client (x < 0: its default place).
void caption_popup(int x, int y);
/// Runs `fn` once when the main loop is next idle; the main loop owns it until then and drops
/// it, with all it holds, should it end first.
void idle_once(std::move_only_function<void()> fn);
/// The look changed: the update mark paints itself again.
void mark_repaint();
}  // namespace platgtk
