// Local page views: a desktop pane's own page in a web view with its own web context and
// website data, served from one folder through a secure scheme of its own, with the two-world
// message channel of the main view and posts to the page gathered per main-loop turn.
#include "env.h"
#include "platgtk/plat.h"

#include <cstring>
#include <string>
#include <deque>
#include <map>

#include "base/files.h"
#include "web.h"

struct plat_page {
  plat_page_spec spec{};
  std::string folder, scheme, host, origin;
  WebKitWebContext* ctx = nullptr;
  WebKitWebView* view = nullptr;
  std::string committed;           // the top frame's last committed address
  std::deque<std::string> queued;  // posts not yet handed to the page
  guint flush = 0;
  int in_flight = 0;  // evaluations the web process has not finished
  unsigned id = 0;
};

namespace {

std::string page_dir(const plat_page* p) { return p->folder + "/page"; }

const char* mime_of(const std::string& name) {
  static const struct {
    const char* ext;
    const char* mime;
  } kTypes[] = {{".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
                {".png", "image/png"},  {".svg", "image/svg+xml"},  {".json", "application/json"}};
  for (const auto& t : kTypes) {
    size_t n = strlen(t.ext);
    if (name.size() > n && name.compare(name.size() - n, n, t.ext) == 0) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace

std::string plat_page_file(const char* origin, const char* dir, const char* uri) {
  std::string prefix = origin ? origin : "";
  if (!uri || prefix.empty() || g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size())) return "";
  std::string path = uri + prefix.size();
  size_t cut = path.find_first_of("?#");
  if (cut != std::string::npos) path.resize(cut);
  if (path.empty()) path = "index.html";
  size_t seg = 0;
  for (size_t i = 0; i <= path.size(); i++) {
    char c = i < path.size() ? path[i] : '/';
    if (c == '/') {
      std::string_view s(path.data() + seg, i - seg);
      if (s.empty() || s.find_first_not_of('.') == std::string_view::npos) return "";
      seg = i + 1;
      continue;
    }
    if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.') return "";
  }
  return std::string(dir) + "/" + path;
}

namespace {

void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
  auto* p = static_cast<plat_page*>(data);
  std::string file = plat_page_file(p->origin.c_str(), page_dir(p).c_str(), webkit_uri_scheme_request_get_uri(req));
  std::string body;
  bool ok = false;
  if (!file.empty()) {
    if (auto r = base::readRegularFile(file, 64 << 20)) {
      body = std::move(*r);
      ok = true;
    }
  }
  if (!ok) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not in the page folder");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  gsize n = body.size();
  GInputStream* in = g_memory_input_stream_new_from_data(g_memdup2(body.data(), n), static_cast<gssize>(n), g_free);
  webkit_uri_scheme_request_finish(req, in, static_cast<gint64>(n), mime_of(file));
  g_object_unref(in);
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* p = static_cast<plat_page*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (!p->spec.response_ok) return FALSE;
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(d);
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(r);
    const char* u = req ? webkit_uri_request_get_uri(req) : nullptr;
    int main = webkit_response_policy_decision_is_main_frame_main_resource(r) ? 1 : 0;
    if (u && p->spec.response_ok(p->spec.ctx, u, main)) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  const char* uri = nullptr;
  platgtk::nav_action(d, &uri);
  // No window ever opens from a pane's page; its own frames are "about:srcdoc" documents.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      (!strcmp(uri, "about:srcdoc") || (p->spec.nav_ok && p->spec.nav_ok(p->spec.ctx, uri))))
    return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean no_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return platgtk::env().devtools ? FALSE : TRUE;
}

void on_load(WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  const char* u = webkit_web_view_get_uri(v);
  static_cast<plat_page*>(data)->committed = u ? u : "";
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto* p = static_cast<plat_page*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v) || !p->spec.message) return;
  // The sender is the document of the last committed load, not the view's address, which
  // history.pushState can change.
  if (p->spec.sender_ok && !p->spec.sender_ok(p->spec.ctx, p->committed.c_str())) return;
  char* s = jsc_value_to_string(v);
  if (s) p->spec.message(p->spec.ctx, p->committed.c_str(), s);
  g_free(s);
}

// The pages alive, by the number each got: an evaluation's answer may come after its page
// closed.
std::map<unsigned, plat_page*>& live() {
  static std::map<unsigned, plat_page*> m;
  return m;
}
unsigned g_next_id = 0;

// Evaluations of at most about 256 KiB, and at most two of them on their way: a page that
// cannot keep up with a host's output then has input events handled between evaluations,
// instead of behind a backlog in the web process. The second keeps the web process busy while
// the answer to the first travels back and the next is built.
constexpr size_t kBatch = 256 * 1024;
constexpr int kInFlight = 2;

void schedule_flush(plat_page* p);

void on_evaluated(GObject* src, GAsyncResult* res, gpointer data) {
  unsigned id = GPOINTER_TO_UINT(data);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  if (v) g_object_unref(v);
  auto it = live().find(id);
  if (it == live().end()) return;
  it->second->in_flight--;
  if (!it->second->queued.empty()) schedule_flush(it->second);
}

gboolean on_flush(gpointer data) {
  auto* p = static_cast<plat_page*>(data);
  p->flush = 0;
  if (!p->view || p->queued.empty() || p->in_flight >= kInFlight) return G_SOURCE_REMOVE;
  // Everything of this turn in one call, up to the batch size: each evaluation is a trip to
  // the web process.
  std::string js = "(function(f){if(!f)return;";
  while (!p->queued.empty() && (js.size() < 64 || js.size() + p->queued.front().size() <= kBatch)) {
    js += "f(";
    js += p->queued.front();
    js += ");";
    p->queued.pop_front();
  }
  js += "})(window.__vxmHostMsg)";
  p->in_flight++;
  if (!p->queued.empty()) schedule_flush(p);
  webkit_web_view_evaluate_javascript(p->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      on_evaluated, GUINT_TO_POINTER(p->id));
  return G_SOURCE_REMOVE;
}

void schedule_flush(plat_page* p) {
  if (!p->flush && p->in_flight < kInFlight) p->flush = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_flush, p, nullptr);
}

