// bench_pane_hub: the desk host's pane hub, in a real `vxm desk-host` on pipes, each workload
// held against a floor that does the same work in the leanest way, in this process:
//   1. 200 KB pictures of a watched tab: the bridge end here sends one, the host passes it to
//      the app (its standard output) as "h.pane.frame", the app here acknowledges it, and the
//      acknowledgement comes back to the bridge end; pictures per second (goal 0.7x the floor,
//      which reads the same frames from a socket, finds method and session, splices the raw
//      params into the same line to a pipe and passes the acknowledgement back).
//   2. Attention requests without waiting on the pane socket, one connection each; requests per
//      second (goal 0.5x a server that checks the peer, decodes the line, writes three JSON lines
//      to a pipe and answers).
//   3. `vxm desk reload` in a runtime folder with 8 silent sockets against one with 1 (goal:
//      within 1.3x).
// Sends nothing beyond this computer's own sockets. Reports only; nothing here fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plat/fd.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Pictures timed in one round, which is also the count the rate is worked out from; the warm-up
// pictures come on top.
constexpr int kFrames = 200;
constexpr size_t kPicture = 200 * 1000;
constexpr int kAsks = 200;

double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Puts a four-byte length, highest byte first, before the body. The length counts the body alone:
// 300 bytes give 0, 0, 1, 44 and then the body. reader::frameBody undoes this, so the two must
// change together.
std::string frame(std::string_view body) {
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f + std::string(body);
}

// Works on a non-blocking socket: what a partial send took is cut off the front, and a full socket
// is waited on for up to 10 s before the next try. The wait's result is not looked at, so only a
// send error other than "would block" ends it early with false.
bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    auto n = plat::sendSome(fd, d.data(), d.size());
    if (n.n > 0) {
      d.remove_prefix(static_cast<size_t>(n.n));
      continue;
    }
    if (n.err && !n.err.is(plat::errWouldBlock)) return false;
    (void)plat::waitIO(fd, true, -1, 10000);
  }
  return true;
}

/// Bytes from a non-blocking descriptor, kept between reads.
struct reader {
  // Borrowed: the reader does not close it, so the owner must outlive the reader.
  int fd;
  std::string buf;
  // True does not promise new bytes. When nothing could be read yet, it waits up to ms and returns
  // true once the descriptor is ready, and the caller's loop then calls again to read. False means
  // the stream ended or the wait ran out.
  bool fill(int ms = 60000) {
    char chunk[1 << 16];
    auto n = plat::readSome(fd, chunk);
    if (n.n > 0) {
      buf.append(chunk, static_cast<size_t>(n.n));
      return true;
    }
    if (n.n == 0 && !n.err) return false;
    auto w = plat::waitIO(fd, false, -1, ms);
    return w && *w == plat::Wake::ready;
  }
  // Returns the line without its newline and keeps whatever followed it for the next call. A last
  // line with no newline is not returned: the stream's end gives nullopt.
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> frameBody() {
    for (;;) {
      if (buf.size() >= 4) {
        // Read as unsigned bytes, because a plain char may be signed and a length byte of 0x80 or
        // more would then spread ones into the higher bits of n.
        auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        size_t n = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | size_t{b[3]};
        // A frame is handed out only when all of it is there. One fill adds at most 64 KiB, so a
        // 200 KB picture needs at least four of them.
        if (buf.size() >= 4 + n) {
          std::string body = buf.substr(4, n);
          buf.erase(0, 4 + n);
          return body;
        }
      }
      if (!fill()) return std::nullopt;
    }
  }
};

std::string pictureParams(int k) {
  // Built once and shared by all pictures, so a picture costs only the copying. The letter needs
  // no escaping in JSON.
  static const std::string data(kPicture, 'Q');
  return R"({"data":")" + data + R"(","metadata":{"deviceWidth":800,"deviceHeight":600},"frame":)" + std::to_string(k) +
         "}";
}

