// A tab's output pump, three tasks in a row: the reader only reads; the screen task keeps
// every byte in the replay ring and the viewers' queues, then queues it to the sender; the
// sender batches its queue into "h.tab.out". The screen model takes the same bytes on the
// model task, behind the others while no one watches it change. The exit watcher reports the
// end. The tab's writer types the queued keys.
#include <chrono>

#include "base/codec.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr size_t kRingMax = 4194304;
constexpr size_t kBatchMax = 262144;
constexpr size_t kReadBuf = 32768;
constexpr size_t kKeysMax = 4 << 20;
// Reads the screen task may lag behind by; a full queue holds the reader, and so the program.
constexpr size_t kScreenQueue = 64;
// Output the screen model may lag behind by: a burst (a `cat` of a big file) goes to the app
// at the pace of the reads while the model catches up. Past it the screen task writes the
// model itself, and so the reads wait for it.
constexpr size_t kBehindMax = 32 << 20;
// What the model takes at a time under the screen's lock, so a replay or a viewer that asks
// for the screen waits for one piece at most before it brings the rest up itself.
constexpr size_t kModelStep = 262144;
// The most one of the pty's own reads gives (its line discipline's buffer).
constexpr size_t kViewPiece = 4096;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void deskHost::attachPty(const std::shared_ptr<deskTab>& t, std::shared_ptr<ptyProc> p) {
  auto done = std::make_shared<base::Chan<int>>(1);
  auto outq = std::make_shared<base::Chan<deskOut>>(256);
  auto keys = std::make_shared<keyQueue>(kKeysMax);
  auto senderEnd = std::make_shared<base::Chan<int>>(1);
  auto screenq = std::make_shared<base::Chan<std::string>>(kScreenQueue);
  // Rung by the screen task when output is behind the model; closed when the screen task ends.
  auto behind = std::make_shared<base::Chan<int>>(1);
  {
    std::lock_guard g(t->gridMu);
    std::lock_guard lk(t->mu);
    if (!t->grid) t->grid = std::make_unique<termGrid>(t->cols, t->rows, 5000);
    // The ring's room is had once, where growing it by doubling copied it nine times over the
    // first few MiB; pages no output reached are never touched.
    t->ring.buf.reserve(2 * kRingMax + kReadBuf);
    t->p = p;
    t->Live = true;
    t->State = "working";
    if (t->Kind == "agent" && !t->ReadOnly && !t->Mirror) t->Want = "running";
    t->done = done;
    t->outq = outq;
    t->screenq = screenq;
    t->screenDone = false;
    t->keys = keys;
  }
  t->lastOut.store(nowMs());

  tasks.go([this, t, outq, senderEnd](const base::Context&) { tabSender(t, outq, senderEnd); });
  tasks.go([this, t, screenq, outq, behind](const base::Context&) { tabScreen(t, screenq, outq, behind); });
  tasks.go([t, behind](const base::Context&) { tabModel(t, behind); });
  tasks.go([t, p, screenq](const base::Context&) { tabReader(t, p, screenq); });
  tasks.go([p, keys](const base::Context&) { tabWriter(p, keys); });
  tasks.go([this, t, p, senderEnd, done, keys](const base::Context&) { tabExited(t, p, senderEnd, done, keys); });
}

