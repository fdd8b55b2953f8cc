// The Chrome tabs bridge and the live swap of the tabs model. No extension or bridge
// transport exists on this platform: the connection is never there, every protocol call
// answers "Chrome is not connected." at once and the agent commands answer as a caller would
// see them then. The model's export and import keep their format, so two builds that swap
// share it.
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "deskenv.h"
#include "accounts.h"
#include "chrome.h"
#include "deskjson.h"
#include "menu.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"
#include "post.h"

namespace {

// What the last "install" of the guide said, and how often it ran (under tabs_model().mu).
int g_inst_runs = 0;
std::string g_inst_err;

constexpr const char* kNotConnected = "Chrome is not connected.";
// The error for a tab command on a tab the person has taken over. It is written for the agent to
// act on, and its "taken" is the member that tab_list adds to such a tab.
constexpr const char* kTakenText =
    "The person took this tab over (they pressed Take over), so stop driving it: no clicks, typing or navigation "
    "here. In one line, tell them what you were doing and what is left, then wait for them. If they press Hand back, "
    "browser list shows the tab without \"taken\" again.";

// A pane's share of its tab: the "frac" number, 0.4 without one, kept between 0.05 and 0.9.
double frac_of(const nlohmann::json& o) {
  double f = jreal(o, "frac", 0.4);
  return f < 0.05 ? 0.05 : f > 0.9 ? 0.9 : f;
}

// The text goes through jquote because it may hold quotes itself, as kTakenText does.
std::string err(const char* text) { return std::string("{\"ok\":false,\"error\":") + jquote(text) + "}"; }

bool hooks_on() { return desk_env().test_hooks.set; }

// An agent command that must run on the UI thread: posted there, waited for under the lock.
struct ui_op {
  // Type 0 selects the tab with this id, 1 closes it, 2 opens a terminal and 3 shows the guide;
  // the last two ignore id. The field done is read and written under tabs_model().mu.
  int type, id;
  int done;
};
std::condition_variable g_ui_cv;

// The UI thread's half of ui(). The action runs before the lock is taken for done, as the guide
// case locks the same mutex itself. Setting done under the lock keeps the wake-up from slipping in
// between the waiter's test and its sleep.
void ui_run(ui_op* op) {
  switch (op->type) {
    case 0: select_tab_ui(op->id); break;
    case 1: tab_close_ui(op->id); break;
    case 2: term_new_ui(); break;
    case 3: {
      int pick = 0;
      {
        std::lock_guard<std::mutex> l(tabs_model().mu);
        // An open guide tab is used again, and a new one is added only when there is none. If pick
        // is still 0 after that, there is nothing to select and the strip is just refreshed.
        for (int i = 0; i < tabs_model().ntab; i++)
          if (tabs_model().tabs[i].kind == TAB_GUIDE) pick = tabs_model().tabs[i].id;
        if (!pick) pick = tab_append(TAB_GUIDE, "Chrome tabs");
      }
      if (pick) select_tab_ui(pick);
      else strip_push();
      break;
    }
    default: break;
  }
  std::lock_guard<std::mutex> l(tabs_model().mu);
  op->done = 1;
  g_ui_cv.notify_all();
}

// Runs one action on the UI thread and returns when it is done, when the app is stopping, or at
// once if it could not be posted. The caller must not hold tabs_model().mu: this method locks it,
// and so does ui_run.
void ui(int type, int id) {
  ui_op op{type, id, 0};
  if (!plat_post_to_ui([](void* a) { ui_run(static_cast<ui_op*>(a)); }, &op)) return;
  std::unique_lock<std::mutex> l(tabs_model().mu);
  g_ui_cv.wait(l, [&] { return op.done != 0 || plat_stopping(); });
}

std::string tab_list() {
  // Held for the whole list, so the active ID and the tabs come from the same moment.
  std::lock_guard<std::mutex> l(tabs_model().mu);
  std::string s = "{\"ok\":true,\"active\":" + std::to_string(tabs_model().active) +
                  ",\"connected\":false,\"chromePid\":0,\"tabs\":[";
  for (int i = 0; i < tabs_model().ntab; i++) {
    const desk_tab& t = tabs_model().tabs[i];
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(t.id) + ",\"kind\":\"" + tab_kind_name(t.kind) + "\",\"mode\":\"" +
         (t.mode == 1 ? "snap" : "native") + "\",\"agent\":" + (t.agent ? "true" : "false");
    if (t.taken) s += ",\"taken\":true,\"note\":\"The person took this tab over. Do not drive it.\"";
    s += ",\"target\":" + jquote(t.target) + ",\"title\":" + jquote(t.title) + ",\"url\":" + jquote(t.url) + "}";
  }
  return s + "]}";
}

// Handles the commands that name a tab. Kind and taken are copied under the lock, which is
// released before anything else because ui() takes it again. An id of 0 or none means the active
// tab.
std::string tab_command(const std::string& op, const nlohmann::json& req) {
  int id = jint(req, "id", 0);
  int kind = 0, taken = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    if (!id) id = tabs_model().active;
    int i = tab_index(id);
    if (i >= 0) {
      kind = tabs_model().tabs[i].kind;
      taken = tabs_model().tabs[i].taken;
    }
  }
  // Kind stays 0 when no tab has this ID, so 0 serves as "not found".
  if (!kind)
    return err(op == "close" ? "Choose a tab ID from browser list." : "Choose a Chrome tab ID from browser list.");
  // Checked before "close" as well, so an agent can neither drive nor close a tab the person has
  // taken over.
  if (taken) return err(kTakenText);
  if (op == "close") {
    ui(1, id);
    return "{\"ok\":true,\"id\":" + std::to_string(id) + "}";
  }
  if (kind != TAB_CHROME) return err("Choose a Chrome tab ID from browser list.");
  if (op == "mode") {
    std::string m = jstr(req, "mode", 16);
    if (m != "snap" && m != "native") return err("Modes here: native (mirror) or snap.");
    desk_tabs_job(3, id, m == "snap" ? 1 : 0, nullptr);
    return "{\"ok\":true,\"id\":" + std::to_string(id) + ",\"mode\":\"" + m + "\"}";
  }
  return err(kNotConnected);  // every other command needs the tab's protocol session
}

}  // namespace

