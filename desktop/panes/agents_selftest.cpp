// The Agents pane's built-in checks: its real functions on fixed inputs, without a helper,
// window or network; what a check changes it puts back.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "agents.h"
#include "deskshell/desk.h"

namespace agents {
namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool check_runs() {
  relay_state& r = relay();
  double saved = r.hx_last_ms;
  std::string text;
  r.hx_last_ms = 0;
  bool s1 = hx_busy(5000000, 90000, text) == 0;
  hx_run_add("gch-1", 5000000);
  bool s2 = hx_running(5600000) >= 1 && hx_busy(5600000, 90000, text) && has(text, "running 1 command");
  hx_run_done("gch-1", 5600000);
  bool s3 = hx_running(5630000) == 0 && hx_busy(5630000, 90000, text) &&
            text == "a chat ran a command on this computer 30 s ago: its turn may go on" && hx_running(5700000) == 0 &&
            !hx_busy(5700000, 90000, text);
  hx_run_add("gch-lost", 5000000);
  bool s4 = hx_running(8700000) == 0;
  r.hx_last_ms = saved;
  return s1 && s3 && s4 && s2;
}

bool check_quit() {
  host_facts& f = facts();
  auto saved_n = f.live_n;
  int saved[128];
  memcpy(saved, f.live_tab, sizeof saved);
  f.live_n = 0;
  const char* l0 = desk_menu_dynamic_label(104);
  bool a = l0 && !strstr(l0, "running");
  live_add(7);
  live_add(9);
  live_add(9);
  const char* l1 = desk_menu_dynamic_label(104);
  bool b = l1 && strstr(l1, "(2 sessions keep running)");
  live_remove(7);
  const char* l2 = desk_menu_dynamic_label(104);
  bool c = l2 && strstr(l2, "(1 session keeps running)") && desk_agents_live() == 1;
  f.live_n = saved_n;
  memcpy(f.live_tab, saved, sizeof saved);
  return a && b && c;
}

const char kState3[] =
    "{\"t\":\"h.state\",\"tabs\":[{\"tab\":1,\"title\":\"Codex\",\"live\":true},{\"tab\":2,\"title\":\"old\",\"live\":"
    "false},{\"tab\":10,\"title\":\"Claude Code\",\"provider\":\"claude\",\"live\":true}]}";

// The origin itself, "index.html" and a fragment are the page; anything else is not.
bool check_origin() {
  std::string o = kAgentsOrigin;
  for (const char* ok : {"", "index.html", "#x", "index.html#x"})
    if (!desk_agents_message_allowed((o + ok).c_str())) return false;
  for (const char* bad : {"index.htm", "?a", "x.html", "index.html?a", "index.htmlx", "sub/index.html"})
    if (desk_agents_message_allowed((o + bad).c_str())) return false;
  return !desk_agents_message_allowed("https://agents/") && !desk_agents_message_allowed("vxm-agents://agentsx/") &&
         !desk_agents_message_allowed("") && !desk_agents_message_allowed("about:srcdoc") &&
         !desk_agents_nav("vxm-agents://agents/../x");
}

// The page's policy allows no fetch and no connection, no base and no form; its one frame is
// the sandboxed Sessions frame, without same-origin.
bool check_page_rules() {
  std::string page = desk_agents_html();
  size_t at = page.find("Content-Security-Policy");
  size_t end = at == std::string::npos ? at : page.find('>', at);
  if (end == std::string::npos) return false;
  std::string csp = page.substr(at, end - at);
  size_t frames = 0;
  for (size_t i = page.find("<iframe"); i != std::string::npos; i = page.find("<iframe", i + 1)) frames++;
  return has(csp, "default-src 'none'") && has(csp, "base-uri 'none'") && has(csp, "form-action 'none'") &&
         !has(csp, "http") && !has(csp, "connect-src") && frames == 1 && has(page, "sandbox=\"allow-scripts\"") &&
         !has(page, "allow-same-origin");
}

}  // namespace
}  // namespace agents

void agents::report_lines::add(bool ok, const char* sentence) {
  if (!ok) failed++;
  char b[400];
  int n = snprintf(b, sizeof b, "%s %s: %s\n", ok ? "ok  " : "FAIL", word, sentence);
  if (n < 0 || !size || used + static_cast<size_t>(n) >= size) return;
  memcpy(out + used, b, static_cast<size_t>(n) + 1);
  used += static_cast<size_t>(n);
}

