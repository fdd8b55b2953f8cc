// bench_xdview: what viewers of a tab on the agent-session socket cost the desk host.
//   1. `cat` of a 50 MB mixed file in a tab: the process's CPU time until the end marker has
//      reached the app, without viewers and with one frame viewer that acknowledges every
//      frame (its own reading counted too). The goal: at most 2x.
//   2. Ten idle viewers (raw and frames) on a quiet tab for 5 s: the share of one core.
// Reports only; nothing here fails.
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/codec.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "xdwire.h"

namespace {

using namespace std::chrono_literals;
using namespace vxm;

// The CPU time of this process, every thread's.
double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The app's side: decodes each output message and notes when the marker has come.
class appSide final : public base::Writer {
 public:
  // Output can arrive split or several messages at once, so bytes gather in `pending` and only
  // whole lines are decoded; an unfinished line waits for the next call. Lines without a "b64"
  // field, or with one that fails to decode, are dropped.
  base::Error write(std::string_view d) override {
    std::lock_guard lk(mu);
    pending.append(d);
    // `line` points into `pending`, so the erase has to wait for the loop's step, which `continue`
    // reaches too.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string_view line(pending.data(), nl);
      size_t at = line.find("\"b64\":\"");
      if (at == std::string_view::npos) continue;
      at += 7;
      auto b = base::decodeBase64(line.substr(at, line.find('"', at) - at));
      if (!b) continue;
      // Keeps the last 16 bytes of earlier output before the new ones, so the 9-byte marker is
      // found even when two messages split it, as "BENCH-" then "END".
      tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + *b;
      if (tail.find("BENCH-END") != std::string::npos) done.store(true);
    }
    return {};
  }
  std::mutex mu;
  std::string pending, tail;
  // Atomic because `catRun` polls it without taking `mu`. It is never reset: each run needs a new
  // world.
  std::atomic<bool> done{false};
};

// The generator starts from a fixed seed, so every run gets identical bytes. Lines hold 0 to 17
// words; the first step gives 52332 from the high bits, and 52332 % 18 makes 6 words.
std::string makeInput(const std::string& dir) {
  std::string path = dir + "/input.txt";
  std::ofstream f(path, std::ios::binary);
  const char* words[] = {"plain", "\033[1mbold\033[0m", "\033[38;5;208mcolour\033[0m", "日本語", "→", "scrollback"};
  uint32_t x = 7;
  std::string line;
  for (size_t total = 0; total < 50u << 20;) {
    line.clear();
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, hence the shift.
    int n = static_cast<int>((x >> 16) % 18);
    for (int k = 0; k < n; k++) {
      x = x * 1103515245u + 12345u;
      line += words[(x >> 16) % 6];
      line += ' ';
    }
    line += '\n';
    f << line;
    total += line.size();
  }
  return path;
}

struct world {
  std::string dir;
  std::shared_ptr<appSide> app = std::make_shared<appSide>();
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
  plat::Fd listener;
  plat::Event stop;
  std::jthread server;
  std::string sock;

  explicit world(const std::string& d) : dir(d) {
    c = newClientWith(std::make_shared<base::StringReader>(""), app, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, app);
    host->stateDir = dir + "/state";
    host->home = dir;
    sock = dir + "/b.sock";
    // The worlds in `main` share one directory, and a Unix socket cannot be bound to a path that
    // exists.
    std::filesystem::remove(sock);
    listener = std::move(*plat::unixListen(sock));
    server = std::jthread([this] { host->xdAccept(listener.get(), stop.fd()); });
  }
  ~world() {
    stop.signal();
    // Assigning an empty jthread joins the old one, so the accept loop has left `host` before it
    // is shut down and freed.
    server = {};
    host->shutdown();
    host.reset();
  }
  std::shared_ptr<deskTab> tab(const std::string& script) {
    host->runJob("bench", script);
    auto t = host->tabList().back();
    std::lock_guard lk(t->mu);
    t->Kind = "agent";
    t->Provider = "grok";
    return t;
  }
  // Returns after reading the one-line reply, so later reads start at what follows it. For id 3
  // with frames the request is {"op":"attach","id":"t3","frames":true}.
  std::unique_ptr<xdConn> attach(int id, bool frames) {
    auto fd = plat::unixConnect(sock);
    auto conn = std::make_unique<xdConn>(std::move(*fd), base::Context::background());
    (void)conn->write(fmt::format("{{\"op\":\"attach\",\"id\":\"t{}\",\"frames\":{}}}\n", id, frames));
    (void)conn->readLine(4096, 5000);
    return conn;
  }
};

