// The strip page and the new-tab page: the state the app tells the strip, the messages both
// pages may send, the address field's rules and the opening of a terminal tab.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "deskenv.h"
#include "accounts.h"
#include "bridge.h"
#include "chatpage.h"
#include "chrome.h"
#include "deskjson.h"
#include "inline.h"
#include "looks.h"
#include "menu.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"

namespace {

// Where words typed into an address field are searched.
constexpr const char* kSearch = "https://duckduckgo.com/search?q=";

// The page script of a terminal tab, after the bridge script: the app page shows only its
// terminal, keeps the keys there, reports the session title and opens a live session.
constexpr const char* kTermScript = R"JS((function(){if(window.top!==window)return;
window.vxmDeskConsole='desk-%d';
function input(){return document.querySelector('.term-input,#term-input,textarea.xterm-helper-textarea');}
function pane(){return document.querySelector('.term-pane,#term-pane');}
var tries=0;(function keep(){var i=input();if(i){
 document.addEventListener('focusin',function(e){var p=pane();if(p&&!p.contains(e.target))setTimeout(function(){var j=input();if(j)j.focus();},0);},true);
 document.addEventListener('keydown',function(e){var p=pane();if(e.metaKey||!p||p.contains(e.target))return;var j=input();if(j)j.focus();},true);
 i.focus();return;}
 if(++tries<150)setTimeout(keep,200);})();
document.addEventListener('DOMContentLoaded',function(){
 var st=document.createElement('style');
 st.textContent='.term-pane,#term-pane{position:fixed!important;inset:0!important;z-index:99999}.term-pane header,#term-pane header{display:none!important}';
 document.head.appendChild(st);
 var n=0;(function ask(){if(pane()||++n>100)return;if(window.__vxmHostMsg)__vxmHostMsg({t:'menu',cmd:'term'});setTimeout(ask,200);})();
});
var last='';setInterval(function(){var t=(window.vxmSessionTitle||'').slice(0,120);
 if(t&&t!==last){last=t;try{chrome.webview.postMessage({t:'desk.termtitle',title:t});}catch(e){}}},1000);
var k=0;(function open(){var d=window.vxmSessions;if(d&&d.daemon&&!d.open){
 var live=(d.list||[]).filter(function(s){return s.live&&String(s.name||'').indexOf('agent:')!==0;});
 var pick=live.filter(function(s){return s.turns>0;})[0]||live[0];if(pick&&d.openSession)d.openSession(pick.id);return;}
 if(++k<150)setTimeout(open,200);})();
})();
)JS";

int active_id() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  return tabs_model().active;
}

bool path_place_ok(const char* p) {
  if (strncmp(p, "/app/", 5) != 0) return false;
  return strpbrk(p, " \"'<>\\") == nullptr;
}

}  // namespace

const char* tab_kind_name(int kind) {
  static const char* const names[] = {"chat", "term", "chrome", "guide", "edu", "agents", "other", "new"};
  return kind >= 2 && kind <= 8 ? names[kind - 1] : "chat";
}

void panes_out(jout& w, std::string_view name, const desk_tab& t) {
  w.arr(name);
  for (int i = 0; i < t.npanes && i < 3; i++)
    w.obj()
        .str("kind", t.panes[i].kind[0] ? t.panes[i].kind : "web")
        .str("url", t.panes[i].url)
        .fixed("frac", t.panes[i].frac, 6)
        .end();
  w.end();
}

std::string panes_json(const desk_tab& t) {
  jout w;
  panes_out(w, {}, t);
  return w.take();
}

// ---- the strip state