// Constant, as no connection to Chrome exists on this platform.
int desk_tabs_chrome_ok() { return 0; }

// Answers one agent command with a JSON text. The test-only commands are refused first, then come
// those that need no particular Chrome tab, and whatever is left goes to tab_command, which
// answers an op it does not know with an error.
std::string agent_op(const char* text) {
  nlohmann::json req = desk_json_read(text ? text : "");
  std::string op = jstr(req, "op", 32);
  static const char* const hooked[] = {"command", "sheet", "eval", "type_front", "input", "edu_terminal_check"};
  for (const char* h : hooked)
    if (op == h && !hooks_on()) return err("Not available.");
  if (op == "list" || op == "tabs") return tab_list();
  if (op == "state") {
    char view[300];
    // The view is put into the answer as raw JSON, so a missing one becomes "{}"; an empty string
    // there would break the whole answer.
    if (plat_tabs_state_json(view, sizeof view) <= 0) snprintf(view, sizeof view, "{}");
    std::lock_guard<std::mutex> l(tabs_model().mu);
    return "{\"ok\":true,\"bridge\":" + std::to_string(tabs_model().bridge_on) + ",\"mode\":\"" +
           (tabs_model().mode_default == 1 ? "snap" : "mirror") + "\",\"view\":" + view + "}";
  }
  if (op == "reload") {
    if (jstr(req, "app", 1024).empty()) return err("no app path: pass --app");
    char b[200];
    desk_hotswap_request(jstr(req, "app", 1024).c_str(), nullptr, b, sizeof b);
    return b;
  }
  if (op == "autoswap") {
    char b[200];
    desk_autoswap_status(b, sizeof b);
    return b;
  }
  if (op == "split" || op == "unsplit") {
    int id = jint(req, "id", 0);
    std::lock_guard<std::mutex> l(tabs_model().mu);
    if (!id) id = tabs_model().active;
    int i = tab_index(id);
    if (i < 0) return err("no such tab");
    desk_tab& t = tabs_model().tabs[i];
    // Unsplit drops all the tab's panes by setting the count to 0. Split adds one pane while there
    // are fewer than three; with three the tab stays as it is and the answer is the same.
    if (op == "unsplit") {
      t.npanes = 0;
    } else if (t.npanes < 3) {
      desk_pane& p = t.panes[t.npanes++];
      std::string k = jstr(req, "kind", kPaneKindMax + 1);
      // A split that names no kind gives a web pane.
      p.kind = k.empty() ? "web" : k;
      p.url = jstr(req, "url", kPaneUrlMax + 1);
      p.frac = frac_of(req);
    }
    return "{\"ok\":true,\"tab\":" + std::to_string(id) + "}";
  }
  if (op == "swap_model") {
    // The buffer is 1 MiB because a longer model would be cut and no longer parse. Below,
    // m.c_str() ends at the zero written after the model, so the unused rest of the buffer stays
    // out of the answer.
    std::string m(1 << 20, '\0');
    desk_tabs_swap_model(m.data(), m.size());
    return "{\"ok\":true,\"pid\":" + std::to_string(plat_child_pid(nullptr)) + ",\"model\":" + m.c_str() + "}";
  }
  if (op == "settings") {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      tabs_model().bridge_on = jint(req, "bridge", 1);
      // Only "mirror" selects 0. Any other text, or none, selects snap, and a missing "bridge"
      // counts as on. The lock ends with this block, before the settings are saved and the strip
      // is pushed.
      tabs_model().mode_default = jstr(req, "defaultMode", 16) == "mirror" ? 0 : 1;
    }
    settings_save();
    strip_push();
    return "{\"ok\":true}";
  }
  if (op == "command") {
    int cmd = jint(req, "cmd", 0);
    // Posted without waiting, unlike ui(), so the answer says nothing about the command's result.
    // The number is captured by value because this call may return before the command runs.
    desk_post_ui([cmd] { desk_command(cmd); });
    return "{\"ok\":true}";
  }
  if (op == "sheet") return "{\"ok\":true}";
  if (op == "eval" || op == "type_front") return "{\"ok\":true,\"result\":null}";
  // Sends the given characters back as the output; no terminal is involved.
  if (op == "input") return "{\"ok\":true,\"out\":" + jquote(jstr(req, "chars", 2100).c_str()) + "}";
  if (op == "shot") return hooks_on() ? "{\"ok\":false}" : err("Not available.");
  if (op == "edu_terminal_check") return "{\"ok\":false}";
  if (op == "select") {
    ui(0, jint(req, "id", 0));
    return "{\"ok\":true}";
  }
  if (op == "terminal") {
    ui(2, 0);
    return "{\"ok\":true}";
  }
  if (op == "guide") {
    ui(3, 0);
    return "{\"ok\":true}";
  }
  if (op == "open")
    return err("The Vexmoor Chrome extension is not connected. Set it up from View, Chrome tabs settings.");
  return tab_command(op, req);
}

