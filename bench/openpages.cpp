// bench_openpages: page requests of commands on this computer, answered by a desk host in this
// process (its messages go nowhere; no browser is involved).
//   1. One request through a command's broker (which forwards it to "open.sock") against the
//      same request sent to "open.sock" directly (the goal: at most 2x the direct time + 2 ms).
//   2. 1000 requests a second on "open.sock" for 2 s with the page-open log near 512 KiB, so
//      it is halved on the way (the goal: every answer under 20 ms).
// Interleaved rounds, medians, one "bench-row:" line per case. Reports only; nothing here fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/xdcall.h"
#include "base/io.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "hx/open.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace {

using namespace std::chrono_literals;
using namespace vxm;
using steady = std::chrono::steady_clock;

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One exchange on the socket: the time to its answer, or a negative time when none came.
double exchange(const std::string& path, const std::string& line) {
  auto began = steady::now();
  auto l = xdDialPath(path, 10s, line, 2s);
  if (!l) return -1;
  auto a = (*l)->readLine(1 << 20);
  return a ? ms(steady::now() - began) : -1;
}

}  // namespace

int main() {
  auto dir = plat::makeTempDir(plat::tempDir() + "/bench-open-");
  if (!dir) return 1;
  plat::setEnv("VEXMOOR_XD_DIR", *dir + "/xd");
  plat::setEnv("VEXMOOR_OPEN_LOG_SITE", "0");
  plat::setEnv("XDG_RUNTIME_DIR", *dir + "/run");
  std::filesystem::create_directories(*dir + "/run");
  auto c = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
  {
    // Discarded: the app's end is not what is measured.
    struct nowhere final : base::Writer {
      base::Error write(std::string_view) override { return {}; }
    };
    deskHost host(*c, std::make_shared<nowhere>());
    host.stateDir = *dir + "/state";
    host.home = *dir;
    host.handle("h.account", {{"t", "h.account"}, {"account", "a@x.test"}});
    host.tasks.go([&host](const base::Context&) { host.openServe(); });
    const std::string sock = *dir + "/xd/open.sock";
    for (auto end = steady::now() + 10s; plat::pathKind(sock) != plat::PathKind::socket && steady::now() < end;)
      std::this_thread::sleep_for(5ms);

    const std::string direct =
        R"({"origin":{"kind":"own","session":"b1","account":"a@x.test"},"urls":["https://e.test/p"],"where":""})"
        "\n";
    const std::string viaBroker = R"({"urls":["https://e.test/p"],"where":""})"
                                  "\n";
    const std::string state = host.stateDir;
    std::vector<double> d, b;
    for (int round = 0; round < 200; round++) {
      // A broker per request, as a command asking once makes it: its count would stop at 8.
      auto broker =
          hxOpener({"own", "b1", "a@x.test"}, [state](const openOrigin& o, const std::vector<std::string>& a,
                                                      const std::string& w) { return xdOpenBroker(state, o, a, w); });
      if (!broker) return 1;
      if (round % 2) {
        d.push_back(exchange(sock, direct));
        b.push_back(exchange(broker->path(), viaBroker));
      } else {
        b.push_back(exchange(broker->path(), viaBroker));
        d.push_back(exchange(sock, direct));
      }
    }
    const double md = median(d), mb = median(b);
    std::printf(
        "bench-row: page request through a command's broker, median (goal at most 2x direct + 2 ms) | %.3f ms | "
        "open.sock %.3f ms | %.2fx\n",
        mb, md, mb > 0 ? md / mb : 0);

    // The log just under its limit, so the run crosses it.
    {
      std::ofstream f(state + "/open-log.jsonl", std::ios::trunc);
      const std::string row =
          R"x({"ts":"2026-01-31T09:15:00Z","session":"b1","account":"a@x.test","origin":"own","asked":"pane",)x"
          R"x("target":"outside","scheme":"https","host":"e.test","result":"allowed",)x"
          R"x("reason":"device owner (no Vexmoor browser here)"})x"
          "\n";
      for (size_t n = 0; n < 520000 / row.size(); n++) f << row;
    }
    std::vector<double> lat;
    int missed = 0;
    auto next = steady::now();
    for (int i = 0; i < 2000; i++) {
      std::this_thread::sleep_until(next);
      next += 1ms;
      double t = exchange(sock, direct);
      if (t < 0) missed++;
      else lat.push_back(t);
    }
    std::sort(lat.begin(), lat.end());
    const double worst = lat.empty() ? 0 : lat.back();
    const double p99 = lat.empty() ? 0 : lat[lat.size() * 99 / 100];
    std::printf(
        "bench-row: open.sock at 1000 requests a second, log near 512 KiB, slowest answer (goal under 20 ms) | %.2f ms "
        "| limit 20 ms | %.2fx\n",
        worst, worst > 0 ? 20.0 / worst : 0);
    std::printf("open.sock: %zu answers, median %.3f ms, p99 %.3f ms, %d unanswered, log now %ju bytes\n", lat.size(),
                median(lat), p99, missed,
                static_cast<uintmax_t>(std::filesystem::file_size(state + "/open-log.jsonl")));
    host.cancel();
  }
  std::filesystem::remove_all(*dir);
  return 0;
}
