// A browser tab's input against a bare DevTools client on chromium's own pipe, in the same run,
// on the same loopback pages: Enter on a focused link until the next page's rows are laid out
// (ours: the tab's info and activate evaluations, the navigation and the projection, through
// the browser host; the bare client: the same two evaluations, the navigation and project()
// with its answer parsed), and, with the page's frames on, a typed character until a frame
// after it is decoded.
//
// usage: bench_browser_input [ROUNDS]
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/codec.h"
#include "chromium/chromium.h"
#include "harness/raw_server.h"
#include "harness/test_env.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "termapp/browser_host.h"
#include "termpanes/browser_ui.h"
#include "termpanes/grid.h"
#include "termpanes/image.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes a copy, so sorting leaves the caller's samples in run order. No samples give 0. An even
// count gives the upper of the two middle values: for 4 samples it is index 2, the third smallest.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the browser asks of its window. Tab 1 is the one tab that lives, and its view is 800 by 600
// at scale 1. Bare::start sets the same size on its page; change both together or the two sides
// lay out and draw different pictures.
struct Tabs : panes::PageTabs {
  bool alive(uint32_t id) override { return id == 1; }
  // False while links are followed through the rows; main sets it before it loads the typing page.
  bool native = false;
  bool native_view(uint32_t) override { return native; }
  void viewport(uint32_t, int& w, int& h, double& scale) override {
    w = 800;
    h = 600;
    scale = 1;
  }
};

// Ours: a window's browser through the host.
struct Ours {
  Tabs tabs;
  plat::Event woken;
  // Filled when start_host runs; main kills and reaps this process at the end.
  plat::Process host;
  // Declared after woken, so it is destroyed before it: the wake callback given to it uses woken.
  std::unique_ptr<panes::Browser> b;
  panes::BrowserPage* page = nullptr;
  // Frames that decoded; one that fails to decode is acknowledged but not counted.
  int64_t frames = 0;

  // The callbacks hold `this`, so the object must stay where it is once started.
  void start() {
    panes::LinkOptions o;
    o.socket = browser_host_socket();
    o.wake = [this] { woken.signal(); };
    // startChild gives an error on failure, hence the negation: true means the host was started.
    // The new session makes the host the leader of its own process group, which is the group main
    // kills by the host's pid.
    o.start_host = [this] {
      plat::SpawnOptions s;
      s.program = vxmtest::binPath("vexmoor");
      s.args = {"--browser-host"};
      s.newSession = true;
      s.nullStdio = true;
      return !plat::startChild(s, host);
    };
    b = std::make_unique<panes::Browser>(std::move(o), tabs);
    b->on_page_event = [this](panes::BrowserPage& p, const std::string& m, const nlohmann::json* params) {
      if (m != "Page.screencastFrame") return;
      // The sessionId in the event's params is a number that belongs to the screencast, not the
      // page's session id that the command is sent under. The acknowledgement goes out before the
      // decoding, so that decoding time does not hold back chromium's next frame.
      nlohmann::json ack = {{"sessionId", panes::jint(panes::jget(params, "sessionId"))}};
      (void)b->link().send(p.session_id, "Page.screencastFrameAck", ack.dump(), nullptr);
      panes::Picture pic;
      if (panes::decode_frame(base::decodeBase64Lax(panes::jstr(panes::jget(params, "data"))), pic)) frames++;
    };
    page = &b->page_for(1, "");
  }
  // Runs the link on this thread until ok() holds, and gives false once the time is up. Page
  // events are handled inside pump(), so the state ok() looks at changes between two checks. The
  // 20 ms limit on each wait lets the deadline be seen when nothing signals.
  template <class F>
  bool until(F ok, std::chrono::seconds within = 60s) {
    const auto end = Clock::now() + within;
    while (!ok()) {
      if (Clock::now() > end) return false;
      const int fd = woken.fd();
      (void)plat::pollReadable(std::span<const int>(&fd, 1), 20);
      // Drained before the pump: a signal that comes during pump() then stays set and ends the
      // next wait at once. The other way round it would be wiped, and its work could sit for up to
      // 20 ms, which would show in the measured times.
      woken.drain();
      b->link().pump();
    }
    return true;
  }
  // The title alone is not enough: the measured step ends with rows, so the page's blocks must be
  // there too.
  bool shows(const std::string& title) { return page->title == title && !page->blocks.empty(); }
  // The first cell with a non-zero action; 0 means the page has no link.
  int32_t first_link() {
    for (const auto& blk : page->blocks)
      for (const auto& c : blk.cells)
        if (c.action) return c.action;
    return 0;
  }
};

