// Every line of the helper, on the UI thread: the native questions it asks the person, the
// facts a restart needs (what the shim said, an old keeper, the live tabs, chat commands), the
// strip's agent tabs, and the rest routed to the chat page or the Agents page.
#include <cstdio>
#include <cstring>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

namespace agents {

// One set of facts for the whole app, made at the first call. It has no lock, which holds as long
// as only the UI thread uses it.
host_facts& facts() {
  static host_facts f;
  return f;
}

// shim_replaced is kept on purpose: it limits the automatic replacement in shim_state_seen to once
// per run, and clearing it at a restart could start a loop. live_tab needs no wiping, since with
// live_n at 0 none of its slots is read.
void facts_clear_child() {
  host_facts& f = facts();
  f.shim_said = false;
  f.shim_pid = 0;
  f.shim_built = 0;
  f.keeper_old = false;
  f.keeper_old_live = 0;
  f.hx_seen = false;
  f.state_hx = false;
  f.hx_live = 0;
  f.hx_names.clear();
  f.live_n = 0;
}

namespace {

bool tget(const char* line, const char* key) { return j_true(j_get(line, key)); }

// The lower bound is one above the smallest int, so a result can also be negated without overflow:
// -2147483648 becomes -2147483647.
int clamp_int(long long v) {
  return v > 2147483647LL ? 2147483647 : v < -2147483647LL ? -2147483647 : static_cast<int>(v);
}

// The tests answer questions through a file instead of a dialog.
bool test_answered(const std::string& text) {
  const desk_agents_env& e = desk_agents_environment();
  if (!desk_test_hooks() || !e.confirm_file_set) return false;
  // The question's text goes into the file so that a test can check what would have been asked.
  // The answer itself is read by the caller from the same environment.
  plat_write_file(e.confirm_file.c_str(), text.c_str());
  return true;
}

void answer_confirmed(int rid, bool ok) {
  to_host("{\"t\":\"native.confirmed\",\"rid\":" + std::to_string(rid) + ",\"ok\":" + (ok ? "true" : "false") + "}");
}

void native_confirm(const char* line) {
  int rid = clamp_int(nget(line, "rid", 0));
  std::string title = sget(line, "title", 200), text = sget(line, "text", 2400), yes = sget(line, "yes", 80),
              no = sget(line, "no", 80);
  bool ok;
  if (test_answered(text)) {
    ok = desk_agents_environment().confirm_answer == "yes";
  } else if (!yes.empty() && !no.empty()) {
    // "No" comes first, so index 1 means yes and any other result of the dialog counts as no.
    const char* choices[2] = {no.c_str(), yes.c_str()};
    ok = plat_choose(title.c_str(), text.c_str(), choices, 2) == 1;
  } else {
    ok = plat_confirm(title.c_str(), text.c_str()) != 0;
  }
  answer_confirmed(rid, ok);
}

// The callback of plat_ask, with the question's rid packed into the pointer. A newer question or
// native.ask.close changes ask_rid, and the answer to the older one is then dropped without a word
// to the host.
void ask_done(void* arg, int ok) {
  int rid = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  if (facts().ask_rid != rid) return;
  facts().ask_rid = 0;
  answer_confirmed(rid, ok != 0);
}

void native_ask(const char* line) {
  int rid = clamp_int(nget(line, "rid", 0));
  std::string title = sget(line, "title", 200), text = sget(line, "text", 2400), yes = sget(line, "yes", 40),
              no = sget(line, "no", 40);
  if (yes.empty()) yes = "Yes";
  if (no.empty()) no = "No";
  // Set before either way of asking: the test path below calls ask_done at once, and that answers
  // only when the rid matches.
  facts().ask_rid = rid;
  if (test_answered(text)) {
    ask_done(reinterpret_cast<void*>(static_cast<intptr_t>(rid)), desk_agents_environment().confirm_answer == "yes");
    return;
  }
  plat_ask(title.c_str(), text.c_str(), yes.c_str(), no.c_str(), ask_done,
           reinterpret_cast<void*>(static_cast<intptr_t>(rid)));
}

void native_choose(const char* line) {
  int rid = clamp_int(nget(line, "rid", 0));
  std::string title = sget(line, "title", 200), text = sget(line, "text", 2400);
  // choices points into these strings, so they sit in a fixed array, where they do not move while
  // the dialog uses them.
  std::string labels[6];
  const char* choices[6];
  int n = 0;
  const char* buttons = j_get(line, "buttons");
  for (int i = 0; n < 6 && buttons; i++) {
    const char* b = j_at(buttons, i);
    if (!b) break;
    if (*b != '"') continue;
    labels[n] = j_str(b, 80);
    choices[n] = labels[n].c_str();
    n++;
  }
  int i = -1;
  if (n > 0) {
    if (test_answered(text)) {
      const desk_agents_env& e = desk_agents_environment();
      i = e.choose_answer_set ? atoi(e.choose_answer.c_str()) : -1;
    } else {
      i = plat_choose(title.c_str(), text.c_str(), choices, n);
    }
  }
  // Leaves one value for no choice: a line without usable buttons, a dismissed dialog and a test
  // answer out of range all report -1. The host gets a reply in each case.
  if (i >= n || i < 0) i = -1;
  to_host("{\"t\":\"native.chosen\",\"rid\":" + std::to_string(rid) + ",\"i\":" + std::to_string(i) + "}");
}

bool url_safe(const std::string& u) {
  if (u.compare(0, 8, "https://") && u.compare(0, 7, "http://")) return false;
  return u.find_first_of(" \"'<>\\`") == std::string::npos;
}

// Takes a tab record in two shapes: bare, as the entries of h.state hold it (direct), or under
// "tab" in an h.tab line. Only the second can select the tab, so a full state listing never moves
// the person to another one.
void tab_line(const char* text, bool direct) {
  const char* rec = direct ? text : j_get(text, "tab");
  if (!rec || *rec != '{') return;
  bool select = !direct && tget(text, "select");
  std::string kind = sget(rec, "kind", 12), prov = sget(rec, "provider", 16), sid = sget(rec, "sid", 128),
              title = sget(rec, "title", 256), was = sget(rec, "was", 256), state = sget(rec, "state", 16);
  long long tab_n = nget(rec, "tab", 0);
  // An impossible number is dropped, not clamped, since clamping would turn it into the number of
  // some other tab.
  if (tab_n < 0 || tab_n > 2147483646LL) return;
  int tab = static_cast<int>(tab_n);
  bool live = tget(rec, "live"), strip = tget(rec, "strip");
  host_facts& f = facts();
  // Selects the session the app was waiting for when its tab shows up. The wish is cleared at
  // once, so later updates of that tab do not pull the selection back.
  if (!direct && !f.want_sid.empty() && f.want_sid == sid && f.want_prov == prov) {
    f.want_sid.clear();
    select = true;
  }
  if (live) live_add(tab);
  else live_remove(tab);
  desk_tabs_agent_sync(tab, kind.c_str(), prov.c_str(), title.c_str(), was.c_str(), state.c_str(), select, strip);
}

void shim_state_seen(const char* line) {
  host_facts& f = facts();
  if (f.keeper_old) {
    std::string names;
    int n = hx_live_names(line, names, 400);
    // The tabs in the line give the count when they show live ones; otherwise the number the
    // h.shim line gave is used. The names go to a local string because state_line has already
    // stored them.
    f.hx_live = n ? n : f.keeper_old_live;
    hx_page_stale_old();
    return;
  }
  if (!helper_runs()) return;
  // A helper too old to say h.shim is replaced once in the app's run; one that said it, never.
  if (!f.shim_said && !f.shim_replaced) {
    // Set before the restart, so that state lines from the next helper cannot ask for another one.
    f.shim_replaced = true;
    helper_restart();
  }
}

void state_line(const char* line) {
  host_facts& f = facts();
  int n = hx_live_names(line, f.hx_names, 400);
  f.state_hx = tget(line, "hx");
  // With an old keeper, hx_live is left to shim_state_seen, which has a second source for the
  // count.
  if (!f.keeper_old) f.hx_live = n;
  relay_state& r = relay();
  if (r.hx_probe) {
    r.hx_probe = false;
    hx_probe_answer(line);
  }
  shim_state_seen(line);
  if (r.xd_ready_arm && !f.keeper_old) {
    r.xd_ready_arm = false;
    desk_main_page_post("{\"t\":\"h.xd.ready\"}");
  }
  // The line lists the tabs afresh, so the live set is emptied and filled again by tab_line; a tab
  // no longer listed drops out of it.
  f.live_n = 0;
  const char* tabs = j_get(line, "tabs");
  for (int i = 0; tabs && i < 64; i++) {
    const char* e = j_at(tabs, i);
    if (!e) break;
    tab_line(e, true);
  }
}

// The page is given only what reads as one JSON object: the line carries agents' and the
// service's text, and nothing else may reach the page's script.
void page_relay(const std::string& text, const std::string& t) {
  // reencode returns nothing for a line that fails its checks, and such a line is dropped here.
  std::string m = reencode(text, t);
  if (!m.empty()) desk_main_page_post(m);
}

}  // namespace

// Keeps each tab once, so repeated updates do not add up. When all 128 places are taken, a further
// tab is not recorded.
void live_add(int tab) {
  host_facts& f = facts();
  for (int i = 0; i < f.live_n; i++)
    if (f.live_tab[i] == tab) return;
  if (f.live_n < 128) f.live_tab[f.live_n++] = tab;
}

void live_remove(int tab) {
  host_facts& f = facts();
  for (int i = 0; i < f.live_n; i++)
    if (f.live_tab[i] == tab) {
      // The last entry fills the gap, so order is not kept: removing 3 from 3, 5, 8 leaves 8, 5.
      f.live_tab[i] = f.live_tab[--f.live_n];
      return;
    }
}

// Returns how many of the first 128 tabs are live and writes the names of at most four. Six live
// tabs titled A to F give "A, B, C, D, and more" and the result 6.
int hx_live_names(const char* line, std::string& out, size_t size) {
  out.clear();
  const char* tabs = j_get(line, "tabs");
  if (!tabs) return 0;
  int count = 0, named = 0;
  bool more = false;
  auto put = [&](const std::string& s) {
    // A piece that does not fit is left out whole, never cut; the text stays below size bytes.
    if (out.size() + s.size() < size) out += s;
  };
  for (int i = 0; i < 128; i++) {
    const char* e = j_at(tabs, i);
    if (!e) break;
    const char* live = j_get(e, "live");
    bool counts;
    if (live) {
      counts = j_true(live);
    } else {
      std::string st = sget(e, "state", 16);
      // Used when a record has no "live" member. A record without a state counts as live too,
      // since only the two ended states are excluded.
      counts = st != "exited" && st != "closed";
    }
    if (!counts) continue;
    count++;
    if (count <= 4) {
      std::string name = sget(e, "title", 120);
      if (name.empty()) name = sget(e, "provider", 16);
      if (!name.empty()) {
        put(named ? ", " + name : name);
        named++;
      }
    } else if (!more) {
      more = true;
      put(", and more");
    }
  }
  return count;
}

void shim_line(const char* line) {
  host_facts& f = facts();
  f.shim_said = true;
  f.shim_pid = clamp_int(nget(line, "pid", 0));
  f.shim_built = nget(line, "built", 0);
  hr_shim_seen(f.shim_pid);
  f.keeper_old = tget(line, "keeper_old");
  f.keeper_old_live = clamp_int(nget(line, "live", 0));
  relay_state& r = relay();
  if (f.keeper_old) {
    f.hx_live = f.keeper_old_live;
    // The early return below leaves xd_ready_arm set, so h.xd.ready is held back until a later
    // line shows that the keeper is no longer old.
    hx_page_stale_old();
    if (r.xd_replace) {
      // Cleared before sending, so one request leads to one k.replace even if h.shim comes again.
      r.xd_replace = false;
      to_host("{\"t\":\"k.replace\"}");
    }
    return;
  }
  r.xd_replace = false;
  if (r.xd_ready_arm) {
    r.xd_ready_arm = false;
    desk_main_page_post("{\"t\":\"h.xd.ready\"}");
  }
}

void line_ui(const std::string& text) {
  // The readers work straight on this text without a copy, so text must stay unchanged until the
  // line is served.
  const char* line = text.c_str();
  std::string t = sget(line, "t", 32);
  link().xd_spoke = true;
  host_facts& f = facts();
  if (t == "native.confirm") {
    native_confirm(line);
  } else if (t == "native.ask") {
    native_ask(line);
  } else if (t == "native.ask.close") {
    int rid = clamp_int(nget(line, "rid", 0));
    // Forgetting the rid is enough to silence a late click, as ask_done then finds no match. A rid
    // of 0 stands for no question and is ignored.
    if (rid && rid == f.ask_rid) f.ask_rid = 0;
  } else if (t == "native.choose") {
    native_choose(line);
  } else if (t == "native.notify") {
    plat_notify(sget(line, "title", 160).c_str(), sget(line, "body", 600).c_str());
  } else if (t == "h.open") {
    std::string url = sget(line, "url", 2100), where = sget(line, "where", 24);
    if (url_safe(url) && !where.empty()) plat_open_page(url.c_str(), where.c_str());
  } else if (t == "native.badge") {
    plat_badge(clamp_int(nget(line, "n", 0)));
  } else if (!t.compare(0, 5, "h.xd.")) {
    if (t == "h.xd.reply") xd_reply_seen(line);
    page_relay(text, t);
  } else if (t == "h.update.wait") {
    agents_page_post(text);
  } else if (t == "h.shim") {
    shim_line(line);
  } else if (!t.compare(0, 5, "h.hx.")) {
    f.hx_seen = true;
    // A finished command leaves the running list, while output only renews the time of the last
    // sign of life; both lines still go on to the chat page.
    if (t == "h.hx.done") hx_run_done(sget(line, "id", 64), plat_ms());
    if (t == "h.hx.out") relay().hx_last_ms = plat_ms();
    page_relay(text, t);
  } else {
    // These kinds are used by the app first and then, unlike the ones above, also passed on to the
    // Agents page as they came.
    if (t == "h.state") {
      state_line(line);
    } else if (t == "h.sessions") {
      post_chat_list(line);
    } else if (t == "h.dbg.ask") {
      dbg_ask(line);
    } else if (t == "h.tab") {
      tab_line(line, false);
    } else if (t == "h.tab.gone") {
      int tab = clamp_int(nget(line, "tab", 0));
      live_remove(tab);
      desk_tabs_agent_gone(tab);
    } else if (t == "h.tab.exit") {
      // An exit only ends the tab's live state; unlike h.tab.gone, it does not report the tab as
      // gone to the strip.
      live_remove(clamp_int(nget(line, "tab", 0)));
    }
    // Only the host's own kinds reach the page: a line of another kind could otherwise pass
    // for one of the app's messages to the page.
    if (!t.compare(0, 2, "h.")) agents_page_post(text);
  }
}

}  // namespace agents
