// One turn of a chat: the TURN frame and the box's events until the turn ends, across broken
// links and service updates.
#include <algorithm>
#include <charconv>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "box/box.h"
#include "chat.h"
#include "core/client.h"
#include "hosttools/hosttools.h"
#include "plat/fs.h"
#include "plat/mem.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr int kUpdateWaits = 300;
constexpr auto kUpdateWait = 2s;
constexpr int kLastAttempt = 2;

int toInt(const std::string& v) {
  int n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  return n;
}

// Headless text to a pipe waits until the turn ends, so that a superseded reply never
// reaches the reader. Held text is copied once, into blocks of a fixed size that are never
// moved or grown (a piece that does not fit is split across two), with no allocation per
// piece; past a few blocks they go to a scratch file, so a reply of any size holds the same
// memory.
class heldReply {
 public:
  void add(std::string_view t) {
    while (!t.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) newBlock();
      std::string& b = blocks_.back();
      size_t take = std::min(kBlock - b.size(), t.size());
      b.append(t.data(), take);
      t.remove_prefix(take);
    }
  }
  void clear() {
    blocks_.clear();
    file_.reset();
  }
  void writeTo(base::Writer& w) {
    if (file_.valid() && !plat::rewindFd(file_.get())) {
      // Straight from the file to the descriptor of a plain descriptor writer (a wrapping
      // writer changes what it writes); the plain way otherwise, or when nothing moved.
      if (auto* fw = dynamic_cast<base::FdWriter*>(&w); fw && fw->fd() >= 0) {
        auto sent = plat::sendFileTo(fw->fd(), file_.get());
        if (sent.err && sent.n > 0) return;  // the reader went away mid-copy
        if (!sent.err) {
          for (const std::string& b : blocks_) (void)w.write(b);
          return;
        }
      }
      std::string buf(64 << 10, '\0');
      for (;;) {
        auto r = plat::readSome(file_.get(), std::span<char>(buf.data(), buf.size()));
        if (r.err || r.n <= 0) break;
        (void)w.write(std::string_view(buf.data(), static_cast<size_t>(r.n)));
      }
    }
    for (const std::string& b : blocks_) (void)w.write(b);
  }

 private:
  static constexpr size_t kBlock = 256 << 10;
  static constexpr size_t kInMemory = 1;
  void newBlock() {
    if (blocks_.size() >= kInMemory) spill();
    if (spare_.capacity() >= kBlock) {
      blocks_.push_back(std::move(spare_));
      spare_ = std::string();
      return;
    }
    blocks_.emplace_back().reserve(kBlock);
    // The block fills whole: its pages are made at once rather than at one fault each.
    plat::prefault(blocks_.back().data(), kBlock);
  }
  // The blocks go on to the scratch file, in order; without one they stay in memory.
  void spill() {
    if (!file_.valid() && !failed_) {
      auto f = plat::openScratchFile();
      if (f) file_ = std::move(*f);
      else failed_ = true;
    }
    if (!file_.valid()) return;
    for (size_t i = 0; i < blocks_.size(); i++) {
      auto r = plat::writeAll(file_.get(), blocks_[i]);
      if (r.err) {
        // A full disk loses nothing: what the file took is read back from it, the rest
        // stays here.
        blocks_[i].erase(0, static_cast<size_t>(r.n));
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<long>(i));
        failed_ = true;
        return;
      }
    }
    spare_ = std::move(blocks_.back());
    spare_.clear();
    blocks_.clear();
  }
  std::vector<std::string> blocks_;
  std::string spare_;
  plat::Fd file_;
  bool failed_ = false;
};

struct followed {
  bool busy = false;
  std::string replayed;
  std::deque<frame> pending;
  base::Error err;
};

// Restores the link for a running turn: the replayed reply text of the turn, the events that
// came meanwhile, and whether the turn still runs.
followed follow(chatRun& r, bool paused) {
  chatConn& k = r.cc;
  followed out;
  r.stopTimer();
  out.err = k.reconnectSeeing([&](const std::string&, const frameKeys& keys, const std::string& payload) {
    if (keyOr(keys, "kind") == "text") out.replayed += payload;
  });
  if (out.err) return out;
  auto deadline = base::Clock::now() + resumeWait();
  for (;;) {
    auto rows = k.listEvents([&](const std::string& verb, const frameKeys& keys, const std::string& payload) {
      out.pending.push_back(frame{verb, keys, payload});
    });
    if (!rows) {
      k.broken = true;
      out.err = rows.error();
      return out;
    }
    out.busy = !out.replayed.empty() || !out.pending.empty();
    for (const auto& row : *rows)
      if (row.id == k.id && row.state == "busy") out.busy = true;
    if (out.busy || !paused || base::Clock::now() >= deadline) return out;
    if (auto e = k.c.sleep(k.ctx, 1s)) {
      out.busy = false;
      out.err = e;
      return out;
    }
  }
}

