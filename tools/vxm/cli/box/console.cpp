#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "box/box.h"
#include "box/pty.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/term.h"

namespace vxm {

const base::Error errNoTermConsole = base::newError("your box has no terminal console");

namespace {

struct pipeTTYState {
  std::once_flag once;
  bool on = false;
  std::mutex mu;
  int rows = 24, cols = 80;
  std::vector<std::shared_ptr<resizeQueue>> queues;
};

pipeTTYState& ptty() {
  static pipeTTYState s;
  return s;
}

}  // namespace

void pipeTTYInit() {
  auto& s = ptty();
  std::call_once(s.once, [&] {
    std::string v = plat::getEnv("VXM_PIPE_TTY");
    if (v.empty()) return;
    s.on = true;
    int r = 0, c = 0;
    if (std::sscanf(v.c_str(), "%dx%d", &r, &c) == 2 && r > 0 && c > 0) {
      std::lock_guard lk(s.mu);
      s.rows = r;
      s.cols = c;
    }
  });
}

bool pipeTTYOn() {
  pipeTTYInit();
  return ptty().on;
}

std::pair<int, int> pipeTTYSize() {
  pipeTTYInit();
  std::lock_guard lk(ptty().mu);
  return {ptty().rows, ptty().cols};
}

bool isTerminal(int n) {
  if (pipeTTYOn()) return n <= 2;
  // A Linux terminal always interprets escape sequences, so an output terminal needs no
  // mode switch before it counts.
  return plat::isTty(n == 0 ? 0 : n == 1 ? 1 : 2);
}

// ---- the console layer ----

void resizeQueue::notify() {
  // Notices coalesce: a queue that already holds one needs no second.
  if (ch.trySend(28) && bell) bell();
}

void pipeTTYNotify(std::shared_ptr<resizeQueue> q) {
  pipeTTYInit();
  std::lock_guard lk(ptty().mu);
  ptty().queues.push_back(std::move(q));
}

void pipeTTYResize(int rows, int cols) {
  pipeTTYInit();
  auto& s = ptty();
  std::vector<std::shared_ptr<resizeQueue>> qs;
  bool changed = false;
  {
    std::lock_guard lk(s.mu);
    changed = s.rows != rows || s.cols != cols;
    s.rows = rows;
    s.cols = cols;
    qs = s.queues;
  }
  if (!changed) return;
  for (auto& q : qs) q->notify();
}

base::Result<std::function<void()>> makeRaw(int n) {
  if (pipeTTYOn()) return std::function<void()>([] {});
  std::function<void()> restore;
  if (int rc = plat::makeRaw(n == 0 ? 0 : n == 1 ? 1 : 2, restore); rc != 0)
    return std::unexpected(base::newError(plat::errnoText(rc)));
  return restore;
}

termDims termSize(int n) {
  termDims d;
  if (pipeTTYOn()) {
    auto [r, c] = pipeTTYSize();
    d.rows = r;
    d.cols = c;
    return d;
  }
  int r = 0, c = 0;
  if (plat::windowSize(n == 0 ? 0 : n == 1 ? 1 : 2, r, c)) {
    d.rows = r;
    d.cols = c;
  }
  return d;
}

void notifyResize(std::shared_ptr<resizeQueue> q) {
  if (pipeTTYOn()) return pipeTTYNotify(std::move(q));
  // The task touches nothing but the terminal and its queue, so it may run on while the
  // process ends.
  std::thread([q = std::move(q)] {
    auto size = [] {
      std::pair<int, int> d{24, 80};
      if (!plat::windowSize(1, d.first, d.second)) d = {24, 80};
      return d;
    };
    auto last = size();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      auto now = size();
      if (now != last) {
        q->notify();
        last = now;
      }
    }
  }).detach();
}

std::shared_ptr<base::Reader> termInput(std::function<void(std::string)> attach) {
  auto in = std::make_shared<base::FdReader>(0);
  if (!pipeTTYOn()) return in;
  return std::make_shared<resizeFilter>(in, [](int r, int c) { pipeTTYResize(r, c); }, std::move(attach));
}

}  // namespace vxm