// The bare client: chromium on a pipe of its own, one page, commands answered in turn.
struct Bare {
  chromium::Browser br;
  chromium::MessageReader reader;
  std::vector<std::string> queued;
  int next_id = 0;
  // Empty until start() has attached to the page. Commands sent before that go to the browser
  // itself, later ones carry the session and go to the page.
  std::string session, frame;
  // The execution context in the main frame where the page script lives, or 0 while there is none.
  // Each navigation replaces it, so event() must see every context message for eval() to reach the
  // current page.
  int32_t world = 0;
  int64_t frames = 0;
  bool navigated = false;

  // One message, or a null value when nothing came in time or the pipe ended. One read may bring
  // several messages, so the queue is emptied before the pipe is read again; text that does not
  // parse is skipped. The limit holds for each wait, not for the whole call: a message that comes
  // in pieces starts it anew with each piece.
  nlohmann::json read_one(int ms) {
    for (;;) {
      if (!queued.empty()) {
        auto v = panes::json_parse(queued.front());
        queued.erase(queued.begin());
        if (v) return *v;
        continue;
      }
      const int fd = br.fromBrowser.get();
      if (plat::pollReadable(std::span<const int>(&fd, 1), ms) < 0) return nullptr;
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return nullptr;
      reader.feed(std::string_view(buf, size_t(n)), queued);
    }
  }
  void event(const nlohmann::json& m) {
    const std::string method = panes::jstr(panes::jget(&m, "method"));
    const nlohmann::json* p = panes::jget(&m, "params");
    // A frame with a parent is a frame inside the page; its navigation does not count.
    if (method == "Page.frameNavigated" && !panes::jpath(p, {"frame", "parentId"})) {
      navigated = true;
    } else if (method == "Runtime.executionContextsCleared") {
      world = 0;
    } else if (method == "Runtime.executionContextDestroyed") {
      // The context that ended may be another one, such as the page's own, and then the current
      // one stays.
      if (panes::jint(panes::jget(p, "executionContextId")) == world) world = 0;
    } else if (method == "Runtime.executionContextCreated") {
      const nlohmann::json* ctx = panes::jget(p, "context");
      // Each frame reports its contexts, the page's own among them. Both the name and the frame
      // must match, or project() would run where the page script was not loaded.
      if (panes::jstr(panes::jget(ctx, "name")) == "vexmoor.browser" &&
          panes::jstr(panes::jpath(ctx, {"auxData", "frameId"})) == frame)
        world = panes::jint(panes::jget(ctx, "id"));
    } else if (method == "Page.screencastFrame") {
      nlohmann::json ack = {{"sessionId", panes::jint(panes::jget(p, "sessionId"))}};
      // Sent without waiting: call() would read further messages and come back into this method
      // before the frame is decoded.
      send_only("Page.screencastFrameAck", ack.dump());
      panes::Picture pic;
      if (panes::decode_frame(base::decodeBase64Lax(panes::jstr(panes::jget(p, "data"))), pic)) frames++;
    }
  }
  // Gives the id the answer will carry; ids start at 1 and rise by one. The params must be valid
  // JSON text, as parse throws otherwise; empty text stands for an empty object.
  int send_only(const std::string& method, const std::string& params) {
    nlohmann::json m = {{"id", ++next_id}, {"method", method}};
    m["params"] = params.empty() ? nlohmann::json::object() : nlohmann::json::parse(params);
    if (!session.empty()) m["sessionId"] = session;
    chromium::sendMessage(br.toBrowser.get(), m.dump());
    return next_id;
  }
  // Gives the whole answer, so callers' paths begin at "result", or null if no message comes for
  // 30 s. Messages that come first go through event(), which keeps navigated, world and frames
  // current during the wait. Answers to send_only() commands pass the same way and change nothing,
  // as they name no method.
  nlohmann::json call(const std::string& method, const std::string& params = {}) {
    const int id = send_only(method, params);
    for (;;) {
      nlohmann::json m = read_one(30000);
      if (m.is_null()) return nullptr;
      if (panes::jint(panes::jget(&m, "id")) == id) return m;
      event(m);
    }
  }
  // The condition may itself use call(), as main's does through project(); events read there reach
  // event() as well.
  template <class F>
  bool until(F ok, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
      if (Clock::now() > end) return false;
      nlohmann::json m = read_one(20);
      if (!m.is_null()) event(m);
    }
    return true;
  }
  nlohmann::json eval(const std::string& expr) {
    nlohmann::json p = {{"expression", expr},
                        {"contextId", world},
                        {"returnByValue", true},
                        {"awaitPromise", true},
                        {"userGesture", true}};
    nlohmann::json r = call("Runtime.evaluate", p.dump());
    // The outer result is the protocol's answer, the inner one the evaluated object. A failed call
    // or a script with no value lacks this path and gives null.
    const nlohmann::json* v = panes::jpath(&r, {"result", "result", "value"});
    return v ? *v : nlohmann::json();
  }
  // The order matters. Events must be enabled before the navigation they report, the script is run
  // just in documents made after it is added, and event() needs the main frame's id to recognise
  // the script's context.
  bool start(const std::string& profile, const std::string& url) {
    if (chromium::start(chromium::findProgram({}), profile, geteuid() == 0, br)) return false;
    nlohmann::json t = call("Target.createTarget", R"({"url":"about:blank"})");
    const std::string target = panes::jstr(panes::jpath(&t, {"result", "targetId"}));
    // With flatten, the page's messages travel on the same pipe, marked by their sessionId.
    nlohmann::json a = call("Target.attachToTarget", nlohmann::json{{"targetId", target}, {"flatten", true}}.dump());
    session = panes::jstr(panes::jpath(&a, {"result", "sessionId"}));
    call("Page.enable");
    call("Runtime.enable");
    call("Page.addScriptToEvaluateOnNewDocument",
         nlohmann::json{{"source", std::string(panes::page_script())}, {"worldName", "vexmoor.browser"}}.dump());
    call("Emulation.setDeviceMetricsOverride", R"({"width":800,"height":600,"deviceScaleFactor":1,"mobile":false})");
    nlohmann::json f = call("Page.getFrameTree");
    frame = panes::jstr(panes::jpath(&f, {"result", "frameTree", "frame", "id"}));
    return go(url);
  }
  bool go(const std::string& url) {
    // Cleared before the command, since the navigation's event may arrive while call() still waits
    // for its answer.
    navigated = false;
    call("Page.navigate", nlohmann::json{{"url", url}}.dump());
    return until([&] { return navigated && world != 0; });
  }
  // The page's projection, parsed; its title.
  std::string project(int& link, int& gen) {
    nlohmann::json v = eval("globalThis.vexmoorBrowser?.project()");
    std::vector<panes::BrowserBlock> none;
    link = 0;
    // The generation goes back to the page with the link's number in info() and activate(), so the
    // two must come from the same projection.
    gen = panes::jint(panes::jget(&v, "generation"));
    if (const nlohmann::json* blocks = panes::jget(&v, "blocks"); blocks && blocks->is_array())
      for (const auto& b : *blocks)
        if (const nlohmann::json* runs = panes::jget(&b, "runs"); runs && runs->is_array())
          for (const auto& r : *runs)
            if (!link) link = panes::jint(panes::jget(&r, "action"));
    return panes::jstr(panes::jget(&v, "title"));
  }
  void stop() {
    if (br.process.pid > 0) {
      plat::killGroup(br.process.pid, 9);
      (void)plat::waitProcess(br.process);
    }
  }
};

