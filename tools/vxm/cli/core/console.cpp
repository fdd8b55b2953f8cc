#include "core/console.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/keys.h"
#include "plat/term.h"

namespace vxm {

namespace {

struct pipeTTYState {
  std::once_flag once;
  bool on = false;
  std::mutex mu;
  int rows = 24, cols = 80;
  std::vector<std::function<void()>> watchers;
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

void pipeTTYWatch(std::function<void()> changed) {
  pipeTTYInit();
  std::lock_guard lk(ptty().mu);
  ptty().watchers.push_back(std::move(changed));
}

void pipeTTYResize(int rows, int cols) {
  pipeTTYInit();
  auto& s = ptty();
  std::vector<std::function<void()>> ws;
  bool changed = false;
  {
    std::lock_guard lk(s.mu);
    changed = s.rows != rows || s.cols != cols;
    s.rows = rows;
    s.cols = cols;
    ws = s.watchers;
  }
  if (!changed) return;
  for (auto& w : ws) w();
}

base::Result<std::function<void()>> makeRaw(int n) {
  if (pipeTTYOn()) return std::function<void()>([] {});
  std::function<void()> restore;
  if (plat::SysError rc = plat::makeRaw(n == 0 ? 0 : n == 1 ? 1 : 2, restore); rc)
    return std::unexpected(base::newError(rc.text()));
  return restore;
}

base::Result<std::function<void()>> makeKeyMode(int n) {
  int fd = n == 0 ? 0 : n == 1 ? 1 : 2;
  if (pipeTTYOn() || !plat::isTty(fd)) return std::function<void()>([] {});
  std::function<void()> restore;
  if (plat::SysError rc = plat::makeKeyMode(fd, restore); rc) return std::unexpected(base::newError(rc.text()));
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

}  // namespace vxm
