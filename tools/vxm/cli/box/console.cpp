#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "box/box.h"
#include "pty.h"
#include "plat/fd.h"
#include "plat/fs.h"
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
  return std::make_shared<resizeFilter>(
      in, [](int r, int c) { pipeTTYResize(r, c); }, std::move(attach));
}

}  // namespace vxm