// The params must stay the last member: floorHub takes everything from there up to the final brace
// as the params.
std::string pictureFrame(int k) {
  return frame(R"({"method":"Vexmoor.mirror.frame","sessionId":"F1","params":)" + pictureParams(k) + "}");
}

// ---- the real host

struct host {
  plat::Process p;
  plat::Fd in, out;
  reader r{-1};
  std::string dir;

  bool start(const std::string& vxm, const std::string& d) {
    dir = d;
    for (auto sub : {"home", "config", "run", "xd", "data", "state", "cache"}) fs::create_directories(dir + "/" + sub);
    // An XDG runtime folder is meant for its owner alone, and create_directories leaves the mode
    // to the umask.
    fs::permissions(dir + "/run", fs::perms::owner_all);
    plat::Pipe i, o;
    if (plat::makePipe(i) || plat::makePipe(o)) return false;
    plat::SpawnOptions so;
    so.program = vxm;
    so.args = {"desk-host"};
    so.env = std::vector<std::string>{"HOME=" + dir + "/home",
                                      "PATH=/usr/bin:/bin",
                                      "VEXMOOR_CONFIG_DIR=" + dir + "/config",
                                      "XDG_CONFIG_HOME=" + dir + "/config",
                                      "XDG_DATA_HOME=" + dir + "/data",
                                      "XDG_STATE_HOME=" + dir + "/state",
                                      "XDG_CACHE_HOME=" + dir + "/cache",
                                      "XDG_RUNTIME_DIR=" + dir + "/run",
                                      "TMPDIR=" + dir,
                                      "VEXMOOR_TERM_RUNTIME_DIR=" + dir + "/run",
                                      "VEXMOOR_XD_DIR=" + dir + "/xd",
                                      "VEXMOOR_DESK_NO_KEEP=1",
                                      "VEXMOOR_NO_WSL=1",
                                      "VEXMOOR_RESUME_NET_HOST=localhost",
                                      "VEXMOOR_URL=http://127.0.0.1:9"};
    so.stdinFd = i.read.get();
    so.stdoutFd = o.write.get();
    // Covers the case where the bench dies before the destructor below can end the child.
    so.parentDeathSignal = plat::sigKill;
    if (plat::startChild(so, p)) return false;
    in = std::move(i.write);
    // Only this process's ends are kept. The child's ends stay in the local pipes and go with them
    // on return, so a host that exits shows up as the end of the stream on out.
    out = std::move(o.read);
    (void)plat::setNonBlocking(out.get(), true);
    // The reader starts with -1 and can be used only after this. It borrows the descriptor that
    // out owns.
    r.fd = out.get();
    return true;
  }
  void send(const std::string& line) { (void)plat::writeAll(in.get(), line + "\n"); }
  // The child is killed first and then waited for, so it has ended before its pipes close and
  // before the caller removes its folder. A host that never started has no pid and is skipped.
  ~host() {
    if (p.pid > 0) {
      plat::killPid(p.pid, plat::sigKill);
      (void)plat::waitProcess(p);
    }
  }
};

// ---- 1. pictures

/// One round trip per picture: send it to the hub's socket, read its line off `app`, answer
/// with an acknowledgement on `ackTo`, and wait for the acknowledgement on the bridge.
double picturesPerSecond(int bridge, reader& br, reader& app, const std::function<void(int)>& ack) {
  // Sends picture k and returns true once its acknowledgement is back. Other lines and frames in
  // between are skipped, and numbers are not compared: with one picture under way at a time, the
  // next match belongs to it.
  auto one = [&](int k) {
    if (!sendAll(bridge, pictureFrame(k))) return false;
    for (;;) {
      auto l = app.line();
      if (!l) return false;
      if (l->find(R"("t":"h.pane.frame")") != std::string::npos) break;
    }
    ack(k);
    for (;;) {
      auto b = br.frameBody();
      if (!b) return false;
      if (b->find("Page.screencastFrameAck") != std::string::npos) return true;
    }
  };
  // Ten untimed round trips first, so that one-off costs of the first pictures stay out of the
  // rate. A failure here or in the timed loop makes the whole round 0.
  for (int k = 0; k < 10; k++)
    if (!one(k)) return 0;
  auto t0 = clk::now();
  for (int k = 0; k < kFrames; k++)
    if (!one(k)) return 0;
  return kFrames / secs(clk::now() - t0);
}