int desk_tabs_install_runs() { return g_inst_runs; }

const std::string& desk_tabs_install_error() { return g_inst_err; }

// Handles the guide page's messages by their "t"; a kind not listed here is ignored. Each branch
// that changes the model does so in a short locked block and pushes the strip after it, where a
// push is needed.
void desk_tabs_guide_message(const char* text) {
  nlohmann::json json = desk_json_read(text ? text : "");
  std::string t = jstr(json, "t", 24);
  if (t == "ready") {
    strip_push();
  } else if (t == "install") {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      g_inst_err = "Chrome tabs are not on Linux yet.";
      // The error text is the same each time, so the rising count is what tells a repeated press
      // from the first.
      g_inst_runs++;
    }
    strip_push();
  } else if (t == "extensions" || t == "copyurl") {
    // Both kinds copy the address, but only "extensions" is confirmed to the page with "copied".
    plat_copy_text("chrome://extensions");
    if (t == "extensions") plat_tabs_guide_post("{\"t\":\"copied\"}");
  } else if (t == "close") {
    int id = 0;
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      for (int i = 0; i < tabs_model().ntab; i++)
        if (tabs_model().tabs[i].kind == TAB_GUIDE) id = tabs_model().tabs[i].id;
    }
    // The ID was looked up under the lock, but the close runs after its release. With no guide tab
    // open the ID is 0 and nothing happens.
    if (id) tab_close_ui(id);
  } else if (t == "reveal" || t == "copy") {
    std::string dir = std::string(desk_data_dir()) + "/chrome-ext";
    if (t == "copy") {
      plat_copy_text(dir.c_str());
    } else {
      plat_alert("Chrome tabs", "Chrome tabs are not on Linux yet.");
      plat_open_outside(dir.c_str());
    }
  } else if (t == "pick") {
    select_tab_ui(jint(json, "id", 0));
  } else if (t == "newc") {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().focus_url = 1;
  } else if (t == "set") {
    {
      std::lock_guard<std::mutex> l(tabs_model().mu);
      tabs_model().bridge_on = jint(json, "bridge", 1);
      // Same rule as the agent's "settings" command, but the member is called "mode" here and
      // "defaultMode" there.
      tabs_model().mode_default = jstr(json, "mode", 16) == "mirror" ? 0 : 1;
    }
    settings_save();
    strip_push();
  }
}

