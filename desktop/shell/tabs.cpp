// The tabs model: the table of tabs in strip order, which one is active, the banners the
// strip shows, the small settings file and the operations that open, select, cycle and close
// tabs. The lock `tabs_model().mu` guards all of it; every operation copies what it needs under the lock
// and lets go before it calls the surfaces, the pages or the file system.
#include <condition_variable>
#include <algorithm>
#include <optional>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "text.h"
#include "deskenv.h"
#include "base/chan.h"
#include "accounts.h"
#include "chatpage.h"
#include "deskjson.h"
#include "inline.h"
#include "looks.h"
#include "menu.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"
#include "post.h"

tab_model& tabs_model() {
  static tab_model m;
  return m;
}

namespace {

// The strip's banners (guarded by the model's lock); each text keeps at most its limit.
struct strip_banners {
  std::string upd_have, upd_next, upd_note, upd_wait;  ///< 39, 39, 259 and 299 bytes
  std::string ask_key, ask_head, ask_btn, ask_hint;    ///< 23, 119, 39 and 299 bytes
  std::string join_text, join_hint;                    ///< 119 and 399 bytes
};
strip_banners g_banners;
int g_strip_queued = 0;
bool g_started = false;

// The slow operations of Chrome tabs, served one at a time by the worker. No Chrome bridge
// connects on this platform, so each job ends without effect; the queue keeps their order.
struct tab_job {
  int type, id, value;
  std::string text;  ///< at most 2099 bytes
};
base::Chan<tab_job> g_jobs(4096);

void copy(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src ? src : ""); }

// Puts `src`, cut to `limit` bytes, in `dst`; whether that changed it.
bool put(std::string& dst, const char* src, size_t limit) {
  std::string_view v = src ? src : "";
  v = v.substr(0, limit);
  if (dst == v) return false;
  dst = v;
  return true;
}

bool reachable(int kind) { return tabs_model().signed_in == 1 || kind == TAB_CHAT || kind == TAB_EDU; }

void run_job(const tab_job& j) {
  if (j.type != 3) return;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(j.id);
    if (i < 0 || tabs_model().tabs[i].kind != TAB_CHROME) return;
    tabs_model().tabs[i].mode = j.value;
    tabs_model().tabs[i].fallback = 0;
  }
  strip_push();
}

// Serves the jobs in order; once the app is stopping it ends with the queue drained.
void ops_thread() {
  for (;;) {
    std::optional<tab_job> j = g_jobs.tryRecv();
    if (!j) {
      if (plat_stopping()) return;
      j = g_jobs.recvFor(std::chrono::milliseconds(200));
      if (!j) continue;
    }
    run_job(*j);
  }
}

}  // namespace

void desk_tabs_job(int type, int id, int value, const char* text) {
  (void)g_jobs.trySend(tab_job{type, id, value, std::string(text ? text : "").substr(0, 2099)});
}

namespace {

void job(int type, int id, int value, const char* text) { desk_tabs_job(type, id, value, text); }

std::string settings_path() { return std::string(desk_data_dir()) + "/chrome-tabs.json"; }

// A number as the settings file holds it ("-" or a digit first, cut to an integer); `absent`
// when the key is not there, `bad` when its value is no number.
int setting_num(const nlohmann::json& file, const char* key, int absent, int bad) {
  if (!jhas(file, key)) return absent;
  return jint(file, key, bad);
}

void show_kind(int id, int kind, int aid) {
  switch (kind) {
    case TAB_TERM: plat_tabs_term_show(id); break;
    case TAB_GUIDE: plat_tabs_guide_show(""); break;
    case TAB_EDU: desk_edu_show_surface(); break;
    case TAB_AGENTS:
    case TAB_SESSION: desk_agents_show_surface(aid); break;
    case TAB_NEW:
      plat_tabs_newtab_show(desk_look_html(std::string(newtabHtml).c_str()).c_str());
      plat_tabs_newtab_post(caps_json().c_str());
      break;
    default: break;
  }
}

}  // namespace

int desk_tabs_on() { return plat_caps()->tabs; }

