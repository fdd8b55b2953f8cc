// The chat page's requests for this computer's agent sessions ("others."), a chat's commands
// on this computer ("hx.") and agent sessions across devices ("xd."): checked, re-encoded for
// the helper, or answered here. Also the list of chat commands still running, and the flow
// that offers to restart a helper that is too old or not answering.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"

namespace agents {

relay_state& relay() {
  static relay_state r;
  return r;
}

void relay_clear_child() {
  relay_state& r = relay();
  r.hx_probe = false;
  r.xd_wait_id.clear();
  r.xd_wait_gen = r.xd_wait_gen >= 65535 ? 1 : r.xd_wait_gen + 1;
}

namespace {

const char* plural(int n) { return n == 1 ? "" : "s"; }
const char* pronoun(int n) { return n == 1 ? "it" : "them"; }
std::string fmt_names(std::string_view names) { return names.empty() ? "" : ": " + std::string(names); }

// The line's own kind, read as JSON: a "t" of a nested object is not the line's.
bool kind_member(const char* line, const char* kind) { return line_kind(line) == kind; }

bool kind_prefix(const char* line, const char* prefix) { return line_kind(line).starts_with(prefix); }

void start_and_greet() { hello_when_needed(); }

void send_renamed(const char* line, const std::string& kind) {
  std::string m = reencode(line, kind);
  if (!m.empty()) to_host(m);
}

}  // namespace

// ---- the run list

void hx_run_add(std::string_view id, double now) {
  if (id.empty()) return;
  relay_state& r = relay();
  r.hx_last_ms = now;
  for (auto& e : r.runs)
    if (e.id == id) {
      e.at = now;
      return;
    }
  relay_state::run* slot = nullptr;
  for (auto& e : r.runs)
    if (e.id.empty()) {
      slot = &e;
      break;
    }
  if (!slot) {
    slot = &r.runs[0];
    for (auto& e : r.runs)
      if (e.at < slot->at) slot = &e;
  }
  slot->id = std::string(id);
  slot->at = now;
}

void hx_run_done(std::string_view id, double now) {
  relay_state& r = relay();
  r.hx_last_ms = now;
  if (id.empty()) return;
  for (auto& e : r.runs)
    if (e.id == id) e.id.clear();
}

int hx_running(double now) {
  int n = 0;
  for (auto& e : relay().runs) {
    if (e.id.empty()) continue;
    if (now - e.at > 3660000) e.id.clear();
    else n++;
  }
  return n;
}

int hx_busy(double now, double window_ms, std::string& text) {
  int n = hx_running(now);
  char b[200];
  if (n > 0) {
    snprintf(b, sizeof b, "a chat is running %d command%s on this computer", n, plural(n));
    text = b;
    return 1;
  }
  double last = relay().hx_last_ms;
  if (last > 0 && now - last < window_ms) {
    snprintf(b, sizeof b, "a chat ran a command on this computer %.0f s ago: its turn may go on", (now - last) / 1000);
    text = b;
    return 1;
  }
  text.clear();
  return 0;
}

// ---- the stale-helper flow

std::string text_old_keeper(int n, std::string_view names) {
  char b[1400];
  snprintf(b, sizeof b,
           "Vexmoor's helper on this computer is from an older version of Vexmoor than this app, and it keeps running "
           "while sessions run in it, so this chat's commands still run with the older version's rules.\n\n"
           "Restarting it stops the %d agent session%s it runs in its tabs%s, and this app's helper starts %s again "
           "at once on the same conversation%s (claude --resume), so nothing in %s is lost. A reply cut off by the "
           "restart is asked to continue.",
           n, plural(n), fmt_names(names).c_str(), pronoun(n), plural(n), pronoun(n));
  return b;
}

std::string text_older_version(int n, std::string_view names) {
  char b[1200];
  snprintf(b, sizeof b,
           "Vexmoor's helper on this computer is from an older version of Vexmoor, from before Run commands on this "
           "computer, so this chat cannot run commands here until it restarts.\n\nRestarting it ends the %d agent "
           "session%s it runs in its tabs%s. You can resume %s from the Agents page.",
           n, plural(n), fmt_names(names).c_str(), pronoun(n));
  return b;
}

namespace {

const char kNotAnswering[] =
    "Vexmoor's helper on this computer is not answering, so this chat cannot run commands here.\n\nRestarting it "
    "ends any agent sessions it still runs in its tabs. You can resume them from the Agents page.";

void post_restarted() { desk_main_page_post("{\"t\":\"h.hx.restarted\"}"); }

void hx_restart_asked() {
  host_facts& f = facts();
  if (f.keeper_old) {
    int n = f.hx_live > 0 ? f.hx_live : (f.keeper_old_live > 1 ? f.keeper_old_live : 1);
    if (!plat_confirm("Restart Vexmoor's helper?", text_old_keeper(n, f.hx_names).c_str())) {
      hx_page_stale(false, true);
      return;
    }
    f.keeper_old = false;
    to_host("{\"t\":\"k.replace\"}");
    post_restarted();
    return;
  }
  if (f.hx_seen) {
    post_restarted();
    return;
  }
  if (f.hx_live != 0) {
    std::string text = f.hx_live < 0 ? kNotAnswering : text_older_version(f.hx_live, f.hx_names);
    if (!plat_confirm("Restart Vexmoor's helper?", text.c_str())) {
      hx_page_stale(false, true);
      return;
    }
  }
  helper_restart();
  post_restarted();
}

void hx_nohelper() {
  host_facts& f = facts();
  relay_state& r = relay();
  if (f.hx_seen) return;
  if (!helper_runs()) {
    start_and_greet();
  } else if (!r.hx_probe) {
    r.hx_probe = true;
    to_host("{\"t\":\"h.hello\"}");
  } else {
    r.hx_probe = false;
    f.hx_live = -1;
    f.hx_names.clear();
    hx_page_stale(false, false);
  }
}

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void xd_wait_fire(int gen) {
  relay_state& r = relay();
  if (gen != r.xd_wait_gen || r.xd_wait_id.empty()) return;
  std::string since;
  if (r.xd_since_unix > 0) {
    time_t t = static_cast<time_t>(r.xd_since_unix);
    struct tm tmv;
    if (localtime_r(&t, &tmv)) since = std::string(kMonths[tmv.tm_mon]) + " " + std::to_string(tmv.tm_mday);
  }
  host_facts& f = facts();
  std::string m = xd_helper_reply_json(r.xd_wait_id, since, f.hx_live > 0 ? f.hx_live : 0, f.hx_names);
  r.xd_wait_id.clear();
  r.xd_wait_gen = r.xd_wait_gen >= 65535 ? 1 : r.xd_wait_gen + 1;
  desk_main_page_post(m);
}

void xd_arm_hello(const std::string& id, bool warm) {
  if (id.empty() || id.size() >= 80 || !id_ok(id)) return;
  relay_state& r = relay();
  r.xd_wait_gen = r.xd_wait_gen >= 65535 ? 1 : r.xd_wait_gen + 1;
  r.xd_wait_id = id;
  r.xd_since_unix = helper_runs() ? hr().shim_since : 0;
  int gen = r.xd_wait_gen, wait = warm ? 800 : 3200;
  desk_worker([gen, wait] {
    if (plat_sleep_ms(wait)) desk_post_ui([gen] { xd_wait_fire(gen); });
  });
}

void bring_picked(const std::string& id, const std::string& project, const std::string& folder) {
  if (!folder.empty()) {
    start_and_greet();
    to_host("{\"t\":\"h.hx.bring\",\"id\":" + js(id) + ",\"project\":" + js(project) + ",\"dir\":" + js(folder) + "}");
    return;
  }
  desk_main_page_post("{\"t\":\"h.hx.bring\",\"id\":" + js(id) + ",\"done\":true,\"ok\":false,\"cancelled\":true}");
}

bool project_ok(const std::string& p) {
  if (p.find('/') == std::string::npos) return false;
  for (char c : p)
    if (c != '/' && !id_ok(std::string_view(&c, 1))) return false;
  return true;
}

}  // namespace

void hx_probe_answer(const char* line) {
  if (j_true(j_get(line, "hx"))) return;
  host_facts& f = facts();
  f.hx_live = hx_live_names(line, f.hx_names, 400);
  if (f.hx_live > 0) {
    hx_page_stale(false, false);
    return;
  }
  helper_restart();
  hx_page_stale(true, false);
  post_restarted();
}

void hx_page_stale(bool restarting, bool declined) {
  host_facts& f = facts();
  desk_main_page_post("{\"t\":\"h.hx.stale\",\"live\":" + std::to_string(f.hx_live) +
                      ",\"restarting\":" + (restarting ? "true" : "false") +
                      ",\"declined\":" + (declined ? "true" : "false") + ",\"names\":" + js(f.hx_names) + "}");
}

void hx_page_stale_old() {
  host_facts& f = facts();
  std::string m = "{\"t\":\"h.hx.stale\",\"old\":true,\"live\":" + std::to_string(f.hx_live) +
                  ",\"restarting\":false,\"declined\":false,\"names\":" + js(f.hx_names) + "}";
  if (m == relay().stale_old_last) return;
  relay().stale_old_last = m.substr(0, 479);
  desk_main_page_post(m);
}

void xd_reply_seen(const char* line) {
  relay_state& r = relay();
  if (!r.xd_wait_id.empty() && j_str(j_get(line, "id"), 80) == r.xd_wait_id) {
    r.xd_wait_id.clear();
    r.xd_wait_gen = r.xd_wait_gen >= 65535 ? 1 : r.xd_wait_gen + 1;
  }
}

std::string xd_helper_reply_json(std::string_view id, std::string_view since, int live, std::string_view names) {
  return "{\"t\":\"h.xd.reply\",\"id\":" + js(id) +
         ",\"ok\":false,\"status\":409,\"code\":\"helper\",\"error\":\"helper\",\"since\":" + js(since) +
         ",\"live\":" + std::to_string(live) + ",\"names\":" + js(names) + "}";
}

void post_chat_list(const char* line) {
  const char* list = j_get(line, "sessions");
  if (!list) return;
  static const std::pair<const char*, size_t> kTexts[] = {
      {"id", 120},  {"provider", 16}, {"title", 300},   {"was", 300},  {"state", 16}, {"parent", 150}, {"activity", 16},
      {"mode", 24}, {"need", 200},    {"project", 100}, {"gist", 200}, {"dir", 80},   {"series", 100}};
  static const char* const kNums[] = {"last", "tab", "kids"};
  static const char* const kFlags[] = {"pinned", "archived", "collapsed", "closable", "blank", "bg"};
  std::string out = "{\"t\":\"others\",\"sessions\":[";
  for (int i = 0; i < 100; i++) {
    const char* e = j_at(list, i);
    if (!e) break;
    if (i) out += ',';
    out += '{';
    bool first = true;
    for (auto& [k, n] : kTexts) {
      if (!first) out += ',';
      first = false;
      out += js(k) + ":" + js(j_str(j_get(e, k), n));
    }
    for (const char* k : kNums) out += "," + js(k) + ":" + std::to_string(j_num(j_get(e, k), 0));
    for (const char* k : kFlags) out += "," + js(k) + ":" + (j_true(j_get(e, k)) ? "true" : "false");
    out += '}';
  }
  out += "]}";
  relay().chat_list_last = out;
  desk_main_page_post(out);
}

void dbg_ask(const char* line) {
  long long rid = nget(line, "rid", 0);
  desk_main_page_post("{\"t\":\"dbg.sidebar\",\"rid\":" + std::to_string(rid) + "}");
  const std::string& kept = relay().chat_list_last;
  std::string m =
      "{\"t\":\"h.dbg.app\",\"rid\":" + std::to_string(rid) + ",\"bridge\":" + (kept.empty() ? "null" : kept) + "}";
  if (m.find('\n') == std::string::npos) to_host(m);
}

}  // namespace agents