// The floor's hub: the least that passes a picture on and its acknowledgement back.
void floorHub(int sock, int toApp, int fromApp, std::atomic<bool>& stop) {
  reader br{sock}, app{fromApp};
  while (!stop) {
    auto body = br.frameBody();
    if (!body) return;
    std::string_view b = *body;
    size_t m = b.find(R"("method":")"), s = b.find(R"("sessionId":")"), p = b.find(R"("params":)");
    if (m == std::string_view::npos || s == std::string_view::npos || p == std::string_view::npos) continue;
    // Skips the 9 characters of the "params" key with its colon and leaves out the frame's own
    // closing brace. From {"params":{"a":1}} this takes {"a":1}, which goes into the line
    // unparsed.
    std::string_view params = b.substr(p + 9, b.size() - (p + 9) - 1);
    std::string line = R"({"ctab":1,"p":)";
    line.append(params);
    line += R"(,"t":"h.pane.frame"})"
            "\n";
    (void)plat::writeAll(toApp, line);
    auto a = app.line();
    if (!a) return;
    auto f = a->find(R"("frame":)");
    // Takes the digits between the 8-character key and the next brace:
    // {"t":"h.pane.ack","frame":7} gives 7. An acknowledgement without the key counts as 0.
    std::string num = f == std::string::npos ? "0" : a->substr(f + 8, a->find('}', f) - f - 8);
    sendAll(sock, frame(R"({"id":1,"method":"Page.screencastFrameAck","params":{"sessionId":)" + num +
                        R"(},"sessionId":"F1"})"));
  }
}

