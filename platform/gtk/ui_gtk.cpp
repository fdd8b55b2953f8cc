// The main window, the hand-over to the UI thread, dialogs, menus, keys, the clipboard and
// opening things outside the app, on GTK 3 (X11).
#include "env.h"
#include "platgtk/plat.h"

#include <signal.h>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plat/fs.h"
#include "plat/proc.h"
#include "ui.h"
#include "workers.h"

namespace {

GtkWidget* g_window = nullptr;
GtkWidget* g_vbox = nullptr;
GtkWidget* g_menubar = nullptr;
GtkWidget* g_cur_menu = nullptr;
GtkWidget* g_content = nullptr;
GtkWidget* g_overlay = nullptr;
GtkWidget* g_base = nullptr;
bool g_quitting = false;
bool g_want_max = false;
// The last rectangle of the window while it was neither maximised, full screen nor
// minimised: what "window.txt" keeps beside the maximised flag, so that a window closed
// maximised comes back maximised and un-maximises to its own size.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};
// g_normal_before is the rectangle recorded just before g_normal. on_state falls back to it when
// the newest one turns out to be the maximised size arriving early.
Rect g_normal, g_normal_before;
bool g_have_normal = false;
int (*g_close_fn)() = nullptr;
plat_ui_hooks g_hooks = {};
// Held by hardware code rather than key value, because a Shift change between press and release
// gives the same key a different value and the release would then not match.
std::set<unsigned> g_down;  // keys held, to tell auto-repeat
// Stays null until caption_menu() builds it, and F10 and a lone Alt are left to GTK until then.
GtkWidget* g_popup = nullptr;
// True from a press of Alt without Ctrl or Shift until the next key event; on_key_up opens the
// menu only if it is still set.
bool g_alt_alone = false;

// "&File" -> "_File"; a literal "_" is doubled so GTK does not read it as a mark.
std::string mnemonic(const char* label) {
  // For example "&Save_as" becomes "_Save__as": S is the mnemonic and one underscore is shown.
  std::string out;
  for (const char* p = label; *p; p++) {
    if (*p == '&') out += '_';
    else if (*p == '_') out += "__";
    else out += *p;
  }
  return out;
}

// ---- the dialog test hook: answers come from a file, one line per dialog, and are logged.

bool hooked_answer(const char* kind, const char* title, const char* text, std::string& answer) {
  // Returning false means no test is answering, and the caller goes on to show the real dialog. On
  // true the caller must use `answer` and show nothing.
  if (!platgtk::env().test_hooks || platgtk::env().test_dialogs.empty()) return false;
  const std::string& path = platgtk::env().test_dialogs;
  // Answers are counted per file: a test that names a new file starts at its first line.
  static size_t index = 0;
  // The count lives as long as the process and is shared by alert, confirm and choose, so the
  // lines are used in the order the dialogs come up, whatever their kind.
  static std::string last;
  if (last != path) {
    last = path;
    index = 0;
  }
  // Only the first 64 KiB of the answer file are looked at. It is read again for each dialog, so a
  // test may add lines while the app runs.
  std::vector<char> buf(65536);
  size_t n = plat_read_file(path.c_str(), buf.data(), buf.size());
  std::string all(buf.data(), n);
  size_t line = 0, start = 0;
  // "-" stands when the file has run out of lines. With "yes\nno" the third dialog gets "-", which
  // plat_confirm takes as no and plat_choose as -1.
  answer = "-";
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string l = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line == index) {
      answer = l;
      break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
    line++;
  }
  index++;
  std::string log = std::string(path) + ".log";
  if (FILE* f = fopen(log.c_str(), "a")) {
    fprintf(f, "%s\t%s\t%s\t%s\n", kind, title, text, answer.c_str());
    fclose(f);
  }
  return true;
}

// The parent for dialogs. Null is allowed by GTK, so a dialog can also come up before the window
// exists or after it is destroyed.
GtkWindow* owner() { return g_window ? GTK_WINDOW(g_window) : nullptr; }