base::Error cutOff(chatConn& k) {
  return base::errorf(
      "the connection dropped during the reply, and the turn ended before vxm was back; session {} has all of it "
      "(run vxm again to see it)",
      k.id);
}

}  // namespace

void chatRun::stopTimer() {
  if (timer) {
    timer->stop();
    timer.reset();
  }
}

bool upgradingErr(const std::map<std::string, std::string>& keys) {
  std::string code = keyOr(keys, "code");
  return code == "upgrading" ||
         (code == "busy" && keyOr(keys, "msg").find("handing its sessions") != std::string::npos);
}

base::Clock::duration resumeWait() {
  std::string v = plat::getEnv("VXM_RESUME_WAIT_S");
  long long n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) return 60s;
  return std::chrono::seconds(n);
}

void showEvent(client& c, const std::map<std::string, std::string>& keys, const std::string& payload, bool replay) {
  std::string kind = keyOr(keys, "kind");
  if (kind == "text") {
    (void)c.stdout_->write(payload);
  } else if (kind == "status" && !replay) {
    if (auto line = statusLine(keys); !line.empty()) (void)c.stderr_->write(line);
  } else if (kind == "turn-begin" && replay) {
    (void)c.stdout_->write("\n> " + payload + "\n");
  }
}

void statusEvent(chatRun& r, const std::map<std::string, std::string>& keys) {
  if (keyOr(keys, "phase") == "stage") return;
  r.stopTimer();
  showEvent(r.cc.c, keys, "", false);
  if (auto hint = carryHint(r.cc.id, keyOr(keys, "msg")); !hint.empty())
    (void)r.cc.c.stderr_->write(hint.substr(1) + "\n");
}

void stepEvent(chatRun& r, const std::string& payload) {
  auto v = base::jsonParse(payload);
  if (!v || !v->is_object()) return;
  std::string f[4];
  const char* names[4] = {"type", "name", "input", "text"};
  for (int i = 0; i < 4; i++) {
    auto it = v->find(names[i]);
    if (it == v->end()) continue;
    if (!it->is_string()) return;
    f[i] = it->get<std::string>();
  }
  stepsLog(f[0], f[1], f[2], f[3]);
  client& c = r.cc.c;
  if (f[0] == "tool_use") {
    r.stopTimer();
    if (auto* w = r.cc.stepLines()) r.timer = startStepTimer(*w, f[1], f[2], c.now, r.cc.console.cols);
  } else if (f[0] == "tool_result") {
    r.stopTimer();
  } else if (f[0] == "tool_progress" && r.timer) {
    r.timer->progress(f[3]);
  }
}

