// The update mark: a small two-part button left of the caption buttons that offers a ready
// version in ask-first mode (left half: install now; right half: not this version). It is an
// undecorated window transient for the main window, never focused, following the window.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platgtk/plat.h"
#include "ui.h"

namespace {

GtkWidget* g_mark = nullptr;
bool g_shown = false;
void (*g_click)() = nullptr;
void (*g_dismiss)() = nullptr;

// GTK lays out in logical pixels: the GDK scale factor is applied below us.
constexpr double kScale = 1.0;

bool dark_look() {
  gboolean dark = FALSE;
  if (GtkSettings* s = gtk_settings_get_default()) g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer) {
  int height = gtk_widget_get_allocated_height(w);
  int s = height / 18 > 1 ? height / 18 : 1;
  bool dark = dark_look();
  double bg = dark ? 0 : 1;
  cairo_set_source_rgb(cr, bg, bg, bg);
  cairo_paint(cr);
  uint32_t pen = dark ? 0xBEBEBE : 0x5A5A5A;
  cairo_set_source_rgb(cr, ((pen >> 16) & 255) / 255.0, ((pen >> 8) & 255) / 255.0, (pen & 255) / 255.0);
  cairo_set_line_width(cr, s);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
  // A pen of odd width sits on pixel centres, so a one-pixel line stays one pixel wide.
  double o = s % 2 ? 0.5 : 0;
  auto line = [&](double x0, double y0, double x1, double y1) {
    cairo_move_to(cr, x0 + o, y0 + o);
    cairo_line_to(cr, x1 + o, y1 + o);
  };
  // The left half: an upward arrow.
  line(8 * s, 14 * s, 8 * s, 4 * s);
  cairo_move_to(cr, 4 * s + o, 8 * s + o);
  cairo_line_to(cr, 8 * s + o, 4 * s + o);
  cairo_line_to(cr, 12 * s + 1 + o, 8 * s + 1 + o);
  // The right half: a cross.
  line(22 * s, 5 * s, 29 * s, 12 * s);
  line(29 * s, 5 * s, 22 * s, 12 * s);
  cairo_stroke(cr);
  return TRUE;
}

gboolean on_release(GtkWidget* w, GdkEventButton* e, gpointer) {
  if (e->button != 1) return TRUE;
  int width = gtk_widget_get_allocated_width(w);
  if (e->x < 0 || e->y < 0 || e->x >= width || e->y >= gtk_widget_get_allocated_height(w)) return TRUE;
  // The middle belongs to the right half: a click there never installs.
  void (*fn)() = e->x < width / 2 ? g_click : g_dismiss;
  // Out of the event handler first: the click may install and hand the app over.
  if (fn) platgtk::idle_once([fn] { fn(); });
  return TRUE;
}

void on_realize(GtkWidget* w, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  if (GdkCursor* c = gdk_cursor_new_from_name(gdk_window_get_display(gw), "pointer")) {
    gdk_window_set_cursor(gw, c);
    g_object_unref(c);
  }
}

void follow(bool mapped) {
  if (!g_mark) return;
  if (g_shown && mapped) {
    plat_update_mark_place();
    gtk_widget_show(g_mark);
  } else {
    gtk_widget_hide(g_mark);
  }
}

void create() {
  GtkWidget* main = platgtk::main_window();
  if (!main) return;
  // A managed window transient for the main one, not an override-redirect pop-up: the window
  // manager keeps it above the main window alone, so another program's window covers it too.
  g_mark = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_mark), "Update mark");
  gtk_window_set_type_hint(GTK_WINDOW(g_mark), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_transient_for(GTK_WINDOW(g_mark), GTK_WINDOW(main));
  gtk_window_set_decorated(GTK_WINDOW(g_mark), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(g_mark), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(g_mark), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(g_mark), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(g_mark), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(g_mark), FALSE);
  gtk_widget_set_app_paintable(g_mark, TRUE);
  gtk_widget_add_events(g_mark, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(g_mark, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(g_mark, "button-release-event", G_CALLBACK(on_release), nullptr);
  g_signal_connect(g_mark, "realize", G_CALLBACK(on_realize), nullptr);
  g_signal_connect(main, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     if (g_shown) plat_update_mark_place();
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(main, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { follow(true); }), nullptr);
  g_signal_connect(main, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { follow(false); }), nullptr);
  g_signal_connect(main, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     if (g_mark) gtk_widget_destroy(g_mark);
                     g_mark = nullptr;
                   }),
                   nullptr);
}

}  // namespace

