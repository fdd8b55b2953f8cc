// A running tab: its output into the `Term`, bytes and sizes to its program, switching and
// closing tabs, tearing a program down, and the notices the reader threads send.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <deque>
#include <mutex>

#include "plat/fs.h"
#include "termapp/config.h"
#include "termapp/media_panes.h"
#include "plat/pty.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"
#include "render/grid.h"
#include "render/panel.h"
#include "termapp/tab.h"
#include "termapp/window_link.h"
#include "ui/grid_actions.h"

namespace {

std::mutex g_note_mu;
std::atomic<void (*)()> g_note_wake{nullptr};
std::deque<std::pair<int, uint32_t>> g_notes;
plat::Event g_note_event;

std::mutex g_down_mu;
std::vector<std::jthread> g_downs;

/// Waits for a process to end, at most `ms`; true when it ended.
bool wait_end(plat::Process& p, int ms) {
  if (!p.pidfd.valid()) return true;
  int fd = p.pidfd.get();
  return plat::pollReadable(std::span<const int>(&fd, 1), ms) == 0;
}

/// The output log of every child (VEXMOOR_TERM_VTLOG): the bytes, and an index line per drain.
struct VtLog {
  FILE* log = nullptr;
  FILE* idx = nullptr;
  long long offset = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  VtLog() {
    if (!plat::hasEnv("VEXMOOR_TERM_VTLOG")) return;
    std::string dir = plat::tempDir();
    log = fopen((dir + "/vexmoor-vt.log").c_str(), "wb");
    idx = fopen((dir + "/vexmoor-vt.idx").c_str(), "w");
  }
  void add(const std::string& bytes) {
    if (!log || !idx) return;
    fwrite(bytes.data(), 1, bytes.size(), log);
    fflush(log);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    fprintf(idx, "%.2f %lld %d\n", ms, offset, static_cast<int>(bytes.size()));
    fflush(idx);
    offset += static_cast<long long>(bytes.size());
  }
};

VtLog& vt_log() {
  static VtLog l;
  return l;
}

}  // namespace

uint32_t now_ms() { return term_tick(); }

void post_notice(int kind, uint32_t id) {
  {
    std::lock_guard lk(g_note_mu);
    g_notes.emplace_back(kind, id);
  }
  g_note_event.signal();
  if (auto wake = g_note_wake.load()) wake();
}

void set_notice_wake(void (*wake)()) { g_note_wake = wake; }

std::vector<std::pair<int, uint32_t>> take_notices() {
  g_note_event.drain();
  std::lock_guard lk(g_note_mu);
  std::vector<std::pair<int, uint32_t>> out(g_notes.begin(), g_notes.end());
  g_notes.clear();
  return out;
}

int pump_notices(int timeout_ms) {
  int fd = g_note_event.fd();
  plat::pollReadable(std::span<const int>(&fd, 1), timeout_ms);
  g_note_event.drain();
  std::deque<std::pair<int, uint32_t>> notes;
  {
    std::lock_guard lk(g_note_mu);
    notes.swap(g_notes);
  }
  for (auto [kind, id] : notes) {
    if (kind == NOTE_OUTPUT) {
      // A spare's output waits for it to be taken.
      if (int i = tab_index(id); i >= 0) {
        Tab* t = tabReg().g_tabs[i];
        tab_drain(t);
        if (i != tabReg().g_active) t->unseen = 1;
      }
    } else if (kind == NOTE_EXITED) {
      on_tab_exit(id);
    }
  }
  return static_cast<int>(notes.size());
}

int tab_index(uint32_t id) {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (tabReg().g_tabs[i]->id == id) return i;
  return -1;
}

int tab_drain(Tab* t) {
  std::string got;
  {
    std::lock_guard lk(t->lock);
    got.swap(t->pend);
    t->posted = 0;
  }
  if (got.empty()) return 0;
  vt_log().add(got);
  tab_feed(t, got.data(), got.size());
  return static_cast<int>(got.size());
}

void tab_feed(Tab* t, const char* data, size_t len) {
  t->hold_forced = 0;
  uint32_t now = now_ms();
  if (t->hold_since) {
    // The program's first output after a size change meets a `Term` of that size.
    uint32_t rtt = std::max<uint32_t>(now - t->hold_since, 1);
    t->rtt_avg = t->rtt_avg ? (3 * t->rtt_avg + rtt) / 4 : rtt;
    t->hold_since = 0;
    t->settle_at = t->term.cursor_on ? std::max<uint32_t>(now, 1) : 0;
    term_resize(&t->term, t->hold_cols, t->hold_rows);
  }
  vt_feed(&t->term, data, len);
  if (t->settle_at) {
    if (!t->term.cursor_on && now - t->settle_at < 50) return;
    t->settle_at = 0;
  }
  if (t->want_cols && (t->term.cols != t->want_cols || t->term.rows != t->want_rows))
    tab_tell(t, t->want_cols, t->want_rows);
}

