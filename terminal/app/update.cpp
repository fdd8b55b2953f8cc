// The terminal's updates: start-up, the healthy report, the tick, the mark and the swap.
#include "termapp/update.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "render/panel.h"
#include "platgui/window.h"
#include "render/fonts.h"
#include "render/settings.h"
#include "render/views.h"
#include "render/winstate.h"
#include "termapp/config.h"
#include "termapp/handover.h"
#include "termapp/pipe.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termapp/tasks.h"
#include "termapp/window.h"
#include "window_proc.h"

// The version and the update key this build carries, as plain bytes in the file, so that a
// copy of the program can be stamped with another version or key (scripts/stamp-update.py).
#ifndef VEXMOOR_UPDATE_KEY
#define VEXMOOR_UPDATE_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif
extern "C" {
[[gnu::used]] const char VU_VERSION_BLOB[64] = "VEXMOOR-UPDATE-VERSION=0.1.0";
[[gnu::used]] const char VU_KEY_BLOB[84] = "VEXMOOR-UPDATE-KEY=" VEXMOOR_UPDATE_KEY;
}

namespace {

constexpr size_t kVersionMarker = 23, kKeyMarker = 19;

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double env_number(const char* name, double def) {
  std::string v = plat::getEnv(name);
  if (v.empty()) return def;
  char* end = nullptr;
  double d = strtod(v.c_str(), &end);
  return end && *end == 0 && d >= 0 ? d : def;
}

TermUpdate* s_bound = nullptr;

std::string mode_of_bound() { return s_bound ? vu_mode_get(s_bound->cfg) : "off"; }
void set_mode_of_bound(const char* mode) {
  if (s_bound) vu_mode_set(s_bound->cfg, mode);
}

// Starts the program at the target path again with this start's arguments, detached; the
// process to follow when `keep` is given.
bool restart(const TermUpdate& u, plat::Process* keep) { return start_detached(u.args, "", keep); }

// Every tab but browser tabs runs a live program whose terminal can be passed on, and there
// is one at least.
bool tabs_can_move() {
  int live = 0;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    if (t->kind == KIND_BROWSER) continue;
    if (t->help || t->exited || t->piped || !hpcon_parts(t)) return false;
    live++;
  }
  return live > 0;
}

// What a silent swap needs beyond that: no tab holds pictures, which do not travel.
bool tabs_ready() {
  if (!tabs_can_move()) return false;
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (tabReg().g_tabs[i]->term.gfx.nimages > 0) return false;
  return true;
}

bool window_busy() {
  return term::viewsState().g_settings_open || term::pointerState().g_sel_drag || term::pointerState().g_sb_drag ||
         term::panelState().g_panel_dragging || term::winState().g_nc_press;
}

void set_mark(TermUpdate& u, bool on) {
  if (u.mark_on == on) return;
  u.mark_on = on;
  term::winState().g_vu_mark_on = on ? 1 : 0;
  invalidate();
}

// The live swap: every tab goes to the build at the target path, which ends this process.
void swap(TermUpdate& u, int action, const std::string& v) {
  if (action == 1 && !vu_install(u.cfg)) return;
  std::string reason;
  if (reload_into(u.cfg.target, reason)) {
    vu_mark_healthy(u.cfg, v, false);
    winproc::proc().handed_over = true;
    return;
  }
  if (action == 1) {
    vu_rollback(u.cfg, v, reason);
  } else {
    // The build is another window's, healthy there: it stays, and the person is offered it
    // through the mark instead of a silent try every second.
    u.swap_failed = v;
    set_mark(u, true);
  }
}

std::string offered(const vu_state& s, int d) { return d == 1 ? s.avail : d == 2 ? s.installed : std::string(); }

}  // namespace

std::string build_version() { return vu_marker_text(VU_VERSION_BLOB, kVersionMarker, 40); }
std::string build_update_key() { return vu_marker_text(VU_KEY_BLOB, kKeyMarker, 64); }

void update_settings_bind(TermUpdate* u) {
  s_bound = u;
  term::updateRow().version = build_version();
  term::updateRow().mode_get = u && u->cfg.enabled ? mode_of_bound : nullptr;
  term::updateRow().mode_set = u && u->cfg.enabled ? set_mode_of_bound : nullptr;
}