// ---- the tabs model for a live swap

size_t desk_tabs_swap_model(char* out, size_t size) {
  // Writes the model as JSON into out and returns the length stored. The text is built under the
  // lock, so the tabs and the counters agree, and copied out after it. The member names are the
  // ones swap_apply_model and tab_from read back, so a change here needs the same change there.
  std::string s;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    jout w;
    w.obj()
        .num("active", tabs_model().active)
        .num("prev", tabs_model().prev_active)
        .num("next", tabs_model().next_id)
        .num("term_n", tabs_model().term_n)
        .num("signed_in", tabs_model().signed_in)
        .arr("tabs");
    for (int i = 0; i < tabs_model().ntab; i++) {
      const desk_tab& t = tabs_model().tabs[i];
      w.obj()
          .num("id", t.id)
          .num("kind", t.kind)
          .num("mode", t.mode)
          .num("agent", t.agent)
          .num("taken", t.taken)
          .num("ours", t.ours)
          .num("fallback", t.fallback)
          .num("popup", t.popup)
          .num("window_id", t.window_id)
          .num("aid", t.aid)
          .str("title", t.title)
          .str("url", t.url)
          .str("target", t.target)
          .str("session", t.session)
          .str("prov", t.prov)
          .str("astate", t.astate);
      panes_out(w, "panes", t);
      w.end();
    }
    // The first end closes the tabs array and the second the outer object.
    s = w.end().end().take();
  }
  if (!size) return 0;
  snprintf(out, size, "%s", s.c_str());
  // Measured on the buffer, so a model that did not fit gives the length of the cut text and not
  // of the whole.
  return strlen(out);
}

void desk_tabs_swap_apply(const char* model, const char* views) {
  // With tabs off the model is left alone.
  if (desk_tabs_on()) swap_apply_model(model, views);
}

