// The tray icon (a StatusNotifierItem through libayatana-appindicator, its menu rebuilt on
// every change), notifications (libnotify, the "default" action opens the kept route), the
// window icon's badge and urgency, keep-awake through logind, the autostart entry and the
// frame-capture hook's pictures.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "env.h"
#include "platgtk/plat.h"
#include "ui.h"

namespace {

// Each entry point talks straight to GTK, D-Bus or the file system, and what it must remember
// between calls lives in the globals here. Menu choices, timers and notification events go back to
// the program through g_hooks, which is tested for each callback before use. The hooks have to be
// set before the icon is added, because adding it builds the first menu from the rows hook. The
// two timers keep their source ids so that neither runs twice at once.
plat_tray_hooks g_hooks = {};
AppIndicator* g_ind = nullptr;
GtkWidget* g_menu = nullptr;
guint g_check_src = 0;
guint g_film_src = 0;
bool g_notify_ready = false;
// The reference held on the notification last shown; the object has to stay alive for its action
// and close signals to arrive.
NotifyNotification* g_note = nullptr;
// The open descriptor is itself the keep-awake lock: -1 means not held, and closing it releases
// the lock.
int g_inhibit_fd = -1;
bool g_urgent_hooked = false;
GdkPixbuf* g_icon = nullptr;

// The app's own icon: a disc of the frost accent with a lighter ring, drawn once.
GdkPixbuf* app_icon(int size) {
  cairo_surface_t* cs = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(cs);
  double r = size / 2.0;
  cairo_arc(cr, r, r, r - 1, 0, 2 * G_PI);
  cairo_set_source_rgb(cr, 0x44 / 255.0, 0x63 / 255.0, 0x89 / 255.0);
  // The path is preserved so that the ring's stroke follows the same circle; that stroke then
  // clears it before the V is begun.
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, size / 12.0);
  cairo_set_source_rgb(cr, 0x88 / 255.0, 0xc0 / 255.0, 0xd0 / 255.0);
  cairo_stroke(cr);
  cairo_move_to(cr, size * 0.28, size * 0.3);
  cairo_line_to(cr, size * 0.5, size * 0.72);
  cairo_line_to(cr, size * 0.72, size * 0.3);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, size / 9.0);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(cs, 0, 0, size, size);
  cairo_surface_destroy(cs);
  return pb;
}

void on_tray_item(GtkMenuItem* item, gpointer) {
  // The row's command number travels as object data set when the menu was built, so one handler
  // serves every row.
  int cmd = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vxm-cmd"));
  if (g_hooks.command) g_hooks.command(cmd);
}

gboolean check_tick(gpointer) {
  // Cleared before the hook runs, since this source ends on return. If the hook calls
  // plat_tray_check_after, the new id is seen below and that timer is kept instead of a second one
  // being added. A result of zero or less stops the checks.
  g_check_src = 0;
  int next = g_hooks.check_tick ? g_hooks.check_tick() : 60000;
  if (!g_check_src && next > 0) g_check_src = g_timeout_add(static_cast<guint>(next), check_tick, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean film_tick(gpointer) {
  // The hook decides whether the timer lives: nonzero keeps the same interval, zero clears the id
  // so that plat_film_every can start again.
  if (g_hooks.film_tick && g_hooks.film_tick()) return G_SOURCE_CONTINUE;
  g_film_src = 0;
  return G_SOURCE_REMOVE;
}

void on_note_action(NotifyNotification*, char*, gpointer) {
  if (g_hooks.notify_clicked) g_hooks.notify_clicked();
}

void on_note_closed(NotifyNotification* n, gpointer) {
  // A replaced notification may report its close after a newer one has taken g_note; the
  // comparison keeps that late signal from dropping the newer reference. The hook is told in both
  // cases.
  if (n == g_note) {
    g_object_unref(g_note);
    g_note = nullptr;
  }
  if (g_hooks.notify_closed) g_hooks.notify_closed();
}

gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  // FALSE lets GTK's own focus handling go on.
  return FALSE;
}

// Blocks until connected and gives a new reference that the caller must drop, or null on failure.
GDBusConnection* bus(GBusType type) { return g_bus_get_sync(type, nullptr, nullptr); }

bool write_all(FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f) == n; }