// Runs on each "show" of a menu, so labels and enabled states are asked for just before they are
// seen and need no updating in between.
void apply_menu_state(GtkWidget* menu, gpointer) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* item = GTK_WIDGET(k->data);
    int cmd = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vxm-cmd"));
    // Separators carry no "vxm-cmd"; the missing value reads as 0 and they are passed over.
    if (cmd <= 0) continue;
    if (g_hooks.dynamic_label) {
      // A null from the hook means the item keeps its own label, which is why the original text is
      // stored on the item as "vxm-label".
      const char* dyn = g_hooks.dynamic_label(cmd);
      const char* base = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vxm-label"));
      auto* text = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(item), "vxm-text"));
      if (text && GTK_IS_LABEL(text))
        gtk_label_set_text_with_mnemonic(GTK_LABEL(text), mnemonic(dyn ? dyn : base).c_str());
    }
    if (g_hooks.enabled) gtk_widget_set_sensitive(item, g_hooks.enabled(cmd) ? TRUE : FALSE);
  }
  // Frees only the list; the widgets in it still belong to the menu.
  g_list_free(kids);
}

void on_item(GtkMenuItem* item, gpointer) {
  int cmd = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vxm-cmd"));
  if (g_hooks.command && cmd > 0) g_hooks.command(cmd);
}

// Connected to the window itself, so it sees a key before the focused widget does. TRUE ends the
// key's journey here; FALSE lets GTK hand it on, for instance to the web view.
gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  unsigned kv = gdk_keyval_to_lower(e->keyval);
  // Shift+Tab arrives as a key value of its own. Mapped back, the hook sees Tab with the Shift
  // bit, 2.
  if (kv == GDK_KEY_ISO_Left_Tab) kv = GDK_KEY_Tab;
  // The bits the key hook gets: 1 is Ctrl, 2 is Shift, 4 is Alt. Ctrl+Shift+E is passed as
  // lower-case e with 3.
  int mods = 0;
  if (e->state & GDK_CONTROL_MASK) mods |= 1;
  if (e->state & GDK_SHIFT_MASK) mods |= 2;
  if (e->state & GDK_MOD1_MASK) mods |= 4;
  // "+" is typed with Shift on most layouts; the shortcut is Ctrl and "+" all the same.
  if (kv == GDK_KEY_plus) mods &= ~2;
  // Looked up before the insert below: a code already in the set has had no release since its last
  // press, so this press is a repeat.
  bool repeat = g_down.count(e->hardware_keycode) > 0;
  g_down.insert(e->hardware_keycode);
  // Each press sets this anew, so Alt followed by another key clears it and the later release of
  // Alt opens nothing.
  g_alt_alone = (kv == GDK_KEY_Alt_L || kv == GDK_KEY_Alt_R) && !(mods & 3);
  // With the app's own caption F10 opens the main menu, as the menu bar's key would.
  if (kv == GDK_KEY_F10 && !mods && g_popup) {
    platgtk::caption_popup(-1, -1);
    return TRUE;
  }
  if (g_hooks.key && g_hooks.key(kv, mods, repeat ? 1 : 0)) return TRUE;
  return FALSE;
}

gboolean on_key_up(GtkWidget*, GdkEventKey* e, gpointer) {
  g_down.erase(e->hardware_keycode);
  // Alt pressed and released alone opens the caption's menu.
  if ((e->keyval == GDK_KEY_Alt_L || e->keyval == GDK_KEY_Alt_R) && g_alt_alone && g_popup) {
    g_alt_alone = false;
    platgtk::caption_popup(-1, -1);
    return TRUE;
  }
  g_alt_alone = false;
  return FALSE;
}

// TRUE stops the close and keeps the window. FALSE lets GTK destroy it, which leads to on_destroy
// and the end of the main loop.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (g_close_fn && !g_close_fn()) return TRUE;
  return FALSE;  // goes on to destroy
}

constexpr GdkWindowState kNotNormal =
    static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED);

gboolean on_configure(GtkWidget* w, GdkEventConfigure* e, gpointer) {
  GdkWindow* gw = gtk_widget_get_window(w);
  // Sizes seen while maximised, full screen or minimised must not replace the normal rectangle, or
  // the window would have nothing to un-maximise to after a restart.
  if (!gw || (gdk_window_get_state(gw) & kNotNormal)) return FALSE;
  Rect r;
  gtk_window_get_position(GTK_WINDOW(w), &r.x, &r.y);
  r.w = e->width;
  r.h = e->height;
  // An event that changes nothing must not be recorded: it would copy g_normal over
  // g_normal_before, and on_state would lose the size it has to go back to.
  if (g_have_normal && r.x == g_normal.x && r.y == g_normal.y && r.w == g_normal.w && r.h == g_normal.h) return FALSE;
  g_normal_before = g_normal;
  g_normal = r;
  g_have_normal = true;
  return FALSE;
}

