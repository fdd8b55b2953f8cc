// The floor of the browser tabs' benchmarks: a bare client of chromium on its own debugging pipe,
// with nothing between it and the page.
//
//   browser_floor frames URL WIDTH HEIGHT SECONDS
//     the page's frames in that viewport for that long, each acknowledged and decoded to BGRA;
//     prints "frames N".
//   browser_floor project URL
//     from the page's load event to the projection (the terminal's own page script, evaluated in
//     the page) parsed; prints "blocks N ms T".
//
// Not named bench_*: it runs only with a page to show (bench/browser_tabs.py starts it).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "chromium/chromium.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/fd.h"
#include "plat/proc.h"
#include "termpanes/image.h"
#include "termpanes/page.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  chromium::Browser b;
  chromium::MessageReader reader;
  std::vector<std::string> queued;
  int next = 1;

  // The next message, or null after `until`.
  std::optional<nlohmann::json> read(Clock::time_point until) {
    while (queued.empty()) {
      const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (ms <= 0) return std::nullopt;
      const int fd = b.fromBrowser.get();
      if (plat::pollReadable(std::span<const int>(&fd, 1), ms) != 0) continue;
      char buf[1 << 16];
      plat::IoResult n = plat::readSome(fd, buf);
      if (n.n <= 0 || !reader.feed(std::string_view(buf, size_t(n.n)), queued)) return std::nullopt;
    }
    std::string m = std::move(queued.front());
    queued.erase(queued.begin());
    return nlohmann::json::parse(m, nullptr, false);
  }
  int send(const std::string& session, const std::string& method, nlohmann::json params) {
    nlohmann::json m = {{"id", next}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    (void)chromium::sendMessage(b.toBrowser.get(), m.dump());
    return next++;
  }
  // Sends and waits for its answer; events meanwhile go to `seen`.
  nlohmann::json call(const std::string& session, const std::string& method, nlohmann::json params,
                      std::vector<nlohmann::json>* seen = nullptr) {
    const int id = send(session, method, std::move(params));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (auto m = read(until)) {
      if (m->value("id", 0) == id) return m->value("result", nlohmann::json::object());
      if (seen) seen->push_back(std::move(*m));
    }
    fprintf(stderr, "browser_floor: no answer to %s\n", method.c_str());
    exit(1);
  }
};

bool is_event(const nlohmann::json& m, const char* method) { return m.is_object() && m.value("method", "") == method; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: browser_floor frames URL W H SECONDS | project URL\n");
    return 2;
  }
  const std::string mode = argv[1], url = argv[2];
  const std::string program = chromium::findProgram(plat::getEnv("VEXMOOR_TERM_CHROME_EXECUTABLE"));
  if (program.empty()) {
    fprintf(stderr, "browser_floor: no chromium\n");
    return 1;
  }
  const std::string profile = plat::tempDir() + "/browser-floor-" + std::to_string(plat::currentPid());
  Pipe p;
  if (chromium::start(program, profile, plat::ownUid() == 0, p.b)) {
    fprintf(stderr, "browser_floor: chromium did not start\n");
    return 1;
  }
  const std::string target = p.call({}, "Target.createTarget", {{"url", "about:blank"}}).value("targetId", "");
  const std::string session =
      p.call({}, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}}).value("sessionId", "");
  p.call(session, "Page.enable", nlohmann::json::object());
  p.call(session, "Runtime.enable", nlohmann::json::object());
  int rc = 0;
  if (mode == "frames" && argc >= 6) {
    p.call(session, "Emulation.setDeviceMetricsOverride",
           {{"width", atoi(argv[3])}, {"height", atoi(argv[4])}, {"deviceScaleFactor", 1}, {"mobile", false}});
    std::vector<nlohmann::json> seen;
    p.call(session, "Page.navigate", {{"url", url}}, &seen);
    // Frames are asked for once the page has its document, as the window asks for them.
    bool loaded = false;
    for (const auto& m : seen) loaded = loaded || is_event(m, "Page.loadEventFired");
    for (const auto wait = Clock::now() + std::chrono::seconds(60); !loaded;) {
      auto m = p.read(wait);
      if (!m) return 1;
      loaded = is_event(*m, "Page.loadEventFired");
    }
    p.call(session, "Page.startScreencast", {{"format", "jpeg"}, {"quality", 85}, {"everyNthFrame", 1}});
    long frames = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(long(atof(argv[5]) * 1000));
    while (auto m = p.read(until)) {
      if (!is_event(*m, "Page.screencastFrame")) continue;
      const nlohmann::json& params = (*m)["params"];
      p.send(session, "Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
      panes::Picture pic;
      if (panes::decode_frame(base::decodeBase64Lax(params.value("data", "")), pic)) frames++;
    }
    printf("frames %ld\n", frames);
  } else if (mode == "project") {
    std::vector<nlohmann::json> seen;
    p.call(session, "Page.navigate", {{"url", url}}, &seen);
    Clock::time_point loaded{};
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (const auto& m : seen)
      if (is_event(m, "Page.loadEventFired")) loaded = Clock::now();
    while (loaded == Clock::time_point{}) {
      auto m = p.read(until);
      if (!m) return 1;
      if (is_event(*m, "Page.loadEventFired")) loaded = Clock::now();
    }
    const std::string expr = std::string(panes::page_script()) + "\n;globalThis.vexmoorBrowser?.project()";
    const nlohmann::json r =
        p.call(session, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}});
    const nlohmann::json& value = r["result"]["value"];
    const size_t blocks = value.is_object() && value.contains("blocks") ? value["blocks"].size() : 0;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - loaded).count();
    printf("blocks %zu ms %.2f\n", blocks, ms);
  } else {
    rc = 2;
  }
  p.b.toBrowser.reset();
  plat::killGroup(p.b.process.pid, 9);
  (void)plat::waitProcess(p.b.process);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return rc;
}