// The script blocks in `read go` until the viewer is attached and the clock is read, so setup
// stays out of the figure. The final `sleep 60` keeps the script running past the marker.
double catRun(const std::string& dir, const std::string& input, bool viewer) {
  world w(dir);
  auto t = w.tab("read go; cat " + input + "; echo BENCH-END; sleep 60");
  std::this_thread::sleep_for(300ms);
  std::unique_ptr<xdConn> conn;
  // Declared after `conn`, which its thread uses by reference, so it is joined before `conn` is
  // destroyed.
  std::jthread reader;
  if (viewer) {
    conn = w.attach(t->ID, true);
    reader = std::jthread([&conn] {
      int64_t n = 0;
      for (;;) {
        auto f = conn->readFrame();
        if (!f) return;
        // Acknowledges with a running count of 'd' frames: the third is answered by 'a' carrying
        // "3". Other types are read but neither counted nor answered.
        if (f->type == 'd' && conn->write(xdFrameBytes('a', std::to_string(++n)))) return;
      }
    });
  }
  double before = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  w.host->tabKeys(t, "go\r");
  while (!w.app->done.load()) std::this_thread::sleep_for(2ms);
  double cpu = cpuSeconds() - before;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  %-28s cpu %6.2f s  wall %6.2f s\n", viewer ? "with one frame viewer" : "without viewers", cpu, wall);
  // The reader loop ends only on a failed read or write, so the connection is closed before the
  // jthread's destructor waits for it.
  if (conn) conn->close();
  return cpu;
}

}  // namespace

int main() {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-xdview-").value_or("/tmp");
  std::string input = makeInput(dir);
  std::printf("cat of 50 MB in a tab:\n");
  double bare = catRun(dir, input, false);
  double viewed = catRun(dir, input, true);
  std::printf("  ratio %.2fx (goal: at most 2x)\n", viewed / bare);
  std::printf(
      "bench-row: xd frame viewer, cat 50 MB in a tab, processor time (ratio: with over without, goal at most 2x) "
      "| %.2f s | no viewer %.2f s | %.2fx\n",
      viewed, bare, viewed / bare);

  {
    world w(dir);
    auto t = w.tab("sleep 60");
    std::this_thread::sleep_for(300ms);
    // Percent of one core over the sleep: 0.05 s of processor time in 5 s is 1%.
    auto share = [] {
      double before = cpuSeconds();
      std::this_thread::sleep_for(5s);
      return (cpuSeconds() - before) / 5.0 * 100.0;
    };
    double alone = share();
    std::vector<std::unique_ptr<xdConn>> viewers;
    for (int i = 0; i < 10; i++) viewers.push_back(w.attach(t->ID, i % 2 == 1));
    // Lets the cost of attaching pass before the second measurement.
    std::this_thread::sleep_for(500ms);
    double viewed = share();
    std::printf(
        "a quiet tab: %.3f%% of a core alone, %.3f%% with ten idle viewers (5 raw, 5 frames);\n"
        "  the viewers' part %.3f%% (goal: under 1%%)\n",
        alone, viewed, viewed - alone);
    std::printf(
        "bench-row: xd ten idle viewers on a quiet tab, share of a core (goal under 1%%) | %.3f%% | tab "
        "alone %.3f%% | -\n",
        viewed - alone, alone);
    for (auto& v : viewers) v->close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