std::string strip_state_json(long long now) {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  jout w;
  w.obj()
      .str("t", "state")
      .num("one", desk_one_on() ? 1 : 0)
      .num("driven", desk_remote_driven()[0] ? 1 : 0)
      .num("active", tabs_model().active)
      .flag("signedIn", tabs_model().signed_in == 1)
      .flag("connected", false)
      .flag("focusUrl", tabs_model().focus_url != 0)
      .arr("tabs");
  tabs_model().focus_url = 0;
  bool in = tabs_model().signed_in == 1, edu = false;
  for (int i = 0; i < tabs_model().ntab; i++)
    if (tabs_model().tabs[i].kind == TAB_EDU) edu = true;
  for (int i = 0; i < tabs_model().ntab; i++) {
    const desk_tab& t = tabs_model().tabs[i];
    if (!in && (!edu || (t.kind != TAB_CHAT && t.kind != TAB_EDU))) continue;
    w.obj()
        .num("id", t.id)
        .str("kind", tab_kind_name(t.kind))
        .str("mode", t.mode == 1 ? "snap" : "mirror")
        .flag("agent", t.agent != 0)
        .flag("taken", t.taken != 0)
        .str("title", t.kind == TAB_CHAT && !in ? std::string_view("Welcome") : std::string_view(t.title));
    if (t.kind == TAB_SESSION) w.str("was", t.was).str("prov", t.prov).str("astate", t.astate);
    w.str("url", t.url).end();
  }
  w.end();
  desk_tabs_banners(w, now);
  return w.end().take();
}

std::string guide_state_json() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  jout w;
  w.obj()
      .str("t", "guide")
      .flag("connected", false)
      .flag("installed", false)
      .num("instAt", 0)
      .num("instRuns", desk_tabs_install_runs())
      .num("bridge", tabs_model().bridge_on)
      .str("mode", tabs_model().mode_default == 1 ? "snap" : "mirror")
      .flag("ax", false)
      .str("instErr", desk_tabs_install_error())
      .str("extPath", std::string(desk_data_dir()) + "/chrome-ext")
      .str("chrome", "")
      .arr("tabs");
  for (int i = 0; i < tabs_model().ntab; i++) {
    const desk_tab& t = tabs_model().tabs[i];
    if (t.kind != TAB_CHROME) continue;
    std::string host = t.url;
    size_t at = host.find("://");
    host = at == std::string::npos ? "" : host.substr(at + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.size() > 119) host.resize(119);
    if (host.compare(0, 4, "www.") == 0) host = host.substr(4);
    w.obj().num("id", t.id).str("title", t.title).str("host", host).end();
  }
  return w.end().end().take();
}

void strip_post(const char* json) {
  // Test hook: every message the strip page is sent, one a line.
  if (desk_env().test_hooks.set && desk_env().strip_log.given())
    if (FILE* f = fopen(desk_env().strip_log.text.c_str(), "ab")) {
      fprintf(f, "%s\n", json);
      fclose(f);
    }
  plat_tabs_strip_post(json);
}

void desk_tabs_look(const char* json) {
  strip_post(json);
  plat_tabs_guide_post(json);
  plat_tabs_newtab_post(json);
  desk_agents_look(json);
}

void strip_ui() {
  plat_tray_refresh();
  std::string state = strip_state_json(unix_now());
  std::string guide = guide_state_json();
  strip_post(state.c_str());
  plat_tabs_guide_post(guide.c_str());
}

std::string caps_json() {
  return std::string("{\"t\":\"caps\",\"agents\":") + (desk_agents_on() ? "true" : "false") +
         ",\"chrome\":false,\"bridge\":false,\"here\":\"PC\"}";
}

int desk_tabs_new_menu_rows(int* cmds, char (*labels)[96], int max) {
  int n = 0, count = 0;
  const menu_row* rows = desk_tabs_new_menu(&count);
  for (int i = 0; i < count && n < max; i++) {
    const menu_row& r = rows[i];
    if ((r.flags & MF_AGENTS) && !desk_agents_on()) continue;
    if ((r.command == 129 || r.command == 132) && !desk_tabs_chrome_ok()) continue;
    if (r.flags & MF_SEP) {
      cmds[n] = 0;
      labels[n++][0] = 0;
      continue;
    }
    char l[64];
    desk_menu_label(&r, l, sizeof l, 0);
    if (r.key)
      snprintf(labels[n], 96, "%s\tCtrl+%s%c", l,
               r.flags & MF_ALT     ? "Alt+"
               : r.flags & MF_SHIFT ? "Shift+"
                                    : "",
               r.key);
    else snprintf(labels[n], 96, "%s", l);
    cmds[n++] = r.command;
  }
  return n;
}

