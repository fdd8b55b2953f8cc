// What the web view takes from the window code.
#pragma once

#include <gtk/gtk.h>

namespace platgtk {
/// The box below the menu bar that holds the web view; null before the window exists.
GtkWidget* content_box();
GtkWidget* main_window();
}  // namespace platgtk
