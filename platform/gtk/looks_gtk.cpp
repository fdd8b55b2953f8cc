// The look on the native surfaces: GTK's dark preference, a style sheet with the look's role
// colours for the window, caption band, buttons and menus, the web views' backgrounds and the
// panes' look number; and the system's scheme from the desktop portal.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "platgtk/plat.h"
#include "ui.h"
#include "web.h"

namespace {

// Created and attached to the screen once, by the first plat_window_dark call that finds a screen;
// later looks reload this same provider, so their rules replace each other instead of piling up.
GtkCssProvider* g_css = nullptr;
// Afterwards 0 or 1. Both plat_system_dark and on_setting write it, so a change signal that comes
// first also spares the blocking read.
int g_sys_dark = -1;  // -1 until the portal was asked
void (*g_scheme_fn)() = nullptr;
GDBusConnection* g_session = nullptr;

std::string hexc(uint32_t c) {
  char b[8];
  // The mask keeps the text at "#" plus six digits, which with the terminator fills b exactly:
  // 0x1E90 gives "#001e90".
  snprintf(b, sizeof b, "#%06x", static_cast<unsigned>(c & 0xFFFFFF));
  return b;
}

// The portal's color-scheme: 1 prefers dark, 2 prefers light, 0 no preference.
int scheme_of(GVariant* v) {
  // Peels off any number of variant layers, taking the child's reference before dropping the
  // wrapper's. The caller's reference is used up here, so callers must not unref v again.
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* in = g_variant_get_variant(v);
    g_variant_unref(v);
    v = in;
  }
  // Null, another type, 0 and 2 all end up as 0, not dark.
  int dark = v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(v) == 1 ? 1 : 0;
  if (v) g_variant_unref(v);
  return dark;
}

void on_setting(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params, gpointer) {
  const char *ns = nullptr, *key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings are borrowed from params and must not be freed; "v" hands over a reference
  // that has to be released.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (ns && key && std::string(ns) == "org.freedesktop.appearance" && std::string(key) == "color-scheme") {
    g_sys_dark = scheme_of(value);
    // scheme_of has already released the value, so clearing it keeps the unref below from doing so
    // twice.
    value = nullptr;
    if (g_scheme_fn) g_scheme_fn();
  }
  if (value) g_variant_unref(value);
}

GDBusConnection* session() {
  // A failed connection leaves the pointer null, so the next call tries again.
  if (!g_session) g_session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return g_session;
}

std::string look_gtk_css(const uint32_t roles[6]) {
  std::string bg = hexc(roles[0]), bar = hexc(roles[1]), text = hexc(roles[2]), dim = hexc(roles[3]),
              hot = hexc(roles[4]), rule = hexc(roles[5]);
  return "window{background-color:" + bg + ";}" + "window.vxm-main{border:1px solid " + rule + ";}" +
         "menubar,.vxm-band{background-color:" + bar + ";color:" + text + ";}" + "menubar>menuitem{color:" + text +
         ";}" + "menubar>menuitem:hover,menu menuitem:hover{background-color:" + hot + ";}" +
         "menu,.menu,.context-menu{background-color:" + bar + ";color:" + text + ";}" + "menu menuitem{color:" + text +
         ";}" + "menu menuitem:disabled,menu menuitem:disabled label{color:" + dim + ";}" +
         // The theme's own separators are a faint tint of its text, lost on a dark look's menu.
         "menu separator,.menu separator,.context-menu separator{background-color:mix(" + bar + "," + dim +
         ",0.5);min-height:1px;margin:4px 0;}";
}

}  // namespace

int plat_system_dark() {
  if (g_sys_dark >= 0) return g_sys_dark;
  // Set before asking, so a missing bus or a failed call counts as light and is not retried; after
  // that only on_setting changes it.
  g_sys_dark = 0;
  GDBusConnection* c = session();
  if (!c) return 0;
  // Blocks the caller for up to 1000 ms, and does not start the portal if it is not running.
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_sys_dark = scheme_of(v);
    // Only the reply is released here; the reference in v went to scheme_of.
    g_variant_unref(r);
  }
  return g_sys_dark;
}

void plat_on_system_scheme(void (*fn)()) {
  g_scheme_fn = fn;
  GDBusConnection* c = session();
  if (!c) return;
  g_dbus_connection_signal_subscribe(c, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                     "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_setting, nullptr, nullptr);
}

void plat_window_dark(int dark, const uint32_t roles[6], int look_number) {
  // The update mark's dark_look reads this property back when drawing, so the mark follows the
  // look through it.
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  GdkScreen* screen = gdk_screen_get_default();
  if (screen) {
    if (!g_css) {
      g_css = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(g_css),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    std::string css = look_gtk_css(roles);
    gtk_css_provider_load_from_data(g_css, css.c_str(), -1, nullptr);
  }
  if (GtkWidget* w = platgtk::main_window()) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w), "vxm-main");
    // Splits 0xRRGGBB into fractions: 0x336699 becomes 0.2, 0.4, 0.6.
    GdkRGBA c = {((roles[0] >> 16) & 255) / 255.0, ((roles[0] >> 8) & 255) / 255.0, (roles[0] & 255) / 255.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(w, GTK_STATE_FLAG_NORMAL, &c);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_queue_draw(w);
  }
  if (GtkWidget* b = platgtk::overlay_base()) gtk_style_context_add_class(gtk_widget_get_style_context(b), "vxm-band");
  platgtk::views_background(roles[0], roles[1]);
  platgtk::mark_repaint();
  plat_term_look(look_number);
}