// Needs a started host, which has 60 s to connect to the socket opened here. If a step of the
// setup fails, it returns without printing a row.
void benchPictures(host& h) {
  // The bridge end: answer the hub's start and its watch, then stream.
  auto l = plat::unixListen(h.dir + "/run/chrome-ext.sock");
  if (!l) return;
  auto w = plat::waitIO(l->get(), false, -1, 60000);
  if (!w || *w != plat::Wake::ready) return;
  auto c = plat::unixAccept(l->get());
  if (!c) return;
  (void)plat::setNonBlocking(c->get(), true);
  reader br{c->get()};
  // Answers under the request's own id. The result is spliced in as it stands, so it must already
  // be valid JSON.
  auto answer = [&](const json& req, const std::string& result) {
    sendAll(c->get(), frame(R"({"id":)" + std::to_string(req.value("id", 0)) + R"(,"result":)" + result + "}"));
  };
  bool watching = false;
  bool asked = false;
  while (!watching) {
    auto body = br.frameBody();
    if (!body) return;
    json req = json::parse(*body, nullptr, false);
    std::string m = req.value("method", "");
    if (m == "Browser.getVersion") answer(req, R"({"product":"Chrome/140"})");
    // The watch target gets session W and any other target gets F1, the session that pictureFrame
    // puts on its pictures.
    if (m == "Target.attachToTarget")
      answer(req, req["params"].value("targetId", "") == "vxm-mirror-watch" ? R"({"sessionId":"W"})"
                                                                            : R"({"sessionId":"F1"})");
    if (m == "Vexmoor.mirror.tabs") answer(req, R"({"tabs":[{"tab":1,"pane":"1"}]})");
    // The app's watch goes out on the first of these messages only; asked keeps later ones from
    // sending it again.
    if (m == "Vexmoor.agent.live" && !asked) {
      h.send(R"({"t":"h.pane.watch","ctab":1,"w":800,"h":600})");
      asked = true;
    }
    // The screencast request is the sign that the host now wants pictures, so the handshake ends
    // here and streaming can begin.
    if (m == "Vexmoor.mirror.screencast") {
      answer(req, "{}");
      watching = true;
    }
  }
  plat::Fd a, b;
  plat::Pipe toApp, fromApp;
  if (plat::streamPair(a, b) || plat::makePipe(toApp) || plat::makePipe(fromApp)) return;
  (void)plat::setNonBlocking(a.get(), true);
  (void)plat::setNonBlocking(b.get(), true);
  (void)plat::setNonBlocking(toApp.read.get(), true);
  (void)plat::setNonBlocking(fromApp.read.get(), true);
  std::atomic<bool> stop{false};
  // The thread holds references to locals of this function, so it must be joined before they go.
  std::thread fl([&] { floorHub(b.get(), toApp.write.get(), fromApp.read.get(), stop); });
  reader fbr{a.get()}, fapp{toApp.read.get()};
  // Rounds of each in turn, so a change in the machine's load falls on both alike.
  std::vector<double> hubs, floors;
  for (int round = 0; round < 3; round++) {
    hubs.push_back(picturesPerSecond(
        c->get(), br, h.r, [&](int k) { h.send(R"({"t":"h.pane.ack","frame":)" + std::to_string(k) + "}"); }));
    floors.push_back(picturesPerSecond(a.get(), fbr, fapp, [&](int k) {
      (void)plat::writeAll(fromApp.write.get(), R"({"t":"h.pane.ack","frame":)" + std::to_string(k) + "}\n");
    }));
  }
  stop = true;
  // The floor's hub is usually blocked reading b, where it does not look at stop. Shutting the
  // pair down ends that read at once; otherwise the join could last until the reader's 60 s limit.
  plat::shutdownBoth(a.get());
  fl.join();
  std::sort(hubs.begin(), hubs.end());
  std::sort(floors.begin(), floors.end());
  // The middle of three sorted rounds: 380, 410 and 395 give 395, so one disturbed or failed round
  // does not decide the result.
  double hub = hubs[1], floor = floors[1];
  std::printf("pictures of 200 KB through the hub: %.0f/s; the floor: %.0f/s (medians of 3 rounds of %d)\n", hub, floor,
              kFrames);
  std::printf("bench-row: pane hub 200 KB pictures, picture to acknowledgement (goal 0.7x) | %.0f/s | %.0f/s | %.2fx\n",
              hub, floor, floor > 0 ? hub / floor : 0);
}

// ---- 2. attention requests without waiting

double asksPerSecond(const std::string& sock, int n, int from) {
  auto t0 = clk::now();
  // Each request has its own connection and waits for its answer line before the next one
  // connects, so they run one after another. The number in the text makes them differ: from 201,
  // the first says "look at 201".
  for (int i = 0; i < n; i++) {
    auto fd = plat::unixConnect(sock, 5000);
    if (!fd) return 0;
    (void)plat::writeAll(fd->get(), R"({"op":"attention","text":"look at )" + std::to_string(from + i) + "\"}\n");
    (void)plat::setNonBlocking(fd->get(), true);
    reader r{fd->get()};
    if (!r.line()) return 0;
  }
  return n / secs(clk::now() - t0);
}

void floorServer(int lfd, int pipeOut, std::atomic<bool>& stop) {
  int serial = 0;
  while (!stop) {
    // Wakes every 200 ms without a connection, so that stop is noticed.
    auto w = plat::waitIO(lfd, false, -1, 200);
    if (!w || *w != plat::Wake::ready) continue;
    auto c = plat::unixAccept(lfd);
    if (!c) continue;
    if (plat::peerUid(c->get()) != plat::ownUid()) continue;
    (void)plat::setNonBlocking(c->get(), true);
    reader r{c->get()};
    auto l = r.line();
    if (!l) continue;
    json req = json::parse(*l, nullptr, false);
    if (!req.is_object()) continue;
    std::string id = "a" + std::to_string(++serial);
    // The ordered type writes members in the order given here; plain json would sort them by key.
    nlohmann::ordered_json attn{{"t", "h.pane.attn"}, {"id", id},          {"tab", 0},
                                {"ctab", 0},          {"reason", "agent"}, {"text", req.value("text", "")}};
    nlohmann::ordered_json notify{
        {"t", "native.notify"}, {"title", "Vexmoor needs you"}, {"body", req.value("text", "")}};
    nlohmann::ordered_json badge{{"t", "native.badge"}, {"n", serial}};
    (void)plat::writeAll(pipeOut, attn.dump() + "\n" + notify.dump() + "\n" + badge.dump() + "\n");
    (void)plat::writeAll(c->get(), nlohmann::ordered_json{{"ok", true}, {"id", id}}.dump() + "\n");
  }
}