bool write_page(const plat_page* p, const char* html) {
  std::string dir = page_dir(p);
  if (base::makeDirs(dir)) return false;
  return !base::writeFileAtomic(dir + "/index.html", html ? html : "");
}

}  // namespace

namespace platgtk {
GtkWidget* page_widget(plat_page* p) { return p && p->view ? GTK_WIDGET(p->view) : nullptr; }
}  // namespace platgtk

plat_page* plat_page_open(const plat_page_spec* spec, int* err) {
  int dummy = 0;
  if (!err) err = &dummy;
  *err = PLAT_PAGE_WEB;
  if (!spec || !spec->folder || !spec->scheme || !spec->host) return nullptr;
  auto* p = new plat_page;
  p->id = ++g_next_id;
  live()[p->id] = p;
  p->spec = *spec;
  p->folder = spec->folder;
  p->scheme = spec->scheme;
  p->host = spec->host;
  p->origin = p->scheme + "://" + p->host + "/";
  p->spec.folder = p->spec.scheme = p->spec.host = nullptr;
  p->spec.html = p->spec.script = nullptr;
  if (!write_page(p, spec->html)) {
    *err = PLAT_PAGE_WRITE;
    live().erase(p->id);
    delete p;
    return nullptr;
  }
  std::string cache = p->folder + "/cache";
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", p->folder.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
  p->ctx = mgr ? webkit_web_context_new_with_website_data_manager(mgr) : nullptr;
  if (mgr) g_object_unref(mgr);
  if (!p->ctx) {
    live().erase(p->id);
    delete p;
    return nullptr;
  }
  webkit_web_context_set_sandbox_enabled(p->ctx, TRUE);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(p->ctx);
  if (!sec) {
    *err = PLAT_PAGE_MAP;
    plat_page_close(p);
    return nullptr;
  }
  // Secure, so that the page is a secure context with storage of its own origin.
  webkit_web_context_register_uri_scheme(p->ctx, p->scheme.c_str(), on_scheme, p, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(sec, p->scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, p->scheme.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  platgtk::add_bridge(ucm, spec->script);
  g_signal_connect(ucm, "script-message-received::vxm", G_CALLBACK(on_message), p);
  p->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", p->ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  if (!p->view) {
    plat_page_close(p);
    return nullptr;
  }
  g_object_ref_sink(p->view);
  uint32_t bg = spec->bg;
  GdkRGBA c = {((bg >> 16) & 255) / 255.0, ((bg >> 8) & 255) / 255.0, (bg & 255) / 255.0, 1.0};
  webkit_web_view_set_background_color(p->view, &c);
  WebKitSettings* s = webkit_web_view_get_settings(p->view);
  webkit_settings_set_enable_developer_extras(s, platgtk::env().devtools ? TRUE : FALSE);
  webkit_settings_set_enable_html5_local_storage(s, TRUE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  g_signal_connect(p->view, "decide-policy", G_CALLBACK(on_decide), p);
  g_signal_connect(p->view, "create", G_CALLBACK(on_create), p);
  g_signal_connect(p->view, "load-changed", G_CALLBACK(on_load), p);
  g_signal_connect(p->view, "context-menu", G_CALLBACK(no_menu), p);
  std::string start = p->origin + "index.html";
  webkit_web_view_load_uri(p->view, start.c_str());
  *err = 0;
  return p;
}

const char* plat_page_origin(const plat_page* p) { return p ? p->origin.c_str() : ""; }

void plat_page_post(plat_page* p, const char* json) {
  if (!p || !p->view || !json || !*json) return;
  p->queued.emplace_back(json);
  schedule_flush(p);
}

void plat_page_focus(plat_page* p) {
  if (p && p->view) gtk_widget_grab_focus(GTK_WIDGET(p->view));
}

void plat_page_close(plat_page* p) {
  if (!p) return;
  live().erase(p->id);
  platgtk::panel_page_gone(p);
  if (p->flush) g_source_remove(p->flush);
  p->flush = 0;
  if (p->view) {
    g_signal_handlers_disconnect_by_data(p->view, p);
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(p->view);
    if (ucm) g_signal_handlers_disconnect_by_data(ucm, p);
    gtk_widget_destroy(GTK_WIDGET(p->view));
    g_object_unref(p->view);
  }
  if (p->ctx) g_object_unref(p->ctx);
  delete p;
}
