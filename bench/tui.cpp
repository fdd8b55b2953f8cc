// The full-screen client's foundation against its floors, in one run, interleaved rounds,
// medians:
// - `flush` of an unchanged 250×80 frame against a memcmp of its cells (goal: at most 3×);
// - a 1 MiB paste fed to the key reader in 8 KiB reads against one parseKeys of the whole
//   MiB (goal: at most 3×);
// - a chat link's 20 000-event replay handed to its callback against a bare readFrame loop over
//   the same replay from the same box, the devservice on loopback (goal: at least 0.8× the rate).
//
//   bench_tui
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "core/client.h"
#include "harness/harness.h"
#include "tui/backend.h"
#include "tui/keys.h"
#include "tui/screen.h"

namespace {

using clk = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds per call of `fn`, over enough calls to last about 20 ms.
double perCall(const std::function<void()>& fn) {
  int n = 1;
  for (;;) {
    auto t0 = clk::now();
    for (int i = 0; i < n; i++) fn();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    if (s > 0.02) return s / n;
    n *= 2;
  }
}

// One round of both sides, the order changing from round to round.
void timedRound(int round, const std::function<void()>& a, const std::function<void()>& b, std::vector<double>& ours,
                std::vector<double>& floor) {
  if (round % 2) {
    ours.push_back(perCall(a));
    floor.push_back(perCall(b));
  } else {
    floor.push_back(perCall(b));
    ours.push_back(perCall(a));
  }
}

void row(const char* workload, double ours, double floor, const char* unit, double ratio) {
  std::printf("%s: ours %.3f %s, floor %.3f %s\n", workload, ours, unit, floor, unit);
  std::printf("bench-row: %s | %.3f %s | %.3f %s | %.2fx\n", workload, ours, unit, floor, unit, ratio);
}

volatile int sink;

void screenFlush() {
  vxm::tScreen s = vxm::newScreen(250, 80, vxm::colorTrue);
  s.clear(vxm::rgb(200, 200, 200), vxm::rgb(10, 10, 10));
  for (int y = 0; y < 80; y++)
    s.text(0, y, "the quick brown fox jumps over the lazy dog", vxm::rgb(1, 2, 3), 0, 0, 250);
  std::string out;
  s.flush(out);
  std::vector<vxm::tCell> copy = s.cells;
  std::vector<double> ours, floor;
  for (int round = 0; round < 9; round++) {
    auto a = [&] {
      out.clear();
      s.flush(out);
    };
    auto b = [&] { sink = std::memcmp(s.cells.data(), copy.data(), copy.size() * sizeof(vxm::tCell)); };
    timedRound(round, a, b, ours, floor);
  }
  double o = median(ours) * 1e6, f = median(floor) * 1e6;
  row("flush of an unchanged 250x80 frame (times the memcmp; goal <= 3x)", o, f, "us", o / f);
}

void pasteFeed() {
  std::string paste = "\x1b[200~";
  // The whole paste, markers included, stays within the reader's 1 MiB bound.
  const std::string line = "some pasted text, line after line\n";
  while (paste.size() + line.size() + 6 <= (1 << 20)) paste += line;
  paste += "\x1b[201~";
  std::vector<double> ours, floor;
  for (int round = 0; round < 9; round++) {
    auto a = [&] {
      vxm::keyReader r;
      size_t n = 0;
      for (size_t at = 0; at < paste.size(); at += 8192) n += r.feed(std::string_view(paste).substr(at, 8192)).size();
      sink = static_cast<int>(n);
    };
    auto b = [&] { sink = static_cast<int>(vxm::parseKeys(paste, false).first.size()); };
    timedRound(round, a, b, ours, floor);
  }
  double o = median(ours) * 1e3, f = median(floor) * 1e3;
  row("1 MiB paste in 8 KiB reads (times one parseKeys; goal <= 3x)", o, f, "ms", o / f);
}

int linkReplay() {
  auto env = vxmtest::TestEnv::create();
  if (!env) return std::fprintf(stderr, "%s\n", env.error().text().c_str()), 1;
  auto svc = (*env)->startDevService();
  if (!svc) return std::fprintf(stderr, "%s\n", svc.error().text().c_str()), 1;
  auto c = vxm::newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                              std::make_shared<base::BufferWriter>());
  c->server = (*svc)->url();
  c->fixedToken = "tok";
  auto ctx = base::Context::background();
  constexpr int kEvents = 20000;
  nlohmann::json steps = nlohmann::json::array();
  for (int i = 0; i < kEvents; i++)
    steps.push_back({{"kind", "text"}, {"payload", "a line of the reply, " + std::to_string(i) + "\n"}});
  steps.push_back({{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}});
  (void)(*svc)->post("/_dev/box/turns", nlohmann::json{{"steps", steps}}.dump());

  vxm::liveBackend b(*c);
  std::atomic<int> n{0};
  std::atomic<bool> ended{false};
  auto opened = b.Open(
      ctx, "",
      [&](const vxm::tuiEvent& e) {
        if (e.kind == "turn-end") ended = true;
      },
      nullptr);
  if (!opened) return std::fprintf(stderr, "open: %s\n", opened.error().text().c_str()), 1;
  std::string id = opened->first;
  (void)opened->second->Turn("go");
  while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  opened->second->Close();

  std::vector<double> ours, floor;
  for (int round = 0; round < 7; round++) {
    auto viaLink = [&] {
      n = 0;
      auto t0 = clk::now();
      auto o = b.Open(
          ctx, id, [&](const vxm::tuiEvent&) { n++; }, nullptr);
      double s = std::chrono::duration<double>(clk::now() - t0).count();
      if (o) o->second->Close();
      ours.push_back(s);
    };
    auto bare = [&] {
      auto t0 = clk::now();
      auto r = vxm::dialVxmd(*c, ctx);
      if (!r) return;
      (void)(*r)->request("ATTACH", {}, nullptr, {"id", id, "steps", "1"});
      for (;;) {
        auto f = (*r)->next();
        if (!f || (f->verb == "EVENT" && vxm::keyOr(f->keys, "kind") == "replay-end")) break;
      }
      floor.push_back(std::chrono::duration<double>(clk::now() - t0).count());
      (void)(*r)->s()->Close();
    };
    if (round % 2) {
      viaLink();
      bare();
    } else {
      bare();
      viaLink();
    }
  }
  if (n < kEvents) std::fprintf(stderr, "the link delivered %d events of %d\n", n.load(), kEvents);
  double o = kEvents / median(ours), f = kEvents / median(floor);
  row("chat link replay of 20000 events (rate over a bare readFrame loop; goal >= 0.8x)", o / 1000, f / 1000,
      "k events/s", o / f);
  (*svc)->stop();
  return 0;
}

}  // namespace

int main() {
  screenFlush();
  pasteFeed();
  return linkReplay();
}