void benchAsks(host& h) {
  std::string sock = h.dir + "/xd/pane.sock";
  // The host's lines are drained as the app would read them; the last badge says how many are open.
  std::atomic<int> badge{-1};
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      // The short limit lets the thread see draining turn false within about 200 ms. While it
      // runs, it alone may use h.r, which has no lock.
      if (!h.r.fill(200)) continue;
      size_t nl;
      while ((nl = h.r.buf.find('\n')) != std::string::npos) {
        std::string l = h.r.buf.substr(0, nl);
        h.r.buf.erase(0, nl + 1);
        if (l.find(R"("t":"native.badge")") != std::string::npos) badge = json::parse(l, nullptr, false).value("n", -1);
      }
    }
  });
  std::string fsock = h.dir + "/floor.sock";
  auto l = plat::unixListen(fsock);
  plat::Pipe out;
  if (!l || plat::makePipe(out)) return;
  (void)plat::setNonBlocking(l->get(), true);
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    char buf[1 << 16];
    while (plat::readSome(out.read.get(), buf).n > 0) {
    }
  });
  std::thread srv([&] { floorServer(l->get(), out.write.get(), stop); });
  std::vector<double> hubRounds, floorRounds;
  int next = 1;
  for (int round = 0; round < 3; round++) {
    hubRounds.push_back(asksPerSecond(sock, kAsks, next));
    // Done for each, untimed: the open requests are bounded.
    for (int i = 0; i < kAsks; i++) h.send(R"({"t":"h.pane.done","id":"a)" + std::to_string(next + i) + "\"}");
    // The done lines name ids "a" plus a running number, so the count goes on over the rounds: a1
    // to a200, then a201 to a400.
    next += kAsks;
    // Waits up to 60 s for the badge to say 0, so that the floor's round does not run while the
    // host is still closing requests.
    auto end = clk::now() + 60s;
    while (badge != 0 && clk::now() < end) std::this_thread::sleep_for(5ms);
    floorRounds.push_back(asksPerSecond(fsock, kAsks, 0));
  }
  draining = false;
  drain.join();
  stop = true;
  srv.join();
  // Closing the last write end is what ends the sink's blocking read. It comes after srv.join
  // because the server writes to this descriptor until it stops.
  out.write = plat::Fd();
  sink.join();
  std::sort(hubRounds.begin(), hubRounds.end());
  std::sort(floorRounds.begin(), floorRounds.end());
  double hub = hubRounds[1], floor = floorRounds[1];
  std::printf("attention requests without waiting: %.0f/s; the floor: %.0f/s (medians of 3 rounds of %d)\n", hub, floor,
              kAsks);
  std::printf(
      "bench-row: pane socket attention without waiting, one connection each (goal 0.5x) | %.0f/s | %.0f/s | "
      "%.2fx\n",
      hub, floor, floor > 0 ? hub / floor : 0);
}

// ---- 3. desk reload past silent sockets

double reloadSeconds(const std::string& vxm, const std::string& dir) {
  // Times the whole command, from starting the process to its exit. Its exit status is not
  // checked, and a command that cannot be started counts as 0 s.
  plat::SpawnOptions so;
  so.program = vxm;
  so.args = {"desk", "reload"};
  so.env = std::vector<std::string>{"HOME=" + dir, "PATH=/usr/bin:/bin", "VEXMOOR_CONFIG_DIR=" + dir + "/config",
                                    "VEXMOOR_TERM_RUNTIME_DIR=" + dir + "/run", "VEXMOOR_URL=http://127.0.0.1:9"};
  so.nullStdio = true;
  plat::Process p;
  auto t0 = clk::now();
  if (plat::startChild(so, p)) return 0;
  (void)plat::waitProcess(p);
  return secs(clk::now() - t0);
}

