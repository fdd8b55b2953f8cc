// The tab strip's surfaces and the terminal panes on GTK 3 and WebKitGTK: web views and
// XEmbed sockets over the content area, each a child of one overlay at a rectangle of its
// own; which of them shows; their page messages and navigation rules; the panes' processes.
#include "env.h"
#include "platgtk/plat.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtkx.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plat/proc.h"
#include "ui.h"
#include "web.h"
#include "workers.h"

extern char** environ;

namespace {

plat_tabs_hooks g_th = {};

enum { ROLE_STRIP = 1, ROLE_GUIDE, ROLE_NEWTAB, ROLE_TERM, ROLE_PANEL };
// Where an overlay child sits: the strip band, the content area or a pane's rectangle.
enum { AT_STRIP = 1, AT_CONTENT, AT_PANE, AT_SIDE, AT_BUTTONS };

struct TSurf {
  int role = 0;
  int tab_id = 0;
  WebKitWebView* view = nullptr;
  std::string uri;          // the last committed load (terminal tabs)
  platgtk::TopLoads loads;  // terminal tabs: what the policy knows of the top page's navigations
};

TSurf g_strip{ROLE_STRIP}, g_guide{ROLE_GUIDE}, g_newtab{ROLE_NEWTAB}, g_panel{ROLE_PANEL};
std::unique_ptr<TSurf> g_term[16];
// The pane pages the RED UVE (4) and Agents (5) surfaces show instead of the empty page.
plat_page* g_panel_page[2] = {nullptr, nullptr};

void set_bg(WebKitWebView* v, uint32_t c) {
  GdkRGBA rgba = {((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, 1.0};
  webkit_web_view_set_background_color(v, &rgba);
}

plat_page* panel_page(int sv) { return sv == 4 || sv == 5 ? g_panel_page[sv - 4] : nullptr; }
uint32_t g_bg_page = 0xFFFFFF, g_bg_bars = 0xF3F3F3;  // the look's page and bar colours
bool g_started = false;
int g_strip_h = 30;
int g_sv = 0, g_sv_tab = 0;
int g_inline_w = 0;
int g_cut[4] = {0, 0, 0, 0};
bool g_pos_hooked = false;

// Marks the new-tab and strip pages once loaded; the strip page then shows its menu button.
constexpr const char* kTabsShim =
    "(function(){if(window.top!==window)return;document.addEventListener('DOMContentLoaded',function(){"
    "document.body.classList.add('np');});})();";

int overlay_w() {
  GtkWidget* o = platgtk::overlay();
  return o ? gtk_widget_get_allocated_width(o) : 0;
}
int overlay_h() {
  GtkWidget* o = platgtk::overlay();
  return o ? gtk_widget_get_allocated_height(o) : 0;
}

int g_cf = -1;
GtkWidget* g_buttons = nullptr;

bool maximized() {
  GtkWidget* w = platgtk::main_window();
  return w && gtk_window_is_maximized(GTK_WINDOW(w));
}

// GTK lays out in logical pixels: the GDK scale factor is applied below us.
constexpr double kScale = 1.0;

int band() {
  if (!g_started) return 0;
  if (plat_tabs_custom_frame()) return cf_band(g_strip_h, kScale, maximized() ? 1 : 0, overlay_w());
  return g_strip_h;
}

GdkRectangle content_rect() {
  int w = overlay_w(), h = overlay_h();
  int top = band() < h ? band() : h;
  return {0, top, w, h - top};
}

// ---- panes

struct Pane {
  int tid = 0;
  unsigned gen = 0;  // counts the slot's starts, so a stale exit never touches a newer pane
  plat::Process proc;
  GtkWidget* socket = nullptr;
  bool announced = false;
  guint watch = 0;
};
Pane g_panes[16];
unsigned g_gen = 0;
int g_place_tid = 0;
int g_place[4] = {0, 0, 0, 0};
int g_look = 0;

void send_client(GtkWidget* socket, const char* type, long value) {
  GdkWindow* plug = socket ? gtk_socket_get_plug_window(GTK_SOCKET(socket)) : nullptr;
  if (!plug) return;
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(plug));
  XEvent e = {};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(plug);
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = value;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XFlush(d);
}

// The keyboard goes to the pane's own window: the terminal reads keys from its window, not
// from XEmbed's forwarded events.
void pane_focus(GtkWidget* socket) {
  gtk_widget_grab_focus(socket);
  GdkWindow* plug = gtk_socket_get_plug_window(GTK_SOCKET(socket));
  if (!plug || !gdk_window_is_viewable(plug)) return;
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(plug));
  gdk_x11_display_error_trap_push(gdk_window_get_display(plug));
  XSetInputFocus(d, GDK_WINDOW_XID(plug), RevertToParent, CurrentTime);
  gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(plug));
}