// The sender: the tab's output to the app, a batch of reads in one "h.tab.out" line.
void deskHost::tabSender(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<deskOut>>& outq,
                         const std::shared_ptr<base::Chan<int>>& senderEnd) {
  auto lastResize = steady::time_point::min();
  // One line buffer for the tab's whole life: it keeps its room from batch to batch.
  deskOutLine out;
  auto sendResize = [&](const deskOut& o) {
    ojson m;
    m["t"] = "h.tab.resized";
    m["tab"] = t->ID;
    m["cols"] = o.cols;
    m["rows"] = o.rows;
    send(std::move(m));
    lastResize = steady::now();
  };
  for (;;) {
    auto item = outq->recv(base::Context::background());
    if (!item || item->eof) break;
    if (item->resize) {
      sendResize(*item);
      continue;
    }
    if (item->replay) {
      send(replayMsg(t->ID, item->b, item->snap));
      continue;
    }
    out.begin();
    out.add(item->b);
    bool recent = lastResize != steady::time_point::min() && steady::now() - lastResize < 150ms;
    auto step = recent ? 16ms : 2ms;
    auto window = recent ? 60ms : 16ms;
    auto begin = steady::now();
    steady::duration wait = step;
    std::optional<deskOut> kept;
    while (out.size() < kBatchMax) {
      auto next = outq->recvFor(wait);
      if (!next) break;
      if (next->eof || next->resize || next->replay) {
        kept = std::move(next);
        break;
      }
      out.add(next->b);
      auto left = window - (steady::now() - begin);
      if (left <= steady::duration::zero()) break;
      wait = std::min<steady::duration>(step, left);
    }
    sendLine(out.finish(t->ID), t->ID);
    if (kept && kept->eof) break;
    if (kept && kept->resize) sendResize(*kept);
    if (kept && kept->replay) send(replayMsg(t->ID, kept->b, kept->snap));
  }
  senderEnd->close();
}

namespace {

// One read onto the tab's ring and viewers, and behind the screen model. A tab someone
// watches (a viewer, or the agent record's screen pass that follows the output) has its
// model brought up at once, as the output comes; so has one that is too far behind.
void screenTake(const std::shared_ptr<deskTab>& t, const std::string& got, base::Chan<int>& behind) {
  if (got.empty()) return;  // a wake-up for a replay
  std::vector<std::shared_ptr<xdViewer>> dropped;
  std::shared_ptr<xdAgent> ag;
  bool now, over;
  {
    std::lock_guard lk(t->mu);
    t->Last = t->lastOut.load() / 1000;
    t->ring.append(got);
    ringTrim(t->ring, kRingMax, t->modes);
    // A viewer's queue counts pieces: they stay the size of one of the pty's own reads, so a
    // viewer that reads nothing holds as many bytes as ever before it is dropped.
    for (size_t at = 0; at < got.size() && !t->viewers.empty(); at += kViewPiece)
      xdFanOut(*t, std::string_view(got).substr(at, kViewPiece), dropped);
    ag = t->ag;
    t->behind.push_back(got);
    t->behindBytes += got.size();
    now = ag || !t->viewers.empty();
    over = t->behindBytes > kBehindMax;
  }
  if (now) {
    std::lock_guard g(t->gridMu);
    t->screenUp(false);
  } else {
    (void)behind.trySend(1);
    // Too far behind: this task writes pieces of the model too until it is back under the
    // bound, and so the reads wait.
    while (over && t->screenStep(kModelStep)) {
      std::lock_guard lk(t->mu);
      over = t->behindBytes > kBehindMax - kModelStep;
    }
  }
  for (auto& v : dropped)
    if (v->drop) v->drop();
  // The record's screen pass reads the ring and the screen through its own callbacks.
  if (ag) ag->output(xdClock::now());
}

}  // namespace

// The replays asked for go out here, between two batches: everything the screen has is queued
// before them and nothing it takes later. The last call ends the app's requests through this
// task.
void deskHost::tabReplays(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<deskOut>>& outq,
                          const std::shared_ptr<base::Chan<std::string>>& screenq, bool last) {
  if (!last && t->replayWanted.load() == 0) return;
  std::unique_lock g(t->gridMu);
  int n = 0;
  {
    std::lock_guard lk(t->mu);
    n = t->replayWanted.exchange(0);
    // A program started again in the tab has a screen task of its own by now.
    if (last && t->screenq == screenq) t->screenDone = true;
  }
  if (n == 0) return;
  auto [bytes, snap] = replayOf(*t);
  g.unlock();
  for (int i = 0; i < n; i++)
    (void)outq->send(base::Context::background(), deskOut{.b = bytes, .replay = true, .snap = snap});
}

