// bench_webpane: the browser tools' own cost over the desk host's browser pane, with Debian's
// headless chromium and a page of this program's own loopback server.
//   1. read_page of a 5000-element page through the tools (tab choice, site check, who drives,
//      the page call, the state) against the same five ops sent straight on the pane's socket:
//      "tabs", "state", "drive", "eval", "state" (goal: within 1.3x).
//   2. screenshot through the tools against "tabs", "state", "drive", "shot" sent straight
//      (goal: within 1.2x).
//   3. The first tabs_create of a fresh pane (the browser started at that op) against
//      chromium's own start to its first Browser.getVersion answer (goal: within 2x).
//   4. A page's own requests (rounds of 40 fetches one after another) in a tab an agent has
//      used, once the agent let go of it, against the same page in a plain chromium on its own
//      pipe running at the same time (goal: within noise, 0.9x to 1.1x); and, shown beside it,
//      the same while the agent still drives the tab.
//   5. A page of ten frames of other sites and a worker, reloading itself, in a tab no agent
//      drives, from each load's start until all of them run, against the same page in the plain
//      chromium (goal: at least 0.95x its speed).
// Interleaved rounds, medians, one "bench-row:" line per case. Reports only; nothing here fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "chromium/chromium.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/signals.h"
#include "webhost.h"
#include "webpane.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using json = nlohmann::json;

