// The main web view on WebKitGTK 4.1: one persistent profile per start, the page script in
// the top frame, the "vxm" message channel in an isolated script world, navigation policy,
// captures, zoom and the edit commands.
#include "env.h"
#include "platgtk/plat.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <string>

#include "ui.h"
#include "web.h"

namespace {

// The world that alone holds the "vxm" channel. Page scripts run in the main world and
// sub-frames get no relay, so nothing but the top page can reach the app.
constexpr const char* kWorld = "vxmbridge";

// Relays the page's posts to the channel. The main-world page script and this relay meet on a
// detached element that only the two of them hold: whichever runs first at document start
// (scripts of different worlds may run in either order) puts a "vxm-port" element under the
// document element, the other takes it out again before any page script or frame exists.
// The page script raises "__vxmpost" on it with the message's JSON text; an event
// dispatched on the document, by the page or a frame, never reaches the channel.
constexpr const char* kRelay =
    "(function(){var m=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.vxm;"
    "var r=document.documentElement;if(!m||!r)return;var n=null;"
    "for(var c=r.firstElementChild;c;c=c.nextElementSibling)if(c.localName==='vxm-port'){n=c;break;}"
    "if(n)n.remove();else{n=document.createElement('vxm-port');r.appendChild(n);}"
    "n.addEventListener('__vxmpost',function(e){if(typeof e.detail==='string')m.postMessage(e.detail);});})();";

// Reports each navigation of the top page to the app before WebKit asks for its policy (see
// platgtk::TopLoads); a same-document one (a fragment, pushState) asks for none. Only a real
// event counts: a page's own dispatch of one is no navigation.
constexpr const char* kTopNav =
    "(function(){var m=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.vxmnav;"
    "if(!m||!window.navigation)return;"
    "navigation.addEventListener('navigate',function(e){"
    "if(e.isTrusted&&!e.destination.sameDocument)m.postMessage(e.destination.url);});})();";

// The reports need WebKit's Navigation API, which WebKitGTK does not give pages by default:
// the pages' own world goes on without it, as they would in any other WebKitGTK view.
constexpr const char* kPageWorldAsBefore = "(function(){try{delete window.navigation;}catch(e){}})();";

plat_web_hooks g_hooks = {};
WebKitWebView* g_view = nullptr;
WebKitWebContext* g_ctx = nullptr;
double g_zoom = 1.0;
bool g_failed = false;
bool g_cancelled = false;
std::string g_uri;

bool is_cancel(GError* e) {
  return e &&
         ((e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
          (e->domain == WEBKIT_POLICY_ERROR && e->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE));
}

gboolean on_native_signin(gpointer) {
  if (g_hooks.native_signin) g_hooks.native_signin();
  return G_SOURCE_REMOVE;
}

platgtk::TopLoads g_loads;

gboolean on_response(WebKitResponsePolicyDecision* d) {
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(d);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  std::string target;
  if (!uri || !g_loads.take(uri, &target)) return FALSE;
  if (!webkit_response_policy_decision_is_main_frame_main_resource(d)) return FALSE;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(d));
  plat_open_outside(target.c_str());
  return TRUE;
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response(WEBKIT_RESPONSE_POLICY_DECISION(d));
  const char* uri = nullptr;
  WebKitNavigationAction* a = platgtk::nav_action(d, &uri);
  if (!uri) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    if (g_hooks.new_window) g_hooks.new_window(uri);
    return TRUE;
  }
  std::string target = uri;
  int r = g_hooks.nav_decide ? g_hooks.nav_decide(uri) : 0;
  platgtk::NavStep step = platgtk::nav_step(g_loads, d, a, uri, r);
  if (step != platgtk::NavStep::act) return FALSE;
  if (r == 3) g_idle_add(on_native_signin, nullptr);
  if (r == 2) plat_open_outside(target.c_str());
  return TRUE;
}

void on_top_nav(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  std::string uri;
  if (platgtk::reported_uri(r, &uri)) g_loads.started(uri.c_str());
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* a, gpointer) {
  WebKitURIRequest* req = webkit_navigation_action_get_request(a);
  if (g_hooks.new_window) g_hooks.new_window(req ? webkit_uri_request_get_uri(req) : nullptr);
  return nullptr;
}

void on_load_changed(WebKitWebView* v, WebKitLoadEvent ev, gpointer) {
  if (ev == WEBKIT_LOAD_STARTED) {
    g_failed = false;
    g_cancelled = false;
  }
  if (ev == WEBKIT_LOAD_COMMITTED) {
    const char* u = webkit_web_view_get_uri(v);
    g_uri = u ? u : "";
    g_loads.committed();
  }
  if (ev == WEBKIT_LOAD_FINISHED && g_hooks.nav_done) g_hooks.nav_done(g_failed ? 0 : 1, g_cancelled ? 1 : 0);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer) {
  g_failed = true;
  g_cancelled = is_cancel(e);
  // A held load that fails before its response is the top frame's (only its loads report
  // here): the browser gets it, as it would have at once after a click.
  std::string target;
  if (!uri || !g_loads.take(uri, &target)) return FALSE;
  g_cancelled = true;
  plat_open_outside(target.c_str());
  // Handled: WebKit's own answer would replace the page with an error page.
  return TRUE;
}