// The frame the manager draws around the window (_NET_FRAME_EXTENTS), in width and height.
void frame_border(GdkWindow* gw, int* w, int* h) {
  *w = *h = 0;
  GdkAtom type;
  gint format = 0, len = 0;
  guchar* data = nullptr;
  if (gdk_property_get(gw, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE, &type, &format, &len, &data) &&
      data && format == 32 && len >= static_cast<gint>(4 * sizeof(long))) {
    const long* v = reinterpret_cast<const long*>(data);  // left, right, top, bottom
    *w = static_cast<int>(v[0] + v[1]);
    *h = static_cast<int>(v[2] + v[3]);
  }
  // Also reached when the property is missing; data is then still null, which g_free accepts.
  g_free(data);
}

// Whether a window of `r`'s size fills the work area of its monitor with the frame the
// manager draws around it: the size it is given maximised.
bool fills_work_area(GtkWidget* w, const Rect& r) {
  GdkWindow* gw = gtk_widget_get_window(w);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw) : nullptr;
  if (!m) return false;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  int fw = 0, fh = 0;
  frame_border(gw, &fw, &fh);
  // Two pixels of slack in each direction. With no frame measured and an area 1920 wide, a width
  // of 1918 counts as filling it and 1917 does not.
  return std::abs(r.w + fw - area.width) <= 2 && std::abs(r.h + fh - area.height) <= 2;
}

gboolean on_state(GtkWidget* w, GdkEventWindowState* e, gpointer) {
  // A window manager may send the maximised size before it says the window is maximised;
  // that size is then not the normal one. A size a person gave just before maximising is.
  if ((e->changed_mask & e->new_window_state & kNotNormal) && g_have_normal) {
    // Say 900x600 was normal and the manager sends 1920x1050 before the maximised state.
    // on_configure has then stored 1920x1050 as normal and 900x600 as the one before. If 1920x1050
    // is still the window's size and fills the work area, 900x600 is put back. A last size that
    // does not fill the area is taken as a person's own and kept.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    if (g_normal.w == width && g_normal.h == height && g_normal_before.w > 0 && fills_work_area(w, g_normal))
      g_normal = g_normal_before;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer) {
  // Cleared first, since the functions below test g_window to learn whether there is still a
  // window to act on.
  g_window = nullptr;
  gtk_main_quit();
}

}  // namespace

namespace platgtk {
GtkWidget* content_box() { return g_content; }
GtkWidget* main_window() { return g_window; }
GtkWidget* overlay() { return g_overlay; }
GtkWidget* overlay_base() { return g_base; }
GtkWidget* menu_bar() { return g_menubar; }

GtkWidget* caption_menu() {
  // Later calls return the same menu. Without a menu bar or a window the result is null, and a
  // later call tries again.
  if (g_popup || !g_menubar || !g_window) return g_popup;
  g_popup = gtk_menu_new();
  gtk_menu_attach_to_widget(GTK_MENU(g_popup), g_window, nullptr);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(g_menubar));
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* item = GTK_WIDGET(k->data);
    // The container holds the item's reference, so removing it would free the item. This extra
    // reference keeps it alive until the new menu has taken its own.
    g_object_ref(item);
    gtk_container_remove(GTK_CONTAINER(g_menubar), item);
    gtk_menu_shell_append(GTK_MENU_SHELL(g_popup), item);
    g_object_unref(item);
  }
  g_list_free(kids);
  gtk_widget_hide(g_menubar);
  // plat_window_reveal calls gtk_widget_show_all on the whole window, which would otherwise bring
  // the emptied bar back.
  gtk_widget_set_no_show_all(g_menubar, TRUE);
  // For a GtkMenu this shows the items inside but does not pop the menu up.
  gtk_widget_show_all(g_popup);
  return g_popup;
}
const plat_ui_hooks& ui_hooks() { return g_hooks; }
}  // namespace platgtk

namespace platgtk {
void idle_once(std::move_only_function<void()> fn) {
  using work = std::move_only_function<void()>;
  // move_only_function cannot be copied and a GLib callback takes a plain pointer, so the work
  // goes on the heap. release() passes it to the source, whose destroy callback deletes it whether
  // or not it ever ran.
  auto w = std::make_unique<work>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<work*>(p))();
        // Removing the source is what makes the work run once and triggers the destroy callback.
        return G_SOURCE_REMOVE;
      },
      w.release(), [](gpointer p) { std::unique_ptr<work>(static_cast<work*>(p)); });
}
}  // namespace platgtk