// A pane makes its window at its socket's size and may not be resized while it sets up its
// drawing: until it has announced itself, the socket of the pane to be shown is given the
// kept rectangle at once, so the pane starts at the size it is shown at.
void pane_presize(Pane& p) {
  GdkWindow* w = p.socket && !p.announced ? gtk_widget_get_window(p.socket) : nullptr;
  if (!w || p.tid != g_place_tid || g_place[2] <= 1 || g_place[3] <= 1) return;
  GdkRectangle c = content_rect();
  gdk_window_move_resize(w, c.x + g_place[0], c.y + g_place[1], g_place[2], g_place[3]);
}

void pane_apply() {
  for (Pane& p : g_panes) {
    if (!p.tid || !p.socket) continue;
    bool show = p.announced && p.tid == g_place_tid && (!g_started || g_sv == 0);
    bool was = gtk_widget_get_visible(p.socket);
    if (show) gtk_widget_show(p.socket);
    else gtk_widget_hide(p.socket);
    if (show && !was && g_th.pane_shown) g_th.pane_shown(p.tid);
  }
  if (GtkWidget* o = platgtk::overlay()) gtk_widget_queue_resize(o);
}

// ---- placing the overlay's children

gboolean on_child_pos(GtkOverlay*, GtkWidget* w, GdkRectangle* out, gpointer) {
  int at = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vxm-at"));
  if (!at) return FALSE;
  GdkRectangle c = content_rect();
  if (at == AT_STRIP && plat_tabs_custom_frame()) {
    // The strip shares the caption band with the buttons and stops short of them.
    int gap = cf_gap(kScale, maximized() ? 1 : 0);
    cf_rect b = cf_buttons(overlay_w(), kScale);
    // The update mark, while it shows, sits left of the buttons: the strip stops short of it too.
    int right = plat_update_mark_shown() ? mark_place(overlay_w(), kScale, 1).left - cf_round(6 * kScale) : b.left;
    *out = {0, gap, right > 1 ? right : 1, band() - gap > 1 ? band() - gap : 1};
  } else if (at == AT_BUTTONS) {
    cf_rect b = cf_buttons(overlay_w(), kScale);
    *out = {b.left, b.top, b.right - b.left, b.bottom - b.top};
  } else if (at == AT_STRIP) {
    *out = {0, 0, overlay_w(), band() > 1 ? band() : 1};
  } else if (at == AT_PANE) {
    *out = {c.x + g_place[0], c.y + g_place[1], g_place[2] > 1 ? g_place[2] : 1, g_place[3] > 1 ? g_place[3] : 1};
  } else if (at == AT_SIDE && g_sv == 5 && g_inline_w > 0) {
    int side = g_inline_w < c.width / 2 ? g_inline_w : c.width / 2;
    *out = {c.x + side, c.y, c.width - side, c.height};
  } else {
    *out = c;
  }
  return TRUE;
}

void place(GtkWidget* w, int at) {
  GtkWidget* o = platgtk::overlay();
  if (!o || !w) return;
  if (!g_pos_hooked) {
    g_signal_connect(o, "get-child-position", G_CALLBACK(on_child_pos), nullptr);
    g_pos_hooked = true;
  }
  g_object_set_data(G_OBJECT(w), "vxm-at", GINT_TO_POINTER(at));
  if (gtk_widget_get_parent(w)) return;
  gtk_overlay_add_overlay(GTK_OVERLAY(o), w);
  // Only the layout shows a surface or a pane: the window's reveal must not.
  if (at != AT_CONTENT || w != platgtk::content_box()) gtk_widget_set_no_show_all(w, TRUE);
}

void set_shown(TSurf& s, bool on) {
  if (!s.view) return;
  if (on) gtk_widget_show(GTK_WIDGET(s.view));
  else gtk_widget_hide(GTK_WIDGET(s.view));
}

void tabs_visible() {
  if (GtkWidget* c = platgtk::content_box()) {
    if (g_sv == 0 || (g_sv == 5 && g_inline_w > 0)) gtk_widget_show(c);
    else gtk_widget_hide(c);
  }
  set_shown(g_strip, true);
  set_shown(g_guide, g_sv == 1);
  set_shown(g_newtab, g_sv == 2);
  set_shown(g_panel, (g_sv == 4 || g_sv == 5) && !panel_page(g_sv));
  for (int sv = 4; sv <= 5; sv++)
    if (GtkWidget* w = platgtk::page_widget(panel_page(sv))) {
      if (g_sv == sv) gtk_widget_show(w);
      else gtk_widget_hide(w);
    }
  for (const auto& t : g_term)
    if (t) set_shown(*t, g_sv == 3 && g_sv_tab == t->tab_id);
  pane_apply();
}

void tabs_focus() {
  GtkWidget* target = nullptr;
  if (g_sv == 0) {
    GtkWidget* c = platgtk::content_box();
    GList* kids = c ? gtk_container_get_children(GTK_CONTAINER(c)) : nullptr;
    if (kids) target = GTK_WIDGET(kids->data);
    g_list_free(kids);
  } else if (g_sv == 1 && g_guide.view) {
    target = GTK_WIDGET(g_guide.view);
  } else if (g_sv == 2 && g_newtab.view) {
    target = GTK_WIDGET(g_newtab.view);
  } else if (g_sv == 3) {
    for (const auto& t : g_term)
      if (t && t->tab_id == g_sv_tab && t->view) target = GTK_WIDGET(t->view);
  } else if (GtkWidget* w = platgtk::page_widget(panel_page(g_sv))) {
    target = w;
  } else if (g_panel.view) {
    target = GTK_WIDGET(g_panel.view);
  }
  if (target) gtk_widget_grab_focus(target);
}

