// bench_hxrun: what the desk host's run tool adds to a desktop chat's command.
//   1. A command that prints lines with the time it printed each: the delay from printing to
//      the app's "h.hx.out" holding that line, against the same lines read from a pipe (the
//      goal: under 50 ms added).
//   2. 10 MB of output through the run tool, until "h.hx.done", against the same command
//      writing into a pipe that this process drains (the goal: at least 0.8x the pipe's rate).
// Interleaved rounds, medians, one "bench-row:" line per case. Reports only; nothing here fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "core/procs.h"
#include "deskhost/host.h"
#include "hxcmd.h"
#include "plat/fd.h"
#include "plat/fs.h"

namespace {

using namespace std::chrono_literals;
using namespace vxm;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The delays since the stamps of every "STAMP ns" in `b`, taken at `at`.
void stampsIn(std::string_view b, int64_t at, std::vector<int64_t>& delays) {
  for (size_t s = 0; (s = b.find("STAMP ", s)) != std::string_view::npos; s += 6)
    delays.push_back(at - std::atoll(std::string(b.substr(s + 6, 20)).c_str()));
}

// The app's side: for every line an "h.hx.out" brings, the delay since the stamp it holds.
class appSide final : public base::Writer {
 public:
  base::Error write(std::string_view d) override {
    int64_t at = nowNs();
    std::lock_guard lk(mu);
    pending.append(d);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      size_t p = line.find("\"b64\":\"");
      if (p == std::string_view::npos) continue;
      p += 7;
      auto b = base::decodeBase64(line.substr(p, line.find('"', p) - p));
      if (!b) continue;
      bytes += b->size();
      stampsIn(*b, at, delays);
    }
    return {};
  }
  std::mutex mu;
  std::string pending;
  std::vector<int64_t> delays;
  size_t bytes = 0;
};

// The writer's own time, as the command left it in a file of its folder.
double elapsedIn(const std::string& folder) {
  auto t = base::readFile(folder + "/elapsed");
  return t ? static_cast<double>(std::atoll(t->c_str())) / 1e9 : 0;
}

// The command writing into a pipe this process drains: (the writer's time, the whole time), and
// the delay of each stamp it printed.
std::pair<double, double> throughPipe(const std::string& cmd, const std::string& folder,
                                      std::vector<int64_t>* delays = nullptr) {
  plat::Pipe p;
  if (plat::makePipe(p)) return {0, 0};
  command c = quietCommand("/bin/bash", {"-c", cmd});
  c.stdoutFd = p.write.get();
  c.dir = folder;
  auto t0 = std::chrono::steady_clock::now();
  if (c.start()) return {0, 0};
  p.write.reset();
  std::vector<char> buf(32768);
  for (;;) {
    auto r = plat::readSome(p.read.get(), buf);
    if (r.err || r.n == 0) break;
    if (delays) stampsIn(std::string_view(buf.data(), static_cast<size_t>(r.n)), nowNs(), *delays);
  }
  (void)c.wait();
  return {elapsedIn(folder), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
}

template <typename T>
double median(std::vector<T> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2])
               : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

}  // namespace

int main() {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-hxrun-").value_or("");
  if (dir.empty()) return 1;
  auto app = std::make_shared<appSide>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), app, std::make_shared<base::BufferWriter>());
  c->settings.configDir = dir + "/config";
  deskHost h(*c, app);
  h.stateDir = dir + "/state";
  h.home = dir;
  std::string folder = dir + "/proj";
  std::filesystem::create_directories(folder);
  constexpr int kRounds = 5;

  // 1. Delay per line, from the shell's stamp right before it prints to the app holding the
  // line, against the same command's lines read from a pipe. Lines 200 ms apart each come
  // after a quiet spell; lines 20 ms apart come faster than the streaming's 120 ms pace.
  struct latCase {
    const char* name;
    const char* every;
    int lines;
  };
  for (auto lc : {latCase{"lines 200 ms apart", "0.2", 20}, latCase{"lines 20 ms apart", "0.02", 100}}) {
    const std::string cmd = "for i in $(seq " + std::to_string(lc.lines) +
                            "); do echo \"STAMP $(date +%s%N)\"; sleep " + lc.every + "; done";
    std::vector<int64_t> hx, pipe;
    for (int i = 0; i < 3; i++) {
      std::vector<int64_t> got;
      auto run = [&] {
        {
          std::lock_guard lk(app->mu);
          app->delays.clear();
        }
        (void)hxCommand(h, h.ctx, "lat" + std::to_string(i), "c1", folder, cmd, 600, 0);
        std::lock_guard lk(app->mu);
        hx.insert(hx.end(), app->delays.begin(), app->delays.end());
      };
      if (i % 2 == 0) run();
      (void)throughPipe(cmd, folder, &pipe);
      if (i % 2 == 1) run();
    }
    double hm = median(hx) / 1e6, pm = median(pipe) / 1e6;
    std::sort(hx.begin(), hx.end());
    std::printf(
        "line delay, %s: %zu lines, median %.2f ms, max %.2f ms under the run tool; median %.3f ms from a pipe\n",
        lc.name, hx.size(), hm, hx.empty() ? 0.0 : static_cast<double>(hx.back()) / 1e6, pm);
    std::printf(
        "bench-row: run tool line delay, %s, median (goal under 50 ms added) | %.2f ms | pipe %.3f ms | %.2f ms "
        "added\n",
        lc.name, hm, pm, hm - pm);
  }

  // 2. 10 MB through the run tool and through a plain pipe, in interleaved rounds (the order
  // alternating), medians: the writer's own time (how fast the output is taken from it) and
  // the whole time to the result.
  const std::string big =
      "s=$(date +%s%N); head -c 10000000 /dev/zero | tr '\\0' a; e=$(date +%s%N); echo $((e-s)) > elapsed";
  std::vector<double> hxWriter, hxWhole, pipeWriter, pipeWhole;
  for (int i = 0; i < kRounds; i++) {
    auto viaHx = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto res = hxCommand(h, h.ctx, "big" + std::to_string(i), "c1", folder, big, 600, 0);
      hxWhole.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      hxWriter.push_back(elapsedIn(folder));
      if (res.value("output_bytes", 0) != 10000000)
        std::fprintf(stderr, "run tool: %s\n", res.dump().substr(0, 300).c_str());
    };
    auto viaPipe = [&] {
      auto [w, all] = throughPipe(big, folder);
      pipeWriter.push_back(w);
      pipeWhole.push_back(all);
    };
    if (i % 2 == 0) {
      viaHx();
      viaPipe();
    } else {
      viaPipe();
      viaHx();
    }
  }
  double hw = median(hxWriter), pw = median(pipeWriter), ha = median(hxWhole), pa = median(pipeWhole);
  std::printf(
      "10 MB streamed: the writer took %.3f s under the run tool, %.3f s into a pipe (medians of %d): %.2fx the pipe's "
      "rate (goal: at least 0.8x)\n",
      hw, pw, kRounds, pw / hw);
  std::printf("10 MB to the result (cut, secrets hidden, kept whole in the chat's folder): %.3f s, the pipe %.3f s\n",
              ha, pa);
  std::printf("bench-row: run tool 10 MB output, writer's rate (goal 0.80x) | %.1f MB/s | pipe %.1f MB/s | %.2fx\n",
              10 / hw, 10 / pw, pw / hw);
  std::printf("bench-row: run tool 10 MB output, to the result | %.0f ms | pipe %.0f ms | %.2fx\n", ha * 1e3, pa * 1e3,
              pa / ha);
  h.cancel();
  std::filesystem::remove_all(dir);
  return 0;
}