// May be called from another thread, as GLib lets any thread add a source to the default main
// context. fn runs after this call has returned or alongside it, so arg must stay valid until
// then.
int plat_post_to_ui(plat_fn fn, void* arg) {
  platgtk::idle_once([fn, arg] { fn(arg); });
  return 1;
}

// Runs the main loop by hand for about `ms` milliseconds and returns how many rounds dispatched
// something. The 2 ms sleep when nothing is pending keeps the wait from using a whole core.
int plat_ui_pump(int ms) {
  double end = plat_ms() + ms;
  int n = 0;
  while (plat_ms() < end) {
    if (g_main_context_iteration(nullptr, FALSE)) n++;
    else g_usleep(2000);
  }
  return n;
}

int plat_ui_init(int* argc, char*** argv) {
  // The window is an X11 one: the embedded terminal panes and the tests' tools speak X.
  gdk_set_allowed_backends("x11");
  // The backend must be chosen before this call, which opens the display. Unlike gtk_init, it
  // returns false instead of ending the process when there is none.
  return gtk_init_check(argc, argv) ? 1 : 0;
}

int plat_window_create(const char* title, int width, int height, uint32_t bg) {
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!g_window) return 0;
  gtk_window_set_title(GTK_WINDOW(g_window), title);
  gtk_window_set_default_size(GTK_WINDOW(g_window), width, height);
  gtk_widget_set_size_request(g_window, 560, 420);
  g_vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(g_window), g_vbox);
  // The main web view's box, the strip's surfaces and the terminal panes are children of one
  // overlay, each at a rectangle of its own; the base beneath holds the caption band.
  g_overlay = gtk_overlay_new();
  g_base = gtk_event_box_new();
  // Added as a plain child it becomes the overlay's main child, which sets the overlay's size;
  // those added with gtk_overlay_add_overlay float above it.
  gtk_container_add(GTK_CONTAINER(g_overlay), g_base);
  g_content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_overlay_add_overlay(GTK_OVERLAY(g_overlay), g_content);
  // Packed from the end so that the menu bar, packed from the start later in plat_menu_finish,
  // lands above it.
  gtk_box_pack_end(GTK_BOX(g_vbox), g_overlay, TRUE, TRUE, 0);
  // bg is 0xRRGGBB: 0x336699 gives 0.2, 0.4 and 0.6.
  GdkRGBA c = {((bg >> 16) & 255) / 255.0, ((bg >> 8) & 255) / 255.0, (bg & 255) / 255.0, 1.0};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_background_color(g_window, GTK_STATE_FLAG_NORMAL, &c);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(g_window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(g_window, "key-release-event", G_CALLBACK(on_key_up), nullptr);
  g_signal_connect(g_window, "configure-event", G_CALLBACK(on_configure), nullptr);
  g_signal_connect(g_window, "window-state-event", G_CALLBACK(on_state), nullptr);
  g_signal_connect(g_window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_window, "destroy", G_CALLBACK(on_destroy), nullptr);
  // Shows the contents but not the window itself, which stays hidden until plat_window_reveal or
  // plat_window_front.
  gtk_widget_show_all(g_vbox);
  return 1;
}

int plat_window_place(long left, long top, long width, long height, int maximized) {
  if (!g_window) return 0;
  GdkDisplay* d = gdk_display_get_default();
  // A strip along the top edge, 40 pixels in from either side, must touch a monitor so that there
  // is something to drag the window by. With left -860 and width 900 it spans -820 to 0, misses a
  // monitor starting at 0, and the call returns 0 with the window unchanged.
  GdkRectangle probe = {static_cast<int>(left + 40), static_cast<int>(top), static_cast<int>(width - 80), 30};
  bool on = false;
  for (int i = 0; d && i < gdk_display_get_n_monitors(d); i++) {
    GdkRectangle g, x;
    gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &g);
    if (gdk_rectangle_intersect(&probe, &g, &x)) on = true;
  }
  if (!on) return 0;
  gtk_window_move(GTK_WINDOW(g_window), static_cast<int>(left), static_cast<int>(top));
  gtk_window_resize(GTK_WINDOW(g_window), static_cast<int>(width), static_cast<int>(height));
  // Only remembered here; plat_window_reveal does the maximising, after the window has been shown.
  g_want_max = maximized != 0;
  // Recorded at once because on_configure ignores a maximised window: one that opens maximised and
  // is closed so still reports this rectangle.
  g_normal = {static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height)};
  g_normal_before = g_normal;
  g_have_normal = true;
  return 1;
}

