// Page messages: which pages may send them, the page script that gives the top page its
// `chrome.webview` channel and the frozen `vxmDesk` facts, and the dispatch of each kind.
#include <cstdio>
#include <cstring>
#include <string>

#include "desk.h"

int g_page_ready_once = 0;

namespace {

int g_awake_on = 1;
int g_awake_held = 0;
int g_one = -1;  // the one-tree switch, -1 until read

bool end_or(char c, const char* set) { return c == 0 || strchr(set, c) != nullptr; }

// The top page's end of the channel: `chrome.webview` posts raise "__vxmpost" on a detached
// element that only this script and the app's isolated-world relay hold (they meet on it
// at document start, see the relay); the app answers through `__vxmHostMsg`. Frames get
// nothing, and a same-origin frame that calls the top page's postMessage passes an object
// of its own realm, which is refused.
const char kShim[] = R"JS((function(){
if(window.top!==window)return;
var L=[],OP=Object.prototype,gp=Object.getPrototypeOf,str=JSON.stringify,CE=CustomEvent;
var fire=EventTarget.prototype.dispatchEvent,r=document.documentElement,port=null;
if(r){
 for(var c=r.firstElementChild;c;c=c.nextElementSibling)if(c.localName==='vxm-port'){port=c;break;}
 if(port)port.remove();else{port=document.createElement('vxm-port');r.appendChild(port);}
}
function ours(o){for(var p=o;p!==null&&typeof p==='object';p=gp(p))if(p===OP)return true;return false;}
function post(o){
 if(!port||!ours(o))return;
 fire.call(port,new CE('__vxmpost',{detail:str(o)}));
}
var wv=Object.freeze({
 postMessage:post,
 addEventListener:function(t,f){if(t==='message'&&typeof f==='function'&&L.indexOf(f)<0)L.push(f);},
 removeEventListener:function(t,f){if(t!=='message')return;var i=L.indexOf(f);if(i>=0)L.splice(i,1);}
});
if(!window.chrome)window.chrome={};
try{Object.defineProperty(window.chrome,'webview',{value:wv,writable:false,configurable:false});}catch(e){}
Object.defineProperty(window,'__vxmHostMsg',{value:function(d){
 var ls=L.slice();
 for(var i=0;i<ls.length;i++){try{ls[i]({data:d});}catch(e){(function(x){setTimeout(function(){throw x;},0);})(e);}}
},writable:false,configurable:false});
})();
)JS";

void post_reply(const std::string& s) { plat_web_post(s.c_str()); }

void accounts_reply(long long id) {
  char list[16][200];
  int n = account_list(list);
  std::string s = "{\"id\":" + std::to_string(id) + ",\"accounts\":[";
  for (int i = 0; i < n && s.size() <= 3399; i++) {
    if (i) s += ",";
    s += "\"" + json_escape(list[i]) + "\"";
  }
  s += "]}";
  post_reply(s);
}

}  // namespace

int desk_message_allowed(const char* source) {
  if (!source) return 0;
  if (desk_research_url(source)) return 0;
  if (desk_remote_on_page() && (!*source || ieq_prefix(source, "about:"))) return 1;
  const char* base = desk_base();
  if (ieq_prefix(source, base) && end_or(source[strlen(base)], "/?#")) return 1;
  if (desk_on_welcome() && (!*source || ieq_prefix(source, "about:") || ieq_prefix(source, "data:"))) return 1;
  return 0;
}

const char* desk_webkit_shim() { return kShim; }

