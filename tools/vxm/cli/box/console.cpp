#include <cstdio>
#include <mutex>

#include "box/box.h"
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

}  // namespace vxm