namespace {

// Copies a string member into a text of the model, cut to its limit.
void put(std::string& out, size_t limit, const nlohmann::json& o, const char* name) { out = jstr(o, name, limit + 1); }

// Reads one tab back from an exported model. An entry that is no object gives a tab with every
// number 0 and every text empty; missing numbers become 0 as well.
desk_tab tab_from(const nlohmann::json& e) {
  desk_tab t{};
  if (!e.is_object()) return t;
  t.id = jint(e, "id", 0);
  t.kind = jint(e, "kind", 0);
  t.mode = jint(e, "mode", 0);
  t.agent = jint(e, "agent", 0);
  t.taken = jint(e, "taken", 0);
  t.ours = jint(e, "ours", 0);
  t.fallback = jint(e, "fallback", 0);
  t.popup = jint(e, "popup", 0);
  t.window_id = jint(e, "window_id", 0);
  t.aid = jint(e, "aid", 0);
  put(t.title, kTitleMax, e, "title");
  put(t.url, kUrlMax, e, "url");
  put(t.target, kTargetMax, e, "target");
  put(t.session, kSessionMax, e, "session");
  put(t.prov, kProvMax, e, "prov");
  put(t.astate, kStateMax, e, "astate");
  const nlohmann::json& panes = jget(e, "panes");
  if (panes.is_array())
    for (const auto& p : panes) {
      // Stops at three panes, the most a tab holds, and also at the first entry that is no object,
      // so later panes are not read.
      if (t.npanes >= 3 || !p.is_object()) break;
      desk_pane& d = t.panes[t.npanes++];
      put(d.kind, kPaneKindMax, p, "kind");
      put(d.url, kPaneUrlMax, p, "url");
      d.frac = frac_of(p);
    }
  return t;
}

// Both ID and kind must match, so an ID that now belongs to another kind of tab counts as a
// different tab.
bool had(const desk_tab* tabs, int n, const desk_tab& t) {
  for (int i = 0; i < n; i++)
    if (tabs[i].id == t.id && tabs[i].kind == t.kind) return true;
  return false;
}

}  // namespace

// Replaces the whole tabs model and brings the terminals in line with it. If terminals 3 and 5 are
// open and the new model lists 5 and 7, then 3 is closed, 5 is left running and 7 is opened.
void swap_apply_model(const char* model_text, const char* views_text) {
  nlohmann::json model = desk_json_read(model_text ? model_text : "");
  nlohmann::json views = desk_json_read(views_text ? views_text : "");
  const nlohmann::json& list = jget(model, "tabs");
  // Without a "tabs" member the current tabs stay. An empty array is different: it replaces them
  // with none.
  if (list.is_null()) return;
  // Static, so both arrays stay off the stack but are shared between calls; two calls must not
  // overlap. Entries from nf on may be left from an earlier call and are not read.
  static desk_tab fresh[kMaxTabs], old[kMaxTabs];
  int nf = 0;
  if (list.is_array())
    for (const auto& e : list) {
      if (nf >= kMaxTabs) break;
      fresh[nf++] = tab_from(e);
    }
  std::vector<int> gone;
  int no;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // The lost terminals are only collected here and are closed after the lock is released.
    for (int i = 0; i < tabs_model().ntab; i++)
      if (tabs_model().tabs[i].kind == TAB_TERM && !had(fresh, nf, tabs_model().tabs[i]))
        gone.push_back(tabs_model().tabs[i].id);
  }
  for (int id : gone) plat_tabs_term_close(id);
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    no = tabs_model().ntab;
    // The old tabs are kept because the model is overwritten next, and the loop below must still
    // tell a running terminal from a new one.
    std::copy_n(tabs_model().tabs, no, old);
    std::copy_n(fresh, nf, tabs_model().tabs);
    tabs_model().ntab = nf;
    tabs_model().active = jint(model, "active", 0);
    tabs_model().prev_active = jint(model, "prev", 0);
    // A model without "next" starts new IDs at 1. One without "signed_in" gets -1, which keeps
    // "not given" apart from 0.
    tabs_model().next_id = jint(model, "next", 1);
    tabs_model().term_n = jint(model, "term_n", 0);
    tabs_model().signed_in = jint(model, "signed_in", -1);
  }
  const nlohmann::json& terms = jget(views, "terms");
  for (int i = 0; i < nf; i++) {
    if (fresh[i].kind != TAB_TERM || had(old, no, fresh[i])) continue;
    // The views list terminals by ID as text: tab 7 takes its address from terms["7"].url. If that
    // is missing or empty, the terminal opens on the service's /app/ page.
    std::string url = jstr(jget(terms, std::to_string(fresh[i].id)), "url", 2200);
    if (url.empty()) url = std::string(desk_base()) + "/app/";
    plat_tabs_term_open(fresh[i].id, url.c_str(), term_tab_script(fresh[i].id).c_str());
  }
  // Comes last, so that the terminal of the active tab has been opened by the time the tab is
  // selected.
  select_tab_ui(tabs_model().active);
}