// The screen task. The ring, the output behind the screen model and the viewers' queues
// change together under the tab's `mu`, and whoever reads the screen first brings the model
// up to the ring: so a viewer's snapshot and the output fanned out after it join without a
// gap or a repeat, each viewer gets the reads as they were read, never joined, and a replay
// of the screen holds every byte sent before it.
// Reads already waiting go to the sender as one item of at most a read buffer's size: one
// wake-up of the sender for them all, and its queue holds no more bytes than before.
void deskHost::tabScreen(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<std::string>>& screenq,
                         const std::shared_ptr<base::Chan<deskOut>>& outq,
                         const std::shared_ptr<base::Chan<int>>& behind) {
  std::optional<std::string> next;
  for (;;) {
    auto got = next ? std::exchange(next, std::nullopt) : screenq->recv(base::Context::background());
    if (!got) break;
    screenTake(t, *got, *behind);
    while (got->size() < kReadBuf && (next = screenq->tryRecv()) && got->size() + next->size() <= kReadBuf) {
      screenTake(t, *next, *behind);
      got->append(*next);
      next.reset();
    }
    if (!got->empty()) (void)outq->send(base::Context::background(), deskOut{.b = std::move(*got)});
    tabReplays(t, outq, screenq, false);
  }
  tabReplays(t, outq, screenq, true);
  (void)outq->send(base::Context::background(), deskOut{.eof = true});
  behind->close();
}

// The model task: the screen model takes the output the screen task left behind it, a piece
// at a time, and everything once the screen task has ended.
void deskHost::tabModel(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<int>>& behind) {
  while (behind->recv(base::Context::background()))
    while (t->screenStep(kModelStep)) {
    }
  while (t->screenStep(kModelStep)) {
  }
}

void deskTab::screenUp(bool muHeld) {
  std::unique_lock lk(mu, std::defer_lock);
  if (!muHeld) lk.lock();
  while (!behind.empty()) {
    std::string b = std::move(behind.front());
    behind.pop_front();
    behindBytes -= b.size();
    if (!grid) continue;
    // Writing the model does not need `mu`: every writer holds `gridMu`, so the pieces go in
    // in order, while the screen task goes on queuing reads behind them.
    if (!muHeld) lk.unlock();
    grid->write(b);
    if (!muHeld) lk.lock();
  }
}

bool deskTab::screenStep(size_t max) {
  std::lock_guard g(gridMu);
  std::string b;
  {
    std::lock_guard lk(mu);
    if (behind.empty()) return false;
    b = std::move(behind.front());
    behind.pop_front();
    while (!behind.empty() && b.size() + behind.front().size() <= max) {
      b += behind.front();
      behind.pop_front();
    }
    behindBytes -= b.size();
  }
  if (grid) grid->write(b);
  return true;
}

// The reader: while the screen task hands on one read, the program's next output is read
// here. A read is what the pty already holds, up to a buffer's worth, and goes over at once.
void deskHost::tabReader(const std::shared_ptr<deskTab>& t, const std::shared_ptr<ptyProc>& p,
                         const std::shared_ptr<base::Chan<std::string>>& screenq) {
  std::vector<char> buf(kReadBuf);
  for (;;) {
    auto n = p->Read(buf);
    if (!n) break;
    if (*n == 0) continue;
    t->lastOut.store(nowMs());
    (void)screenq->send(base::Context::background(), std::string(buf.data(), *n));
  }
  screenq->close();
}

// The writer of the person's keys.
void deskHost::tabWriter(const std::shared_ptr<ptyProc>& p, const std::shared_ptr<keyQueue>& keys) {
  while (auto b = keys->pop()) {
    if (!p->Write(*b)) {
      keys->close();
      return;
    }
  }
}