void relayout() {
  if (GtkWidget* o = platgtk::overlay()) gtk_widget_queue_resize(o);
}

// ---- web view events of the surfaces

bool web_address(const char* uri) { return !strncmp(uri, "https://", 8) || !strncmp(uri, "http://", 7); }

gboolean on_local_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const char* uri = nullptr;
  platgtk::nav_action(d, &uri);
  if (!uri) uri = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (!strncmp(uri, "data:", 5) || !strncmp(uri, "about:", 6)))
    return FALSE;
  webkit_policy_decision_ignore(d);
  if (web_address(uri)) plat_open_outside(uri);
  return TRUE;
}

gboolean on_term_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* t = static_cast<TSurf*>(data);
  std::string target;
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(r);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri || !t->loads.take(uri, &target) || !webkit_response_policy_decision_is_main_frame_main_resource(r))
      return FALSE;
    webkit_policy_decision_ignore(d);
    plat_open_outside(target.c_str());
    return TRUE;
  }
  const char* uri = nullptr;
  WebKitNavigationAction* a = platgtk::nav_action(d, &uri);
  if (!uri) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    if (web_address(uri)) plat_open_outside(uri);
    return TRUE;
  }
  target = uri;
  int r = g_th.term_nav_decide ? g_th.term_nav_decide(uri) : 1;
  platgtk::NavStep step = platgtk::nav_step(t->loads, d, a, uri, r);
  if (step != platgtk::NavStep::act) return FALSE;
  if (r == 2) plat_open_outside(target.c_str());
  return TRUE;
}

gboolean on_term_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
  std::string target;
  if (!uri || !static_cast<TSurf*>(data)->loads.take(uri, &target)) return FALSE;
  plat_open_outside(target.c_str());
  // Handled: WebKit's own answer would replace the page with an error page.
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (uri && web_address(uri)) plat_open_outside(uri);
  return nullptr;
}

gboolean no_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return platgtk::env().devtools ? FALSE : TRUE;
}

void on_local_msg(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto* s = static_cast<TSurf*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  if (text) {
    if (s->role == ROLE_STRIP && g_th.strip_message) g_th.strip_message(text);
    else if (s->role == ROLE_NEWTAB && g_th.newtab_message) g_th.newtab_message(text);
    else if (s->role == ROLE_GUIDE && g_th.guide_message) g_th.guide_message(text);
  }
  g_free(text);
}

void on_term_msg(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  int id = GPOINTER_TO_INT(data);
  TSurf* s = nullptr;
  for (const auto& t : g_term)
    if (t && t->tab_id == id) s = t.get();
  if (!s) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  // Only the service's own pages speak for a terminal tab (the main view's sender rule).
  if (!g_th.term_sender_ok || !g_th.term_sender_ok(s->uri.c_str())) return;
  char* text = jsc_value_to_string(v);
  if (text && g_th.term_message) g_th.term_message(id, text);
  g_free(text);
}

void on_term_top_nav(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  int id = GPOINTER_TO_INT(data);
  std::string uri;
  if (!platgtk::reported_uri(r, &uri)) return;
  for (const auto& t : g_term)
    if (t && t->tab_id == id) t->loads.started(uri.c_str());
}

void on_term_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* u = webkit_web_view_get_uri(v);
  for (const auto& t : g_term) {
    if (!t || t->view != v) continue;
    t->uri = u ? u : "";
    t->loads.committed();
  }
}

WebKitWebView* make_view(WebKitUserContentManager* ucm, uint32_t bg) {
  WebKitWebContext* ctx = platgtk::web_context();
  WebKitWebView* v = ctx ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                                        "user-content-manager", ucm, nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  set_bg(v, bg);
  WebKitSettings* s = webkit_web_view_get_settings(v);
  webkit_settings_set_enable_developer_extras(s, platgtk::env().devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  g_signal_connect(v, "create", G_CALLBACK(on_create), nullptr);
  return v;
}

void make_local(TSurf& s, const char* html, int at) {
  if (s.view) return;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "vxmdesk");
  g_signal_connect(ucm, "script-message-received::vxmdesk", G_CALLBACK(on_local_msg), &s);
  WebKitUserScript* shim = webkit_user_script_new(kTabsShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);
  uint32_t bg = s.role == ROLE_STRIP ? g_bg_bars : g_bg_page;
  s.view = make_view(ucm, bg);
  g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_local_decide), nullptr);
  g_signal_connect(s.view, "context-menu", G_CALLBACK(no_menu), nullptr);
  place(GTK_WIDGET(s.view), at);
  webkit_web_view_load_html(s.view, html ? html : "", "about:blank");
}