double us(steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A plain chromium on its own pipe: one command at a time, its answer's result.
class plainBrowser {
 public:
  bool start(const std::string& program, const std::string& profile) {
    if (chromium::start(program, profile, plat::ownUid() == 0, b_)) return false;
    return call("Browser.getVersion", json::object()).is_object();
  }
  ~plainBrowser() {
    if (b_.process.pid <= 0) return;
    plat::killGroup(b_.process.pid, plat::sigKill);
    (void)plat::waitProcess(b_.process);
  }
  json call(const std::string& method, const json& params) {
    int64_t id = ++next_;
    if (!chromium::sendMessage(b_.toBrowser.get(), json{{"id", id}, {"method", method}, {"params", params}}.dump()))
      return nullptr;
    char chunk[65536];
    for (;;) {
      for (auto& m : msgs_) {
        auto j = json::parse(m, nullptr, false);
        if (j.is_object() && j.value("id", int64_t{0}) == id) {
          msgs_.clear();
          return j.contains("result") ? j["result"] : json();
        }
      }
      msgs_.clear();
      auto n = plat::readSome(b_.fromBrowser.get(), std::span<char>(chunk, sizeof chunk));
      if (n.n <= 0 || !r_.feed(std::string_view(chunk, static_cast<size_t>(n.n)), msgs_)) return nullptr;
    }
  }

 private:
  chromium::Browser b_;
  chromium::MessageReader r_;
  std::vector<std::string> msgs_;
  int64_t next_ = 0;
};

// The rounds page's title: "N t1,t2,..." (rounds done, the last rounds' times in ms).
struct rounds {
  long n = 0;
  std::vector<double> ms;
};
rounds roundsOf(const std::string& title) {
  rounds r;
  r.n = std::atol(title.c_str());
  size_t sp = title.find(' ');
  for (size_t at = sp; at != std::string::npos && at + 1 < title.size();) {
    r.ms.push_back(std::atof(title.c_str() + at + 1));
    at = title.find(',', at + 1);
  }
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One loopback HTTP server answering every request with the same page.
class pageServer {
 public:
  explicit pageServer(std::string page, std::string host = "127.0.0.1")
      : page_(std::move(page)), host_(std::move(host)) {
    auto l = plat::tcpListen(host_, 0);
    if (!l) return;
    fd_ = std::move(*l);
    port_ = plat::localPort(fd_.get());
    // A connection each its own thread: a browser opens sockets ahead of its requests, and one
    // that waits idle must not hold up the next.
    thread_ = std::thread([this] {
      for (;;) {
        auto c = plat::tcpAccept(fd_.get());
        if (!c) return;
        conns_.emplace_back([this, fd = std::make_shared<plat::Fd>(std::move(*c))] {
          std::string head;
          char chunk[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = plat::recvSome(fd->get(), chunk, sizeof chunk);
            if (n.n <= 0) return;
            head.append(chunk, static_cast<size_t>(n.n));
          }
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(page_.size()) + "\r\n\r\n" + page_;
          (void)plat::writeAll(fd->get(), reply);
        });
      }
    });
  }
  ~pageServer() {
    plat::shutdownBoth(fd_.get());
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string url() const { return "http://" + host_ + ":" + std::to_string(port_) + "/"; }

 private:
  std::string page_, host_;
  plat::Fd fd_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

struct pane {
  std::unique_ptr<vxm::webHost> host;
  std::thread serving;
  base::CancelFunc stop;
  std::string sock;

  pane(const std::string& dir, const std::string& program) {
    vxm::webHostOptions o;
    o.sock = dir + "/run/web-pane.sock";
    o.profile = dir + "/agent-browser";
    o.program = program;
    sock = o.sock;
    host = std::make_unique<vxm::webHost>(o);
    (void)host->listen();
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    serving = std::thread([this, c = ctx] { host->serve(c); });
  }
  ~pane() {
    stop();
    serving.join();
  }
};

}  // namespace

int main() {
  std::string program = chromium::findProgram("");
  if (program.empty()) {
    std::printf("bench_webpane: chromium is not installed; nothing measured\n");
    return 0;
  }
  std::string dir =
      (std::filesystem::temp_directory_path() / ("bench-webpane-" + std::to_string(plat::currentPid()))).string();
  std::filesystem::create_directories(dir + "/config");
  setenv("VEXMOOR_CONFIG_DIR", (dir + "/config").c_str(), 1);
  unsetenv("VEXMOOR_NOASK");

  std::string page = "<!doctype html><title>Many</title><body>";
  for (int i = 0; i < 5000; i++) page += "<button>Item " + std::to_string(i) + "</button>";
  page += "</body>";
  pageServer server(page);

  // 3. The first tabs_create against chromium's own start, in turns.
  std::vector<double> firsts, starts;
  for (int round = 0; round < 5; round++) {
    {
      auto t0 = steady::now();
      chromium::Browser b;
      std::string prof = dir + "/plain-" + std::to_string(round);
      if (!chromium::start(program, prof, plat::ownUid() == 0, b)) {
        (void)chromium::sendMessage(b.toBrowser.get(), R"({"id":1,"method":"Browser.getVersion"})");
        chromium::MessageReader r;
        std::vector<std::string> msgs;
        char chunk[65536];
        while (msgs.empty()) {
          auto n = plat::readSome(b.fromBrowser.get(), std::span<char>(chunk, sizeof chunk));
          if (n.n <= 0 || !r.feed(std::string_view(chunk, static_cast<size_t>(n.n)), msgs)) break;
        }
        starts.push_back(us(steady::now() - t0));
        plat::killGroup(b.process.pid, plat::sigKill);
        (void)plat::waitProcess(b.process);
      }
    }
    {
      pane p(dir + "/first-" + std::to_string(round), program);
      auto link = vxm::wpDial(p.sock);
      if (!link) continue;
      auto agent = vxm::newWebAgent(*link, "Bench", "1");
      auto t0 = steady::now();
      auto made = agent->run("tabs_create", {{"url", ""}});
      if (made) firsts.push_back(us(steady::now() - t0));
    }
  }
  double fm = median(firsts), sm = median(starts);
  std::printf(
      "bench-row: webpane first tabs_create (goal within 2x of chromium's start) | %.0f ms | start %.0f ms | %.2fx\n",
      fm / 1000, sm / 1000, sm > 0 ? fm / sm : 0);

  // 1 and 2 on one pane: the tools' link and a straight one, in turns.
  pane p(dir + "/pane", program);
  auto toolsLink = vxm::wpDial(p.sock), straight = vxm::wpDial(p.sock);
  if (!toolsLink || !straight) {
    std::printf("bench_webpane: the pane did not answer\n");
    return 0;
  }
  auto agent = vxm::newWebAgent(*toolsLink, "Bench", "1");
  auto made = agent->run("tabs_create", {{"url", server.url()}});
  if (!made) {
    std::printf("bench_webpane: tabs_create: %s\n", made.error().text().c_str());
    return 0;
  }
  json tab = (*made)["tab"];
  auto& s = **straight;
  auto readStraight = [&] {
    (void)s.call("tabs", nullptr, 5s);
    (void)s.call("state", {{"tab", tab}}, 5s);
    (void)s.call("drive", {{"tab", tab}, {"agent", "Bench"}}, 5s);
    (void)s.call("eval", {{"tab", tab}, {"js", "return __vxmAgent.read({});"}}, 30s);
    (void)s.call("state", {{"tab", tab}}, 5s);
  };
  auto shotStraight = [&] {
    (void)s.call("tabs", nullptr, 5s);
    (void)s.call("state", {{"tab", tab}}, 5s);
    (void)s.call("drive", {{"tab", tab}, {"agent", "Bench"}}, 5s);
    (void)s.call("shot", {{"tab", tab}, {"max_width", 800}, {"quality", 55}}, 20s);
  };
  for (int i = 0; i < 3; i++) {
    readStraight();
    (void)agent->run("read_page", {{"tab", tab}});
  }
  std::vector<double> rt, rs, st, ss;
  for (int round = 0; round < 15; round++) {
    bool toolsFirst = round % 2 == 0;
    for (int k = 0; k < 2; k++) {
      auto t0 = steady::now();
      if ((k == 0) == toolsFirst) {
        (void)agent->run("read_page", {{"tab", tab}});
        rt.push_back(us(steady::now() - t0));
      } else {
        readStraight();
        rs.push_back(us(steady::now() - t0));
      }
    }
    for (int k = 0; k < 2; k++) {
      auto t0 = steady::now();
      if ((k == 0) == toolsFirst) {
        (void)agent->run("screenshot", {{"tab", tab}});
        st.push_back(us(steady::now() - t0));
      } else {
        shotStraight();
        ss.push_back(us(steady::now() - t0));
      }
    }
  }
  double a = median(rt), b = median(rs), c = median(st), d = median(ss);
  std::printf("bench-row: webpane read_page, 5000 elements (goal within 1.3x) | %.1f ms | straight %.1f ms | %.2fx\n",
              a / 1000, b / 1000, b > 0 ? a / b : 0);
  std::printf("bench-row: webpane screenshot (goal within 1.2x) | %.1f ms | straight %.1f ms | %.2fx\n", c / 1000,
              d / 1000, d > 0 ? c / d : 0);

  // 4. A page's own requests once the agent let go, beside a plain chromium's.
  {
    const std::string roundsPage = R"HTML(<!doctype html><title>0</title><script>
const times = []; let n = 0;
async function round(){
  const t0 = performance.now();
  for (let i = 0; i < 40; i++){ const r = await fetch('/r?' + n + '-' + i, {cache: 'no-store'}); await r.text(); }
  times.push(performance.now() - t0); if (times.length > 9) times.shift(); n++;
  document.title = n + ' ' + times.map(x => x.toFixed(2)).join(',');
  setTimeout(round, 0);
}
round();
</script>)HTML";
    // A server each, so that neither waits for the other's connections.
    pageServer requests(roundsPage), plainRequests(roundsPage);
    plainBrowser plain;
    if (!plain.start(program, dir + "/plain-rounds")) {
      std::printf("bench_webpane: the plain chromium did not start\n");
      return 0;
    }
    json target = plain.call("Target.createTarget", {{"url", plainRequests.url()}});
    std::string plainTarget = target.is_object() ? target.value("targetId", "") : "";
    pane rp(dir + "/rounds", program);
    auto driving = vxm::wpDial(rp.sock), watching = vxm::wpDial(rp.sock);
    if (!driving || !watching) {
      std::printf("bench_webpane: the pane did not answer\n");
      return 0;
    }
    auto user = vxm::newWebAgent(*driving, "Bench", "1");
    auto opened = user->run("tabs_create", {{"url", requests.url()}});
    if (!opened) {
      std::printf("bench_webpane: tabs_create: %s\n", opened.error().text().c_str());
      return 0;
    }
    json rtab = (*opened)["tab"];
    (void)user->run("read_page", {{"tab", rtab}});
    // Nine rounds that all began after `from` in the pane's tab, and the plain tab's last nine.
    auto window = [&](long from, rounds& paneR, rounds& plainR) {
      for (auto until = steady::now() + 300s; steady::now() < until;) {
        auto st = (*watching)->call("state", {{"tab", rtab}}, 5s);
        paneR = roundsOf(st ? st->value("title", "") : "");
        if (paneR.n >= from + 10) break;
        std::this_thread::sleep_for(200ms);
      }
      json info = plain.call("Target.getTargetInfo", {{"targetId", plainTarget}});
      plainR = roundsOf(info.is_object() ? info["targetInfo"].value("title", "") : "");
    };
    rounds held, plainHeld, after, plainAfter;
    auto st = (*watching)->call("state", {{"tab", rtab}}, 5s);
    window(roundsOf(st ? st->value("title", "") : "").n, held, plainHeld);
    user.reset();
    driving->reset();  // the agent lets go of the tab
    window(held.n, after, plainAfter);
    double h = median(held.ms), ph = median(plainHeld.ms), a4 = median(after.ms), pa = median(plainAfter.ms);
    std::printf(
        "bench-row: webpane a page's requests once the agent let go (goal 0.9x to 1.1x of plain chromium's rate) | "
        "%.1f ms a round of 40 | plain %.1f ms | %.2fx\n",
        a4, pa, a4 > 0 ? pa / a4 : 0);
    std::printf(
        "bench-row: webpane the same while the agent drives the tab (shown, no goal) | "
        "%.1f ms a round of 40 | plain %.1f ms | %.2fx\n",
        h, ph, h > 0 ? ph / h : 0);
  }
  // 5. A page of ten frames of other sites and a worker, in a tab no agent drives, beside a
  // plain chromium's: each round from the page's start until every frame and the worker said
  // they run, then the page loads again.
  {
    const std::string framePage = "<!doctype html><script>parent.postMessage(1, '*')</script>";
    auto outerPage = [](const std::vector<std::unique_ptr<pageServer>>& frames) {
      std::string urls;
      for (auto& f : frames) urls += (urls.empty() ? "'" : ",'") + f->url() + "'";
      return "<!doctype html><title>0</title><body><script>\n"
             "const s = JSON.parse(sessionStorage.getItem('r') || '{\"n\":0,\"t\":[]}');\n"
             "const show = () => document.title = s.n + ' ' + s.t.map(x => x.toFixed(2)).join(',');\n"
             "show(); let left = " +
             std::to_string(frames.size() + 1) +
             ";\n"
             "function one(){ if (--left) return; s.t.push(performance.now()); if (s.t.length > 9) s.t.shift(); "
             "s.n++; sessionStorage.setItem('r', JSON.stringify(s)); show(); setTimeout(() => location.reload(), 0); "
             "}\n"
             "addEventListener('message', one);\n"
             "for (const u of [" +
             urls +
             "]){ const f = document.createElement('iframe'); f.src = u; "
             "document.body.appendChild(f); }\n"
             "new Worker(URL.createObjectURL(new Blob(['postMessage(1)'], {type: 'text/javascript'}))).onmessage = "
             "one;\n</script>";
    };
    // Servers of their own for each browser, the frames each on a site of its own.
    std::vector<std::unique_ptr<pageServer>> frames, plainFrames;
    for (int i = 2; i < 12; i++) {
      frames.push_back(std::make_unique<pageServer>(framePage, "127.0.0." + std::to_string(i)));
      plainFrames.push_back(std::make_unique<pageServer>(framePage, "127.0.0." + std::to_string(i)));
    }
    pageServer outer(outerPage(frames)), plainOuter(outerPage(plainFrames));
    plainBrowser plain;
    if (!plain.start(program, dir + "/plain-frames")) {
      std::printf("bench_webpane: the plain chromium did not start\n");
      return 0;
    }
    json target = plain.call("Target.createTarget", {{"url", plainOuter.url()}});
    std::string plainTarget = target.is_object() ? target.value("targetId", "") : "";
    pane fp(dir + "/frames", program);
    auto driving = vxm::wpDial(fp.sock), watching = vxm::wpDial(fp.sock);
    if (!driving || !watching) {
      std::printf("bench_webpane: the pane did not answer\n");
      return 0;
    }
    auto user = vxm::newWebAgent(*driving, "Bench", "1");
    auto opened = user->run("tabs_create", {{"url", outer.url()}});
    if (!opened) {
      std::printf("bench_webpane: tabs_create: %s\n", opened.error().text().c_str());
      return 0;
    }
    json ftab = (*opened)["tab"];
    user.reset();
    driving->reset();  // the agent lets go: from here on nobody drives the tab
    auto title = [&] {
      auto st = (*watching)->call("state", {{"tab", ftab}}, 5s);
      return roundsOf(st ? st->value("title", "") : "");
    };
    long from = title().n;
    rounds paneR, plainR;
    for (auto until = steady::now() + 300s; steady::now() < until;) {
      paneR = title();
      if (paneR.n >= from + 10) break;
      std::this_thread::sleep_for(200ms);
    }
    json info = plain.call("Target.getTargetInfo", {{"targetId", plainTarget}});
    plainR = roundsOf(info.is_object() ? info["targetInfo"].value("title", "") : "");
    double f = median(paneR.ms), pf = median(plainR.ms);
    std::printf(
        "bench-row: webpane a page of 10 frames of other sites and a worker in a tab no agent drives (goal at least "
        "0.95x plain chromium's speed) | %.1f ms to all running | plain %.1f ms | %.2fx\n",
        f, pf, f > 0 ? pf / f : 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