int tab_index(int id) {
  for (int i = 0; i < tabs_model().ntab; i++)
    if (tabs_model().tabs[i].id == id) return i;
  return -1;
}

int tab_append(int kind, const char* title) {
  if (tabs_model().ntab >= kMaxTabs) return 0;
  desk_tab& t = tabs_model().tabs[tabs_model().ntab++];
  t = desk_tab{};
  t.id = tabs_model().next_id++;
  t.kind = kind;
  t.title = cut(title, kTitleMax);
  return t.id;
}

void tab_remove_at(int index) {
  if (index < 0 || index >= tabs_model().ntab) return;
  desk_tab* tabs = tabs_model().tabs;
  std::move(tabs + index + 1, tabs + tabs_model().ntab, tabs + index);
  tabs[--tabs_model().ntab] = desk_tab{};
}

int tab_close_choice(const desk_tab* tabs, int n, int index, int prev) {
  if (prev && prev != tabs[index].id)
    for (int i = 0; i < n; i++)
      if (tabs[i].id == prev) return prev;
  if (index > 0) return tabs[index - 1].id;
  if (index + 1 < n) return tabs[index + 1].id;
  return 0;
}

void desk_tabs_reset() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  tabs_model().ntab = tabs_model().active = tabs_model().prev_active = tabs_model().term_n = tabs_model().edu_tab = 0;
  tabs_model().next_id = 1;
  tabs_model().signed_in = -1;
  tabs_model().inline_on = tabs_model().inline_aid = 0;
  tabs_model().side_w = 272;
  tabs_model().inline_view.clear();
  tabs_model().bridge_on = tabs_model().mode_default = 1;
  tabs_model().guide_seen = tabs_model().focus_url = 0;
  tabs_model().ask_later_until = 0;
  g_banners = {};
  g_strip_queued = 0;
}

// ---- the settings file

void settings_apply(const char* text) {
  nlohmann::json file = desk_json_read(text ? text : "");
  std::lock_guard<std::mutex> l(tabs_model().mu);
  tabs_model().bridge_on = setting_num(file, "bridge", tabs_model().bridge_on, 1);
  if (jhas(file, "mode")) tabs_model().mode_default = jstr(file, "mode", 16) == "mirror" ? 0 : 1;
  tabs_model().guide_seen = setting_num(file, "guide", tabs_model().guide_seen, 0);
  tabs_model().edu_tab = setting_num(file, "edu", tabs_model().edu_tab, 0);
}

std::string settings_text() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  const tab_model& m = tabs_model();
  return "{\"bridge\":" + std::to_string(m.bridge_on) + ",\"mode\":\"" + (m.mode_default == 1 ? "snap" : "mirror") +
         "\",\"guide\":" + std::to_string(m.guide_seen) + ",\"edu\":" + std::to_string(m.edu_tab) + "}\n";
}

int settings_save() { return plat_write_file(settings_path().c_str(), settings_text().c_str()); }

// ---- start and stop

void desk_tabs_start() {
  if (g_started || !desk_tabs_on()) return;
  g_started = true;
  std::string text = read_text(settings_path(), 399);
  if (!text.empty()) settings_apply(text.c_str());
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().active = tab_append(TAB_CHAT, "Conversations");
    // No live swap arrives on this platform, so a kept RED UVE tab always comes back.
    if (tabs_model().edu_tab) tab_append(TAB_EDU, "Learn AI");
  }
  plat_tabs_strip_start(desk_look_html(std::string(stripHtml).c_str()).c_str());
  desk_worker(ops_thread);
  desk_agents_start();
}

void desk_tabs_stop() {}

// ---- selecting

