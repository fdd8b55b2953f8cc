// The desktop app's handling of a busy helper: a fake host writes 200,000 "h.tab.out" lines of
// 1 KB; the app's link reads them on its thread and dispatches each on the main loop, while a
// 10 ms main-loop timer measures how late the loop answers. The floor is a bare thread that
// reads the same program's output from the same kind of pipe and cuts it into lines. Goals:
// the app's rate at least half the floor's, the timer never more than 50 ms late.
//
//   bench_agents_dispatch [ROUNDS]
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"

extern char** environ;

namespace {

constexpr int kLines = 200000;
constexpr int kEndPid = 424242;
using clk = std::chrono::steady_clock;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// The fake host: dispatch_host beside this program, by a script that names it with its counts.
std::string host_script() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  std::string host = std::string(self, strrchr(self, '/') - self) + "/dispatch_host";
  char dir[] = "/tmp/bench_dispatch.XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string path = std::string(dir) + "/desk-host.sh";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return {};
  fprintf(f, "#!/bin/sh\nexec '%s' %d %d \"$@\"\n", host.c_str(), kLines, kEndPid);
  fclose(f);
  chmod(path.c_str(), 0755);
  return path;
}

struct app_run {
  double secs = 0, late_ms = 0;
};

// The app's own path: the link's reader thread, a post per line, the dispatcher on this loop.
app_run app_round(bool first) {
  agents::facts().shim_pid = 0;
  app_run r;
  clk::time_point t0 = clk::now(), tick = t0;
  bool done = false;
  struct timer_ctx {
    clk::time_point* tick;
    double* late;
    bool* done;
  } ctx{&tick, &r.late_ms, &done};
  guint id = g_timeout_add(
      10,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<timer_ctx*>(p);
        clk::time_point now = clk::now();
        double late = std::chrono::duration<double, std::milli>(now - *c->tick).count() - 10;
        if (!*c->done) *c->late = std::max(*c->late, late);
        *c->tick = now;
        return G_SOURCE_CONTINUE;
      },
      &ctx);
  if (first) agents::hello_when_needed();
  else agents::helper_restart();
  while (agents::facts().shim_pid != kEndPid && since(t0) < 300) g_main_context_iteration(nullptr, TRUE);
  r.secs = since(t0);
  done = true;
  g_source_remove(id);
  return r;
}

// The floor: the same program on a pipe, read by a bare thread that cuts lines.
double bare_round(const char* self) {
  int out[2], in[2];
  if (pipe(out) || pipe(in)) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("desk-host"), nullptr};  // as the app starts it
  clk::time_point t0 = clk::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self, &fa, nullptr, argv, environ)) return 0;
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(in[0]);
  double secs = 0;
  std::thread reader([&] {
    std::vector<char> chunk(65536);
    std::string part;
    long lines = 0;
    ssize_t n;
    while ((n = read(out[0], chunk.data(), chunk.size())) > 0) {
      size_t start = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); i++) {
        if (chunk[i] != '\n') continue;
        part.append(chunk.data() + start, i - start);
        std::string line = std::move(part);
        part.clear();
        lines++;
        start = i + 1;
        if (lines == kLines + 1) {
          secs = since(t0);
          return;
        }
      }
      part.append(chunk.data() + start, n - start);
    }
  });
  reader.join();
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
  std::string script = host_script();
  if (script.empty()) return 1;
  const char* self = script.c_str();
  setenv("VEXMOOR_VXM_CLI", self, 1);
  std::vector<double> app, bare, late;
  for (int i = 0; i < rounds; i++) {
    // The order changes from round to round.
    bool app_first = i % 2 == 0;
    if (!app_first) bare.push_back(bare_round(self));
    app_run a = app_round(i == 0);
    app.push_back(a.secs);
    late.push_back(a.late_ms);
    if (app_first) bare.push_back(bare_round(self));
    printf("round %d: app %.3f s (timer at most %.1f ms late), bare reader %.3f s\n", i + 1, a.secs, a.late_ms,
           bare.back());
  }
  desk_agents_stop();
  unlink(self);
  rmdir(script.substr(0, script.rfind('/')).c_str());
  double mb = kLines * 1024.0 / 1e6;
  double ra = kLines / median(app) / 1e3, rb = kLines / median(bare) / 1e3;
  double best_a = kLines / *std::min_element(app.begin(), app.end()) / 1e3;
  double best_b = kLines / *std::min_element(bare.begin(), bare.end()) / 1e3;
  double worst = *std::max_element(late.begin(), late.end());
  printf(
      "app dispatch %.0f k lines/s (%.0f MB/s), bare reader %.0f k lines/s (%.0f MB/s): %.2fx (goal at least 0.5x)\n",
      ra, mb / median(app), rb, mb / median(bare), ra / rb);
  printf("best rounds: app %.0f k lines/s, bare reader %.0f k lines/s: %.2fx\n", best_a, best_b, best_a / best_b);
  printf("main-loop timer: a round's worst lateness %.1f ms (median), %.1f ms over all rounds (goal at most 50 ms)\n",
         median(late), worst);
  printf(
      "bench-row: desktop app dispatch of 200k 1 KB host lines, medians (goal 0.5x) | %.0f k lines/s | bare reader "
      "%.0f k lines/s | %.2fx\n",
      ra, rb, ra / rb);
  printf(
      "bench-row: desktop app dispatch of 200k 1 KB host lines, best rounds | %.0f k lines/s | bare reader %.0f k "
      "lines/s | %.2fx\n",
      best_a, best_b, best_a / best_b);
  printf(
      "bench-row: desktop app 10 ms timer meanwhile, worst lateness (median of rounds; all) | %.1f ms; %.1f ms | goal "
      "50 ms | -\n",
      median(late), worst);
  return 0;
}