using namespace agents;

int desk_agents_chat_message(const char* kind, const char* line) {
  if (!kind || strncmp(kind, "others.", 7)) return 0;
  if (!desk_agents_on() || !line) return 1;
  std::string k = kind;
  std::string prov = sget(line, "provider", 16), sid = sget(line, "sid", 120), view = sget(line, "view", 16);
  if (k == "others.list") {
    hello_when_needed();
    to_host("{\"t\":\"h.sessions\"}");
  } else if (k == "others.view") {
    desk_agents_open(view.c_str());
  } else if (k == "others.back") {
    desk_tabs_inline_close();
  } else if (k == "others.sidew") {
    const char* w = j_get(line, "w");
    const char* closed = j_get(line, "closed");
    desk_tabs_side_width(static_cast<int>(j_num(w, 272)), !closed ? -1 : j_true(closed) ? 1 : 0);
  } else if (k == "others.hole") {
    desk_tabs_page_cut(static_cast<int>(j_num(j_get(line, "x"), 0)), static_cast<int>(j_num(j_get(line, "y"), 0)),
                       static_cast<int>(j_num(j_get(line, "w"), 0)), static_cast<int>(j_num(j_get(line, "h"), 0)));
  } else if (k == "others.runs") {
    if (link().page_up && strlen(line) <= 600000) agents_page_post("{\"t\":\"agents.runs\",\"json\":" + js(line) + "}");
  } else if (k == "others.layout") {
    desk_tabs_layout_log(j_str(j_get(line, "focus"), 16).c_str(), static_cast<int>(j_num(j_get(line, "home"), 0)),
                         static_cast<int>(j_num(j_get(line, "scroll"), 0)),
                         static_cast<int>(j_num(j_get(line, "kept"), 0)));
  } else if (k == "others.dbg" || k == "others.synced") {
    if (strchr(line, '\n') || !kind_member(line, kind)) return 1;
    if (k == "others.synced") hello_when_needed();
    send_renamed(line, k == "others.dbg" ? "h.dbg.page" : "h.sess.synced");
  } else if (!id_ok(prov) || !id_ok(sid)) {
    return 1;
  } else if (k == "others.pin" || k == "others.archive" || k == "others.rename" || k == "others.delete" ||
             k == "others.collapse" || k == "others.close") {
    if (prov.empty() || sid.empty()) return 1;
    std::string name = j_str(j_get(line, "name"), 400), where = j_str(j_get(line, "where"), 200);
    bool on = j_true(j_get(line, "on"));
    hello_when_needed();
    to_host("{\"t\":\"h.sess." + k.substr(7) + "\",\"provider\":" + js(prov) + ",\"sid\":" + js(sid) +
            ",\"on\":" + (on ? "true" : "false") + ",\"name\":" + js(name) + ",\"title\":" + js(name) +
            ",\"where\":" + js(where) + "}");
  } else if (k == "others.open") {
    if (prov.empty()) return 1;
    long long tab = j_num(j_get(line, "tab"), 0);
    if (tab != 0 && desk_tabs_on()) {
      hello_when_needed();
      if (tab > 0 && tab < 2147483647LL) desk_tabs_agent_show(static_cast<int>(tab));
      return 1;
    }
    if (desk_tabs_on()) {
      hello_when_needed();
      facts().want_prov = prov;
      facts().want_sid = sid;
      desk_tabs_inline_view("resume");
      select_post("{\"t\":\"agents.select\",\"view\":\"resume\",\"provider\":" + js(prov) + ",\"sid\":" + js(sid) +
                  ",\"title\":" + js(j_str(j_get(line, "title"), 200)) + "}");
    }
    to_host("{\"t\":\"h.tab.resume\",\"provider\":" + js(prov) + ",\"sid\":" + js(sid) + "}");
  }
  return 1;
}