void post(TSurf& s, const char* json) {
  if (!s.view || !json) return;
  std::string js = std::string("window.__vxmHostMsg&&__vxmHostMsg(") + json + ")";
  webkit_web_view_evaluate_javascript(s.view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void show(int sv, int tab) {
  g_sv = sv;
  g_sv_tab = tab;
  relayout();
  tabs_visible();
  if (plat_window_focused()) tabs_focus();
}

// ---- the caption frame

GdkWindow* top_gdk() {
  GtkWidget* w = platgtk::main_window();
  return w ? gtk_widget_get_window(w) : nullptr;
}

void toggle_max() {
  GtkWidget* w = platgtk::main_window();
  if (!w) return;
  if (maximized()) gtk_window_unmaximize(GTK_WINDOW(w));
  else gtk_window_maximize(GTK_WINDOW(w));
}

// The pointer in root coordinates and whether the primary button is down.
bool pointer(int* x, int* y) {
  GdkDisplay* d = gdk_display_get_default();
  GdkDevice* dev = d ? gdk_seat_get_pointer(gdk_display_get_default_seat(d)) : nullptr;
  if (!dev) return false;
  GdkModifierType mask = static_cast<GdkModifierType>(0);
  gdk_window_get_device_position(gdk_screen_get_root_window(gdk_display_get_default_screen(d)), dev, x, y, &mask);
  return (mask & GDK_BUTTON1_MASK) != 0;
}

// A press of the right button at (x, y) of `gw` by the seat's pointer: what a menu opened from
// a page message or the keyboard is given as the event that opened it (freed by the caller).
GdkEvent* press_at(GdkWindow* gw, int x, int y) {
  GdkDisplay* d = gdk_window_get_display(gw);
  GdkEvent* e = gdk_event_new(GDK_BUTTON_PRESS);
  e->button.window = GDK_WINDOW(g_object_ref(gw));
  e->button.button = 3;
  e->button.time = gtk_get_current_event_time();
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  e->button.x = x;
  e->button.y = y;
  e->button.x_root = ox + x;
  e->button.y_root = oy + y;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(d)));
  return e;
}

// Shows a menu at `r` (window coordinates) with a trigger event, so that GTK can take its grab.
void popup_at(GtkWidget* m, GdkWindow* gw, GdkRectangle r) {
  GdkEvent* e = press_at(gw, r.x, r.y);
  gtk_menu_popup_at_rect(GTK_MENU(m), gw, &r, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, e);
  gdk_event_free(e);
}

// Shows a menu at `r` (window coordinates) and destroys it once it has closed and its entry,
// if any, has run.
void pop_once(GtkWidget* m, GdkWindow* gw, GdkRectangle r) {
  gtk_widget_show_all(m);
  g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* sh, gpointer) {
                     g_idle_add(
                         [](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         sh);
                   }),
                   nullptr);
  popup_at(m, gw, r);
}

enum { WM_RESTORE = 1, WM_MOVE, WM_SIZE, WM_MINIMISE, WM_MAXIMISE, WM_CLOSE };

void on_window_menu_item(GtkMenuItem*, gpointer data) {
  GtkWidget* w = platgtk::main_window();
  if (!w) return;
  int rx = 0, ry = 0;
  pointer(&rx, &ry);
  switch (GPOINTER_TO_INT(data)) {
    case WM_RESTORE: gtk_window_unmaximize(GTK_WINDOW(w)); break;
    // Button 0: the manager moves or sizes the window from the keyboard, as its own menu does.
    case WM_MOVE: gtk_window_begin_move_drag(GTK_WINDOW(w), 0, rx, ry, GDK_CURRENT_TIME); break;
    case WM_SIZE:
      gtk_window_begin_resize_drag(GTK_WINDOW(w), GDK_WINDOW_EDGE_SOUTH_EAST, 0, rx, ry, GDK_CURRENT_TIME);
      break;
    case WM_MINIMISE: gtk_window_iconify(GTK_WINDOW(w)); break;
    case WM_MAXIMISE: gtk_window_maximize(GTK_WINDOW(w)); break;
    default: gtk_window_close(GTK_WINDOW(w)); break;
  }
}