base::Error turn(chatRun& r, const std::string& message, const statsFn& stats) {
  chatConn& k = r.cc;
  client& c = k.c;
  std::unique_lock lk(k.mu);
  headless* hl = r.hl;
  const bool hold = k.printMode && !k.console.outputTTY;
  const bool jsonOut = hl && hl->writes();
  k.inTurn = true;
  if (hl) hl->userEvent(message);
  const bool holding = hold && !jsonOut;
  heldReply held;
  k.held.clear();
  // The reply as one text is read only by the host tools and the JSON forms' events, and the
  // whole user turn's text only by the host tools.
  const bool keepReply = k.tools != nullptr || jsonOut;
  const bool keepTurnText = k.tools != nullptr;
  struct onReturn {
    std::function<void()> f;
    ~onReturn() { f(); }
  } done{[&] {
    if (holding) held.writeTo(*c.stdout_);
    k.held.clear();
    k.inTurn = false;
    r.stopTimer();
    k.lastUse = c.now();
  }};

  // The payload carries the client-state note of the host tools; it is made once, so a resend
  // after a drop sends the same bytes.
  std::string payload = message;
  bool toolsOn = false;
  if (k.tools) std::tie(payload, toolsOn) = k.tools->turnPayload(message);
  int attempt = 0, updateWaits = 0;
  bool following = false, begun = false, paused = false, inPlace = false, restarted = false, noticed = false;
  std::string turnNo;
  size_t written = 0;
  std::deque<frame> pending;

  auto clearReply = [&] {
    k.reply.clear();
    k.replyFold = hostFold();
  };
  auto restartReply = [&] {
    clearReply();
    held.clear();
    if (k.turnText.size() > k.turnMark) {
      k.turnText.resize(k.turnMark);
      k.turnFold = k.turnFoldMark;
    }
  };
  // Reply text arrives: into the reply (and the turn's text) where they are read, and on to
  // stdout, or held.
  auto addText = [&](std::string_view t) {
    // The JSON forms' events carry the reply whole; the host tools read it folded.
    if (jsonOut) k.reply += t;
    else if (keepReply && keepTurnText) hostFold::addBoth(k.replyFold, k.reply, k.turnFold, k.turnText, t);
    else if (keepReply) k.replyFold.add(k.reply, t);
    if (keepTurnText && (jsonOut || !keepReply)) k.turnFold.add(k.turnText, t);
    if (holding) held.add(t);
    else if (!jsonOut) (void)c.stdout_->write(t);
  };
  auto stopped = [&](const frameKeys& keys) {
    std::string reason = keyOr(keys, "reason");
    return base::errorf("session stopped: {}{}", reason, carryHint(k.id, reason + keyOr(keys, "msg")));
  };

  for (;;) {
    if (k.broken && !following)
      if (auto e = k.reconnectSeeing(nullptr)) return e;
    streamPtr s = k.s;
    int64_t sent0 = s->sent, recv0 = s->recv;
    auto t0 = base::Clock::now();
    base::Error linkErr;
    bool refusal = false;
    if (!following) {
      if (attempt == 0) clearReply();
      std::vector<std::string> kv = turnCapKV();
      if (toolsOn) kv.insert(kv.end(), {"toolcalls", "1"});
      linkErr = s->Write(encodeFrame("TURN", payload, kv));
      if (!linkErr && attempt == 0)
        if (auto* w = k.stepLines()) {
          r.stopTimer();
          r.timer = startWaitLine(*w, c.now);
        }
    }
    while (!linkErr && !refusal) {
      frame f;
      if (!pending.empty()) {
        f = std::move(pending.front());
        pending.pop_front();
      } else {
        auto got = k.r->nextView();
        if (!got) {
          linkErr = got.error();
          break;
        }
        const frameView& v = **got;
        // The reply's text, most of a turn's frames, goes on from where the link's reader
        // holds it: no frame of its own, no copy of its keys.
        if (begun && v.verb == "EVENT" && v.raw("kind") == "text") {
          r.stopTimer();
          written += v.payload.size();
          addText(v.payload);
          continue;
        }
        f = v.copy();
      }
      const std::string kind = keyOr(f.keys, "kind");
      if (f.verb == "ERR") {
        if (!begun && upgradingErr(f.keys) && updateWaits < kUpdateWaits) {
          if (!noticed)
            (void)c.stderr_->write("vxm: Vexmoor is updating; your message is kept and sent when it is back\n");
          noticed = true;
          if (auto e = c.sleep(k.ctx, kUpdateWait)) return e;
          updateWaits++;
          refusal = true;
          break;
        }
        return base::errorf("turn: {} {}", keyOr(f.keys, "code"), keyOr(f.keys, "msg"));
      }
      if (f.verb != "EVENT") continue;
      if (kind == "dead") return stopped(f.keys);
      if (!begun) {
        if (kind == "turn-begin") {
          begun = true;
          turnNo = keyOr(f.keys, "turn");
          if (hl) hl->setTurn(toInt(turnNo));
          k.turnMark = k.turnText.size();
          k.turnFoldMark = k.turnFold;
          if (k.waking) {
            // The reply starts afresh; what was held stays held.
            k.waking = false;
            clearReply();
          }
        } else if (kind == "turn-end" && keyOr(f.keys, "reason") == "restart") {
          (void)c.stderr_->write("vxm: " + keyOr(f.keys, "msg") + "\n");
        } else if (kind == "status") {
          statusEvent(r, f.keys);
        }
        continue;
      }
      if (kind == "text") {
        r.stopTimer();
        written += f.payload.size();
        addText(f.payload);
      } else if (kind == "step") {
        stepEvent(r, f.payload);
        if (hl && hl->step(f.payload)) (void)s->Write(encodeFrame("CANCEL", "", {}));
      } else if (kind == "status") {
        statusEvent(r, f.keys);
      } else if (kind == "superseded") {
        if (hl) hl->emit("superseded", "", {{"turn", toInt(turnNo)}, {"sample", keyOr(f.keys, "sample")}});
        restartReply();
        // The box forgets the superseded text, so its replay counts from here.
        written = 0;
      } else if (kind == "turn-begin") {
        if (!turnNo.empty() && keyOr(f.keys, "turn") != turnNo) return cutOff(k);
        if (paused && keyOr(f.keys, "resumed") == "deploy") {
          if (keyOr(f.keys, "continued") != "1" && !restarted) {
            restartReply();
            restarted = true;
          }
          // The box replays only what the turn makes after it resumed.
          written = 0;
          if (!k.printMode) (void)c.stderr_->write("vxm: Vexmoor is back; the turn goes on\n");
          paused = false;
        }
      } else if (kind == "turn-end") {
        std::string tn = keyOr(f.keys, "turn");
        if (!turnNo.empty() && !tn.empty() && tn != turnNo) continue;
        std::string status = keyOr(f.keys, "status");
        int agents = toInt(keyOr(f.keys, "agents"));
        if (k.printMode && agents > 0 && status == "ok") {
          (void)c.stderr_->write(fmt::format("\nvxm: waiting for {} agent(s) to report\n", agents));
          if (hl) hl->emit("agents", "", {{"waiting", agents}});
          k.waking = true;
          turnNo.clear();
          begun = false;
          continue;
        }
        if (status == "paused" && keyOr(f.keys, "reason") == "deploy" && keyOr(f.keys, "resume") == "1") {
          r.stopTimer();
          if (hl)
            hl->emit("notice", "",
                     {{"kind", "deploy_pause"}, {"text", "Vexmoor is updating; the turn goes on once it is back"}});
          inPlace = keyOr(f.keys, "continue") == "1";
          (void)c.stderr_->write(inPlace ? "vxm: Vexmoor is updating; your turn continues where it left off once it "
                                           "is back\n"
                                         : "vxm: Vexmoor is updating; your turn starts again once it is back\n");
          paused = true;
          continue;
        }
        if (stats) stats(s->sent - sent0, s->recv - recv0, base::Clock::now() - t0);
        if (hl) hl->turnEnd(f.keys, k.reply);
        if ((hl && (hl->over() || hl->capped())) || status == "ok") return {};
        std::string msg = keyOr(f.keys, "msg");
        if (!msg.empty()) return base::newError(msg + carryHint(k.id, msg));
        return base::errorf("turn ended: {}", keyOr(f.keys, "reason"));
      } else if ((kind == "ui" && !keyOr(f.keys, "notice").empty()) || kind == "usage" || kind == "queued" ||
                 kind == "paused") {
        if (hl)
          hl->emit("notice", "",
                   {{"turn", toInt(turnNo)},
                    {"kind", kind == "ui" ? keyOr(f.keys, "notice") : kind},
                    {"text", kind == "ui" ? keyOr(f.keys, "text") : keyOr(f.keys, "msg")}});
        showEvent(c, f.keys, f.payload, false);
      } else {
        showEvent(c, f.keys, f.payload, false);
      }
    }

    if (k.leaving) return {};
    if (k.ctx.done()) return k.ctx.err();
    if (refusal) {
      attempt = 0;
      continue;
    }
    k.broken = true;
    if (!begun) {
      if (attempt >= kLastAttempt) return base::makeError<lostError>(linkErr);
      following = false;
      attempt++;
      continue;
    }
    followed fw = follow(r, paused);
    if (fw.err) return fw.err;
    if (!fw.busy) return cutOff(k);
    if (paused) {
      if (!inPlace && !restarted) {
        restartReply();
        restarted = true;
      }
      written = 0;
    }
    if (!k.printMode)
      (void)c.stderr_->write(fmt::format("\nvxm: reconnected to session {}; the reply continues\n", k.id));
    if (k.replay0 && fw.replayed.size() > written) {
      addText(fw.replayed.substr(written));
      written = fw.replayed.size();
    }
    following = true;
    pending = std::move(fw.pending);
    attempt++;
  }
}

void keepalive(chatRun& r, base::Chan<int>& stop, base::Clock::duration interval) {
  chatConn& k = r.cc;
  for (;;) {
    if (stop.recvFor(interval / 2) || stop.closed() || k.ctx.done()) return;
    std::unique_lock lk(k.mu, std::try_to_lock);
    if (!lk.owns_lock() || k.broken) continue;
    if (k.c.now() - k.lastUse < interval) continue;
    // A box that keeps the link open and stops answering must not hold the chat's lock (and
    // with it the next turn) for ever: an answer later than the interval is a dead link.
    streamPtr s = k.s;
    if (s) s->setDeadline(base::Clock::now() + interval);
    if (!k.listEvents(nullptr)) k.broken = true;
    if (s) s->setDeadline(std::nullopt);
    k.lastUse = k.c.now();
  }
}

}  // namespace vxm