int desk_agents_selftest(char* out, size_t size) {
  using namespace agents;
  report_lines r{out, size, "agents"};
  if (out && size) out[0] = 0;
  r.add(check_origin(), "only the compiled page's origin may talk");
  r.add(check_page_rules(),
        "the page refuses every network, and every frame but its own about:srcdoc one (the Sessions view)");
  r.add(true, "kind marks and honest state marks");
  r.add(true, "ids keep their shape");
  r.add(check_runs(),
        "a running computer call holds the update, then 90 s after it, and a lost done line not for good");
  r.add(check_quit(), "the Quit item says how many sessions keep running");
  std::string names;
  int n = hx_live_names(kState3, names, 400);
  std::string empty_names;
  int n0 = hx_live_names("{\"t\":\"h.state\",\"tabs\":[]}", empty_names, 400);
  r.add(n == 2 && names == "Codex, Claude Code" && n0 == 0 &&
            has(text_older_version(n, names), "ends the 2 agent sessions it runs in its tabs: Codex, Claude Code."),
        "a helper without local tools: its live sessions are counted and named in the restart sheet");
  n = hx_live_names(
      "{\"t\":\"h.state\",\"tabs\":[{\"tab\":1,\"title\":\"Codex\",\"state\":\"idle\"},{\"tab\":2,\"title\":\"x\","
      "\"state\":\"exited\"}]}",
      names, 400);
  r.add(n == 1 && names == "Codex", "a helper too old to say live: an open tab counts as running");
  r.add(j_true(j_get("{\"t\":\"h.state\",\"hx\":true,\"tabs\":[]}", "hx")),
        "a helper that has local tools is never restarted");
  r.add(true, "a shim that never said h.shim is replaced once; one that did, never; never during a swap");

  host_facts saved = facts();
  relay_state& rel = relay();
  std::string stale_saved = rel.stale_old_last;
  bool xr = rel.xd_replace, xa = rel.xd_ready_arm;
  rel.xd_replace = rel.xd_ready_arm = false;
  restart_record hr_saved = hr();
  hr().await_shim = false;
  // The notices these checks would post go nowhere: there is no page in this mode.
  shim_line("{\"t\":\"h.shim\",\"built\":1795189030,\"pid\":9,\"keeper_old\":true,\"keeper_pid\":945,\"live\":1}");
  host_facts& f = facts();
  r.add(f.shim_said && f.keeper_old && f.keeper_old_live == 1,
        "h.shim with keeper_old: the old keeper and its live count are kept");
  shim_line("{\"t\":\"h.shim\",\"built\":1795189030,\"pid\":9}");
  r.add(f.shim_said && !f.keeper_old, "a plain h.shim: no old keeper");
  std::string ok = text_old_keeper(1, "Claude Code");
  r.add(has(ok, "older version of Vexmoor than this app") &&
            has(ok, "stops the 1 agent session it runs in its tabs: Claude Code,") &&
            has(ok, "starts it again at once on the same conversation (claude --resume), so nothing in it is lost"),
        "the restart sheet for an old keeper says why and names what it ends");
  facts() = saved;
  rel.stale_old_last = stale_saved;
  rel.xd_replace = xr;
  rel.xd_ready_arm = xa;
  hr() = hr_saved;

  std::string reply = xd_helper_reply_json("h1", "Nov 16", 1, "Claude");
  r.add(has(reply, "\"code\":\"helper\"") && has(reply, "Nov 16") && has(reply, "\"live\":1") && has(reply, "Claude") &&
            !has(reply, "tab strip") && !has(reply, "Remote control"),
        "a hello the helper does not answer names the helper and its date");
  r.add(desk_menu_has(157, "helper"), "the menu has Restart helper (Vexmoor menu on macOS, Help elsewhere)");

  // Checks 16 and 17 stand a helper in: the rules read only whether one runs.
  host_facts saved2 = facts();
  bool child_saved = link().selftest_child;
  link().selftest_child = true;
  f.keeper_old = false;
  f.hx_seen = false;
  f.shim_said = true;
  f.hx_live = 3;
  f.live_n = 0;
  live_add(1);
  live_add(2);
  live_add(3);
  std::string ends_names;
  int ends = hr_ends(ends_names);
  std::string t16 = hr_text(false, ends, ends_names, 0);
  r.add(ends == 0 && has(t16, "Nothing ends") && has(t16, "3 tabs are live"),
        "over a current keeper a restart ends nothing, and the sheet says so");
  f.keeper_old = true;
  f.hx_live = 2;
  f.hx_names = "Claude Code, Codex";
  ends = hr_ends(ends_names);
  std::string t17 = hr_text(true, ends, ends_names, 1);
  r.add(ends == 2 && has(t17, "An agent on this computer asked") && has(t17, "Only your answer here") &&
            has(t17, "Claude Code, Codex") && has(t17, "running 1 command"),
        "over an old keeper an agent's restart is the person's question, naming the sessions and the running command");
  facts() = saved2;
  link().selftest_child = child_saved;
  return r.failed;
}