// The exit watcher: the program's end recorded on the tab and told to the app.
void deskHost::tabExited(const std::shared_ptr<deskTab>& t, const std::shared_ptr<ptyProc>& p,
                         const std::shared_ptr<base::Chan<int>>& senderEnd,
                         const std::shared_ptr<base::Chan<int>>& done, const std::shared_ptr<keyQueue>& keys) {
  auto code = p->Done().recv(base::Context::background());
  if (!code) return;
  (void)senderEnd->recvFor(200ms);
  std::string tail;
  {
    std::unique_lock lk(t->mu);
    // A tab that let go of a program that would not stop, or runs another one by now, is not
    // this program's to change.
    if (t->p != p) {
      lk.unlock();
      p->Close();
      keys->close();
      done->close();
      return;
    }
    t->Exit = *code;
    t->Live = false;
    t->p.reset();
    t->State = "exited";
    xdViewersEnd(*t);
    bool closingNow = closing.load();
    // A session stopped so that it moves keeps saying so: the person did not end it.
    bool moving = t->Want == "moving" || t->Want == "moved";
    if (!moving && !closingNow && *code == 0 && nowMs() - t->lastIn.load() < 15000) {
      t->Want = "stopped";
    } else if (!closingNow && t->Want.empty()) {
      t->Want = "running";
    }
    if (*code != 0) tail = xdReplayTail(t->ring.view(), 4096);
  }
  if (*code != 0) {
    std::string why = deskExitWhy(t->Provider, tail);
    std::lock_guard lk(t->mu);
    t->Why = why;
    if (t->fresh && deskSidInUse(tail)) t->sidUsed = true;
  }
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard lk(t->mu);
    ag = t->ag;
  }
  if (ag) ag->setState("exited");
  p->Close();
  keys->close();
  done->close();
  ojson m;
  m["t"] = "h.tab.exit";
  m["tab"] = t->ID;
  m["code"] = *code;
  send(std::move(m));
  sendTab(t);
  saveTabs();
}

void deskHost::resize(const std::shared_ptr<deskTab>& t, int rows, int cols) {
  {
    std::lock_guard lk(t->mu);
    t->rows = rows;
    t->cols = cols;
    // While a viewer types, the tab keeps its size; the app's is applied once it is back.
    if (t->typist) return;
  }
  applySize(t, rows, cols);
}

void deskHost::applySize(const std::shared_ptr<deskTab>& t, int rows, int cols) {
  {
    std::lock_guard lk(t->mu);
    if (!t->p) return;
    t->sizeWanted = std::make_pair(rows, cols);
    if (t->sizing) return;  // the running task takes the newest size next
    t->sizing = true;
  }
  // Reflowing a big screen with its history takes long: keys to every tab go on meanwhile.
  tasks.go([t](const base::Context&) {
    for (;;) {
      std::pair<int, int> size;
      std::shared_ptr<ptyProc> p;
      std::shared_ptr<base::Chan<deskOut>> outq;
      {
        std::lock_guard lk(t->mu);
        if (!t->sizeWanted) {
          t->sizing = false;
          return;
        }
        size = *std::exchange(t->sizeWanted, std::nullopt);
        p = t->p;
        outq = t->outq;
      }
      {
        std::lock_guard g(t->gridMu);
        // The output read before the new size is drawn at the old one.
        t->screenUp(false);
        if (t->grid) t->grid->resize(size.second, size.first);
      }
      if (p) (void)p->Resize(size.first, size.second);
      if (outq) (void)outq->trySend(deskOut{.cols = size.second, .rows = size.first, .resize = true});
    }
  });
}

void deskHost::tabKeys(const std::shared_ptr<deskTab>& t, std::string b) {
  std::shared_ptr<keyQueue> keys;
  {
    std::lock_guard lk(t->mu);
    keys = t->keys;
  }
  if (!keys) return;
  bool firstDrop = false;
  if (!keys->push(std::move(b), firstDrop) && firstDrop)
    errorf("Tab {} is not taking its keys: what you typed there was dropped", t->ID);
}

}  // namespace vxm