void tab_tell(Tab* t, int cols, int rows) {
  if (t->has_pty && t->in_w.valid()) {
    (void)plat::resizePty(t->in_w.get(), cols, rows);
  } else if (t->piped && !t->exited) {
    char esc[48];
    int n = snprintf(esc, sizeof esc, "\033]7720;%d;%d\a", rows, cols);
    tab_write(t, esc, static_cast<size_t>(n));
  }
  // Without the pane grid the `Term` follows in the same call.
  term_resize(&t->term, cols, rows);
}

void tab_fit(Tab* t) {
  t->want_cols = tabReg().g_cols;
  t->want_rows = tabReg().g_rows;
  // In the pane grid a shown tab takes its pane's size.
  int pc = 0, pr = 0, px = 0, py = 0;
  if (term::grid_pane_of(t->id, &pc, &pr, &px, &py)) {
    t->want_cols = std::clamp(pc, 1, 1000);
    t->want_rows = std::clamp(pr, 1, 500);
  }
  if (t->hold_since) {
    tab_drain(t);
    if (t->hold_since) {
      t->hold_since = 0;
      term_resize(&t->term, t->hold_cols, t->hold_rows);
    }
  }
  t->settle_at = 0;
  if (t->term.cols == t->want_cols && t->term.rows == t->want_rows) return;
  tab_drain(t);
  tab_tell(t, t->want_cols, t->want_rows);
}

void activate(int i) {
  if (i < 0 || i >= tabReg().g_ntabs) return;
  term::chrome_preview_cancel();
  Tab* t = tabReg().g_tabs[i];
  if (t->term.reflow_pending) {
    reflow_main(&t->term, t->term.cols, t->term.rows, 0);
    t->term.changed = 1;
  }
  tabReg().g_active = i;
  tab_fit(t);
  t->unseen = 0;
  t->attn = 0;
}

void close_tab(int i) {
  if (i < 0 || i >= tabReg().g_ntabs) return;
  term::chrome_preview_cancel();
  Tab* t = tabReg().g_tabs[i];
  if (t->kind == KIND_BROWSER) windowLink().browser_tab_closed(t->id);
  for (int k = i; k < tabReg().g_ntabs - 1; k++) tabReg().g_tabs[k] = tabReg().g_tabs[k + 1];
  tabReg().g_ntabs--;
  tabReg().g_tabs[tabReg().g_ntabs] = nullptr;
  if (tabReg().g_ntabs == 0) {
    if (!t->help && t->kind != KIND_BROWSER) {
      std::string f = t->term.cwd[0] ? t->term.cwd : t->folder;
      if (!f.empty()) snprintf(cfgState().g_last_dir, sizeof cfgState().g_last_dir, "%s", f.c_str());
    }
    config_save();
  }
  teardown_later(t);
  if (tabReg().g_ntabs == 0) {
    tabReg().g_active = 0;
    cfgState().g_window_done = 1;
    return;
  }
  int pos = tabReg().g_active;
  if (i < tabReg().g_active || pos >= tabReg().g_ntabs) pos--;
  activate(std::max(pos, 0));
}

void tab_teardown(Tab* t) {
  if (!t) return;
  tab_threads_join(t);
  if (t->proc.pid > 0 && !t->reaped) {
    const int pid = t->proc.pid;
    // Closing the terminal (or a piped program's input) asks the program to end.
    t->in_w.reset();
    if (!wait_end(t->proc, 2000)) {
      if (t->has_pty)
        for (int p : plat::sessionMembers(pid)) plat::killPid(p, plat::sigKill);
      else plat::killGroup(pid, plat::sigKill);
      plat::killPid(pid, plat::sigKill);
    }
    plat::waitProcess(t->proc);
  }
  t->in_w.reset();
  t->out_r.reset();
  t->status.reset();
  term_free(&t->term);
  delete t;
}

void teardown_later(Tab* t) {
  std::lock_guard lk(g_down_mu);
  g_downs.emplace_back([t] { tab_teardown(t); });
}

void teardown_join_all() {
  std::vector<std::jthread> downs;
  {
    std::lock_guard lk(g_down_mu);
    downs.swap(g_downs);
  }
  downs.clear();
}

int update_busy() {
  int any = 0;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    if (t->kind == KIND_BROWSER) {
      any |= t->busy;
      continue;
    }
    const Term& m = t->term;
    int busy;
    if (m.ps_state) busy = m.ps_state == 2;
    else if (m.progress == 1 || m.progress == 3) busy = 1;
    else busy = m.spin_count >= 2 && now_ms() - m.spin_tick < 1500;
    t->last_status = m.ps_state;
    // A tab that turns idle away from the person asks for a look.
    if (t->busy && !busy && !(i == tabReg().g_active && tabReg().g_has_focus)) t->attn = 1;
    t->busy = busy;
    any |= busy;
  }
  // The media panes' own waits run the same spinner: a clip being saved, and once the music
  // row is on, a stream buffering or a feed being fetched.
  if (MediaPanes* m = media_panes()) {
    if (m->camera().state() == panes::kCamSaving) any = 1;
    const panes::MusicPane& mp = m->music().pane();
    if (term::panelState().g_music_enabled && (mp.buffering() || mp.fetching())) any = 1;
  }
  return any;
}
