// bench_xdpage: the Agents page's polls of a far session, in the desk host of this process, with
// the far device played from the other end of a socket pair (the channel itself is not timed).
//   1. A "screen" poll that waits: the time from a far output frame to its answer (goal 100 ms).
//   2. An 8 MiB replay read through "term" polls: how many polls it takes (goal 9 or fewer).
//   3. Ten views open with a poll waiting on each, for 5 s: the share of one core (goal 1%).
// Reports only; nothing here fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "base/io.h"
#include "core/client.h"
#include "page.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;
using namespace vxm;
using json = nlohmann::json;

double cpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

class sockStream final : public xdFarStream {
 public:
  explicit sockStream(plat::Fd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto r = plat::readSome(fd_.get(), buf);
    if (r.err) return std::unexpected(base::newError(r.err.text()));
    if (r.n == 0) return std::unexpected(base::errEOF);
    return static_cast<size_t>(r.n);
  }
  base::Error write(std::string_view d) override {
    auto r = plat::writeAll(fd_.get(), d);
    return r.err ? base::newError(r.err.text()) : base::Error();
  }
  void close() override { plat::shutdownBoth(fd_.get()); }

 private:
  plat::Fd fd_;
};

// Every far service is a fresh socket pair whose far end the bench keeps, by session id.
struct pairRemote final : xdPageRemote {
  struct devices final : xdPageDevices {
    explicit devices(pairRemote& r) : r(r) {}
    bool on() override { return true; }
    base::Result<groupDevice> device(const base::Context&, const std::string& id) override {
      groupDevice d;
      d.ID = id;
      d.Name = "beta";
      return d;
    }
    base::Result<xdFarPtr> openService(const base::Context&, const groupDevice&, const rcRequest& req) override {
      plat::Fd mine, theirs;
      if (plat::streamPair(mine, theirs)) return std::unexpected(base::newError("no socket pair"));
      std::lock_guard lk(r.mu);
      r.far[req.id] = std::make_shared<sockStream>(std::move(theirs));
      return std::make_shared<sockStream>(std::move(mine));
    }
    base::Error callService(const base::Context&, const groupDevice&, json&, const rcRequest&) override {
      return base::newError("not here");
    }
    pairRemote& r;
  };
  bool signedIn() override { return true; }
  base::Result<std::unique_ptr<xdPageDevices>> open() override { return std::make_unique<devices>(*this); }
  std::shared_ptr<sockStream> farOf(const std::string& sid) {
    std::lock_guard lk(mu);
    auto it = far.find(sid);
    return it == far.end() ? nullptr : it->second;
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<sockStream>> far;
};

std::string frame(char type, std::string_view p) {
  std::string b;
  appendTyped(b, type, p);
  return b;
}

// Drains what the view sends back (its acknowledgements), so the far end never blocks.
void drain(std::shared_ptr<sockStream> s) {
  std::thread([s] {
    char buf[65536];
    while (s->read(buf)) {
    }
  }).detach();
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  plat::ignoreSigpipe();
  auto out = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, out);
  deskHost h(*c, out);
  auto owned = std::make_unique<pairRemote>();
  pairRemote& remote = *owned;
  xdPageState& st = xdPageOf(h);
  st.remote = std::move(owned);
  const std::string dev = "member-0001";
  auto page = [&](json m) { return xdPageCall(h, st, h.ctx, m); };

  // 1. screen latency
  (void)page({{"op", "screen"}, {"dev", dev}, {"sid", "s1"}, {"wait", 0}});
  auto far = remote.farOf("s1");
  std::vector<double> ms;
  int64_t v = 0;
  for (int i = 0; i < 40 && far; i++) {
    auto poll = std::async(std::launch::async, [&] {
      return page({{"op", "screen"}, {"dev", dev}, {"sid", "s1"}, {"after", v}, {"wait", 10}});
    });
    std::this_thread::sleep_for(20ms);
    auto t0 = std::chrono::steady_clock::now();
    (void)far->write(frame('d', "line " + std::to_string(i) + "\r\n"));
    auto r = poll.get();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r) v = r->value("v", v);
  }
  std::sort(ms.begin(), ms.end());
  double median = ms.empty() ? 0 : ms[ms.size() / 2];
  std::printf("bench-row: xd page screen poll, far output to answer (goal 100 ms) | %.1f ms | 100 ms | %.2fx\n", median,
              median > 0 ? 100.0 / median : 0.0);

  // 2. an 8 MiB replay in term polls
  (void)page({{"op", "term"}, {"dev", dev}, {"sid", "t1"}, {"wait", 0}});
  auto tfar = remote.farOf("t1");
  int calls = 0;
  if (tfar) {
    drain(tfar);
    std::string chunk(65536, 'r');
    for (int i = 0; i < 128; i++) (void)tfar->write(frame('d', chunk));
    // The whole replay is here before the page starts catching up.
    auto until = std::chrono::steady_clock::now() + 60s;
    for (auto t = xdTermOf(st, dev + "/t1"); t && std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lk(t->mu);
        if (t->bytes >= 8388608) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    int64_t gen = 0, next = 0, got = 0;
    while (got < 8388608 && std::chrono::steady_clock::now() < until) {
      auto r = page({{"op", "term"}, {"dev", dev}, {"sid", "t1"}, {"gen", gen}, {"next", next}, {"wait", 5}});
      if (!r) break;
      calls++;
      gen = r->value("gen", gen);
      next = r->value("next", next);
      for (const auto& it : (*r)["items"])
        if (it.contains("b")) got += static_cast<int64_t>(it["b"].get<std::string>().size() / 4 * 3);
    }
  }
  std::printf("bench-row: xd page term, 8 MiB replay read in polls (goal at most 9) | %d | 9 | %.2fx\n", calls,
              calls > 0 ? 9.0 / calls : 0.0);

  // 3. ten views, each with a poll waiting
  std::vector<std::future<base::Result<ojson>>> polls;
  for (int i = 0; i < 10; i++) {
    std::string sid = "idle" + std::to_string(i);
    auto first = page({{"op", "term"}, {"dev", dev}, {"sid", sid}, {"wait", 0}});
    int64_t gen = first ? first->value("gen", int64_t(0)) : 0;
    if (auto f = remote.farOf(sid)) drain(f);
    polls.push_back(std::async(std::launch::async, [&, sid, gen] {
      return page({{"op", "term"}, {"dev", dev}, {"sid", sid}, {"gen", gen}, {"next", 0}, {"wait", 6}});
    }));
  }
  std::this_thread::sleep_for(500ms);
  double c0 = cpuSeconds();
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  double share = (cpuSeconds() - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  for (auto& p : polls) (void)p.get();
  std::printf("bench-row: xd page ten waiting term polls, share of a core (goal under 1%%) | %.3f%% | 1%% | %.2fx\n",
              share * 100, share > 0 ? 0.01 / share : 0.0);
  h.shutdown();
  return 0;
}