void on_title(WebKitWebView* v, GParamSpec*, gpointer) {
  const char* t = webkit_web_view_get_title(v);
  if (g_hooks.title) g_hooks.title(t ? t : "");
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer) {
  if (!g_view) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  // The sender is the document of the last committed load: the view's own address follows
  // history.pushState, which a page may call to look like another.
  if (!g_hooks.message_allowed || !g_hooks.message_allowed(g_uri.c_str())) return;
  char* s = jsc_value_to_string(v);
  if (g_hooks.message && s) g_hooks.message(s);
  g_free(s);
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    if (g_hooks.base_permits && g_hooks.base_permits(g_uri.c_str())) webkit_permission_request_allow(req);
    else webkit_permission_request_deny(req);
    return TRUE;
  }
  return FALSE;
}

void deliver(int64_t id, GdkPixbuf* pb) {
  gchar* buf = nullptr;
  gsize n = 0;
  const char* mime = nullptr;
  if (pb && gdk_pixbuf_save_to_buffer(pb, &buf, &n, "png", nullptr, nullptr)) {
    mime = "image/png";
    if (n >= 2800000) {
      g_free(buf);
      buf = nullptr;
      mime =
          gdk_pixbuf_save_to_buffer(pb, &buf, &n, "jpeg", nullptr, "quality", "85", nullptr) ? "image/jpeg" : nullptr;
    }
  }
  if (g_hooks.capture_done)
    g_hooks.capture_done(id, mime ? reinterpret_cast<unsigned char*>(buf) : nullptr, mime ? n : 0, mime);
  g_free(buf);
}

void on_snapshot(GObject* src, GAsyncResult* res, gpointer data) {
  int64_t id = *std::unique_ptr<int64_t>(static_cast<int64_t*>(data));
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  GdkPixbuf* pb = nullptr;
  if (s) {
    pb = gdk_pixbuf_get_from_surface(s, 0, 0, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s));
    cairo_surface_destroy(s);
  }
  deliver(id, pb);
  if (pb) g_object_unref(pb);
}

void evaluate(const std::string& js) {
  if (g_view) webkit_web_view_evaluate_javascript(g_view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

namespace platgtk {
WebKitWebContext* web_context() { return g_ctx; }

bool web_scheme(const char* uri) {
  return !g_ascii_strncasecmp(uri, "http:", 5) || !g_ascii_strncasecmp(uri, "https:", 6);
}

namespace {
std::string held_key(const char* uri) {
  std::string k = uri;
  size_t hash = k.find('#');
  if (hash != std::string::npos) k.resize(hash);
  return k;
}
}  // namespace

void TopLoads::started(const char* uri) {
  if (started_.size() >= 16) started_.pop_front();
  started_.push_back(held_key(uri));
}

bool TopLoads::take_started(const char* uri) {
  std::string k = held_key(uri);
  for (auto it = started_.begin(); it != started_.end(); ++it) {
    if (*it != k) continue;
    started_.erase(it);
    return true;
  }
  return false;
}

void TopLoads::hold(const char* uri) {
  if (held_.size() >= 32) held_.pop_front();
  held_.push_back({held_key(uri), uri});
}

bool TopLoads::take(const char* uri, std::string* target) {
  std::string k = held_key(uri);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->first != k) continue;
    *target = it->second;
    held_.erase(it);
    return true;
  }
  return false;
}

NavStep nav_step(TopLoads& loads, WebKitPolicyDecision* d, WebKitNavigationAction* a, const char* uri, int answer) {
  bool top = loads.take_started(uri);
  if (answer == 0) return NavStep::go_on;
  bool clicked = webkit_navigation_action_is_user_gesture(a);
  if (answer == 2 && !clicked && !top) {
    // Maybe a frame's: it goes on and is held until its response or its failure says. The top
    // page's own "navigate" event fires only for the schemes a load can fetch, so a page's
    // scripted "mailto:" is never reported and always comes this way; the view cannot show
    // it, and its failure is reported only when it was the top frame's, so only the top page's
    // is handed out. A frame's fails in its frame, reaching nothing.
    loads.hold(uri);
    return NavStep::go_on;
  }
  webkit_policy_decision_ignore(d);
  return NavStep::act;
}

void report_top_navigations(WebKitWebView* v) {
  WebKitSettings* s = webkit_web_view_get_settings(v);
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (!strcmp(webkit_feature_get_identifier(f), "NavigationAPI")) webkit_settings_set_feature_enabled(s, f, TRUE);
  }
  webkit_feature_list_unref(all);
}

bool reported_uri(WebKitJavascriptResult* r, std::string* uri) {
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return false;
  char* s = jsc_value_to_string(v);
  *uri = s ? s : "";
  g_free(s);
  return !uri->empty();
}

WebKitNavigationAction* nav_action(WebKitPolicyDecision* d, const char** uri) {
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  WebKitURIRequest* req = a ? webkit_navigation_action_get_request(a) : nullptr;
  *uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  return a;
}