int update_startup(TermUpdate& u, const std::vector<std::string>& args, bool embed, bool adopting) {
  u.args = args;
  u.adopted = adopting;
  vu_setup s;
  s.product = "term";
  s.version = build_version();
  s.key_hex = build_update_key();
  s.target = embed ? "" : launchCfg().g_self_exe;
  s.feed = plat::getEnv("VEXMOOR_UPDATE_FEED");
  s.dir = plat::getEnv("VEXMOOR_UPDATE_DIR");
  s.idle_s = env_number("VEXMOOR_UPDATE_IDLE_S", 120);
  s.check_s = env_number("VEXMOOR_UPDATE_CHECK_S", 14400);
  vu_configure(u.cfg, s);
  // Another process holding the lock (an install under way, a check recording) had it for the
  // whole wait: the start does not wait for it a second time to install, a later start does.
  const bool locked = vu_record_installed(u.cfg);
  u.lock_missed = !locked;
  u.last_input = term_tick();
  update_settings_bind(&u);
  if (!u.cfg.enabled || adopting) return -1;

  vu_state st = vu_state_load(u.cfg);
  if (vu_is_trial_start(st, u.cfg.version)) {
    if (locked && vu_count_dead_markers(u.cfg, false) >= 2) {
      vu_count_dead_markers(u.cfg, true);
      if (vu_rollback(u.cfg, u.cfg.version, "crashed at start twice")) {
        trace("update: rolled back after two dead starts");
        plat::Process child;
        if (restart(u, &child)) return 0;
      }
    } else {
      vu_marker_create(u.cfg);
    }
  }

  st = vu_state_load(u.cfg);
  if (!locked || st.mode != "auto" || vu_decide(st, u.cfg.version) != 1) return -1;
  const std::string v = st.avail;
  if (!vu_install(u.cfg)) return -1;
  plat::Process child;
  if (restart(u, &child)) {
    // The new build has 20 s to show a window that answers; its healthy report comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (vu_state_load(u.cfg).fresh_ok == v && window_answers(child.pid)) return 0;
      const int fds[1] = {child.pidfd.get()};
      if (child.pidfd.valid() && plat::pollReadable(std::span<const int>(fds, 1), 100) == 0) break;
      if (!child.pidfd.valid()) {
        plat::ExitStatus es;
        if (plat::tryWaitProcess(child, es)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    plat::killPid(child.pid, plat::sigKill);
    (void)plat::waitProcess(child);
  }
  vu_rollback(u.cfg, v, "the new build did not report healthy in time");
  return -1;
}

void update_first_frame(TermUpdate& u) {
  if (u.reported) return;
  u.reported = true;
  if (!u.cfg.enabled) return;
  // After a start that missed the lock, the first frame does not freeze the window for
  // another wait: its marker goes, and the healthy mark waits for a later start.
  vu_report_ready(u.cfg, u.adopted || u.lock_missed);
  if (!u.adopted) return;
  // The window this one took over from marks the build healthy; a swap into an installed
  // build from another window's install does the same there.
}

void update_input(TermUpdate& u) { u.last_input = term_tick(); }

void update_tick(TermUpdate& u) {
  if (!u.cfg.enabled) return;
  const double idle = double(term_tick() - u.last_input) / 1000.0;
  vu_state s = vu_state_load(u.cfg);
  const int64_t now = unix_now();
  if (vu_check_due(u.cfg, s, now)) {
    vu_lock lock(u.cfg);
    vu_state again = vu_state_load(u.cfg);
    if (lock.held() && vu_check_due(u.cfg, again, now)) {
      again.last_check = now;
      if (vu_state_save(u.cfg, again) && vu_check_begin(u.cfg)) {
        vu_config* c = &u.cfg;
        // A window task: the window's end ends the check's downloads.
        if (!app_task([c](const base::Context& ctx) { vu_check_run(*c, ctx); })) u.cfg.busy.exchange(0);
      }
    }
  }
  const int d = vu_decide(s, u.cfg.version);
  const std::string v = offered(s, d);
  int action = 0;
  bool on = false;
  if (d) {
    const bool held_back = d == 2 && u.swap_failed == v;
    if (!tabs_ready() || s.mode == "ask" || held_back) {
      on = s.dismissed != v;
    } else if (idle >= u.cfg.idle_s && !window_busy()) {
      action = d;
    }
  }
  u.mark_version = v;
  set_mark(u, on);
  if (action) swap(u, action, v);
}

int update_mark_hit(const TermUpdate& u, int x, int y) {
  if (!u.mark_on || term::fontState().g_embed || y < 0) return 0;
  int w = 0, h = 0;
  term::client_size(&w, &h);
  const int s = term::fontState().g_scale, band = term::font_cell_h(term::fontState().g_font);
  if (y >= band || x < w - 172 * s || x >= w - 138 * s) return 0;
  return x < w - 155 * s ? 1 : 2;
}

void update_mark_click(TermUpdate& u) {
  vu_state s = vu_state_load(u.cfg);
  const int d = vu_decide(s, u.cfg.version);
  // The version comes from the decision, not from what the mark showed a second ago.
  const std::string v = offered(s, d);
  u.mark_version.clear();
  set_mark(u, false);
  if (!d || !u.cfg.enabled) return;
  if (tabs_can_move()) {
    swap(u, d, v);
    return;
  }
  if (d == 1 && !vu_install(u.cfg)) return;
  if (!restart(u, nullptr)) {
    vu_rollback(u.cfg, v, "could not start the new build");
    return;
  }
  // The new build restores the session this close saves.
  winproc::close_window();
}

void update_mark_dismiss(TermUpdate& u) {
  vu_dismiss(u.cfg, u.mark_version);
  u.mark_version.clear();
  set_mark(u, false);
}

int update_status(const TermUpdate& u, const std::string& path) {
  int w = 0, h = 0;
  term::client_size(&w, &h);
  const int s = term::fontState().g_scale;
  const int band = term::fontState().g_embed ? 0 : term::font_cell_h(term::fontState().g_font);
  int x = 0, y = 0;
  if (winproc::proc().win) plat::guiWindowPosition(winproc::proc().win, &x, &y);
  Tab* t = active_tab();
  nlohmann::ordered_json j;
  j["enabled"] = u.cfg.enabled ? 1 : 0;
  j["version"] = u.cfg.version;
  j["mode"] = vu_mode_get(u.cfg);
  j["mark"] = u.mark_on ? 1 : 0;
  j["slot"] = {w - 172 * s, 0, 34 * s, band};
  j["frame"] = {x, y, x + w, y + h};
  j["client"] = {w, h};
  j["cols"] = t ? t->term.cols : 0;
  j["rows"] = t ? t->term.rows : 0;
  j["term"] = {0, 0};
  j["pid"] = plat::currentPid();
  return vu_write_atomic(path, base::jsonEncode(j)) ? 1 : 0;
}
