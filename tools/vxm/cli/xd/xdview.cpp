// Viewers of the agent tabs on the socket: the session rows, one live view of a tab's terminal
// (raw output or screen frames), what a viewer sends back, and the tab size that follows the
// viewer who types.
#include <charconv>
#include <chrono>

#include "agents/transcript.h"
#include "base/json.h"
#include "base/text.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "sessions/facts.h"
#include "agents/sesstitles.h"
#include "xdview.h"
#include "xdsocket.h"
#include "xdwire.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReplayFrame = 65536;
constexpr auto kFrameTick = 33ms;
constexpr auto kIdleLook = 1000ms;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A title with its control characters dropped, so a row cannot steer the terminal it is
// printed on.
std::string cleanRowText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(ch);
  }
  return out;
}

bool sameFrame(const gFrame& a, const gFrame& b) {
  return a.cols == b.cols && a.rows == b.rows && a.alt == b.alt && a.tail == b.tail && a.lines == b.lines;
}

std::string sizeText(int rows, int cols) { return fmt::format("{{\"rows\":{},\"cols\":{}}}", rows, cols); }

}  // namespace

std::pair<std::string, bool> xdTabTitle(const deskTab& t, const std::string& stateDir) {
  std::vector<std::string> roots = t.Provider == "claude" ? xdClaudeRoots(t.Cfg) : std::vector<std::string>{};
  if (t.Provider != "claude" || t.Sid.empty()) {
    if (hashSessionTitle(t.Title, t.Provider))
      return {sessionReadableName(stateDir, t.Provider, t.Sid, t.Cwd, roots, ""), false};
    return {t.Title, false};
  }
  bool hasTranscript = !claudeTranscriptIn(t.Sid, roots).empty();
  bool blank = !hasTranscript;
  if (!bareAgentTitle(t.Title, t.Provider) && !hashSessionTitle(t.Title, t.Provider)) return {t.Title, blank};
  if (hasTranscript || hashSessionTitle(t.Title, t.Provider))
    return {sessionReadableName(stateDir, t.Provider, t.Sid, t.Cwd, roots, t.Title), blank};
  std::string saved = savedSessionName(stateDir, t.Provider, t.Sid);
  if (!saved.empty()) return {saved, true};
  return {"New " + agentShortName("claude") + " tab", true};
}

ojson xdSocket::xdList() {
  ojson rows = ojson::array();
  auto now = xdClock::now();
  for (auto& tab : h.tabList()) {
    {
      std::lock_guard lk(tab->mu);
      if (tab->Kind != "agent") continue;
    }
    auto t = xdTab("t" + std::to_string(tab->ID));
    if (!t) continue;
    std::shared_ptr<xdAgent> ag;
    ojson row;
    tabFacts facts;
    bool noTranscript = false;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
      auto [title, blank] = xdTabTitle(*t, h.stateDir);
      row["id"] = "t" + std::to_string(t->ID);
      row["kind"] = t->Provider;
      row["title"] = cleanRowText(title);
      row["state"] = t->p ? "running" : "exited";
      if (!t->Cwd.empty()) row["cwd"] = t->Cwd;
      int64_t last = std::max<int64_t>(t->Last, t->lastIn.load() / 1000);
      if (last) row["last"] = last;
      row["attached"] = static_cast<int64_t>(t->viewers.size());
      row["provider"] = t->Provider;
      if (!t->Sid.empty()) row["sid"] = t->Sid;
      row["host"] = "tab";
      facts = {.kind = t->Kind, .provider = t->Provider, .sid = t->Sid, .cwd = t->Cwd, .cfg = t->Cfg};
      noTranscript = blank;
    }
    // Looked up outside the tab's lock: it may search the Claude config folders.
    auto [project, set] = tabProject(h.stateDir, h.accountNow(), facts, h.home);
    if (!project.empty()) row["project"] = project;
    if (set) row["project_set"] = true;
    if (noTranscript) row["blank"] = true;
    xdAgentInfo info = ag->Info(now);
    row["agent"] = xdAgentInfoJSON(info);
    if (!info.StatusLine.empty()) row["status_line"] = info.StatusLine;
    if (info.CostUSD != 0) row["cost_usd"] = xdNumber(info.CostUSD);
    rows.push_back(std::move(row));
  }
  for (auto& r : h.movedRows()) rows.push_back(std::move(r));
  return rows;
}

