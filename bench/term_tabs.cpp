// bench_term_tabs: a windowless terminal tab's throughput and the terminal's resize costs.
//   1. `cat` of a 50 MB mixed file in a shell tab: MB/s until the end marker shows in the
//      `Term`, against the same bytes read from a bare pty and dropped.
//   2. The resize benchmark's series (1 and 16 tabs with full scrollback).
//   3. `term_resize` 120 -> 80 columns after 5000 and 100000 fed lines (the ring is full at
//      20000): the tail reflow, the settle of the rest, and a full re-cut.
// Reports only; nothing here fails.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "termapp/config.h"
#include "plat/fs.h"
#include "plat/pty.h"
#include "termapp/start.h"
#include "termapp/tab.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string make_input(size_t bytes) {
  const char* words[] = {"plain", "\033[1mbold\033[0m", "\033[38;5;208mcolour\033[0m", "日本語", "→",
                         "✓",     "scrollback"};
  std::string s;
  s.reserve(bytes + 256);
  uint32_t x = 7;
  while (s.size() < bytes) {
    x = x * 1103515245u + 12345u;
    int n = static_cast<int>((x >> 16) % 18);
    for (int k = 0; k < n; k++) {
      x = x * 1103515245u + 12345u;
      s += words[(x >> 16) % 7];
      s += ' ';
    }
    s += "\n";
  }
  return s;
}

bool screen_has(const Tab* t, const char* mark) {
  for (int y = 0; y < t->term.rows; y++) {
    const Cell* row = t->term.grid[t->term.alt][y];
    std::string s;
    for (int x = 0; x < t->term.cols; x++) s += row[x].cp < 0x80 && row[x].cp ? static_cast<char>(row[x].cp) : ' ';
    if (s.find(mark) != std::string::npos) return true;
  }
  return false;
}

void tab_cat(const std::string& file, size_t bytes) {
  Tab* t = tab_create_ex(nullptr, 0, KIND_SHELL, nullptr, nullptr, nullptr, 0);
  if (!t) return;
  tabReg().g_tabs[tabReg().g_ntabs++] = t;
  auto start = Clock::now();
  while (t->term.nmarks == 0 && ms_since(start) < 10000) pump_notices(20);
  // The marker is made by printf, so the typed line itself never shows it.
  std::string cmd = "cat '" + file + "'; printf '%s-%s\\n' VEXMOOR BENCHEND\r";
  auto t0 = Clock::now();
  tab_write(t, cmd.data(), cmd.size());
  while (!screen_has(t, "VEXMOOR-BENCHEND") && ms_since(t0) < 120000) pump_notices(5);
  double ms = ms_since(t0);
  printf("cat %.1f MB in a tab: %.0f ms, %.1f MB/s\n", bytes / 1e6, ms, bytes / 1000.0 / ms);
  tabReg().g_ntabs = 0;
  teardown_later(t);
  teardown_join_all();
}

void bare_pty_cat(const std::string& file, size_t bytes) {
  plat::SpawnOptions o;
  o.program = "cat";
  o.args = {file};
  plat::PtyProcess pp;
  auto t0 = Clock::now();
  if (plat::spawnPty(o, 120, 34, pp)) return;
  std::vector<char> buf(65536);
  for (;;) {
    plat::IoResult r = plat::readSome(pp.master.get(), buf);
    if (r.n <= 0) break;
  }
  double ms = ms_since(t0);
  plat::waitProcess(pp.proc);
  printf("cat %.1f MB on a bare pty to nowhere: %.0f ms, %.1f MB/s\n", bytes / 1e6, ms, bytes / 1000.0 / ms);
}

void resize_costs(int lines) {
  for (int full = 0; full < 2; full++) {
    Term t{};
    if (!term_init(&t, 120, 40)) return;
    bench_fill(&t, lines);
    engineState().g_reflow_all = full;
    auto t0 = Clock::now();
    term_resize(&t, 80, 40);
    double resize = ms_since(t0);
    engineState().g_reflow_all = 0;
    auto t1 = Clock::now();
    bench_settle(&t);
    double settle = ms_since(t1);
    printf("term_resize 120->80 after %6d lines (%5d kept), %s: %8.2f ms, then settle %8.2f ms\n", lines, t.hist_count,
           full ? "full re-cut" : "tail reflow", resize, settle);
    term_free(&t);
  }
}

}  // namespace

int main() {
  std::string root = plat::makeTempDir(plat::tempDir() + "/vexmoor-bench-").value_or("");
  if (root.empty()) return 1;
  cfgState().g_cfg_dir = root + "/cfg";
  launchCfg().g_self_exe = VEXMOOR_BIN;
  snprintf(launchCfg().g_start_dir, sizeof launchCfg().g_start_dir, "%s", root.c_str());
  startup_files_and_env(plat::environment());

  const size_t bytes = 50'000'000;
  std::string file = root + "/mixed.txt";
  (void)base::writeFileAtomic(file, make_input(bytes), 0600);
  bare_pty_cat(file, bytes);
  tab_cat(file, bytes);

  std::string report = root + "/bench-resize.txt";
  bench_resize(report.c_str());
  if (auto text = base::readFile(report)) fputs(text->c_str(), stdout);

  resize_costs(5000);
  resize_costs(100000);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