void select_tab_ui(int id) {
  int kind = TAB_CHAT, aid = 0, inline_on = 0, inline_aid = 0, side = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    if (i < 0) id = tabs_model().ntab ? tabs_model().tabs[0].id : 0;
    if (id != tabs_model().active) {
      tabs_model().prev_active = tabs_model().active;
      tabs_model().active = id;
    }
    i = tab_index(id);
    if (i >= 0) {
      kind = tabs_model().tabs[i].kind;
      aid = tabs_model().tabs[i].aid;
    }
    inline_on = tabs_model().inline_on;
    inline_aid = tabs_model().inline_aid;
    side = tabs_model().side_w;
  }
  plat_tabs_strip_layout(kind == TAB_CHROME ? 64 : 30, 400);
  if (kind >= TAB_TERM && kind <= TAB_NEW && kind != TAB_CHROME) {
    show_kind(id, kind, aid);
    plat_tabs_inline(0);
  } else if (kind == TAB_CHROME) {
    plat_tabs_inline(0);  // mirror and snap are not on this platform
  } else if (inline_on && desk_agents_on()) {
    plat_tabs_inline(side);
    desk_agents_show_surface(inline_aid);
  } else {
    plat_tabs_inline(0);
    plat_tabs_show_chat();
  }
  desk_tabs_inline_tell();
  strip_push();
}

void desk_tabs_select_chat() {
  if (desk_tabs_on()) select_tab_ui(0);
}

void desk_tabs_select_id(int id) {
  if (id && desk_tabs_on()) select_tab_ui(id);
}

void desk_tabs_select_index(int n) {
  if (!desk_tabs_on()) return;
  int pick = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int seen = 0;
    for (int i = 0; i < tabs_model().ntab; i++) {
      if (!reachable(tabs_model().tabs[i].kind)) continue;
      if (seen == n || n >= 8) pick = tabs_model().tabs[i].id;
      if (seen == n) break;
      seen++;
    }
  }
  if (pick) select_tab_ui(pick);
}

void desk_tabs_next(int step) {
  int pick = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int at = tab_index(tabs_model().active);
    if (!tabs_model().ntab || at < 0) return;
    for (int k = 1; k <= tabs_model().ntab; k++) {
      int i = ((at + step * k) % tabs_model().ntab + tabs_model().ntab) % tabs_model().ntab;
      if (reachable(tabs_model().tabs[i].kind)) {
        pick = tabs_model().tabs[i].id;
        break;
      }
    }
  }
  if (pick) select_tab_ui(pick);
}

void desk_tabs_needs_you() {
  int pick = 0;
  if (desk_tabs_on()) {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    for (int i = 0; i < tabs_model().ntab && !pick; i++)
      if (tabs_model().tabs[i].kind == TAB_SESSION && tabs_model().tabs[i].astate == "waiting")
        pick = tabs_model().tabs[i].id;
  }
  if (pick) {
    select_tab_ui(pick);
    return;
  }
  desk_tabs_select_chat();
  desk_chat_menu("needs-you");
}

const char* desk_tabs_agent_state(int id) {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  int i = tab_index(id);
  if (i < 0 || tabs_model().tabs[i].kind != TAB_SESSION) return nullptr;
  const std::string& s = tabs_model().tabs[i].astate;
  if (s == "waiting") return "needs you";
  if (s == "working") return "working";
  if (s == "exited") return "ended";
  return "ready";
}

int desk_tabs_menu_list(int* ids, char (*names)[96], int max, int* active) {
  if (!desk_tabs_on()) return 0;
  std::lock_guard<std::mutex> l(tabs_model().mu);
  int n = 0;
  for (int i = 0; i < tabs_model().ntab && n < max; i++) {
    const desk_tab& t = tabs_model().tabs[i];
    if (!reachable(t.kind)) continue;
    ids[n] = t.id;
    const char* name = t.kind == TAB_CHAT ? (tabs_model().signed_in == 1 ? "Chats" : "Welcome")
                       : !t.title.empty() ? t.title.c_str()
                                          : "Tab";
    copy(names[n], 96, name);
    n++;
  }
  if (active) *active = tabs_model().active;
  return n;
}

// ---- commands