void benchReload(const std::string& vxm, const std::string& base) {
  // Makes a runtime folder with the given number of silent sockets, 100.sock to 107.sock for
  // eight. The listeners go into keep and must stay open through the timing, since a closed one
  // would refuse connections at once.
  auto folder = [&](int silent, std::vector<plat::Fd>& keep) {
    std::string dir = base + "/reload" + std::to_string(silent);
    fs::create_directories(dir + "/run");
    // A silent socket listens and never accepts: a probe's connection waits out its limit.
    for (int i = 0; i < silent; i++)
      if (auto l = plat::unixListen(dir + "/run/" + std::to_string(100 + i) + ".sock")) keep.push_back(std::move(*l));
    return dir;
  };
  // The one app: answers "info" and the reload.
  auto app = [](const std::string& path, std::atomic<bool>& stop) {
    auto l = plat::unixListen(path);
    if (!l) return;
    while (!stop) {
      auto w = plat::waitIO(l->get(), false, -1, 200);
      if (!w || *w != plat::Wake::ready) continue;
      auto c = plat::unixAccept(l->get());
      if (!c) continue;
      (void)plat::setNonBlocking(c->get(), true);
      reader r{c->get()};
      auto line = r.line();
      if (!line) continue;
      // Any line but "info" gets the reload's answer. The reply ends in a zero byte, made with a
      // counted string because appending the literal "\0" would add nothing.
      std::string a =
          *line == "info" ? R"({"pid":10,"exe":"/x","app":"desk"})" : R"({"ok":true,"old_pid":10,"new_pid":11})";
      (void)plat::writeAll(c->get(), a + std::string(1, '\0'));
    }
  };
  std::vector<plat::Fd> keep;
  std::string one = folder(1, keep), eight = folder(8, keep);
  std::atomic<bool> stop{false};
  std::thread a1([&] { app(one + "/run/10.sock", stop); }), a8([&] { app(eight + "/run/10.sock", stop); });
  // Gives both threads time to open their sockets before the first command looks for them.
  std::this_thread::sleep_for(100ms);
  std::vector<double> t1, t8;
  for (int i = 0; i < 3; i++) {
    t1.push_back(reloadSeconds(vxm, one));
    t8.push_back(reloadSeconds(vxm, eight));
  }
  stop = true;
  a1.join();
  a8.join();
  std::sort(t1.begin(), t1.end());
  std::sort(t8.begin(), t8.end());
  std::printf("vxm desk reload: %.2f s with 8 silent sockets, %.2f s with 1 (medians of 3)\n", t8[1], t1[1]);
  // The ratio is the time with 1 socket over the time with 8, so higher is better, as in the other
  // rows. 1.0 s against 1.3 s prints 0.77x, which is just the goal's edge.
  std::printf("bench-row: vxm desk reload, 8 silent sockets against 1 (goal within 1.3x) | %.2f s | %.2f s | %.2fx\n",
              t8[1], t1[1], t8[1] > 0 ? t1[1] / t8[1] : 0);
}

}  // namespace

int main() {
  // The process id keeps two runs at the same time out of each other's folder.
  std::string base = (fs::temp_directory_path() / ("bench-pane-hub-" + std::to_string(plat::currentPid()))).string();
  fs::create_directories(base);
  {
    // The inner block ends the host before the reload timing starts and before its folder is
    // removed.
    host h;
    if (!h.start(VXM_BIN, base + "/host")) {
      std::printf("bench_pane_hub: the desk host did not start\n");
      return 0;
    }
    benchPictures(h);
    benchAsks(h);
  }
  benchReload(VXM_BIN, base);
  std::error_code ec;
  // With the error code given, a folder that cannot be removed does not throw after the results
  // are printed.
  fs::remove_all(base, ec);
  return 0;
}