std::optional<gFrame> xdSocket::tabFrame(const std::shared_ptr<deskTab>& t) {
  std::lock_guard g(t->gridMu);
  if (!t->grid) return std::nullopt;
  t->screenUp(false);
  return t->grid->frame();
}

void xdSocket::xdAttach(const std::shared_ptr<xdConn>& conn, const std::shared_ptr<deskTab>& t, const xdReq& req) {
  auto v = std::make_shared<xdViewer>();
  // Sizes beyond any window say nothing usable; such a viewer just has no size of its own.
  if (req.Rows >= 1 && req.Rows <= 999 && req.Cols >= 1 && req.Cols <= 999) {
    v->rows = static_cast<int>(req.Rows);
    v->cols = static_cast<int>(req.Cols);
  }
  const int budget = static_cast<int>(std::clamp<int64_t>(req.Replay, 0, 1 << 30));
  std::string replay;
  std::optional<gFrame> first;
  bool running;
  std::shared_ptr<base::Chan<int>> done;
  {
    std::lock_guard g(t->gridMu);
    std::lock_guard lk(t->mu);
    if (t->grid) {
      // Under `mu`, so the screen holds every byte of the ring and the viewer joins after them.
      t->screenUp(true);
      replay = t->grid->snapshotBudget(budget);
      first = t->grid->frame();
      v->frames = req.Frames;
    } else {
      replay = xdReplayTail(t->ring.view(), static_cast<size_t>(budget));
    }
    running = t->p != nullptr;
    done = t->done;
    if (running) {
      std::weak_ptr<xdConn> wc = conn;
      v->drop = [wc] {
        if (auto c = wc.lock()) c->close();
      };
      t->viewers.insert(v);
    }
  }

  struct ending {
    std::once_flag once;
    xdSignal gone;
    std::atomic<int64_t> acked{0};
  };
  auto st = std::make_shared<ending>();
  auto finish = [this, self = shared_from_this(), t, v, st] {
    std::call_once(st->once, [&] {
      st->gone.close();
      bool wasTypist = false;
      {
        std::lock_guard lk(t->mu);
        xdWakeFrames(*t);
        t->viewers.erase(v);
        if (t->typist == v) {
          t->typist.reset();
          wasTypist = true;
        }
      }
      v->ch.close();
      if (wasTypist) h.tabSizeSoon(t);
    });
  };
  auto exitText = [t] {
    std::lock_guard lk(t->mu);
    return t->Exit ? std::to_string(*t->Exit) : std::string("0");
  };

  ojson reply;
  reply["ok"] = true;
  reply["id"] = req.ID;
  bool ok = !conn->write(base::jsonEncode(reply) + "\n");
  if (ok && v->frames) ok = !conn->write(xdFrameBytes('w', sizeText(first->rows, first->cols)));
  for (size_t at = 0; ok && at < replay.size(); at += kReplayFrame)
    ok = !conn->write(xdFrameBytes('d', std::string_view(replay).substr(at, kReplayFrame)));
  if (!ok || !running) {
    if (ok) (void)conn->write(xdFrameBytes('x', "0"));
    finish();
    return;
  }

  h.tasks.go([this, self = shared_from_this(), conn, t, v, st, finish](const base::Context&) {
    static const bool headless = !plat::getEnv("VEXMOOR_XD_HEADLESS").empty();
    for (;;) {
      auto f = conn->readFrame();
      if (!f) break;
      bool live;
      {
        std::lock_guard lk(t->mu);
        live = t->p != nullptr;
      }
      if (!live) continue;
      switch (f->type) {
        case 'd':
          h.xdTyped(t, v);
          t->lastIn.store(nowMs());
          t->keyMark.mark();
          h.deskTabKeys(t, std::move(f->payload));
          break;
        case 'i': h.tabKeys(t, t->Provider == "codex" || t->Provider == "claude" ? "\x1b" : "\x03"); break;
        case 'w': {
          auto j = base::jsonParse(f->payload);
          if (!j || !j->is_object()) break;
          auto rows = j->find("rows"), cols = j->find("cols");
          if (rows == j->end() || cols == j->end() || !rows->is_number_integer() || !cols->is_number_integer()) break;
          int64_t r = rows->get<int64_t>(), c = cols->get<int64_t>();
          if (r < 1 || r > 999 || c < 1 || c > 999) break;
          bool follow = false;
          {
            std::lock_guard lk(t->mu);
            v->rows = static_cast<int>(r);
            v->cols = static_cast<int>(c);
            if (t->typist == v) {
              follow = true;
            } else if (headless && t->viewers.size() == 1 && t->viewers.count(v)) {
              t->typist = v;
              follow = true;
            }
          }
          if (follow) h.tabSizeSoon(t);
          break;
        }
        case 'a': {
          int64_t n = 0;
          const char* b = f->payload.data();
          const char* e = b + f->payload.size();
          auto [at, ec] = std::from_chars(b, e, n);
          if (ec == std::errc() && at == e && b != e) st->acked.store(n);
          break;
        }
        case 'c': h.xdTyped(t, v); break;
        default: break;
      }
    }
    conn->close();
    finish();
  });

  if (v->frames) {
    xdFrames(*conn, t, std::move(*first), st->acked, st->gone, done);
  } else {
    base::Error err = xdPump(
        v->ch, [&](std::string_view b) { return conn->write(xdFrameBytes('d', b)); }, &t->keyMark);
    // A queue closed by the program's end (not by a drop or the viewer leaving) ends with 'x'.
    bool stillViewer;
    {
      std::lock_guard lk(t->mu);
      stillViewer = t->viewers.count(v) > 0;
    }
    if (!err && stillViewer && !st->gone.closed() && done) {
      (void)done->recvFor(2s);
      if (done->closed()) (void)conn->write(xdFrameBytes('x', exitText()));
    }
  }
  conn->close();
  finish();
}

