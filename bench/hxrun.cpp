// bench_hxrun: what the desk host's run tool adds to a desktop chat's command.
//   1. A command that prints a line every 200 ms with the time it printed it: the delay from
//      printing to the app's "h.hx.out" holding that line (the goal: under 50 ms each).
//   2. 10 MB of output through the run tool, until "h.hx.done", against the same command
//      writing into a pipe that this process drains (the goal: at least 0.8x the pipe's rate).
// Reports only; nothing here fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "core/procs.h"
#include "host.h"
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
      for (size_t s = 0; (s = b->find("STAMP ", s)) != std::string::npos; s += 6)
        delays.push_back(at - std::atoll(b->c_str() + s + 6));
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

// (the writer's time, the whole time) of the command writing into a pipe this process drains.
std::pair<double, double> throughPipe(const std::string& cmd, const std::string& folder) {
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
  }
  (void)c.wait();
  return {elapsedIn(folder), std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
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

  // 1. Delay per line. The stamp is taken by the shell right before it prints.
  auto r = hxCommand(h, h.ctx, "lat", "c1", folder,
                     "for i in $(seq 20); do echo \"STAMP $(date +%s%N)\"; sleep 0.2; done", 600, 0);
  std::vector<int64_t> d;
  {
    std::lock_guard lk(app->mu);
    d = app->delays;
  }
  std::sort(d.begin(), d.end());
  if (!d.empty())
    std::printf("line delay: %zu lines, median %.1f ms, max %.1f ms (goal: under 50 ms)\n", d.size(),
                static_cast<double>(d[d.size() / 2]) / 1e6, static_cast<double>(d.back()) / 1e6);

  // 2. 10 MB through the run tool and through a plain pipe, best of five each: the writer's own
  // time (how fast the output is taken from it) and the whole time to the result.
  const std::string big =
      "s=$(date +%s%N); head -c 10000000 /dev/zero | tr '\\0' a; e=$(date +%s%N); echo $((e-s)) > elapsed";
  double hxWriter = 1e9, hxWhole = 1e9, pipeWriter = 1e9, pipeWhole = 1e9;
  for (int i = 0; i < 5; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = hxCommand(h, h.ctx, "big" + std::to_string(i), "c1", folder, big, 600, 0);
    hxWhole = std::min(hxWhole, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    hxWriter = std::min(hxWriter, elapsedIn(folder));
    (void)res;
    auto [w, all] = throughPipe(big, folder);
    pipeWriter = std::min(pipeWriter, w);
    pipeWhole = std::min(pipeWhole, all);
  }
  std::printf(
      "10 MB streamed: the writer took %.3f s under the run tool, %.3f s into a pipe: %.2fx the pipe's rate "
      "(goal: at least 0.8x)\n",
      hxWriter, pipeWriter, pipeWriter / hxWriter);
  std::printf("10 MB to the result (cut, secrets hidden, kept whole in the chat's folder): %.3f s, the pipe %.3f s\n",
              hxWhole, pipeWhole);
  (void)r;
  h.cancel();
  std::filesystem::remove_all(dir);
  return 0;
}