// ---- the address field

size_t url_normalize(const char* text, char* out, size_t size) {
  if (!size) return 0;
  snprintf(out, size, "%s", url_normalize(text).c_str());
  return strlen(out);
}

std::string url_normalize(const char* text) {
  while (*text == ' ') text++;
  std::string r;
  if (!strncmp(text, "http://", 7) || !strncmp(text, "https://", 8) || !strcmp(text, "about:blank")) {
    r = text;
  } else if (strchr(text, ' ') || !strchr(text, '.') || text[0] == ':') {
    r = kSearch;
    for (const char* p = text; *p; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_.~", c)) {
        r += static_cast<char>(c);
      } else if (c == ' ') {
        r += '+';
      } else {
        char h[4];
        snprintf(h, sizeof h, "%%%02X", c);
        r += h;
      }
    }
  } else {
    r = strstr(text, "://") ? text : std::string("https://") + text;
    if (r.compare(0, 7, "http://") != 0 && r.compare(0, 8, "https://") != 0) r = "about:blank";
  }
  return r;
}

size_t term_url_from(const char* chat, const char* base, char* out, size_t size) {
  if (!size) return 0;
  size_t n = strlen(base);
  const char* c = chat ? chat : "";
  bool keep = false;
  if (!strncmp(c, base, n) && !strncmp(c + n, "/app", 4)) {
    const char* r = c + n + 4;
    auto end = [](char ch) { return ch == 0 || ch == '#' || ch == '?'; };
    keep = end(r[0]) || (r[0] == '/' && end(r[1]));
  }
  if (keep) snprintf(out, size, "%s", c);
  else snprintf(out, size, "%s/app/", base);
  return strlen(out);
}

std::string term_tab_script(int id) {
  std::string host(60000, '\0');
  size_t n = desk_host_script(host.data(), host.size());
  host.resize(n < host.size() ? n : strlen(host.c_str()));
  char tail[4096];
  snprintf(tail, sizeof tail, kTermScript, id);
  std::string s = host + "\n" + tail;
  if (s.size() > 69999) s.resize(69999);
  return s;
}

void term_new_ui() {
  char chat[2200] = "", url[2200];
  plat_tabs_chat_url(chat, sizeof chat);
  term_url_from(chat, desk_base(), url, sizeof url);
  int id = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    char title[64];
    snprintf(title, sizeof title, "Chat computer %d", tabs_model().term_n + 1);
    id = tab_append(TAB_TERM, title);
    if (!id) return;
    tabs_model().term_n++;
  }
  plat_tabs_term_open(id, url, term_tab_script(id).c_str());
  select_tab_ui(id);
}

void desk_tabs_term_message(int id, const char* text) {
  nlohmann::json json = desk_json_read(text ? text : "");
  if (jstr(json, "t", 24) != "desk.termtitle") return;
  std::string title = jstr(json, "title", 200);
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    if (i < 0 || tabs_model().tabs[i].kind != TAB_TERM || title.empty() || title == tabs_model().tabs[i].title) return;
    tabs_model().tabs[i].title = cut(title, kTitleMax);
  }
  settings_save();
  strip_push();
}

// ---- the pages' messages

