// Page messages: which pages may send them, the page script that gives the top page its
// `chrome.webview` channel and the frozen `vxmDesk` facts, and the dispatch of each kind.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "deskenv.h"
#include "base/json.h"
#include "accounts.h"
#include "app.h"
#include "bridge.h"
#include "chatpage.h"
#include "deskjson.h"
#include "looks.h"
#include "menu.h"
#include "nav.h"
#include "neighbours.h"
#include "panes.h"
#include "platgtk/plat.h"
#include "rec.h"
#include "signin.h"
#include "strip.h"
#include "tabs.h"
#include "tray.h"
#include "web.h"
#include "deskjson.h"

namespace {

// Takes messages from the page, turns them into app actions, and builds the script that gives the
// page its end of the channel. A sender is judged by desk_message_allowed, while desk_message
// parses the text, hands whole families to their relays by prefix and runs the other kinds in one
// chain. Answers go back through plat_web_post, usually with the request's id so the page can
// match them. The keep-awake and one-tree switches are cached here and mirrored in small files in
// the data directory.
int g_awake_on = 1;
// What plat_keep_awake last answered, kept apart from the wish in g_awake_on because the two can
// differ; awake_post reports both.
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

// Sends at most 16 account names, stopping once the running size passes 3399, so the last name
// added may go a little over. For id 5 the empty answer is 22 bytes and counting starts at 20; a
// first name "ab" adds 4 with its quotes, and a second adds 5 with its comma, giving 29.
void accounts_reply(long long id) {
  char list[16][200];
  int n = account_list(list);
  nlohmann::ordered_json m = {{"id", id}, {"accounts", nlohmann::ordered_json::array()}};
  // The answer stays near 3.4 kB however many accounts there are.
  size_t used = jwrite(m).size() - 2;
  for (int i = 0; i < n && used <= 3399; i++) {
    m["accounts"].push_back(list[i]);
    used += jquote(list[i]).size() + (i ? 1 : 0);
  }
  post_reply(jwrite(m));
}

}  // namespace

void desk_main_page_post(const std::string& json) { plat_web_post(json.c_str()); }

// Answers 1 when a page at this address may send messages. The research check comes first so that
// it wins over the later rules. Blank and about: addresses pass only while a remote page or the
// welcome page is up, and data: only on the welcome page.
int desk_message_allowed(const char* source) {
  if (!source) return 0;
  if (desk_research_url(source)) return 0;
  if (desk_remote_on_page() && (!*source || ieq_prefix(source, "about:"))) return 1;
  const char* base = desk_base();
  if (ieq_prefix(source, base) && end_or(source[strlen(base)], "/?#")) return 1;
  if (desk_on_welcome() && (!*source || ieq_prefix(source, "about:") || ieq_prefix(source, "data:"))) return 1;
  return 0;
}

// The channel alone, without the vxmDesk facts that desk_host_script adds after it.
const char* desk_webkit_shim() { return kShim; }

size_t desk_host_script(char* buf, size_t size) {
  const plat_caps_rec* caps = plat_caps();
  plat_host_rec host;
  plat_host_info(&host);
  // jquote brings its own quotes, so the model goes into the script without the single quotes put
  // round the other text values.
  std::string model = jquote(host.model, 410);
  std::string s = kShim;
  s += "(function(){if(window.top!==window)return;";
  s += "var d=Object.freeze({ver:'" + std::string(desk_build_id()) + "',os:'" + caps->os + "',osv:'" + host.version +
       "',arch:'" + host.arch + "',model:" + model + ",wsl:'" + host.wsl +
       "',panes:" + (caps->panes ? "true" : "false") + ",agents:" + (desk_agents_on() ? "true" : "false") +
       ",passwords:" + (!strcmp(caps->os, "macOS") ? "true" : "false") + ",awake:true,runs:true,updnow:true,upd:'" +
       desk_update_off() + "',uver:'" + desk_update_version() + "'});";
  s += "try{Object.defineProperty(window,'vxmDesk',{value:d,writable:false,configurable:false});}catch(e){}";
  // A loaded page under /app/ that shows the sign-in form means the session has ended. The message
  // has no "why", so desk_message takes it as a plain sign-out and not as a failed sign-in.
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
  const std::string& path = desk_env().test_script.text;
  // The extra script is added whole or not at all: the sum counts the newline before it, and "<"
  // leaves a byte for the closing zero.
  if (!path.empty() && (ieq_prefix(desk_base(), "http://127.0.0.1:") || ieq_prefix(desk_base(), "http://localhost:"))) {
    std::string extra = read_text(path, 65536);
    if (!extra.empty() && s.size() + 1 + extra.size() < size) {
      s += "\n";
      s += extra;
    }
  }
  if (!size) return 0;
  // A longer script is cut to size - 1 bytes, and the return value counts the bytes stored without
  // the closing zero.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(buf, s.data(), n);
  buf[n] = 0;
  return n;
}