size_t desk_host_script(char* buf, size_t size) {
  const plat_caps_rec* caps = plat_caps();
  plat_host_rec host;
  plat_host_info(&host);
  std::string model = json_escape(host.model);
  if (model.size() > 412) model.resize(412);
  std::string s = kShim;
  s += "(function(){if(window.top!==window)return;";
  s += "var d=Object.freeze({ver:'" + std::string(desk_build_id()) + "',os:'" + caps->os + "',osv:'" + host.version +
       "',arch:'" + host.arch + "',model:\"" + model + "\",wsl:'" + host.wsl +
       "',panes:" + (caps->panes ? "true" : "false") + ",agents:" + (desk_agents_on() ? "true" : "false") +
       ",passwords:" + (!strcmp(caps->os, "macOS") ? "true" : "false") + ",awake:true,runs:true,updnow:true,upd:'" +
       desk_update_off() + "',uver:'" + desk_update_version() + "'});";
  s += "try{Object.defineProperty(window,'vxmDesk',{value:d,writable:false,configurable:false});}catch(e){}";
  s += "document.addEventListener('DOMContentLoaded',function(){"
       "if(location.pathname.indexOf('/app/')===0&&document.getElementById('member-login'))"
       "chrome.webview.postMessage({t:'signedout'});});";
  s += "})();\n";
  if (desk_rec_on()) {
    s += "\n";
    s += desk_rec_script();
    s += "\n";
  }
  // The tests' page driver, only ever against a service on this computer.
  char path[1024];
  if (plat_getenv("VEXMOOR_DESK_TEST_SCRIPT", path, sizeof path) && path[0] &&
      (ieq_prefix(desk_base(), "http://127.0.0.1:") || ieq_prefix(desk_base(), "http://localhost:"))) {
    static char extra[65537];
    size_t n = plat_read_file(path, extra, sizeof extra);
    if (n && s.size() + 1 + n < size) {
      s += "\n";
      s.append(extra, n);
    }
  }
  if (!size) return 0;
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(buf, s.data(), n);
  buf[n] = 0;
  return n;
}

int desk_one_on() {
  if (g_one < 0) {
    char b[9];
    std::string p = std::string(desk_data_dir()) + "/one-tree.txt";
    size_t n = plat_read_file(p.c_str(), b, sizeof b);
    g_one = n >= 1 && b[0] == '1' ? 1 : 0;
  }
  return g_one;
}

void desk_one_set(int on) {
  if (desk_one_on() == (on ? 1 : 0)) return;
  g_one = on ? 1 : 0;
  std::string p = std::string(desk_data_dir()) + "/one-tree.txt";
  plat_write_file(p.c_str(), on ? "1\n" : "0\n");
  desk_menu_reset();
}

void desk_one_cache(int on) {
  g_one = on ? 1 : 0;
  desk_menu_reset();
}

void awake_set(int on) {
  g_awake_on = on ? 1 : 0;
  g_awake_held = plat_keep_awake(g_awake_on);
  const char* dir = desk_data_dir();
  if (dir && *dir) plat_write_file((std::string(dir) + "/awake.txt").c_str(), on ? "on\n" : "off\n");
}

void awake_post(long long id) {
  std::string s = "{";
  if (id) s += "\"id\":" + std::to_string(id) + ",";
  s += std::string("\"t\":\"h.awake\",\"on\":") + (g_awake_on ? "true" : "false") +
       ",\"held\":" + (g_awake_held ? "true" : "false") + "}";
  post_reply(s);
}