int plat_window_placement(long* left, long* top, long* width, long* height, int* maximized) {
  if (!g_window) return 0;
  // The normal rectangle is given even while the window is maximised. GTK is asked for the current
  // one only if none was ever recorded.
  Rect r = g_normal;
  if (!g_have_normal) {
    gtk_window_get_position(GTK_WINDOW(g_window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(g_window), &r.w, &r.h);
  }
  *left = r.x;
  *top = r.y;
  *width = r.w;
  *height = r.h;
  *maximized = gtk_window_is_maximized(GTK_WINDOW(g_window)) ? 1 : 0;
  return 1;
}

void plat_window_title(const char* text) {
  if (g_window) gtk_window_set_title(GTK_WINDOW(g_window), text);
}

void plat_window_front() {
  if (!g_window) return;
  gtk_widget_show(g_window);
  gtk_window_deiconify(GTK_WINDOW(g_window));
  gtk_window_present(GTK_WINDOW(g_window));
}

void plat_window_reveal() {
  if (!g_window) return;
  gtk_widget_show_all(g_window);
  if (g_want_max) gtk_window_maximize(GTK_WINDOW(g_window));
  gtk_window_present(GTK_WINDOW(g_window));
}

int plat_window_focused() { return g_window && gtk_window_is_active(GTK_WINDOW(g_window)) ? 1 : 0; }

const char* plat_front_surface() { return ""; }

void plat_quit() {
  g_quitting = true;
  // Closes as the window's own close button would, so on_delete and the function set by
  // plat_on_close still have their say.
  if (g_window) gtk_window_close(GTK_WINDOW(g_window));
}

int plat_quitting() { return g_quitting ? 1 : 0; }

int plat_window_mapped() { return g_window && gtk_widget_get_mapped(g_window) ? 1 : 0; }

void plat_window_hide() {
  if (g_window) gtk_widget_hide(g_window);
}

void plat_on_close(int (*fn)()) { g_close_fn = fn; }

void plat_on_terminate(void (*fn)()) {
  static void (*s_fn)() = nullptr;
  s_fn = fn;
  // GLib calls this from the main loop and not inside the signal handler, so ordinary code and GTK
  // calls are allowed in it.
  auto ended = [](gpointer) -> gboolean {
    if (g_quitting) return G_SOURCE_CONTINUE;
    g_quitting = true;
    if (s_fn) s_fn();
    // Destroying skips "delete-event", so unlike plat_quit this does not ask g_close_fn.
    // on_destroy then ends the main loop.
    if (g_window) gtk_widget_destroy(g_window);
    else gtk_main_quit();
    // Keeping the source installed means a second signal is still caught, and ignored by the test
    // above, while the app shuts down.
    return G_SOURCE_CONTINUE;
  };
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, ended, nullptr);
}

int plat_main_loop() {
  gtk_main();
  return 0;
}

// ---- dialogs

void plat_alert(const char* title, const char* text) {
  std::string a;
  if (hooked_answer("alert", title, text, a)) return;
  GtkWidget* d = gtk_message_dialog_new(owner(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), title);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

int plat_confirm(const char* title, const char* text) {
  std::string a;
  // Only the exact line "yes" confirms; other text, "-" included, counts as no.
  if (hooked_answer("confirm", title, text, a)) return a == "yes" ? 1 : 0;
  GtkWidget* d =
      gtk_message_dialog_new(owner(), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), title);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return r == GTK_RESPONSE_YES ? 1 : 0;
}