cf_rect mark_place(int client_w, double s, int custom_frame) {
  int w = cf_round(34 * s), h = cf_round(18 * s);
  // Beside the app's own caption buttons, centred on them; else in the top right corner.
  int right = custom_frame ? cf_buttons(client_w, s).left - cf_round(10 * s) : client_w - cf_round(10 * s);
  int top = custom_frame ? (cf_buttons(client_w, s).bottom - h) / 2 : cf_round(4 * s);
  int left = right - w > 0 ? right - w : 0;
  return {left, top, left + w, top + h};
}

void plat_update_mark_hooks(void (*click)(), void (*dismiss)()) {
  g_click = click;
  g_dismiss = dismiss;
}

void plat_update_mark(int on, const char* version) {
  if (on && !g_mark) create();
  g_shown = on && g_mark;
  if (!g_mark) return;
  std::string tip =
      version && *version ? std::string("Vexmoor ") + version + ": install now, or not this version" : std::string();
  gtk_widget_set_tooltip_text(g_mark, tip.empty() ? nullptr : tip.c_str());
  follow(plat_window_mapped());
  // The strip makes room for the mark, or takes the room back.
  if (GtkWidget* o = platgtk::overlay()) gtk_widget_queue_resize(o);
}

int plat_update_mark_shown() { return g_shown ? 1 : 0; }

void platgtk::mark_repaint() {
  if (g_mark) gtk_widget_queue_draw(g_mark);
}

void plat_update_mark_place() {
  GtkWidget* main = platgtk::main_window();
  if (!g_mark || !main) return;
  GdkWindow* gw = gtk_widget_get_window(main);
  if (!gw) return;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  cf_rect r = mark_place(gtk_widget_get_allocated_width(main), kScale, plat_tabs_custom_frame());
  gtk_window_move(GTK_WINDOW(g_mark), ox + r.left, oy + r.top);
  gtk_window_resize(GTK_WINDOW(g_mark), r.right - r.left, r.bottom - r.top);
  gtk_widget_set_size_request(g_mark, r.right - r.left, r.bottom - r.top);
}

size_t plat_update_layout(char* buffer, size_t size) {
  GtkWidget* main = platgtk::main_window();
  int fx = 0, fy = 0, fw = 0, fh = 0, cw = 0, ch = 0;
  std::string title;
  if (main && gtk_widget_get_window(main)) {
    GdkRectangle f;
    gdk_window_get_frame_extents(gtk_widget_get_window(main), &f);
    fx = f.x, fy = f.y, fw = f.width, fh = f.height;
    cw = gtk_widget_get_allocated_width(main);
    ch = gtk_widget_get_allocated_height(main);
    if (const char* t = gtk_window_get_title(GTK_WINDOW(main))) title = t;
  }
  int sx = 0, sy = 0, sw = 0, sh = 0;
  if (g_mark && gtk_widget_get_window(g_mark)) {
    gtk_window_get_position(GTK_WINDOW(g_mark), &sx, &sy);
    gtk_window_get_size(GTK_WINDOW(g_mark), &sw, &sh);
  }
  std::string esc;
  for (unsigned char c : title) {
    if (c == '"' || c == '\\') esc += '\\';
    if (c < 0x20) continue;
    esc += static_cast<char>(c);
  }
  char out[1400];
  int n = snprintf(out, sizeof out,
                   "\"frame\":[%d,%d,%d,%d],\"content\":[0,0,%d,%d],\"slot\":[%d,%d,%d,%d],\"title\":\"%s\",\"pid\":%d",
                   fx, fy, fx + fw, fy + fh, cw, ch, sx, sy, sx + sw, sy + sh, esc.substr(0, 1000).c_str(),
                   static_cast<int>(getpid()));
  if (n < 0) n = 0;
  if (buffer && size) snprintf(buffer, size, "%s", out);
  return static_cast<size_t>(n);
}