void desk_tabs_strip_message(const char* text) {
  nlohmann::json json = desk_json_read(text ? text : "");
  std::string t = jstr(json, "t", 24);
  if (t == "ready") {
    strip_push();
  } else if (t == "select") {
    select_tab_ui(jint(json, "id", 0));
  } else if (t == "close") {
    tab_close_ui(jint(json, "id", 0));
  } else if (t == "new") {
    plat_tabs_menu_new(jint(json, "x", 0));
  } else if (t == "frame") {
    plat_tabs_strip_frame(jstr(json, "op", 16).c_str(), jint(json, "x", 0), jint(json, "y", 0));
  } else if (t == "layout") {
    plat_tabs_strip_layout(jint(json, "h", 30), jint(json, "free", 400));
  } else if (t == "takeover" || t == "handback") {
    tab_take(jint(json, "id", active_id()), t == "takeover" ? 1 : 0);
  } else if (t == "mode") {
    std::string m = jstr(json, "mode", 16);
    int id = active_id();
    desk_tabs_job(3, id, m == "snap" ? 1 : 0, nullptr);
  } else if (t == "nav") {
    std::string c = jstr(json, "cmd", 16);
    int id = active_id();
    if (c == "back" || c == "forward" || c == "reload") {
      desk_tabs_job(7, id, 0, c.c_str());
    } else if (c == "giveback") {
      std::string target;
      {
        std::lock_guard<std::mutex> l(tabs_model().mu);
        int i = tab_index(id);
        if (i >= 0 && tabs_model().tabs[i].kind == TAB_CHROME) target = tabs_model().tabs[i].target;
      }
      if (!target.empty()) desk_tabs_job(6, id, 0, target.c_str());
    }
  } else if (t == "go") {
    // A long search grows threefold as it is escaped: the address is never cut short.
    desk_tabs_job(7, active_id(), 0, url_normalize(jstr(json, "url", 2048).c_str()).c_str());
  } else if (t == "ask.go") {
    std::string key = jstr(json, "key", 24);
    if (key == "rc-added") desk_remote_added_remove();
    else desk_tabs_ask_log("go", key.c_str(), "", "", "");
  } else if (t == "ask.later") {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      tabs_model().ask_later_until = unix_now() + 14400;
    }
    strip_push();
  } else if (t == "update.apply") {
    desk_update_apply();
  } else if (t == "rc.off") {
    desk_remote_turn_off();
  } else if (t == "rc.show") {
    desk_remote_open();
  } else if (t == "edu") {
    desk_tabs_edu_open(1);
  }
}

void newtab_done() {
  int id = 0;
  bool active = false;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    for (int i = 0; i < tabs_model().ntab && !id; i++)
      if (tabs_model().tabs[i].kind == TAB_NEW) {
        id = tabs_model().tabs[i].id;
        active = id == tabs_model().active;
        if (!active) tab_remove_at(i);
      }
  }
  if (!id) return;
  if (active) tab_close_ui(id);
  strip_push();
}

void desk_tabs_newtab_message(const char* text) {
  nlohmann::json json = desk_json_read(text ? text : "");
  std::string t = jstr(json, "t", 24);
  if (t == "ready") {
    plat_tabs_newtab_post(caps_json().c_str());
    return;
  }
  if (t == "close") {
  } else if (t == "chat") {
    std::string text = jstr(json, "text", 2048);
    desk_tabs_select_chat();
    desk_chat_new_with(text.c_str());
  } else if (t == "term") {
    term_new_ui();
  } else if (t == "go") {
    char out[2100];
    url_normalize(jstr(json, "url", 2048).c_str(), out, sizeof out);
    if (!strncmp(out, "https://", 8) || !strncmp(out, "http://", 7)) plat_open_outside(out);
  } else if (t == "agent") {
    desk_tabs_inline_view("home");
  } else if (t == "place") {
    std::string p = jstr(json, "path", 2048);
    if (path_place_ok(p.c_str())) {
      desk_tabs_select_chat();
      desk_open_path(p.c_str());
    }
  } else if (t == "learn") {
    desk_tabs_edu_open(1);
  } else {
    return;
  }
  newtab_done();
}
