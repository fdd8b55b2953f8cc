#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/ctxio.h"
#include "base/tasks.h"
#include "box/box.h"
#include "pty.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/signals.h"
#include "plat/term.h"

namespace vxm {

const base::Error errNoTermConsole = base::newError("your box has no terminal console");

// ---- the console layer ----

void resizeQueue::notify() {
  // Notices coalesce: a queue that already holds one needs no second.
  if (ch.trySend(28) && bell) bell();
}

void pipeTTYNotify(std::shared_ptr<resizeQueue> q) {
  pipeTTYWatch([q = std::move(q)] { q->notify(); });
}

void notifyResize(std::shared_ptr<resizeQueue> q, base::TaskGroup& tasks) {
  if (pipeTTYOn()) return pipeTTYNotify(std::move(q));
  // The watcher ends with the group that owns it (the console session's). SIGWINCH wakes it
  // at once; the look every 250 ms stays for a change whose signal went to another reader.
  int sig = plat::watchResizeSignal();
  auto size = [] {
    std::pair<int, int> d{24, 80};
    if (!plat::windowSize(1, d.first, d.second)) d = {24, 80};
    return d;
  };
  // The size it starts from is taken here, after the signal is watched and before this
  // returns: a caller that drew before calling can compare its frame with the size now and
  // miss no change in between.
  auto last = size();
  tasks.go([q = std::move(q), sig, size, last](const base::Context& ctx) mutable {
    for (;;) {
      int fds[2] = {ctx.fd(), sig};
      int ready = plat::pollReadable(std::span<const int>(fds, sig >= 0 ? 2 : 1), 250);
      if (ready == 0 || ctx.done()) return;
      if (ready == 1) {
        char buf[64];
        while (plat::readSome(sig, buf).n > 0) {
        }
      }
      auto now = size();
      if (now != last) {
        q->notify();
        last = now;
      }
    }
  });
}

std::shared_ptr<base::Reader> termInput(std::function<void(std::string)> attach) {
  auto in = std::make_shared<base::FdCtxReader>(0);
  if (!pipeTTYOn()) return in;
  return std::make_shared<resizeFilter>(
      in, [](int r, int c) { pipeTTYResize(r, c); }, std::move(attach));
}

}  // namespace vxm