namespace {
// A script run at document start, in the top frame or in every frame, of `world` (null: the
// pages' own).
void add_script(WebKitUserContentManager* ucm, const char* source, WebKitUserContentInjectedFrames frames,
                const char* world) {
  WebKitUserScript* s =
      world ? webkit_user_script_new_for_world(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}
}  // namespace

void add_bridge(WebKitUserContentManager* ucm, const char* script) {
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "vxm", kWorld);
  add_script(ucm, kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "vxmnav", kWorld);
  add_script(ucm, kTopNav, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kWorld);
  add_script(ucm, kPageWorldAsBefore, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  add_script(ucm, script ? script : "", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
}

const char* main_committed_uri() { return g_uri.c_str(); }
void main_view_background(uint32_t c) {
  if (!g_view) return;
  GdkRGBA rgba = {((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, 1.0};
  webkit_web_view_set_background_color(g_view, &rgba);
}
}  // namespace platgtk

void plat_web_set_hooks(const plat_web_hooks* hooks) { g_hooks = *hooks; }

int plat_web_start(const char* profile_dir, const char* script, uint32_t bg) {
  GtkWidget* box = platgtk::content_box();
  if (!box) return -1;
  if (g_view) {
    gtk_widget_destroy(GTK_WIDGET(g_view));
    g_view = nullptr;
  }
  if (g_ctx) {
    g_object_unref(g_ctx);
    g_ctx = nullptr;
  }
  g_uri.clear();
  g_loads.clear();
  std::string prof = profile_dir;
  std::string cache = prof + "/cache";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", prof.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
  std::string cookies = prof + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(mgr), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_ctx = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  // The web processes run in WebKit's bubblewrap sandbox (WebKit itself skips it when
  // WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set).
  webkit_web_context_set_sandbox_enabled(g_ctx, TRUE);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  platgtk::add_bridge(ucm, script);
  g_signal_connect(ucm, "script-message-received::vxm", G_CALLBACK(on_message), nullptr);
  g_signal_connect(ucm, "script-message-received::vxmnav", G_CALLBACK(on_top_nav), nullptr);

  g_view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  GdkRGBA c = {((bg >> 16) & 255) / 255.0, ((bg >> 8) & 255) / 255.0, (bg & 255) / 255.0, 1.0};
  webkit_web_view_set_background_color(g_view, &c);
  platgtk::report_top_navigations(g_view);
  WebKitSettings* s = webkit_web_view_get_settings(g_view);
  webkit_settings_set_enable_developer_extras(s, platgtk::env().devtools ? TRUE : FALSE);
  // WebKit's own pop-up blocker would drop a window.open without a click without a word;
  // every request reaches the new-window rule instead, which never opens a window here.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);
  g_signal_connect(g_view, "decide-policy", G_CALLBACK(on_decide), nullptr);
  g_signal_connect(g_view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(g_view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(g_view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(g_view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(g_view, "permission-request", G_CALLBACK(on_permission), nullptr);
  webkit_web_view_set_zoom_level(g_view, g_zoom);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(g_view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(g_view));
  gtk_widget_grab_focus(GTK_WIDGET(g_view));
  return 0;
}

void plat_web_navigate(const char* url) {
  if (g_view) webkit_web_view_load_uri(g_view, url);
}

void plat_web_load_html(const char* html) {
  if (g_view) webkit_web_view_load_html(g_view, html, "about:blank");
}

void plat_web_post(const char* json) {
  if (!g_view || !json) return;
  evaluate(std::string("window.__vxmHostMsg&&__vxmHostMsg(") + json + ")");
}

void plat_web_edit(const char* command) {
  if (!g_view || !command) return;
  static const struct {
    const char* name;
    const char* cmd;
  } map[] = {{"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
             {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
             {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO}};
  for (const auto& m : map)
    if (!strcmp(m.name, command)) webkit_web_view_execute_editing_command(g_view, m.cmd);
}

void plat_web_reload() {
  if (g_view) webkit_web_view_reload(g_view);
}

void plat_web_zoom(double factor) {
  g_zoom = factor;
  if (g_view) webkit_web_view_set_zoom_level(g_view, factor);
}

void plat_web_capture(int64_t id) {
  GtkWidget* win = platgtk::main_window();
  if (id == -7 || !g_view) {
    GdkWindow* w = win ? gtk_widget_get_window(win) : nullptr;
    int width = w ? gdk_window_get_width(w) : 0, height = w ? gdk_window_get_height(w) : 0;
    GdkPixbuf* pb = width >= 1 && height >= 1 ? gdk_pixbuf_get_from_window(w, 0, 0, width, height) : nullptr;
    deliver(id, pb);
    if (pb) g_object_unref(pb);
    return;
  }
  webkit_web_view_get_snapshot(g_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               on_snapshot, std::make_unique<int64_t>(id).release());
}

const char* plat_web_uri() {
  const char* u = g_view ? webkit_web_view_get_uri(g_view) : nullptr;
  return u ? u : "";
}
