// Restarting the helper: from Help > Restart helper... or from `vxm desk helper restart`, which
// an agent may run. A restart that would end sessions is only ever the person's Yes; chat
// commands still running are waited for; every step is written for `vxm` to read.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "plat/proc.h"
#include "platgtk/plat.h"

namespace agents {

restart_record& hr() {
  static restart_record r;
  return r;
}

namespace {

const char* const kPhase[] = {"idle", "asked", "declined", "waiting", "restarted", "error"};
const char* const kSrc[] = {"menu", "cli", "auto"};
enum { P_IDLE, P_ASKED, P_DECLINED, P_WAITING, P_RESTARTED, P_ERROR };
enum { S_MENU, S_CLI, S_AUTO };

std::string data_file(const char* name) { return std::string(desk_data_dir()) + "/" + name; }
const char* b(bool v) { return v ? "true" : "false"; }

void write_restart_file() {
  restart_record& r = hr();
  std::string m = std::string("{\"phase\":") + js(kPhase[r.phase]) + ",\"src\":" + js(kSrc[r.src]) +
                  ",\"at\":" + std::to_string(static_cast<long long>(time(nullptr))) +
                  ",\"new_shim_pid\":" + std::to_string(r.phase == P_RESTARTED ? r.new_shim_pid : 0) +
                  ",\"old_shim_pid\":" + std::to_string(r.old_shim_pid) + ",\"req\":" + js(r.req) +
                  ",\"line\":" + js(r.line) + "}\n";
  plat_write_secret(data_file("helper-restart.json").c_str(), m.c_str());
}

void hr_write_state(const std::string& req) {
  host_facts& f = facts();
  restart_record& r = hr();
  std::string names;
  int ends = hr_ends(names);
  bool runs = helper_runs();
  std::string m = "{\"pid\":" + std::to_string(plat::currentPid()) + ",\"helper\":" + b(runs) +
                  ",\"shim_pid\":" + std::to_string(f.shim_pid) + ",\"shim_built\":" + std::to_string(f.shim_built) +
                  ",\"shim_mine\":" + b(runs && r.shim_mine) +
                  ",\"shim_since\":" + std::to_string(runs ? r.shim_since : 0) + ",\"keeper_old\":" + b(f.keeper_old) +
                  ",\"live\":" + std::to_string(f.live_n) + ",\"ends\":" + std::to_string(ends) +
                  ",\"running_cmds\":" + std::to_string(hx_running(plat_ms())) + ",\"asking\":" + b(r.asking) +
                  ",\"local_tools\":" + b(f.hx_seen) + ",\"req\":" + js(req) +
                  ",\"version\":" + js(desk_update_version() ? desk_update_version() : "") +
                  ",\"app_vxm\":" + js(find_cli()) + ",\"ends_names\":" + js(names) + "}\n";
  plat_write_secret(data_file("helper.json").c_str(), m.c_str());
}

void hr_go() {
  restart_record& r = hr();
  host_facts& f = facts();
  int live = f.live_n;
  r.old_shim_pid = f.shim_pid;
  r.new_shim_pid = 0;
  r.waiting = false;
  char line[700];
  if (f.keeper_old) {
    f.keeper_old = false;
    to_host("{\"t\":\"k.replace\"}");
    int n = f.hx_live > 1 ? f.hx_live : 1;
    snprintf(line, sizeof line,
             "Restarted Vexmoor's helper: the keeper from an older Vexmoor stopped, and its %d session%s start again "
             "on the same conversation in the new one",
             n, n == 1 ? "" : "s");
  } else {
    helper_restart();
    snprintf(line, sizeof line,
             "Restarted Vexmoor's helper (its link pid %d); the session keeper kept %s%d live tab%s running",
             r.old_shim_pid, live ? "all " : "", live, live == 1 ? "" : "s");
  }
  desk_main_page_post("{\"t\":\"h.hx.restarted\"}");
  r.await_shim = true;
  hr_set(P_RESTARTED, line);
}

void hr_answer(bool ok) {
  restart_record& r = hr();
  r.asking = false;
  if (ok) hr_go();
  else
    hr_set(P_DECLINED, r.src == S_CLI ? "Declined: the person said No on this computer's screen; nothing was restarted"
                                      : "Not restarted");
}

void restart_request(int src, const std::string& req) {
  restart_record& r = hr();
  if (r.asking) {
    if (!req.empty()) {
      r.req = req;
      hr_set(P_ASKED, r.line);
    }
    return;
  }
  r.src = src;
  r.req = req;
  if (!desk_agents_on()) {
    hr_set(P_ERROR, "Agents are off in this copy of Vexmoor, so it runs no helper");
    return;
  }
  if (!helper_runs()) {
    hello_when_needed();
    if (helper_runs()) {
      r.await_shim = true;
      r.new_shim_pid = 0;
      hr_set(P_RESTARTED, "Started Vexmoor's helper (none was running)");
    } else {
      hr_set(P_ERROR, "Could not start Vexmoor's helper (vxm desk-host)");
    }
    return;
  }
  std::string names;
  int ends = hr_ends(names);
  int running = hx_running(plat_ms());
  if (src == S_MENU || ends != 0) {
    std::string text = hr_text(src == S_CLI, ends, names, running);
    const desk_agents_env& e = desk_agents_environment();
    if (desk_test_hooks() && e.confirm_file_set) plat_write_file(e.confirm_file.c_str(), text.c_str());
    r.asking = true;
    hr_set(P_ASKED, src == S_CLI ? "Asked: a sheet on this computer's screen asks the person; only their Yes "
                                   "restarts the helper"
                                 : "Asked in a sheet");
    const char* choices[2] = {"Restart helper", ends != 0 ? "Not now" : "Cancel"};
    hr_answer(plat_choose("Restart Vexmoor's helper?", text.c_str(), choices, 2) == 0);
    return;
  }
  if (!running) {
    hr_go();
    return;
  }
  r.waiting = true;
  r.wait_until = plat_ms() + 60000;
  char line[300];
  snprintf(line, sizeof line, "Waiting: a chat is running %d command%s on this computer; the restart runs when %s",
           running, running == 1 ? "" : "s", running == 1 ? "it ends" : "they end");
  hr_set(P_WAITING, line);
}

// "helper.req": one line, a verb and a request id.
void read_request() {
  std::string path = data_file("helper.req");
  char buf[100];
  size_t n = plat_read_file(path.c_str(), buf, sizeof buf);
  if (!n) return;
  plat_delete_file(path.c_str());
  std::string text(buf, n);
  size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text.resize(nl);
  size_t sp = text.find(' ');
  std::string verb = text.substr(0, sp), id = sp == std::string::npos ? "" : text.substr(sp + 1);
  // A request id only ever names a request: anything else is no request.
  if (verb.size() > 11 || id.size() > 47 || !id_ok(id)) return;
  if (verb == "restart") restart_request(S_CLI, id);
  else if (verb == "status") hr_write_state(id);
}

void hr_tick() {
  read_request();
  restart_record& r = hr();
  if (r.waiting && r.phase == P_WAITING) {
    if (hx_running(plat_ms()) == 0) {
      r.waiting = false;
      r.src = S_CLI;
      hr_go();
    } else if (plat_ms() > r.wait_until) {
      r.waiting = false;
      hr_set(P_ERROR,
             "Not restarted: a chat's command on this computer still runs after a minute; try again when it ends");
    }
  }
  // Every helper on this platform is the app's own, so none is ever restarted unasked.
}

}  // namespace

void hr_set(int phase, const std::string& line) {
  restart_record& r = hr();
  r.phase = phase;
  r.line = line.substr(0, 699);
  write_restart_file();
  hr_write_state(r.req);
}

void hr_shim_seen(int pid) {
  restart_record& r = hr();
  if (!r.await_shim) return;
  r.await_shim = false;
  if (r.phase != P_RESTARTED) return;
  r.new_shim_pid = pid;
  char b[800];
  snprintf(b, sizeof b, "%s; new link pid %d", r.line.c_str(), pid);
  hr_set(P_RESTARTED, b);
}

int hr_ends(std::string& names) {
  host_facts& f = facts();
  names = f.hx_names;
  if (!helper_runs()) {
    names.clear();
    return 0;
  }
  if (f.keeper_old) return f.hx_live > 0 ? f.hx_live : (f.keeper_old_live > 1 ? f.keeper_old_live : 1);
  if (!f.shim_said && !f.state_hx && !f.hx_seen) return f.hx_live;
  names.clear();
  return 0;
}

std::string hr_text(bool agent, int ends, std::string_view names, int running) {
  std::string t;
  if (agent) t = "An agent on this computer asked to restart Vexmoor's helper. Only your answer here restarts it.\n\n";
  char b[600];
  if (ends != 0 && facts().keeper_old) {
    t += text_old_keeper(ends, names);
  } else if (ends != 0) {
    t += "Vexmoor's helper on this computer is from before the session keeper, so its tabs end with it.\n\nRestarting "
         "it ends ";
    if (ends < 0) {
      t += "any agent sessions it still runs in its tabs.";
    } else {
      snprintf(b, sizeof b, "the %d agent session%s it runs%s%s.", ends, ends == 1 ? "" : "s",
               names.empty() ? "" : ": ", std::string(names).c_str());
      t += b;
    }
    t += std::string(" You can resume ") + (ends == 1 ? "it" : "them") + " from the Agents page.";
  } else {
    int live = facts().live_n;
    snprintf(b, sizeof b,
             "Nothing ends: the session keeper keeps %s running, and the helper reconnects to it in about a second.",
             live ? "every tab" : "the tabs");
    t += b;
    if (live) {
      snprintf(b, sizeof b, " (%d tab%s live now.)", live, live == 1 ? " is" : "s are");
      t += b;
    }
  }
  if (running > 0) {
    snprintf(b, sizeof b, "\n\nA chat is running %d command%s on this computer now; the chat may miss %s last output.",
             running, running == 1 ? "" : "s", running == 1 ? "its" : "their");
    t += b;
  }
  return t.substr(0, 1999);
}

void hr_thread_start() {
  desk_worker([] {
    do desk_post_ui([] { hr_tick(); });
    while (plat_sleep_ms(1000));
  });
}

}  // namespace agents

void desk_agents_helper_menu() { agents::restart_request(0, ""); }