void xdSocket::xdFrames(xdConn& conn, const std::shared_ptr<deskTab>& t, gFrame prev, std::atomic<int64_t>& acked,
                        xdSignal& gone, const std::shared_ptr<base::Chan<int>>& done) {
  int64_t sent = 0;
  uint64_t lastVer = 0;
  bool idle = false;
  for (;;) {
    if (gone.waitFor(kFrameTick)) return;
    if (idle) {
      // The screen did not change at the last look: wait for the tab's next output (or its
      // end, or the viewer leaving) instead of looking again every tick.
      std::shared_ptr<xdSignal> wake;
      bool still;
      {
        std::lock_guard g(t->gridMu);
        std::lock_guard lk(t->mu);
        if (!t->frameWake) t->frameWake = std::make_shared<xdSignal>();
        wake = t->frameWake;
        t->screenUp(true);
        still = t->grid && t->grid->ver == lastVer;
      }
      while (still && !wake->waitFor(kIdleLook) && !gone.closed() && done && !done->closed()) {
      }
      if (gone.closed()) return;
      idle = false;
    }
    if (!done || done->closed()) {
      auto last = tabFrame(t);
      if (last && !sameFrame(*last, prev) && conn.write(xdFrameBytes('d', frameDiff(&prev, *last)))) return;
      std::string code;
      {
        std::lock_guard lk(t->mu);
        code = t->Exit ? std::to_string(*t->Exit) : "0";
      }
      (void)conn.write(xdFrameBytes('x', code));
      return;
    }
    if (sent - acked.load() > 1) continue;
    std::optional<gFrame> next;
    {
      std::lock_guard g(t->gridMu);
      t->screenUp(false);
      if (!t->grid || t->grid->ver == lastVer) {
        idle = true;
        continue;
      }
      lastVer = t->grid->ver;
      next = t->grid->frameSince(&prev);
    }
    if (sameFrame(*next, prev)) continue;
    if ((next->rows != prev.rows || next->cols != prev.cols) &&
        conn.write(xdFrameBytes('w', sizeText(next->rows, next->cols))))
      return;
    if (conn.write(xdFrameBytes('d', frameDiff(&prev, *next)))) return;
    prev = std::move(*next);
    sent++;
  }
}

}  // namespace vxm