// Reads the file on the first call only; later calls use g_one, so an edit to the file while the
// app runs is not seen. Text that does not begin with "1" means off.
int desk_one_on() {
  if (g_one < 0) {
    g_one = read_text(std::string(desk_data_dir()) + "/one-tree.txt", 8).starts_with('1') ? 1 : 0;
  }
  return g_one;
}

// An unchanged value returns early, with no write, menu reset or strip push. g_one changes before
// those steps, so whatever asks desk_one_on during them gets the new value.
void desk_one_set(int on) {
  if (desk_one_on() == (on ? 1 : 0)) return;
  g_one = on ? 1 : 0;
  std::string p = std::string(desk_data_dir()) + "/one-tree.txt";
  plat_write_file(p.c_str(), on ? "1\n" : "0\n");
  desk_menu_reset();
  // The strip names its "+" button by the switch.
  if (desk_tabs_on()) strip_push();
}

// Resets the menu even when the value is the same, and does not push the strip.
void desk_one_cache(int on) {
  g_one = on ? 1 : 0;
  desk_menu_reset();
}

void awake_set(int on) {
  g_awake_on = on ? 1 : 0;
  g_awake_held = plat_keep_awake(g_awake_on);
  const char* dir = desk_data_dir();
  // Without a data directory the setting holds for this run only.
  if (dir && *dir) plat_write_file((std::string(dir) + "/awake.txt").c_str(), on ? "on\n" : "off\n");
}

void awake_post(long long id) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  // An id of 0 stands for a request without one and is left out of the answer.
  if (id) m["id"] = id;
  m["t"] = "h.awake";
  m["on"] = g_awake_on != 0;
  m["held"] = g_awake_held != 0;
  post_reply(jwrite(m));
}