// The window menu for managers that have none to show for an undecorated window (openbox
// among them): Restore only while maximised; Move, Size and Maximise only while not.
void own_window_menu(GdkWindow* gw, int x, int y) {
  bool max = maximized();
  static const struct {
    const char* label;
    int op;
  } kItems[] = {{"_Restore", WM_RESTORE},   {"_Move", WM_MOVE}, {"_Size", WM_SIZE},  {"Mi_nimise", WM_MINIMISE},
                {"Ma_ximise", WM_MAXIMISE}, {nullptr, 0},       {"_Close", WM_CLOSE}};
  GtkWidget* m = gtk_menu_new();
  for (const auto& it : kItems) {
    if (!it.label) {
      gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(it.label);
    bool on = it.op == WM_RESTORE ? max : (it.op == WM_MOVE || it.op == WM_SIZE || it.op == WM_MAXIMISE) ? !max : true;
    gtk_widget_set_sensitive(item, on);
    g_signal_connect(item, "activate", G_CALLBACK(on_window_menu_item), GINT_TO_POINTER(it.op));
    gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
  }
  pop_once(m, gw, {x, y, 1, 1});
}

void system_menu(int x, int y) {
  GdkWindow* gw = top_gdk();
  if (!gw) return;
  GdkEvent* e = press_at(gw, x, y);
  bool shown = gdk_window_show_window_menu(gw, e);
  gdk_event_free(e);
  if (!shown) own_window_menu(gw, x, y);
}

// The caption button pressed in the band below the buttons themselves; it acts on release.
int g_band_button = 0;

void caption_op(int which) {
  GtkWidget* w = platgtk::main_window();
  if (!w) return;
  if (which == CF_MIN) gtk_window_iconify(GTK_WINDOW(w));
  else if (which == CF_MAX) toggle_max();
  else gtk_window_close(GTK_WINDOW(w));
}

int base_hit(const GdkEventButton* e) {
  return cf_hit(static_cast<int>(e->x), static_cast<int>(e->y), overlay_w(), g_strip_h, kScale, maximized() ? 1 : 0);
}

gboolean on_base_release(GtkWidget*, GdkEventButton* e, gpointer) {
  int pressed = g_band_button;
  g_band_button = 0;
  if (!pressed || e->button != 1) return FALSE;
  if (base_hit(e) == pressed) caption_op(pressed);
  return TRUE;
}

gboolean on_base_press(GtkWidget*, GdkEventButton* e, gpointer) {
  GtkWidget* w = platgtk::main_window();
  if (!w || !plat_tabs_custom_frame() || !g_started) return FALSE;
  int hit = base_hit(e);
  if (hit == CF_CLIENT) return FALSE;
  if (e->button == 3 && hit == CF_CAPTION) {
    system_menu(static_cast<int>(e->x), static_cast<int>(e->y));
    return TRUE;
  }
  if (e->button != 1) return FALSE;
  if (hit == CF_MIN || hit == CF_MAX || hit == CF_CLOSE) {
    g_band_button = e->type == GDK_BUTTON_PRESS ? hit : 0;
    return TRUE;
  }
  if (e->type == GDK_2BUTTON_PRESS && hit == CF_CAPTION) {
    toggle_max();
    return TRUE;
  }
  int rx = static_cast<int>(e->x_root), ry = static_cast<int>(e->y_root);
  if (hit == CF_CAPTION) gtk_window_begin_move_drag(GTK_WINDOW(w), 1, rx, ry, e->time);
  else if (hit == CF_TOP) gtk_window_begin_resize_drag(GTK_WINDOW(w), GDK_WINDOW_EDGE_NORTH, 1, rx, ry, e->time);
  else if (hit == CF_TOPLEFT)
    gtk_window_begin_resize_drag(GTK_WINDOW(w), GDK_WINDOW_EDGE_NORTH_WEST, 1, rx, ry, e->time);
  else if (hit == CF_TOPRIGHT)
    gtk_window_begin_resize_drag(GTK_WINDOW(w), GDK_WINDOW_EDGE_NORTH_EAST, 1, rx, ry, e->time);
  return TRUE;
}

void on_caption_button(GtkButton*, gpointer data) { caption_op(GPOINTER_TO_INT(data)); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer) {
  relayout();
  return FALSE;
}

void frame_start() {
  GtkWidget* w = platgtk::main_window();
  if (!w || g_buttons) return;
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  platgtk::caption_menu();
  g_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(g_buttons), TRUE);
  static const struct {
    const char* label;
    const char* tip;
    int which;
  } kinds[] = {
      {"\xE2\x80\x93", "Minimise", CF_MIN}, {"\xE2\x96\xA1", "Maximise", CF_MAX}, {"\xE2\x9C\x95", "Close", CF_CLOSE}};
  for (const auto& k : kinds) {
    GtkWidget* b = gtk_button_new_with_label(k.label);
    gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(b, FALSE);
    gtk_widget_set_tooltip_text(b, k.tip);
    g_signal_connect(b, "clicked", G_CALLBACK(on_caption_button), GINT_TO_POINTER(k.which));
    gtk_box_pack_start(GTK_BOX(g_buttons), b, TRUE, TRUE, 0);
  }
  gtk_widget_show_all(g_buttons);
  place(g_buttons, AT_BUTTONS);
  if (GtkWidget* base = platgtk::overlay_base()) {
    gtk_widget_add_events(base, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(base, "button-press-event", G_CALLBACK(on_base_press), nullptr);
    g_signal_connect(base, "button-release-event", G_CALLBACK(on_base_release), nullptr);
  }
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_state), nullptr);
}

}  // namespace

namespace platgtk {
void caption_popup(int x, int y) {
  GtkWidget* m = caption_menu();
  GdkWindow* gw = top_gdk();
  if (!m || !gw) return;
  if (x < 0) {
    x = 4;
    y = g_strip_h;
  }
  GdkRectangle r = {x, y + cf_gap(kScale, maximized() ? 1 : 0), 1, 1};
  gtk_window_present(GTK_WINDOW(platgtk::main_window()));
  popup_at(m, gw, r);
}
}  // namespace platgtk