void desk_tabs_command(int cmd) {
  int active_kind = 0, active = 0;
  bool in = false;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    in = tabs_model().signed_in == 1;
    active = tabs_model().active;
    int i = tab_index(active);
    active_kind = i >= 0 ? tabs_model().tabs[i].kind : 0;
  }
  if (!in && cmd != 133 && cmd != 134 && !(cmd == 131 && active_kind == TAB_EDU)) return;
  switch (cmd) {
    case 130: term_new_ui(); break;
    case 131: tab_close_ui(active); break;
    case 133: desk_tabs_next(1); break;
    case 134: desk_tabs_next(-1); break;
    case 145: {
      int pick = 0;
      {
        std::lock_guard<std::mutex> l(tabs_model().mu);
        for (int i = 0; i < tabs_model().ntab && !pick; i++)
          if (tabs_model().tabs[i].kind == TAB_NEW) pick = tabs_model().tabs[i].id;
        if (!pick) pick = tab_append(TAB_NEW, "New tab");
      }
      if (pick) select_tab_ui(pick);
      break;
    }
    default: break;  // the Chrome commands: no Chrome tabs on this platform
  }
}

int desk_tabs_reload_active() {
  int id = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(tabs_model().active);
    if (i < 0 || tabs_model().tabs[i].kind != TAB_CHROME) return 0;
    id = tabs_model().active;
  }
  job(7, id, 0, "reload");
  return 1;
}

void tab_close_ui(int id) {
  int kind = 0, aid = 0, next = 0;
  bool was_active = false;
  std::string target;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    if (i < 0 || tabs_model().tabs[i].kind == TAB_CHAT) return;
    kind = tabs_model().tabs[i].kind;
    aid = tabs_model().tabs[i].aid;
    if (kind == TAB_CHROME) {
      target = tabs_model().tabs[i].target;
    } else {
      was_active = id == tabs_model().active;
      if (was_active) next = tab_close_choice(tabs_model().tabs, tabs_model().ntab, i, tabs_model().prev_active);
      tab_remove_at(i);
      if (kind == TAB_EDU) tabs_model().edu_tab = 0;
    }
  }
  if (kind == TAB_CHROME) {
    job(5, id, 0, target.c_str());
    return;
  }
  if (kind == TAB_TERM) plat_tabs_term_close(id);
  if (kind == TAB_EDU) {
    desk_edu_close();
    settings_save();
  }
  if (aid) desk_agents_tab_closed(aid);
  if (was_active) select_tab_ui(next);
  strip_push();
}

void tab_take(int id, int take) {
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    if (i < 0 || tabs_model().tabs[i].kind != TAB_CHROME) return;
    desk_tab& t = tabs_model().tabs[i];
    if (take == 1 && t.agent) {
      t.taken = 1;
      t.agent = 0;
    } else if (take == 0 && t.taken) {
      t.taken = 0;
      t.agent = 1;
    } else {
      return;
    }
  }
  strip_push();
}

// ---- the strip refresh and the banners

void strip_push() {
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    if (g_strip_queued) return;
    g_strip_queued = 1;
  }
  // Cleared before the state is built, so a change made meanwhile queues another refresh.
  auto run = [](void*) {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      g_strip_queued = 0;
    }
    strip_ui();
  };
  if (!plat_post_to_ui(run, nullptr)) {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    g_strip_queued = 0;
  }
}

void desk_tabs_banners(jout& w, long long now) {
  const strip_banners& b = g_banners;
  if (!b.upd_note.empty()) w.obj("updn").str("text", b.upd_note).end();
  if (!b.upd_wait.empty())
    w.obj("updw")
        .str("text", b.upd_wait)
        .str("hint", "The commands keep running. After 20 min this computer asks you: Wait or Restart anyway")
        .end();
  // Signed out, the caption's update mark offers the version instead (the banner says whether it shows).
  if (!b.upd_next.empty() && tabs_model().signed_in == 1)
    w.obj("upd").str("have", b.upd_have).str("next", b.upd_next).end();
  if (!b.join_text.empty()) w.obj("join").str("text", b.join_text).str("hint", b.join_hint).end();
  if (!b.ask_key.empty() && now >= tabs_model().ask_later_until)
    w.obj("ask").str("key", b.ask_key).str("head", b.ask_head).str("button", b.ask_btn).str("hint", b.ask_hint).end();
}