// Writes the low byte first whatever the machine's own order: 54 becomes 36 00 00 00 in hex.
void le32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A value of a desktop entry's Exec key: the program in double quotes, with the characters
// that mean something inside them escaped (twice for the backslash, as the entry's string
// rule applies first) and "%" doubled. Empty for a path that cannot be written (a line end).
std::string exec_quoted(const char* path) {
  std::string s = "\"";
  for (const char* p = path; *p; p++) {
    char c = *p;
    if (c == '\n' || c == '\r') return "";
    if (c == '\\') {
      // Four backslashes reach the file for one in the path.
      s += "\\\\\\\\";  // quoted as two, each escaped again
      continue;
    }
    // Two backslashes go in front, so a$b is written "a\\$b"; the entry's string rule leaves \$,
    // and the quoting rule then leaves a plain $.
    if (c == '"' || c == '`' || c == '$') s += "\\\\";
    if (c == '%') s += '%';
    s += c;
  }
  return s + "\"";
}

}  // namespace

// The struct is copied, so the caller's own need not outlive the call, but the pointer must not be
// null.
void plat_tray_set_hooks(const plat_tray_hooks* hooks) { g_hooks = *hooks; }

void plat_tray_add(const char* tip, const char* icon_dir) {
  // A second call changes nothing, neither the tip nor the folder.
  if (g_ind) return;
  std::string dir = icon_dir ? icon_dir : "";
  GdkPixbuf* pb = app_icon(64);
  if (!dir.empty() && pb) {
    g_mkdir_with_parents(dir.c_str(), 0700);
    gdk_pixbuf_save(pb, (dir + "/vexmoor-tray.png").c_str(), "png", nullptr, nullptr);
  }
  if (pb) g_object_unref(pb);
  if (!dir.empty()) {
    // Without a tray host the indicator falls back to a status icon and looks for its folder in
    // the icon theme's search path, reading past the end of the list when the folder is not on
    // it yet: it is put there first, under the name the indicator is given.
    gchar* abs = g_canonicalize_filename(dir.c_str(), nullptr);
    dir = abs;
    g_free(abs);
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_ind = app_indicator_new_with_path("vexmoor-desktop", "vexmoor-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      dir.c_str());
  app_indicator_set_title(g_ind, tip);
  app_indicator_set_status(g_ind, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  plat_tray_refresh();
}

void plat_tray_refresh() {
  // Does nothing until there is both an indicator and a rows hook, so it can be called at any time
  // on the GTK thread.
  if (!g_ind || !g_hooks.rows) return;
  static plat_tray_row rows[48];
  // The hook fills at most 48 rows and returns how many it wrote; the loops below trust that
  // count.
  int n = g_hooks.rows(rows, 48);
  GtkWidget* menu = gtk_menu_new();
  for (int i = 0; i < n; i++) {
    GtkWidget* item;
    // An empty label stands for a separator, which gets no command and no handler.
    if (!rows[i].label[0]) item = gtk_separator_menu_item_new();
    else {
      item = gtk_menu_item_new_with_label(rows[i].label);
      // A labelled row with command 0 is shown but cannot be chosen.
      if (rows[i].greyed || !rows[i].command) gtk_widget_set_sensitive(item, FALSE);
      g_object_set_data(G_OBJECT(item), "vxm-cmd", GINT_TO_POINTER(rows[i].command));
      g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The old menu's item goes with the old menu.
  app_indicator_set_secondary_activate_target(g_ind, nullptr);
  app_indicator_set_menu(g_ind, GTK_MENU(menu));
  // "Open Vexmoor" stands for the icon's own activation.
  for (int i = 0; i < n; i++)
    if (rows[i].command == 126) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
      // Every row, separators included, added exactly one item in order, so row i is child i of
      // the menu.
      if (GList* k = g_list_nth(kids, static_cast<guint>(i)))
        app_indicator_set_secondary_activate_target(g_ind, GTK_WIDGET(k->data));
      g_list_free(kids);
    }
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_menu = menu;
}

int plat_tray_host() {
  GDBusConnection* c = bus(G_BUS_TYPE_SESSION);
  if (!c) return 0;
  // Asks the bus whether anyone owns the watcher's name. The call waits at most 1000 ms, and an
  // error or no reply counts as no host.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(c);
  return has ? 1 : 0;
}

void plat_tray_check_after(int ms) {
  // Replaces a waiting check, so the latest delay wins and only one is ever pending.
  if (g_check_src) g_source_remove(g_check_src);
  g_check_src = g_timeout_add(static_cast<guint>(ms), check_tick, nullptr);
}

void plat_balloon(const char* title, const char* text) {
  if (!g_notify_ready) g_notify_ready = notify_init("Vexmoor");
  if (!g_notify_ready) return;
  if (g_note) notify_notification_close(g_note, nullptr);
  // The body is read as markup, so "a < b" has to be sent as "a &lt; b"; the title is plain text
  // and goes as it is.
  gchar* body = g_markup_escape_text(text ? text : "", -1);
  NotifyNotification* n = notify_notification_new(title ? title : "", body, nullptr);
  g_free(body);
  notify_notification_add_action(n, "default", "Open", on_note_action, nullptr, nullptr);
  g_signal_connect(n, "closed", G_CALLBACK(on_note_closed), nullptr);
  if (!notify_notification_show(n, nullptr)) {
    g_object_unref(n);
    return;
  }
  // The close asked for above may not have been reported yet, in which case the old reference is
  // still held and is dropped here.
  if (g_note) g_object_unref(g_note);
  g_note = n;
}

int plat_small_icon_width() {
  int w = 16, h = 16;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &w, &h);
  GtkWidget* win = platgtk::main_window();
  int scale = win ? gtk_widget_get_scale_factor(win) : 1;
  // Device pixels, never under 16: a 16 pixel menu icon on a window of scale 2 gives 32.
  return (w < 16 ? 16 : w) * (scale < 1 ? 1 : scale);
}

void plat_window_badge(const uint8_t* px, int s, const char* description) {
  GtkWidget* win = platgtk::main_window();
  if (!win) return;
  int size = 2 * s;
  if (!g_icon) g_icon = app_icon(size);
  // The badge is painted on a copy, so the kept icon stays bare for the next change.
  GdkPixbuf* icon = gdk_pixbuf_copy(g_icon);
  if (px && s > 0 && icon) {
    // The badge's premultiplied B, G, R, A over the icon's bottom right corner.
    int stride = gdk_pixbuf_get_rowstride(icon), ch = gdk_pixbuf_get_n_channels(icon);
    guchar* d = gdk_pixbuf_get_pixels(icon);
    int x0 = gdk_pixbuf_get_width(icon) - s, y0 = gdk_pixbuf_get_height(icon) - s;
    for (int y = 0; y < s; y++)
      for (int x = 0; x < s; x++) {
        const uint8_t* p = px + (static_cast<size_t>(y) * s + x) * 4;
        guchar* q = d + (y0 + y) * stride + (x0 + x) * ch;
        int a = p[3];
        // The source is already multiplied by its alpha, so only the icon's part is scaled. With a
        // = 128, a badge value of 100 over 200 gives 100 + 200 * 127 / 255 = 199. The indexes
        // cross because the badge is B, G, R and the pixbuf R, G, B.
        q[0] = static_cast<guchar>(p[2] + q[0] * (255 - a) / 255);
        q[1] = static_cast<guchar>(p[1] + q[1] * (255 - a) / 255);
        q[2] = static_cast<guchar>(p[0] + q[2] * (255 - a) / 255);
        if (ch == 4) q[3] = static_cast<guchar>(a + q[3] * (255 - a) / 255);
      }
  }
  if (icon) {
    gtk_window_set_icon(GTK_WINDOW(win), icon);
    g_object_unref(icon);
  }
  // The window owns the copied text and frees it when it is replaced or the window goes; without a
  // badge the text is empty.
  g_object_set_data_full(G_OBJECT(win), "vxm-badge", g_strdup(px ? description : ""), g_free);
}

void plat_window_urgent() {
  GtkWidget* win = platgtk::main_window();
  if (!win) return;
  // The handler is connected once, however often urgency is raised; it clears the hint when the
  // window gains focus.
  if (!g_urgent_hooked) {
    g_urgent_hooked = true;
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  }
  gtk_window_set_urgency_hint(GTK_WINDOW(win), TRUE);
}

int plat_keep_awake(int on) {
  if (!on) {
    if (g_inhibit_fd >= 0) close(g_inhibit_fd);
    g_inhibit_fd = -1;
    return 0;
  }
  // Already held: a second request would open another lock and lose the first descriptor.
  if (g_inhibit_fd >= 0) return 1;
  GDBusConnection* c = bus(G_BUS_TYPE_SYSTEM);
  if (!c) return 0;
  GUnixFDList* out = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Vexmoor", "Keeping the computer awake while Vexmoor runs", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &out, nullptr, nullptr);
  if (r) {
    gint32 index = -1;
    // The reply carries an index into the descriptor list sent beside it, not a descriptor, hence
    // the range check.
    g_variant_get(r, "(h)", &index);
    if (out && index >= 0 && index < g_unix_fd_list_get_length(out))
      g_inhibit_fd = g_unix_fd_list_get(out, index, nullptr);
    g_variant_unref(r);
  }
  if (out) g_object_unref(out);
  g_object_unref(c);
  // A program started later by exec must not inherit the descriptor, or the lock would outlast the
  // close here.
  if (g_inhibit_fd >= 0) fcntl(g_inhibit_fd, F_SETFD, FD_CLOEXEC);
  return g_inhibit_fd >= 0 ? 1 : 0;
}

int plat_autostart(int mode, const char* file, const char* name, const char* exe) {
  // From the environment as read, not GLib's answer, which it keeps from its first call.
  const std::string &xdg = platgtk::env().config_home, &home = platgtk::env().home;
  // A relative XDG value is ignored in favour of .config under the home folder; with neither there
  // is nowhere to write and the answer is -1.
  std::string cfg = xdg.starts_with('/') ? xdg : !home.empty() ? home + "/.config" : "";
  if (cfg.empty()) return -1;
  std::string dir = cfg + "/autostart", path = dir + "/" + file;
  if (mode == 0) {
    // An entry that is already gone counts as removed.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  } else if (mode == 1) {
    std::string q = exec_quoted(exe ? exe : "");
    // Catches both a refused path, which gives an empty string, and an empty one, which gives just
    // the two quotes.
    if (q.size() <= 2) return -1;
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return -1;
    std::string text = std::string("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=" + q +
                       "\nX-GNOME-Autostart-enabled=true\n";
    if (!plat_write_file(path.c_str(), text.c_str())) return -1;
  }
  struct stat st;
  // Any mode other than 0 or 1 changes nothing and only reports: 1 if the entry exists, 0 if not.
  return stat(path.c_str(), &st) == 0 ? 1 : 0;
}

void plat_film_every(int ms) {
  // While the timer runs, a further call is ignored, its new interval included.
  if (!g_film_src) g_film_src = g_timeout_add(static_cast<guint>(ms), film_tick, nullptr);
}

int plat_window_bmp(const char* path) {
  GtkWidget* win = platgtk::main_window();
  GdkWindow* gw = win ? gtk_widget_get_window(win) : nullptr;
  if (!gw) return 0;
  int w = gdk_window_get_width(gw), h = gdk_window_get_height(gw);
  // The limits also keep the sizes well inside the header's 32-bit fields: 4000 by 3000 makes
  // 36,000,000 bytes of pixels.
  if (w < 1 || w > 4000 || h < 1 || h > 3000) return 0;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!pb) return 0;
  int stride = gdk_pixbuf_get_rowstride(pb), ch = gdk_pixbuf_get_n_channels(pb);
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 and takes 16.
  size_t row = (static_cast<size_t>(w) * 3 + 3) / 4 * 4, image = row * static_cast<size_t>(h);
  // The bytes not set below stay zero, which for the compression field means plain pixels. Those
  // start at 54, after a 14-byte file header and a 40-byte info header.
  unsigned char head[54] = {'B', 'M'};
  le32(head + 2, static_cast<uint32_t>(54 + image));
  le32(head + 10, 54);
  le32(head + 14, 40);
  le32(head + 18, static_cast<uint32_t>(w));
  le32(head + 22, static_cast<uint32_t>(h));
  head[26] = 1;
  head[28] = 24;
  le32(head + 34, static_cast<uint32_t>(image));
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  bool ok = f && write_all(f, head, sizeof head);
  std::string line(row, '\0');
  // A positive height means the bottom row comes first, so the rows are written upwards, each
  // pixel as B, G, R. The padding at the end of line is never touched and stays zero.
  for (int y = h - 1; ok && y >= 0; y--) {
    const guchar* s = px + static_cast<size_t>(y) * stride;
    for (int x = 0; x < w; x++) {
      line[x * 3] = static_cast<char>(s[x * ch + 2]);
      line[x * 3 + 1] = static_cast<char>(s[x * ch + 1]);
      line[x * 3 + 2] = static_cast<char>(s[x * ch]);
    }
    ok = write_all(f, line.data(), row);
  }
  // Closing flushes the last buffered bytes, so a full disk may show only here.
  if (f && fclose(f) != 0) ok = false;
  g_object_unref(pb);
  // The picture takes its final name only when complete, so a reader never finds half of one; on
  // any failure the temporary file is removed.
  if (ok && rename(tmp.c_str(), path) == 0) return 1;
  unlink(tmp.c_str());
  return 0;
}

void plat_exe_path(char* out, size_t size) {
  if (!size) return;
  // readlink adds no terminator, so one byte is kept back for it. A longer path is cut to fit, and
  // a failure leaves an empty string.
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  out[n > 0 ? n : 0] = 0;
}