void plat_tabs_set_hooks(const plat_tabs_hooks* hooks) { g_th = *hooks; }

int plat_tabs_custom_frame() {
  if (g_cf < 0) g_cf = plat_caps()->tabs && !platgtk::env().classic_frame ? 1 : 0;
  return g_cf;
}

void plat_tabs_strip_start(const char* html) {
  g_started = true;
  if (!platgtk::overlay()) return;
  if (plat_tabs_custom_frame()) frame_start();
  make_local(g_strip, html, AT_STRIP);
  if (GtkWidget* c = platgtk::content_box()) place(c, AT_CONTENT);
  relayout();
  tabs_visible();
}

void plat_tabs_strip_post(const char* json) { post(g_strip, json); }
void plat_tabs_guide_post(const char* json) { post(g_guide, json); }
void plat_tabs_newtab_post(const char* json) { post(g_newtab, json); }

void plat_tabs_guide_show(const char* html) {
  if (!platgtk::overlay()) return;
  make_local(g_guide, html, AT_CONTENT);
  show(1, 0);
}

void plat_tabs_newtab_show(const char* html) {
  if (!platgtk::overlay()) return;
  if (g_newtab.view) post(g_newtab, "{\"t\":\"fresh\"}");
  else make_local(g_newtab, html, AT_CONTENT);
  show(2, 0);
}

void plat_tabs_panel_show(int sv) {
  if (!platgtk::overlay()) return;
  if (!panel_page(sv)) make_local(g_panel, "<!doctype html><html><body></body></html>", AT_SIDE);
  show(sv, 0);
}

int plat_tabs_ready() { return platgtk::overlay() ? 1 : 0; }

void plat_tabs_panel_page(int sv, plat_page* page) {
  if (sv != 4 && sv != 5) return;
  g_panel_page[sv - 4] = page;
  if (GtkWidget* w = platgtk::page_widget(page)) set_bg(WEBKIT_WEB_VIEW(w), g_bg_page);
  // Only the Agents page sits beside the chat; the RED UVE page fills the content area.
  if (GtkWidget* w = platgtk::page_widget(page)) place(w, sv == 5 ? AT_SIDE : AT_CONTENT);
  relayout();
  tabs_visible();
}

namespace platgtk {
void panel_page_gone(plat_page* page) {
  for (auto& p : g_panel_page)
    if (p == page) p = nullptr;
}
}  // namespace platgtk

void plat_tabs_show_chat() { show(0, 0); }

void plat_tabs_term_open(int id, const char* url, const char* script) {
  int slot = -1;
  for (int i = 0; i < 16 && slot < 0; i++)
    if (!g_term[i]) slot = i;
  if (slot < 0 || !platgtk::overlay()) return;
  std::string s = script ? script : "";
  size_t at = s.find("panes:true");
  if (at != std::string::npos) s.replace(at, 10, "panes:false");
  g_term[slot] = std::make_unique<TSurf>(TSurf{ROLE_TERM, id});
  TSurf* t = g_term[slot].get();
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  platgtk::add_bridge(ucm, s.c_str());
  g_signal_connect(ucm, "script-message-received::vxm", G_CALLBACK(on_term_msg), GINT_TO_POINTER(id));
  g_signal_connect(ucm, "script-message-received::vxmnav", G_CALLBACK(on_term_top_nav), GINT_TO_POINTER(id));
  t->view = make_view(ucm, g_bg_page);
  platgtk::report_top_navigations(t->view);
  WebKitSettings* ws = webkit_web_view_get_settings(t->view);
  webkit_settings_set_enable_html5_local_storage(ws, TRUE);
  g_signal_connect(t->view, "decide-policy", G_CALLBACK(on_term_decide), t);
  g_signal_connect(t->view, "load-failed", G_CALLBACK(on_term_load_failed), t);
  g_signal_connect(t->view, "load-changed", G_CALLBACK(on_term_load), nullptr);
  place(GTK_WIDGET(t->view), AT_CONTENT);
  set_shown(*t, g_sv == 3 && g_sv_tab == id);
  webkit_web_view_load_uri(t->view, url);
}

void plat_tabs_term_show(int id) { show(3, id); }

void plat_tabs_term_close(int id) {
  for (auto& t : g_term) {
    if (!t || t->tab_id != id) continue;
    if (t->view) gtk_widget_destroy(GTK_WIDGET(t->view));
    t.reset();
  }
}

void plat_tabs_term_close_all() {
  for (const auto& t : g_term)
    if (t) plat_tabs_term_close(t->tab_id);
}

int plat_tabs_chat_url(char* out, size_t size) {
  if (!size) return 0;
  snprintf(out, size, "%s", plat_web_uri());
  return out[0] ? 1 : 0;
}

void plat_tabs_strip_layout(int h, int) {
  if (h > 200 || h < 0 || h == g_strip_h) return;
  g_strip_h = h;
  relayout();
}