// Handles one message from the page. The order matters: the prefix families and the Agents relays
// get their turn first, and a kind that one of them takes never reaches the chain below.
void desk_message(const char* text) {
  if (!text) return;
  page_msg m = desk_page_read(text);
  const std::string& t = m.t;
  const nlohmann::json& json = m.body;
  long long id = m.id;
  if (t.empty()) return;
  if (!t.compare(0, 3, "rc.")) {
    desk_remote_message(t.c_str(), text);
    return;
  }
  if (!t.compare(0, 7, "remote.")) {
    desk_remote_site_message(t.c_str(), text);
    return;
  }
  if (t == "sessions.share") {
    desk_remote_open();
    return;
  }
  // The Agents pane's families: sessions and the sidebar, agent sessions across devices, and
  // a chat's commands on this computer. Each relay reads the message's own text.
  if (desk_agents_chat_message(t.c_str(), text) || desk_agents_xd_message(t.c_str(), text) ||
      desk_agents_hx_message(t.c_str(), text))
    return;
  if (t == "rec.start" || t == "rec.stop" || t == "rec.abort") {
    desk_rec_message(t.c_str(), json);
    return;
  }
  if (t == "edu.show") {
    desk_edu_open();
  } else if (t == "one") {
    desk_one_set(jtrue(json, "on"));
  } else if (t == "theme") {
    desk_theme_message(json);
  } else if (t == "awake.state") {
    awake_post(id);
  } else if (t == "awake.set") {
    awake_set(jtrue(json, "on"));
    awake_post(id);
  } else if (t == "term.open") {
    desk_term_open(json);
  } else if (t == "term.place") {
    plat_term_place(jint(json, "tid", 0), jint(json, "x", 0), jint(json, "y", 0), jint(json, "w", 100),
                    jint(json, "h", 100));
  } else if (t == "term.focus") {
    plat_term_focus(jint(json, "tid", 0));
  } else if (t == "term.close") {
    plat_term_close(jint(json, "tid", 0));
  } else if (t == "capture") {
    // A bug report may have left a picture taken within the last 20 seconds. It is used up as the
    // answer, and a new capture starts only when there is none.
    if (!bug_shot_answer(id)) plat_web_capture(id);
  } else if (t == "accounts") {
    accounts_reply(id);
  } else if (t == "switch") {
    std::string acct = jstr(json, "account", 200);
    // Without an account name nothing is touched. Otherwise the terminals close and the tabs are
    // told of the sign-out before the other account starts.
    if (!acct.empty()) {
      plat_term_close_all();
      desk_tabs_signed_in(0);
      web_start(acct.c_str());
    }
  } else if (t == "signin") {
    // "add" is true or a number other than 0.
    signin_start(jtrue(json, "add") || jnum(json, "add", 0) != 0);
  } else if (t == "signout") {
    desk_nav().signing_out = true;
  } else if (t == "signedout") {
    // On the welcome page the sign-out has already been dealt with, so a late or repeated message
    // does nothing.
    if (desk_nav().on_welcome) return;
    if (jstr(json, "why", 200).empty()) signed_out_here(0);
    else {
      desk_renew().ok_at = 0;
      show_welcome("Sign-in didn't finish. Try again.");
    }
  } else if (t == "notify") {
    std::string title = jstr(json, "title", 200), body = jstr(json, "body", 300), open = jstr(json, "open", 300);
    // With the window focused the notification is dropped, not kept for later.
    if (!plat_window_focused()) plat_notify_open(title.c_str(), body.c_str(), open.c_str());
  } else if (t == "open") {
    std::string path = jstr(json, "url", 200);
    // The path is appended straight to the base, so it must start with a slash: ".org/x" would
    // otherwise lengthen the host name. A second slash, as in "//a.example/x", is refused too.
    if (path.size() > 0 && path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
      std::string u = std::string(desk_base()) + path;
      if (u.size() > 699) u.resize(699);
      plat_open_outside(u.c_str());
    }
  } else if (t == "open.side" || t == "open.page") {
    std::string url = jstr(json, "url", 2100);
    if (!url.compare(0, 8, "https://") || !url.compare(0, 7, "http://")) plat_open_outside(url.c_str());
  } else if (t == "welcome-ready") {
    if (!desk_login().who.empty()) who_post();
    else who_thread_start();
    // The note is shown once: it is cleared after posting, so a reload of the welcome page does
    // not repeat it.
    if (!desk_nav().welcome_note.empty()) {
      nlohmann::ordered_json note = {{"t", "note"}, {"text", desk_nav().welcome_note}};
      if (desk_nav().welcome_note.starts_with("Reconnecting")) note["wait"] = true;
      post_reply(jwrite(note));
      desk_nav().welcome_note.clear();
    }
  } else if (t == "update.apply") {
    desk_update_apply();
  } else if (t == "update.now") {
    desk_update_now(1, 1, "");
  } else if (t == "update.state") {
    char b[901];
    desk_update_now_state(b, sizeof b);
    post_reply(b);
  } else if (t == "shown") {
    desk_metric("page-shown");
  } else if (t == "ready") {
    desk_metric("ui-ready");
    desk_page().ready_once = 1;
    if (!desk_page().link_held.empty()) {
      // Copied and cleared before opening, so the "ready" of the page this loads does not open the
      // link again. The early return leaves held_post and off_chat for that next "ready".
      std::string p = desk_page().link_held;
      desk_page().link_held.clear();
      desk_open_path(p.c_str());
      return;
    }
    desk_update_page_ready();
    // Cleared before the held message goes out, so later chat_page_post calls post directly again.
    desk_nav().off_chat = 0;
    if (!desk_page().held_post.empty()) {
      std::string held = desk_page().held_post;
      desk_page().held_post.clear();
      plat_web_post(held.c_str());
    }
  }
  // Any other kind is dropped, as an unknown kind is.
}