int desk_agents_hx_message(const char* kind, const char* line) {
  if (!kind || strncmp(kind, "hx.", 3)) return 0;
  if (!desk_agents_on() || !line || strchr(line, '\n')) return 1;
  std::string k = kind;
  if (k == "hx.bring") {
    std::string id = j_str(j_get(line, "id"), 64), project = j_str(j_get(line, "project"), 200);
    if (id.empty() || !id_ok(id) || !project_ok(project)) return 1;
    const desk_agents_env& e = desk_agents_environment();
    std::string folder = e.pick_folder;
    if (folder.empty()) {
      std::string prompt = "Pick the folder with your code. It goes into " + project + ", in a folder of your own.";
      folder = plat_pick_folder(prompt.c_str());
    }
    bring_picked(id, project, folder);
  } else if (k == "hx.nohelper") {
    hx_nohelper();
  } else if (k == "hx.restart") {
    hx_restart_asked();
  } else if (k == "hx.hello" || k == "hx.allow" || k == "hx.move" || k == "hx.call" || k == "hx.stop") {
    if (!kind_member(line, kind)) return 1;
    hello_when_needed();
    if (k == "hx.call") hx_run_add(j_str(j_get(line, "id"), 64), plat_ms());
    send_renamed(line, "h." + k);
  }
  return 1;
}