int desk_tabs_update_banner(const char* have, const char* next) {
  bool changed, shown;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    changed = put(g_banners.upd_have, have, 39);
    changed = put(g_banners.upd_next, next, 39) || changed;
    shown = !g_banners.upd_next.empty() && tabs_model().signed_in == 1;
  }
  if (changed && desk_tabs_on()) strip_push();
  return shown && desk_tabs_on() ? 1 : 0;
}

namespace {
void set_banner(std::string& dst, size_t limit, const char* text) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    changed = put(dst, text, limit);
  }
  if (changed && desk_tabs_on()) strip_push();
}
}  // namespace

void desk_tabs_update_note(const char* text) { set_banner(g_banners.upd_note, 259, text); }
void desk_tabs_update_wait(const char* text) { set_banner(g_banners.upd_wait, 299, text); }

int desk_tabs_ask(const char* key, const char* head, const char* button, const char* hint) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    bool new_key = put(g_banners.ask_key, key, 23);
    changed = put(g_banners.ask_head, head, 119) || new_key;
    if (new_key) tabs_model().ask_later_until = 0;
    put(g_banners.ask_btn, button, 39);
    put(g_banners.ask_hint, hint, 299);
  }
  if (!changed) return 0;
  desk_tabs_ask_log("ask", key, head, button, hint);
  if (desk_tabs_on()) strip_push();
  return 1;
}

std::string desk_tabs_ask_key() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  return g_banners.ask_key;
}

void desk_tabs_join_banner(const char* text, const char* hint) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    changed = put(g_banners.join_text, text, 119);
    changed = put(g_banners.join_hint, hint, 399) || changed;
  }
  if (changed && desk_tabs_on()) strip_push();
}

void desk_tabs_driven_changed() {
  if (desk_tabs_on()) strip_push();
}

void desk_tabs_ask_log(const char* event, const char* key, const char* head, const char* button, const char* hint) {
  const desk_env_values& e = desk_env();
  if (!e.test_hooks.set || !e.ask_log.given()) return;
  std::string line = "{\"t\":" + jquote(event) + ",\"key\":" + jquote(key) + ",\"head\":" + jquote(head) +
                     ",\"button\":" + jquote(button) + ",\"hint\":" + jquote(hint) + "}\n";
  if (FILE* f = fopen(e.ask_log.text.c_str(), "ab")) {
    fputs(line.c_str(), f);
    fclose(f);
  }
}

int desk_tabs_bug_context(char* buf, size_t size) {
  if (!desk_tabs_on()) return 0;
  std::string screen, title, prov;
  int aid = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(tabs_model().active);
    const desk_tab* t = i >= 0 ? &tabs_model().tabs[i] : nullptr;
    static const char* const names[] = {"",        "chat",   "terminal-tab",  "chrome-tab", "chrome-tabs-settings",
                                        "red-uve", "agents", "agent-session", "new-tab"};
    if (!t || t->kind == TAB_CHAT || t->kind < 1 || t->kind > 8) {
      if (tabs_model().inline_on) {
        screen = "conversations-session";
        aid = tabs_model().inline_aid;
      } else {
        screen = t && t->npanes ? "chat-with-pane" : "chat";
      }
    } else {
      screen = t->kind == TAB_SESSION && t->npanes ? "agent-session-with-pane" : names[t->kind];
      title = t->title;
      prov = t->prov;
      aid = t->aid;
    }
  }
  desk_bug_from(buf, size, screen.c_str(), title.c_str(), prov.c_str(), "", aid);
  return 1;
}

void desk_tabs_signed_in(int signed_in) {
  if (!desk_tabs_on()) return;
  int old;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    old = tabs_model().signed_in;
    tabs_model().signed_in = signed_in;
  }
  if (old == signed_in) return;
  if (signed_in == 0) {
    plat_tabs_term_close_all();
    std::lock_guard<std::mutex> l(tabs_model().mu);
    for (int i = tabs_model().ntab - 1; i >= 0; i--)
      if (tabs_model().tabs[i].kind == TAB_TERM) tab_remove_at(i);
  }
  select_tab_ui(0);
}
