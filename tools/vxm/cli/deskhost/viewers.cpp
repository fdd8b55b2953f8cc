// The viewers of a tab and the size it follows: the output reader offers each read to the raw
// viewers and wakes the frame viewers, and the tab takes the size of the viewer who types
// (the app's when none does).
#include <chrono>

#include "deskhost/host.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kSizeDelayMs = 250;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Wakes the frame viewers of the tab: output changed the screen, or the program ended.
void wakeFrames(deskTab& t) {
  if (!t.frameWake) return;
  t.frameWake->close();
  t.frameWake = std::make_shared<xdSignal>();
}

}  // namespace

void xdFanOut(deskTab& t, std::string_view b, std::vector<std::shared_ptr<xdViewer>>& dropped) {
  wakeFrames(t);
  for (auto it = t.viewers.begin(); it != t.viewers.end();) {
    const auto& v = *it;
    if (v->frames || v->ch.trySend(std::string(b))) {
      ++it;
      continue;
    }
    // A viewer that cannot keep up loses its view; the tab never waits for it.
    v->ch.close();
    if (t.typist == v) t.typist.reset();
    dropped.push_back(v);
    it = t.viewers.erase(it);
  }
}

void xdViewersEnd(deskTab& t) {
  for (const auto& v : t.viewers) v->ch.close();
  wakeFrames(t);
}

void deskHost::xdTyped(const std::shared_ptr<deskTab>& t, const std::shared_ptr<xdViewer>& v) {
  {
    std::lock_guard lk(t->mu);
    if (t->typist == v) return;
    t->typist = v;
  }
  tabSizeSoon(t);
}

void deskHost::tabSizeSoon(const std::shared_ptr<deskTab>& t) {
  {
    std::lock_guard lk(t->mu);
    t->sizeDue = nowMs() + kSizeDelayMs;
    if (t->sizeTimer) return;
    t->sizeTimer = true;
  }
  tasks.go([this, t] {
    for (;;) {
      int64_t left;
      {
        std::lock_guard lk(t->mu);
        left = t->sizeDue - nowMs();
        if (left <= 0) {
          t->sizeTimer = false;
          t->sizeDue = 0;
          break;
        }
      }
      if (ctx.waitFor(std::chrono::milliseconds(left))) {
        std::lock_guard lk(t->mu);
        t->sizeTimer = false;
        return;
      }
    }
    tabSizeNow(t);
  });
}

void deskHost::tabSizeNow(const std::shared_ptr<deskTab>& t) {
  int rows, cols;
  {
    std::lock_guard g(t->gridMu);
    std::lock_guard lk(t->mu);
    if (t->typist && t->typist->rows > 0 && t->typist->cols > 0) {
      rows = t->typist->rows;
      cols = t->typist->cols;
    } else {
      rows = t->rows;
      cols = t->cols;
    }
    if (!t->p || rows <= 0 || cols <= 0) return;
    if (t->grid && t->grid->rows == rows && t->grid->cols == cols) return;
  }
  applySize(t, rows, cols);
}

}  // namespace vxm
