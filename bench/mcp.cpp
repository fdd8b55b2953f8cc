// bench_mcp: the MCP servers' own cost on their two busiest paths.
//   1. "ping" round trips through `vxm mcp` on its pipes, one request at a time, against an echo
//      process (this program, "echo" as its argument) that parses each line and writes a compact
//      object back over the same kind of pipes (the goal: at least 0.5x the echo's rate). A
//      second echo runs beside them as a control: it must come out even with the first.
//   2. A 4 MiB screenshot reply through the browser tools' bridge path (a bridge end on a real
//      socket in this process, the reply made into its image item and written) against a floor
//      that reads the same frame from a socket and writes the same image-item line, neither
//      decoding the picture (the goal: at least 0.6x the floor's rate).
// Interleaved rounds, medians, one "bench-row:" line per case. Reports only; nothing here fails.
//
// Where a ping's partner sleeps decides most of a round trip: one woken on the processor the
// bench has just left answers in a few microseconds, one woken on another (idle, on a virtual
// machine) processor pays tens of microseconds for the wake-up. Left to the scheduler, two
// partners pinged in turn often end up one of each, which one a draw of the run, so the pings
// are taken with the processors fixed: all on one processor (every hand-over a switch there),
// then the bench on one and its partners on another (every hand-over a wake-up across). The
// unpinned figures are printed too, not as rows, with the control that shows the draw.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/json.h"
#include "mcp.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using json = nlohmann::json;

double us(steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int echoMain() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto req = base::jsonParse(std::string_view(buf).substr(0, nl));
      nlohmann::ordered_json a;
      a["jsonrpc"] = "2.0";
      a["id"] = req && req->is_object() ? nlohmann::ordered_json((*req)["id"]) : nullptr;
      a["result"] = nlohmann::ordered_json::object();
      std::string line = base::jsonEncode(a, false, false) + "\n";
      if (plat::writeAll(1, line).err) return 1;
      buf.erase(0, nl + 1);
    }
    auto n = plat::readSome(0, chunk);
    if (n.err || n.n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n.n));
  }
}

// One program on pipes, asked `rounds` pings one at a time: the median round trip.
struct piped {
  plat::Process proc;
  plat::Fd in, out;
  std::string buf;

  bool start(const std::vector<std::string>& argv) {
    plat::Pipe a, b;
    if (plat::makePipe(a) || plat::makePipe(b)) return false;
    plat::SpawnOptions o;
    o.program = argv[0];
    o.args.assign(argv.begin() + 1, argv.end());
    o.stdinFd = a.read.get();
    o.stdoutFd = b.write.get();
    if (plat::startChild(o, proc)) return false;
    in = std::move(a.write);
    out = std::move(b.read);
    return true;
  }
  double ping(int id) {
    auto began = steady::now();
    std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n";
    if (plat::writeAll(in.get(), line).err) return -1;
    char chunk[4096];
    while (buf.find('\n') == std::string::npos) {
      auto n = plat::readSome(out.get(), chunk);
      if (n.err || n.n <= 0) return -1;
      buf.append(chunk, static_cast<size_t>(n.n));
    }
    buf.erase(0, buf.find('\n') + 1);
    return us(steady::now() - began);
  }
  void stop() {
    in.reset();
    (void)plat::waitProcess(proc);
  }
};

std::string frame(std::string_view body) {
  std::string f;
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int s : {24, 16, 8, 0}) f.push_back(static_cast<char>(n >> s));
  f.append(body);
  return f;
}

bool readExact(int fd, char* p, size_t n) {
  while (n > 0) {
    auto r = plat::recvSome(fd, p, n);
    if (r.err || r.n <= 0) return false;
    p += r.n;
    n -= static_cast<size_t>(r.n);
  }
  return true;
}

