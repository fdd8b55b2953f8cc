// The Agents page: its own web view on the Agents surface of the strip, the origin rule, the
// page's requests (kinds beginning "agents." served here, the page's "h." kinds passed to the
// desk host) and the host's lines posted to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "agents.h"
#include "base/text.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

extern const std::string_view agentsHtml;

namespace agents {

// The trailing slash belongs to the rule: without it, a longer host name that merely begins with
// "agents" would pass the prefix test. Scheme and host must stay equal to those set in page_open,
// or the page's own messages are refused.
const char kAgentsOrigin[] = "vxm-agents://agents/";

namespace {

// One instance serves the whole process. page is null until page_open succeeds and again after
// desk_agents_page_close; lines posted meanwhile are dropped, and only a selection is kept for
// later.
struct page_state {
  plat_page* page = nullptr;
  std::string last_select;  // replayed when the page next says agents.hello
  bool pane_hot = false;
  std::string* record = nullptr;  // the test mode's log of what requests would do
};
page_state& pg() {
  static page_state s;
  return s;
}

// The kinds of the page's own table that go on to the desk host; any other "h." kind is the
// page's mistake or someone else's line and stays here.
constexpr std::string_view kHostKinds[] = {
    "h.tab.new",      "h.tab.resume",    "h.tab.reopen",   "h.tab.attach",     "h.tab.in",      "h.tab.size",
    "h.tab.close",    "h.tab.endall",    "h.tab.forget",   "h.tab.strip",      "h.tab.link",    "h.tab.lock",
    "h.tab.takeover", "h.tab.readonly",  "h.tab.peersend", "h.tab.sign",       "h.tab.signin",  "h.tab.account",
    "h.tab.accounts", "h.hello",         "h.sessions",     "h.lanes",          "h.lane.resume", "h.sess.pin",
    "h.sess.archive", "h.sess.collapse", "h.sess.rename",  "h.sess.delete",    "h.resume",      "h.setup",
    "h.providers",    "h.usage",         "h.install",      "h.login",          "h.key.set",     "h.key.remove",
    "h.enable",       "h.unofficial",    "h.noask",        "h.noask.projects", "h.view.code",   "h.view.code.new",
    "h.pane.hello",   "h.pane.watch",    "h.pane.unwatch", "h.pane.layout",    "h.pane.close",  "h.pane.stop",
    "h.pane.ack",     "h.pane.done",     "h.pane.raise",   "h.pane.input"};

std::string folder() { return std::string(desk_data_dir()) + "/web/_agents"; }

int page_sender_ok(void*, const char* source) { return desk_agents_message_allowed(source) ? 1 : 0; }
void page_message(void*, const char*, const char* json) { desk_agents_message(json); }
int page_nav_ok(void*, const char* url) { return desk_agents_nav(url) ? 1 : 0; }

// Opens the view on first use and returns true at once afterwards. A failure leaves page null, so
// the next call tries again and may alert again.
bool page_open() {
  page_state& s = pg();
  if (s.page) return true;
  std::string html = desk_look_html(std::string(agentsHtml).c_str());
  if (html.empty()) html = agentsHtml;
  // dir and html are named locals because spec holds bare pointers into them, which must stay
  // valid through plat_page_open.
  std::string dir = folder();
  plat_page_spec spec = {};
  spec.folder = dir.c_str();
  spec.scheme = "vxm-agents";
  spec.host = "agents";
  spec.html = html.c_str();
  spec.script = desk_webkit_shim();
  spec.bg = 0xFFFFFF;
  // The same origin rule judges who may send messages and where the view may navigate, so the two
  // cannot drift apart.
  spec.sender_ok = page_sender_ok;
  spec.message = page_message;
  spec.nav_ok = page_nav_ok;
  int err = 0;
  s.page = plat_page_open(&spec, &err);
  if (s.page) return true;
  plat_alert("Agents", err == PLAT_PAGE_WRITE ? "Could not write the page to the app's data folder."
                       : err == PLAT_PAGE_MAP ? "Could not map the local page."
                                              : "Could not open the page (WebKit).");
  return false;
}

void reply(const std::string& m) {
  if (pg().record) *pg().record += "reply " + m + "\n";
  else agents_page_post(m);
}

// In the test mode a request's effect is written down instead of done.
bool recorded(std::string_view what, std::string_view arg) {
  // True means the effect was logged and must not happen. Callers test it last, after their own
  // checks, so a refused request leaves no entry in the log.
  std::string* r = pg().record;
  if (!r) return false;
  *r += what;
  *r += ' ';
  *r += arg;
  *r += '\n';
  return true;
}

// Takes lower-case https only, up to 1199 bytes, with no spaces, control characters, quotes, angle
// brackets or backslashes. Bytes above 0x7F pass.
bool url_plain(std::string_view u) {
  if (!u.starts_with("https://") || u.size() > 1199) return false;
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') return false;
  return true;
}

}  // namespace

// The message is posted now and also kept, since the page may not be open or listening yet. One
// longer than 95 bytes is not kept, and it clears the older one so that a stale selection is not
// replayed.
void select_post(const std::string& m) {
  pg().last_select = m.size() <= 95 ? m : std::string();
  agents_page_post(m);
}

bool page_host_kind(std::string_view kind) {
  for (std::string_view k : kHostKinds)
    if (k == kind) return true;
  return false;
}

bool desk_agents_message_allowed(const char* url) {
  if (!url) return false;
  size_t n = strlen(kAgentsOrigin);
  if (strncmp(url, kAgentsOrigin, n) != 0) return false;
  std::string_view rest = url + n;
  if (rest.empty() || rest[0] == '#') return true;
  if (!rest.starts_with("index.html")) return false;
  // 10 is the length of "index.html"; what remains must be empty or a fragment.
  rest.remove_prefix(10);
  return rest.empty() || rest[0] == '#';
}

bool desk_agents_nav(const char* url) { return desk_agents_message_allowed(url); }

void agents_page_post(const std::string& line) {
  page_state& s = pg();
  // The page takes every message as a string and parses it: no line of the host's is ever
  // read as script. Invalid UTF-8 would make the whole turn's script fail to load, so it is
  // mended first.
  if (!s.page || line.empty()) return;
  if (base::validUTF8(line)) plat_page_post(s.page, js(line).c_str());
  else plat_page_post(s.page, js(base::sanitizeUTF8(line)).c_str());
}

// The log stays the caller's and must outlive its use here; null returns to real effects.
void page_test_record(std::string* log) { pg().record = log; }

// Dispatches on "t". An unknown kind, or text that does not start with an object, is dropped
// without a reply.
void desk_agents_message(const char* text) {
  if (!text || *text != '{') return;
  std::string kind = sget(text, "t", 33);
  if (kind.empty() || kind.size() > 31) return;
  page_state& s = pg();
  if (kind == "agents.open") {
    std::string url = sget(text, "url", 1201);
    if (url_plain(url) && !recorded("open", url)) plat_open_outside(url.c_str());
  } else if (kind.starts_with("rc.")) {
    if (!recorded("rc", kind)) desk_remote_page_line(kind.c_str(), text);
  } else if (kind == "agents.back") {
    if (!recorded("back", "")) desk_tabs_inline_close();
  } else if (kind == "agents.show") {
    const char* v = j_get(text, "tab");
    // j_get points at the raw value, so a quoted "5" starts with a quote, becomes 0 and is refused
    // below; an unquoted 5 gives tab 5.
    long long tab = v && (*v == '-' || (*v >= '0' && *v <= '9')) ? j_num(v, 0) : 0;
    if (tab >= 1 && tab < 2147483647LL && !recorded("show", std::to_string(tab)))
      desk_tabs_agent_show(static_cast<int>(tab));
  } else if (kind == "agents.hello") {
    if (!recorded("mode", "")) desk_tabs_inline_tell();
    reply(std::string("{\"t\":\"h.one\",\"on\":") + (desk_one_on() ? "true" : "false") + "}");
    if (!s.last_select.empty()) {
      // Moved out and cleared before the reply, so a second hello does not replay the same
      // selection.
      std::string m = std::move(s.last_select);
      s.last_select.clear();
      reply(m);
    }
  } else if (kind == "agents.runs.ask" || kind == "agents.runs.open") {
    std::string key = sget(text, "key", 400);
    // substr(7) drops "agents.", so "agents.runs.open" reaches the main page as "runs.open".
    std::string m = "{\"t\":\"" + kind.substr(7) + "\",\"key\":" + js(key) + "}";
    if (!key.empty() && !recorded("main", m)) desk_main_page_post(m);
  } else if (kind == "agents.web") {
    // The agent's web pane in a view of the app's own is not on this platform.
  } else if (kind == "agents.panehot") {
    s.pane_hot = j_true(j_get(text, "on"));
    reply(std::string("{\"t\":\"agents.panehot\",\"on\":") + (s.pane_hot ? "true" : "false") + "}");
  } else if (kind == "agents.bug") {
    std::string prov = sget(text, "provider", 16), sid = sget(text, "sid", 120), title = sget(text, "title", 300);
    // An odd provider or session id is blanked, not fatal: the report still goes out without it.
    if (!id_ok(prov)) prov.clear();
    if (!id_ok(sid)) sid.clear();
    char ctx[1300];
    desk_bug_from(ctx, sizeof ctx, "agents-session-menu", title.c_str(), prov.c_str(), sid.c_str(), 0);
    if (!recorded("bug", ctx)) desk_bug_report(ctx);
  } else if (kind == "agents.loginitem") {
    const char* on = j_get(text, "on");
    // 1 for true, 0 for false, 2 when "on" is missing or anything else. In the test mode the state
    // answered is -1.
    int mode = on && !strncmp(on, "true", 4) ? 1 : on && !strncmp(on, "false", 5) ? 0 : 2;
    int state = recorded("login", std::to_string(mode)) ? -1 : plat_login_item(mode);
    reply("{\"t\":\"agents.loginitem\",\"state\":" + std::to_string(state) + "}");
  } else if (kind == "agents.copy") {
    std::string t = sget(text, "text", 4200);
    if (!t.empty() && t.size() <= 4199 && t.find_first_of("\r\n") == std::string::npos && !recorded("copy", t))
      plat_copy_text(t.c_str());
  } else if (kind == "agents.paste") {
    long long tab = nget(text, "tab", 0);
    std::string paths;
    // In the test mode the clipboard is not touched, yet the reply below still goes out with empty
    // text.
    if (!recorded("paste", std::to_string(tab)))
      paths = plat_clip_paths((std::string(desk_data_dir()) + "/pasted").c_str());
    reply("{\"t\":\"agents.pasted\",\"tab\":" + std::to_string(tab) + ",\"text\":" + js(paths) + "}");
  } else if (kind.starts_with("h.") && page_host_kind(kind)) {
    // The host gets a line rebuilt from the parsed object, not the page's own bytes. An empty
    // result means the line was over 1 MiB, not an object, or had a repeated key, and it is
    // dropped.
    std::string line = reencode(text, kind);
    if (line.empty() || recorded("host", line)) return;
    // Must come before to_host, which silently loses the line when no child runs. With a child
    // already up it returns at once.
    hello_when_needed();
    to_host(line);
  }
}

}  // namespace agents