void desk_message(const char* json) {
  if (!json) return;
  long long id = json_num(json, "id", 0);
  char t[32];
  json_str(json, "t", t, sizeof t);
  if (!t[0]) return;
  if (!strncmp(t, "rc.", 3)) {
    desk_remote_message(t, json);
    return;
  }
  if (!strcmp(t, "rec.start") || !strcmp(t, "rec.stop") || !strcmp(t, "rec.abort")) {
    desk_rec_message(t, json);
    return;
  }
  if (!strcmp(t, "one")) {
    desk_one_set(j_true(j_get(json, "on")));
  } else if (!strcmp(t, "theme")) {
    desk_theme_message(json);
  } else if (!strcmp(t, "awake.state")) {
    awake_post(id);
  } else if (!strcmp(t, "awake.set")) {
    awake_set(j_true(j_get(json, "on")));
    awake_post(id);
  } else if (!strcmp(t, "term.open")) {
    desk_term_open(json);
  } else if (!strcmp(t, "term.place")) {
    plat_term_place(static_cast<int>(json_num(json, "tid", 0)), static_cast<int>(json_num(json, "x", 0)),
                    static_cast<int>(json_num(json, "y", 0)), static_cast<int>(json_num(json, "w", 100)),
                    static_cast<int>(json_num(json, "h", 100)));
  } else if (!strcmp(t, "term.focus")) {
    plat_term_focus(static_cast<int>(json_num(json, "tid", 0)));
  } else if (!strcmp(t, "term.close")) {
    plat_term_close(static_cast<int>(json_num(json, "tid", 0)));
  } else if (!strcmp(t, "capture")) {
    if (!bug_shot_answer(id)) plat_web_capture(id);
  } else if (!strcmp(t, "accounts")) {
    accounts_reply(id);
  } else if (!strcmp(t, "switch")) {
    char acct[200];
    json_str(json, "account", acct, sizeof acct);
    if (acct[0]) {
      plat_term_close_all();
      desk_tabs_signed_in(0);
      web_start(acct);
    }
  } else if (!strcmp(t, "signin")) {
    int add = json_num(json, "add", 0) != 0 || strstr(json, "\"add\":true") != nullptr;
    signin_start(add);
  } else if (!strcmp(t, "signout")) {
    g_signing_out = true;
  } else if (!strcmp(t, "signedout")) {
    if (g_on_welcome) return;
    char why[200];
    json_str(json, "why", why, sizeof why);
    if (!why[0]) signed_out_here(0);
    else {
      g_renew_ok_at = 0;
      show_welcome("Sign-in didn't finish. Try again.");
    }
  } else if (!strcmp(t, "notify")) {
    char title[200], body[300], open[300];
    json_str(json, "title", title, sizeof title);
    json_str(json, "body", body, sizeof body);
    json_str(json, "open", open, sizeof open);
    if (!plat_window_focused()) plat_notify_open(title, body, open);
  } else if (!strcmp(t, "open")) {
    char path[200];
    json_str(json, "url", path, sizeof path);
    if (path[0] == '/' && path[1] != '/') {
      std::string u = std::string(desk_base()) + path;
      if (u.size() > 699) u.resize(699);
      plat_open_outside(u.c_str());
    }
  } else if (!strcmp(t, "open.side") || !strcmp(t, "open.page")) {
    char url[2100];
    json_str(json, "url", url, sizeof url);
    if (!strncmp(url, "https://", 8) || !strncmp(url, "http://", 7)) plat_open_outside(url);
  } else if (!strcmp(t, "welcome-ready")) {
    if (g_who[0]) who_post();
    else who_thread_start();
    if (g_welcome_note[0]) {
      std::string s = "{\"t\":\"note\",\"text\":\"" + json_escape(g_welcome_note, 820) + "\"";
      if (!strncmp(g_welcome_note, "Reconnecting", 12)) s += ",\"wait\":true";
      s += "}";
      post_reply(s);
      g_welcome_note[0] = 0;
    }
  } else if (!strcmp(t, "update.apply")) {
    desk_update_apply();
  } else if (!strcmp(t, "update.now")) {
    desk_update_now(1, 1, "");
  } else if (!strcmp(t, "update.state")) {
    char b[901];
    desk_update_now_state(b, sizeof b);
    post_reply(b);
  } else if (!strcmp(t, "shown")) {
    desk_metric("page-shown");
  } else if (!strcmp(t, "ready")) {
    desk_metric("ui-ready");
    g_page_ready_once = 1;
    if (g_link_held[0]) {
      std::string p = g_link_held;
      g_link_held[0] = 0;
      desk_open_path(p.c_str());
      return;
    }
    desk_update_page_ready();
    g_off_chat = 0;
    if (g_held_post[0]) {
      std::string m = g_held_post;
      g_held_post[0] = 0;
      plat_web_post(m.c_str());
    }
  }
  // Kinds of the panes, the dictation and the looks that this build does not carry are
  // dropped like unknown kinds.
}