int desk_agents_xd_message(const char* kind, const char* line) {
  if (!kind || strncmp(kind, "xd.", 3)) return 0;
  std::string k = kind;
  if (k != "xd.restart" && k != "xd.term" && k != "xd.call") return 0;
  if (!line || strchr(line, '\n')) return 1;
  relay_state& r = relay();
  if (k == "xd.restart") {
    r.xd_replace = true;
    r.xd_ready_arm = true;
    helper_restart();
  } else if (k == "xd.term") {
    desk_remote_term_session(
        j_str(j_get(line, "dev"), 90).c_str(), j_str(j_get(line, "sid"), 90).c_str(), [](bool ok, const std::string&) {
          if (!ok)
            desk_main_page_post("{\"t\":\"h.xd.term\",\"ok\":false,\"error\":\"Could not open a terminal window.\"}");
        });
  } else {
    std::string id = j_str(j_get(line, "id"), 80), op = j_str(j_get(line, "op"), 24);
    if (!desk_agents_on()) {
      if (!id.empty() && id_ok(id) && id.size() < 64)
        desk_main_page_post("{\"t\":\"h.xd.reply\",\"id\":" + js(id) +
                            ",\"ok\":false,\"status\":503,\"error\":\"Agent sessions are off in this app.\"}");
      return 1;
    }
    if (!kind_prefix(line, "xd.")) return 1;
    bool warm = helper_runs() && link().xd_spoke;
    hello_when_needed();
    send_renamed(line, "h." + k);
    if (op == "hello") xd_arm_hello(id, warm);
  }
  return 1;
}

void desk_agents_tab_closed(int tab) {
  if (!desk_agents_on() || !helper_runs()) return;
  to_host("{\"t\":\"h.tab.strip\",\"tab\":" + std::to_string(tab) + ",\"on\":false}");
}