// A bridge end answering every request with the screenshot reply under the request's id.
void bridgeEnd(int lfd, const std::string& picture, std::atomic<bool>& stop, std::atomic<int>& conn) {
  auto c = plat::unixAccept(lfd);
  if (!c) return;
  conn = c->get();
  std::string reply = "{\"tab\":1,\"jpeg_b64\":\"" + picture + "\",\"w\":1280}";
  while (!stop) {
    char len[4];
    if (!readExact(c->get(), len, 4)) return;
    auto* b = reinterpret_cast<unsigned char*>(len);
    size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
    std::string body(n, '\0');
    if (!readExact(c->get(), body.data(), n)) return;
    auto req = base::jsonParse(body);
    int64_t id = req && req->is_object() ? req->value("id", int64_t{0}) : 0;
    std::string out = frame("{\"id\":" + std::to_string(id) + ",\"result\":" + reply + "}");
    if (plat::writeAll(c->get(), out).err) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "echo") return echoMain();
  std::string self = plat::executablePath();
  std::string vxm = (std::filesystem::path(self).parent_path() / "vxm").string();
  auto dir = plat::makeTempDir(plat::tempDir() + "/bench-mcp-");
  if (!dir) return 1;

  // 1. Pings.
  setenv("VEXMOOR_CONFIG_DIR", (*dir + "/config").c_str(), 1);
  {
    cpu_set_t initial;
    CPU_ZERO(&initial);
    bool canPin = sched_getaffinity(0, sizeof initial, &initial) == 0;
    std::vector<int> cpus;
    for (int c = 0; canPin && c < CPU_SETSIZE; c++)
      if (CPU_ISSET(c, &initial)) cpus.push_back(c);
    int a = sched_getcpu();
    if (std::find(cpus.begin(), cpus.end(), a) == cpus.end()) a = cpus.empty() ? -1 : cpus[0];
    int b = -1;
    for (int c : cpus)
      if (c != a && (b < 0 || (c > a && (b < a || c < b)))) b = c;  // the next allowed one after a
    auto pin = [](int cpu) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      return sched_setaffinity(0, sizeof one, &one) == 0;
    };
    struct placement {
      std::string name;
      int bench, partners;  // -1: wherever the scheduler puts it
      bool row;
    };
    std::vector<placement> runs;
    if (a >= 0 && pin(a)) {
      runs.push_back({"one processor (" + std::to_string(a) + ")", a, a, true});
      if (b >= 0)
        runs.push_back(
            {"two processors (bench " + std::to_string(a) + ", servers " + std::to_string(b) + ")", a, b, true});
    } else {
      std::printf("mcp ping: this process cannot be pinned to a processor; only the unpinned figures follow\n");
    }
    runs.push_back({"unpinned", -1, -1, false});
    for (const placement& pl : runs) {
      // The partners inherit this process's processor as they start.
      if (pl.partners >= 0) (void)pin(pl.partners);
      else (void)sched_setaffinity(0, sizeof initial, &initial);
      piped server, echo, twin;
      if (!server.start({vxm, "mcp"}) || !echo.start({self, "echo"}) || !twin.start({self, "echo"})) return 1;
      if (pl.bench >= 0) (void)pin(pl.bench);
      piped* side[3] = {&server, &echo, &twin};
      std::vector<double> t[3];
      for (int i = 0; i < 100; i++)
        for (piped* p : side) (void)p->ping(i);  // first pages and first allocations
      for (int i = 0; i < 4000; i++)
        for (int k = 0; k < 3; k++) {
          int j = (i + k) % 3;
          t[j].push_back(side[j]->ping(i));
        }
      for (piped* p : side) p->stop();
      double ms = median(t[0]), me = median(t[1]), mt = median(t[2]);
      std::printf(
          "%smcp ping round trip, %s, medians (goal 0.5x) | %.1f us | echo %.1f us (control: a second echo %.1f us, "
          "%.2fx) | %.2fx\n",
          pl.row ? "bench-row: " : "", pl.name.c_str(), ms, me, mt, me / mt, me / ms);
    }
    if (canPin) (void)sched_setaffinity(0, sizeof initial, &initial);
  }

  // 2. A 4 MiB screenshot.
  {
    std::string picture(4 << 20, 'A');
    for (size_t i = 0; i < picture.size(); i += 77) picture[i] = "+/09az"[i % 6];
    std::string sock = *dir + "/chrome-ext.sock";
    auto l = plat::unixListen(sock);
    if (!l) return 1;
    std::atomic<bool> stop{false};
    std::atomic<int> conn{-1};
    std::thread end([&] { bridgeEnd(l->get(), picture, stop, conn); });
    setenv("VEXMOOR_TERM_RUNTIME_DIR", dir->c_str(), 1);
    unsetenv("VEXMOOR_DESK_TAB");
    vxm::browserServer server(vxm::browserBackendsNow());
    vxm::mcpProfile p = server.profile();
    std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"screenshot","arguments":{}}})";
    // Both write their line into a pipe a thread drains, as an agent program reads it.
    plat::Pipe sink;
    if (plat::makePipe(sink)) return 1;
    std::thread drain([fd = sink.read.get()] {
      char chunk[65536];
      for (;;) {
        auto n = plat::readSome(fd, chunk);
        if (n.err || n.n <= 0) return;
      }
    });

    // The floor: a socket pair carrying the same frame, read whole, the picture found and
    // written out in the same image item.
    std::string floorSock = *dir + "/floor.sock";
    auto fl = plat::unixListen(floorSock);
    if (!fl) return 1;
    auto fc = plat::unixConnect(floorSock, 1000);
    auto fa = plat::unixAccept(fl->get());
    if (!fc || !fa) return 1;
    std::string body = "{\"id\":1,\"result\":{\"tab\":1,\"jpeg_b64\":\"" + picture + "\",\"w\":1280}}";
    std::string whole = frame(body);
    auto floorOnce = [&]() -> double {
      auto began = steady::now();
      std::thread w([&] { (void)plat::writeAll(fa->get(), whole); });
      char len[4];
      readExact(fc->get(), len, 4);
      std::string got(whole.size() - 4, '\0');
      readExact(fc->get(), got.data(), got.size());
      w.join();
      size_t at = got.find("\"jpeg_b64\":\"") + 12;
      size_t endq = got.find('"', at);
      std::string line = R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"image","data":")";
      line.append(got, at, endq - at);
      line += R"(","mimeType":"image/jpeg"},{"type":"text","text":"{\"tab\":1,\"w\":1280}"}]}})";
      line += '\n';
      (void)plat::writeAll(sink.write.get(), line);
      return us(steady::now() - began);
    };
    auto ourOnce = [&]() -> double {
      auto began = steady::now();
      std::string line = vxm::mcpHandleLine(call, p) + "\n";
      (void)plat::writeAll(sink.write.get(), line);
      return us(steady::now() - began);
    };
    (void)ourOnce();  // the connection is made once
    std::vector<double> o, f;
    for (int i = 0; i < 60; i++) {
      if (i % 2) {
        o.push_back(ourOnce());
        f.push_back(floorOnce());
      } else {
        f.push_back(floorOnce());
        o.push_back(ourOnce());
      }
    }
    // The bridge's end is woken from its read and joined: it uses this block's locals.
    stop = true;
    plat::shutdownBoth(l->get());
    if (int fd = conn.load(); fd >= 0) plat::shutdownBoth(fd);
    end.join();
    l->reset();
    sink.write.reset();
    drain.join();
    double mo = median(o), mf = median(f);
    std::printf("bench-row: mcp 4 MiB screenshot, bridge path, medians (goal 0.6x) | %.0f us | floor %.0f us | %.2fx\n",
                mo, mf, mf / mo);
  }
  std::filesystem::remove_all(*dir);
  return 0;
}