using namespace agents;

const char* desk_agents_html() { return agentsHtml.data(); }

void desk_agents_show_surface(int tab) {
  // Without agents, a window or a page, the surface stays an empty page.
  if (!desk_agents_on() || !plat_tabs_ready() || !page_open()) {
    // page_open is tested last above, so no view is created while agents are off or the tabs are
    // not ready.
    plat_tabs_panel_show(5);
    return;
  }
  hello_when_needed();
  plat_tabs_panel_page(5, pg().page);
  plat_tabs_panel_show(5);
  link().page_up = true;
  // Tab 0 means show the surface and leave the page's selection alone.
  if (tab != 0) select_post("{\"t\":\"agents.select\",\"tab\":" + std::to_string(tab) + "}");
}

// The view is cut to 16 bytes and must pass id_ok, which accepts an empty string: null or "" opens
// the surface without selecting anything.
void desk_agents_open(const char* view) {
  if (!desk_agents_on()) return;
  std::string v = view ? std::string(view).substr(0, 16) : "";
  if (!id_ok(v)) return;
  if (desk_tabs_on()) desk_tabs_inline_view(v.c_str());
  if (!v.empty()) select_post("{\"t\":\"agents.select\",\"view\":" + js(v) + "}");
}

void desk_agents_mode(bool beside) {
  agents_page_post(std::string("{\"t\":\"agents.mode\",\"inline\":") + (beside ? "true" : "false") +
                   ",\"beside\":" + (beside ? "true" : "false") + "}");
}

void desk_agents_look(const char* message) {
  if (message && *message == '{') agents_page_post(message);
}

// Only the view goes away: the helper keeps running and a kept selection survives, to be replayed
// when a new page says hello.
void desk_agents_page_close() {
  page_state& s = pg();
  if (s.page) plat_page_close(s.page);
  s.page = nullptr;
  link().page_up = false;
}