int plat_choose(const char* title, const char* text, const char* const* choices, int count) {
  // No more than six buttons are offered, and a test's answer is held to the same range.
  int shown = count < 6 ? count : 6;
  std::string a;
  if (hooked_answer("choose", title, text, a)) {
    char* end = nullptr;
    long i = strtol(a.c_str(), &end, 10);
    // For three choices "2" gives 2, while "3", "-" and an empty line give -1. The comparison of
    // end tells "no number at all" from a real 0.
    return end != a.c_str() && i >= 0 && i < shown ? static_cast<int>(i) : -1;
  }
  GtkWidget* d = gtk_message_dialog_new(owner(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text);
  gtk_window_set_title(GTK_WINDOW(d), title);
  // The index serves as the response id. GTK's own responses, such as closing the dialog, are
  // negative, so they cannot be mistaken for a choice and come out as -1.
  for (int i = 0; i < shown; i++) gtk_dialog_add_button(GTK_DIALOG(d), choices[i], i);
  if (shown > 0) gtk_dialog_set_default_response(GTK_DIALOG(d), 0);
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return r >= 0 && r < shown ? r : -1;
}

void plat_ask(const char* title, const char* text, const char* yes_label, const char* no_label,
              void (*cb)(void* arg, int answer), void* arg) {
  const char* choices[2] = {yes_label, no_label};
  // Only the first button answers 1; the second and a dismissed dialog both answer 0. cb is called
  // once, before plat_ask returns.
  int r = plat_choose(title, text, choices, 2);
  cb(arg, r == 0 ? 1 : 0);
}

std::string plat_pick_folder(const char* prompt) {
  GtkWidget* d = gtk_file_chooser_dialog_new(prompt, owner(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                             GTK_RESPONSE_CANCEL, "_Choose", GTK_RESPONSE_ACCEPT, nullptr);
  // Remains empty when the dialog is cancelled or the chosen place has no local path.
  std::string out;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
      out = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(d);
  return out;
}

// ---- outside the app

int plat_open_outside(const char* target) {
  // With browser_file set, the target is written to that file and nothing is launched.
  if (const std::string& file = platgtk::env().browser_file; !file.empty()) {
    plat_write_file(file.c_str(), target);
    return 0;
  }
  // One argument, no shell: the target cannot become a command.
  plat::SpawnOptions o;
  o.program = "xdg-open";
  o.args = {target};
  o.newSession = true;
  o.nullStdio = true;
  plat::Process p;
  // A child that started is handed to reap_later rather than waited for here, so the UI thread
  // does not block. The result is 0 whether or not it started.
  if (!plat::startChild(o, p)) platgtk::reap_later(std::move(p), 100);
  return 0;
}

void plat_open_page(const char* url, const char* place) {
  if (!place || !*place || !url) return;
  if (strncmp(url, "https://", 8) != 0 && strncmp(url, "http://", 7) != 0) return;
  plat_open_outside(url);
}

void plat_copy_text(const char* text) {
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(c, text, -1);
  // Asks the desktop's clipboard manager to keep the text, which would otherwise vanish when the
  // app exits.
  gtk_clipboard_store(c);
}

// ---- menus

void plat_ui_set_hooks(const plat_ui_hooks* hooks) { g_hooks = *hooks; }

// Menus are built in order: each plat_menu_item or plat_menu_separator goes into the menu begun by
// the latest call here, and plat_menu_finish comes last.
void plat_menu_top(const char* label) {
  if (!g_menubar) g_menubar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic(label).c_str());
  g_cur_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), g_cur_menu);
  g_signal_connect(g_cur_menu, "show", G_CALLBACK(apply_menu_state), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_menubar), top);
}

void plat_menu_item(const char* label, int command, unsigned, int, const char* keys) {
  if (!g_cur_menu) return;
  // The key is shown as the app writes it ("Ctrl+Shift+E"), not in GTK's own order; the
  // window's key handler, not GTK, carries it out.
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* text = gtk_label_new_with_mnemonic(mnemonic(label).c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  gtk_label_set_mnemonic_widget(GTK_LABEL(text), item);
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  if (keys && *keys) {
    GtkWidget* k = gtk_label_new(keys);
    gtk_style_context_add_class(gtk_widget_get_style_context(k), "accelerator");
    gtk_box_pack_end(GTK_BOX(box), k, FALSE, FALSE, 0);
  }
  gtk_container_add(GTK_CONTAINER(item), box);
  // A bare pointer is enough: the label is a descendant of the item and lives as long as it does.
  g_object_set_data(G_OBJECT(item), "vxm-text", text);
  // A copy, freed with the item, because apply_menu_state reads it long after the caller's string
  // may be gone.
  g_object_set_data_full(G_OBJECT(item), "vxm-label", g_strdup(label), g_free);
  g_object_set_data(G_OBJECT(item), "vxm-cmd", GINT_TO_POINTER(command));
  g_signal_connect(item, "activate", G_CALLBACK(on_item), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(g_cur_menu), item);
}

void plat_menu_separator() {
  if (g_cur_menu) gtk_menu_shell_append(GTK_MENU_SHELL(g_cur_menu), gtk_separator_menu_item_new());
}

void plat_menu_finish() {
  // Needs both the bar from plat_menu_top and the box from plat_window_create; if either is absent
  // nothing is added.
  if (!g_menubar || !g_vbox) return;
  gtk_box_pack_start(GTK_BOX(g_vbox), g_menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(g_menubar);
}