// The two pages link to each other, so each round can follow the link back, and their titles tell
// which one has arrived.
const char* kA = "<title>Fixture A</title><h1>Fixture A</h1><p><a href='/b'>to page B</a></p>";
const char* kB = "<title>Fixture B</title><h1>Fixture B</h1><p><a href='/a'>to page A</a></p>";
// The field takes the focus by itself, so inserted text lands in it without a click.
const char* kType =
    "<title>Type</title><body style='margin:0'><input id='in' autofocus style='width:600px;height:80px;"
    "font-size:40px'></body>";

int fail(const char* why) {
  fprintf(stderr, "bench_browser_input: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A count of 0 or text that is no number becomes 1. The default of 7 gives 7 link rounds and 21
  // typing rounds.
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
  auto env = vxmtest::TestEnv::create();
  if (!env) return 1;
  const std::string root = (*env)->root();
  // Set before ours.start(), which asks for the host's socket path and sets how the host is
  // started.
  plat::setEnv("VEXMOOR_TERM_TEST_CONFIG", root + "/cfg");
  plat::setEnv("XDG_RUNTIME_DIR", root + "/run");
  (void)plat::makeFolders(root + "/run", 0700);
  (void)plat::makeFolders(root + "/cfg", 0700);
  auto server = vxmtest::RawServer::start([](const vxmtest::RawConn& c, std::stop_token) {
    const std::string p = c.path();
    // Every path but the two link pages gets the typing page.
    c.reply(200, p == "/a" ? kA : p == "/b" ? kB : kType, "text/html");
  });
  if (!server) return 1;
  const std::string base = (*server)->url();

  Ours ours;
  ours.start();
  ours.b->wb_load(*ours.page, base + "/a");
  Bare bare;
  if (!ours.until([&] { return ours.shows("Fixture A"); })) {
    fprintf(stderr, "bench_browser_input: the tab's page did not load (%s)\n",
            ours.page->message.size() > 1 ? ours.page->message[1].c_str() : ours.page->title.c_str());
    return 1;
  }
  if (!bare.start(root + "/bare", base + "/a")) {
    fprintf(stderr, "bench_browser_input: the bare client's page did not load\n");
    return 1;
  }
  std::vector<double> ours_follow, bare_follow, ours_type, bare_type;
  std::vector<panes::BrowserCell> cells(80 * 24);
  for (int round = 0; round < rounds; round++) {
    for (int side = 0; side < 2; side++) {
      const bool ours_first = round % 2 == 0;
      // Round 0 runs ours on side 0 and the bare client on side 1; round 1 turns this round. Each
      // side runs once per round, and neither profits from a fixed place.
      if ((side == 0) == ours_first) {
        const std::string want = ours.page->title == "Fixture A" ? "Fixture B" : "Fixture A";
        // Looked up before the clock starts, as is the bare client's project() below.
        const int32_t link = ours.first_link();
        const auto t0 = Clock::now();
        ours.b->browser_action(*ours.page, link);
        if (!ours.until([&] { return ours.shows(want); })) {
          fprintf(stderr, "link %d, title %s, url %s, round %d\n", link, ours.page->title.c_str(),
                  ours.page->url.c_str(), round);
          return fail("the tab did not follow its link");
        }
        // Laying out the rows is part of the measured time.
        panes::browser_grid_layout_nodes(ours.page->blocks, cells.data(), nullptr, 80, 24, 0, {});
        ours_follow.push_back(ms_since(t0));
      } else {
        int link = 0, gen = 0;
        const std::string now = bare.project(link, gen);
        const std::string want = now == "Fixture A" ? "Fixture B" : "Fixture A";
        const auto t0 = Clock::now();
        // Still true from the last navigation; left so, the wait below would project the old page
        // before the new one is there.
        bare.navigated = false;
        bare.eval("globalThis.vexmoorBrowser?.info(" + std::to_string(link) + "," + std::to_string(gen) + ")");
        bare.eval("globalThis.vexmoorBrowser?.activate(" + std::to_string(link) + "," + std::to_string(gen) + ")");
        std::string title;
        if (!bare.until([&] {
              if (!bare.navigated || !bare.world) return false;
              // A projection taken too early gives another title, and the wait goes on to try
              // again after the next message.
              title = bare.project(link, gen);
              return title == want;
            }))
          return fail("the bare client did not follow its link");
        bare_follow.push_back(ms_since(t0));
      }
    }
  }

  // Typing into the page's picture.
  ours.tabs.native = true;
  ours.b->wb_load(*ours.page, base + "/type");
  if (!ours.until([&] { return ours.shows("Type"); })) return fail("the typing page did not load");
  (void)ours.b->link().send(ours.page->session_id, "Page.startScreencast", R"({"format":"jpeg","quality":85})",
                            nullptr);
  (void)bare.go(base + "/type");
  bare.call("Page.startScreencast", R"({"format":"jpeg","quality":85})");
  // Typing starts after each side has shown a first frame. A side that shows none in 60 s is
  // reported by the typing loop.
  ours.until([&] { return ours.frames > 0; });
  bare.until([&] { return bare.frames > 0; });
  for (int round = 0; round < rounds * 3; round++) {
    for (int side = 0; side < 2; side++) {
      if ((side == 0) == (round % 2 == 0)) {
        ours.until([&] { return false; }, 0s);  // what was due is taken first
        // Counted before the text is sent, so the next frame decoded ends the wait.
        const int64_t seen = ours.frames;
        const auto t0 = Clock::now();
        ours.b->wb_insert_text(*ours.page, "x");
        if (!ours.until([&] { return ours.frames > seen; })) return fail("the tab saw no frame after typing");
        ours_type.push_back(ms_since(t0));
      } else {
        bare.until([&] { return false; }, 0);
        const int64_t seen = bare.frames;
        const auto t0 = Clock::now();
        // Sent without waiting for its answer, as the frame may come first; until() reads both.
        bare.send_only("Input.insertText", R"({"text":"x"})");
        if (!bare.until([&] { return bare.frames > seen; })) return fail("the bare client saw no frame after typing");
        bare_type.push_back(ms_since(t0));
      }
    }
  }
  bare.stop();
  ours.b->browser_quit();
  ours.b.reset();
  // The pid is set if start_host was called in this run.
  if (ours.host.pid > 0) {
    plat::killGroup(ours.host.pid, 9);
    (void)plat::waitProcess(ours.host);
  }
  const double of = median(ours_follow), bf = median(bare_follow), ot = median(ours_type), bt = median(bare_type);
  printf("Enter on a link to the next page's rows: ours %.1f ms, bare client %.1f ms (%d rounds)\n", of, bf, rounds);
  printf("a typed character to its frame: ours %.1f ms, bare client %.1f ms (%d rounds)\n", ot, bt, rounds * 3);
  // The ratio is the bare client's time over ours, so higher is better for us: 26 ms against 20 ms
  // prints 0.77x, which is just about the goal of 1.3 times.
  printf(
      "bench-row: browser tab, Enter on a link to the next page's rows (goal at most 1.3x the bare client) | %.1f ms | "
      "%.1f ms | %.2fx\n",
      of, bf, of > 0 ? bf / of : 0);
  // Here the goal of 1.25 times is met from a printed 0.80x upwards.
  printf(
      "bench-row: browser tab native view, a typed character to its frame (goal at most 1.25x) | %.1f ms | %.1f ms | "
      "%.2fx\n",
      ot, bt, ot > 0 ? bt / ot : 0);
  return 0;
}