void plat_tabs_inline(int w) {
  if (w == g_inline_w) return;
  g_inline_w = w;
  relayout();
  tabs_visible();
}

void plat_tabs_cut(int x, int y, int w, int h) {
  g_cut[0] = x;
  g_cut[1] = y;
  g_cut[2] = w;
  g_cut[3] = h;
}

int plat_tabs_state_json(char* out, size_t size) {
  GdkRectangle c = content_rect();
  int n = snprintf(out, size, "{\"strip_h\":%d,\"surface\":%d,\"tab\":%d,\"content\":[%d,%d,%d,%d]}", g_strip_h, g_sv,
                   g_sv_tab, c.x, c.y, c.x + c.width, c.y + c.height);
  return n < 0 ? 0 : n;
}

void plat_tabs_menu_new(int x) {
  GdkWindow* gw = top_gdk();
  if (!gw || !g_th.new_menu) return;
  int cmds[16];
  char labels[16][96];
  int n = g_th.new_menu(cmds, labels, 16);
  GtkWidget* m = gtk_menu_new();
  for (int i = 0; i < n; i++) {
    if (!cmds[i]) {
      gtk_menu_shell_append(GTK_MENU_SHELL(m), gtk_separator_menu_item_new());
      continue;
    }
    std::string l = labels[i];
    size_t tab = l.find('\t');
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
    gtk_box_pack_start(GTK_BOX(box), gtk_label_new(l.substr(0, tab).c_str()), FALSE, FALSE, 0);
    if (tab != std::string::npos)
      gtk_box_pack_end(GTK_BOX(box), gtk_label_new(l.substr(tab + 1).c_str()), FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer c) {
                       if (g_th.command) g_th.command(GPOINTER_TO_INT(c));
                     }),
                     GINT_TO_POINTER(cmds[i]));
    gtk_menu_shell_append(GTK_MENU_SHELL(m), item);
  }
  int top = plat_tabs_custom_frame() ? cf_gap(kScale, maximized() ? 1 : 0) : 0;
  pop_once(m, gw, {x, top + (g_started ? g_strip_h : 0), 1, 1});
}

void plat_tabs_strip_frame(const char* op, int x, int y) {
  GtkWidget* w = platgtk::main_window();
  if (!w || !op || !plat_tabs_custom_frame()) return;
  // The strip page's points are its own; the strip starts below the resize gap.
  y += cf_gap(kScale, maximized() ? 1 : 0);
  if (!strcmp(op, "drag")) {
    int rx = 0, ry = 0;
    if (pointer(&rx, &ry)) gtk_window_begin_move_drag(GTK_WINDOW(w), 1, rx, ry, GDK_CURRENT_TIME);
    return;
  }
  // The others run after the page's message handler has returned.
  int kind = !strcmp(op, "menu") ? 1 : !strcmp(op, "zoom") ? 3 : !strcmp(op, "sysmenu") ? 4 : 0;
  if (!kind) return;
  platgtk::idle_once([kind, x, y] {
    if (kind == 1) platgtk::caption_popup(x, y - cf_gap(kScale, maximized() ? 1 : 0));
    else if (kind == 3) toggle_max();
    else system_menu(x, y);
  });
}

// ---- terminal panes

namespace {

gboolean on_pane_exit(gint, GIOCondition, gpointer data) {
  unsigned key = GPOINTER_TO_UINT(data);
  int slot = static_cast<int>(key & 15);
  unsigned gen = key >> 4;
  Pane& p = g_panes[slot];
  if (p.gen != gen || !p.tid) return G_SOURCE_REMOVE;
  int tid = p.tid;
  plat::ExitStatus st;
  plat::tryWaitProcess(p.proc, st);
  p.watch = 0;
  p.tid = 0;
  p.announced = false;
  if (p.socket) gtk_widget_destroy(p.socket);
  p.socket = nullptr;
  p.proc = plat::Process();
  if (g_th.term_exited) g_th.term_exited(tid);
  return G_SOURCE_REMOVE;
}

void on_plug_added(GtkSocket* s, gpointer data) {
  unsigned key = GPOINTER_TO_UINT(data);
  Pane& p = g_panes[key & 15];
  if (p.gen != (key >> 4) || !p.tid || p.socket != GTK_WIDGET(s)) return;
  p.announced = true;
  send_client(p.socket, "_VEXMOOR_LOOK", g_look);
  pane_apply();
  if (p.tid == g_place_tid) pane_focus(p.socket);
}

// The pane's process ends by itself; its window going away is no reason to drop the socket.
gboolean on_plug_removed(GtkSocket*, gpointer) { return TRUE; }

std::vector<std::string> merged_env(const char* over) {
  std::vector<std::string> names, out;
  for (const char* p = over; p && *p; p += strlen(p) + 1) {
    const char* eq = strchr(p, '=');
    if (eq) names.emplace_back(p, static_cast<size_t>(eq - p + 1));
  }
  for (char** e = environ; e && *e; e++) {
    bool replaced = false;
    for (const auto& n : names)
      if (!strncmp(*e, n.c_str(), n.size())) replaced = true;
    if (!replaced) out.emplace_back(*e);
  }
  for (const char* p = over; p && *p; p += strlen(p) + 1) out.emplace_back(p);
  return out;
}

}  // namespace

int plat_term_open(int tid, const char* kind, const char* sid, const char* env) {
  if (tid <= 0) return 0;
  int slot = -1;
  for (int i = 0; i < 16 && slot < 0; i++)
    if (!g_panes[i].tid) slot = i;
  if (slot < 0) return 0;
  GtkWidget* o = platgtk::overlay();
  if (!o) return -1;
  Pane& p = g_panes[slot];
  p.gen = ++g_gen & 0x0FFFFFFF;
  unsigned key = (p.gen << 4) | static_cast<unsigned>(slot);
  p.socket = gtk_socket_new();
  g_signal_connect(p.socket, "plug-added", G_CALLBACK(on_plug_added), GUINT_TO_POINTER(key));
  g_signal_connect(p.socket, "plug-removed", G_CALLBACK(on_plug_removed), nullptr);
  place(p.socket, AT_PANE);
  gtk_widget_realize(p.socket);
  GdkWindow* gw = gtk_widget_get_window(p.socket);
  if (!gw) {
    gtk_widget_destroy(p.socket);
    p.socket = nullptr;
    return -1;
  }
  p.tid = tid;
  p.announced = false;
  pane_presize(p);
  char dir[1024], xid[32], id[16];
  plat_exe_dir(dir, sizeof dir);
  snprintf(xid, sizeof xid, "%lu", static_cast<unsigned long>(GDK_WINDOW_XID(gw)));
  snprintf(id, sizeof id, "%d", tid);
  plat::SpawnOptions so;
  so.program = std::string(dir) + "/vexmoor";
  so.args = {"--embed", xid, id, kind && *kind ? kind : "vxm"};
  if (sid && *sid && sid[0] != '-') so.args.emplace_back(sid);
  so.env = merged_env(env);
  so.cwd = dir;
  so.newProcessGroup = true;
  // However the app ends (a crash included), its panes end with it.
  so.parentDeathSignal = SIGTERM;
  if (plat::startChild(so, p.proc)) {
    gtk_widget_destroy(p.socket);
    p.socket = nullptr;
    p.proc = plat::Process();
    p.tid = 0;
    return -1;
  }
  p.watch = g_unix_fd_add(p.proc.pidfd.get(), G_IO_IN, on_pane_exit, GUINT_TO_POINTER(key));
  pane_apply();
  return p.proc.pid > 0 ? p.proc.pid : 1;
}

void plat_term_place(int tid, int x, int y, int w, int h) {
  g_place_tid = tid;
  if (tid) {
    g_place[0] = x;
    g_place[1] = y;
    g_place[2] = w;
    g_place[3] = h;
  }
  for (Pane& p : g_panes) pane_presize(p);
  pane_apply();
}

void plat_term_focus(int tid) {
  for (Pane& p : g_panes)
    if (p.tid == tid && tid && p.announced && p.socket) pane_focus(p.socket);
}

void plat_term_close(int tid) {
  if (!tid) return;
  for (Pane& p : g_panes) {
    if (p.tid != tid) continue;
    if (p.watch) g_source_remove(p.watch);
    p.watch = 0;
    if (p.announced)
      send_client(
          p.socket, "WM_PROTOCOLS",
          static_cast<long>(XInternAtom(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), "WM_DELETE_WINDOW", False)));
    else plat::killPid(p.proc.pid, SIGKILL);
    if (p.socket) gtk_widget_hide(p.socket);
    // The socket stays until the pane has gone, so its window is not pulled from under it.
    if (GtkWidget* s = p.socket) {
      g_object_ref(s);
      auto drop = [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        g_object_unref(w);
        return G_SOURCE_REMOVE;
      };
      g_timeout_add_seconds(5, drop, s);
    }
    platgtk::reap_later(std::move(p.proc), 50);
    p.proc = plat::Process();
    p.socket = nullptr;
    p.tid = 0;
    p.announced = false;
  }
}

void plat_term_close_all() {
  for (Pane& p : g_panes)
    if (p.tid) plat_term_close(p.tid);
}

void plat_term_set_look(int look) { g_look = look; }

void plat_term_look(int look) {
  g_look = look;
  for (Pane& p : g_panes)
    if (p.tid && p.announced) send_client(p.socket, "_VEXMOOR_LOOK", look);
}

namespace platgtk {
void views_background(uint32_t page, uint32_t bars) {
  g_bg_page = page;
  g_bg_bars = bars;
  main_view_background(page);
  auto paint = [](TSurf& s, uint32_t c) {
    if (s.view) set_bg(s.view, c);
  };
  paint(g_strip, bars);
  paint(g_guide, page);
  paint(g_newtab, page);
  paint(g_panel, page);
  for (const auto& t : g_term)
    if (t) paint(*t, page);
  for (plat_page* p : g_panel_page)
    if (GtkWidget* w = page_widget(p)) set_bg(WEBKIT_WEB_VIEW(w), page);
}
}  // namespace platgtk
