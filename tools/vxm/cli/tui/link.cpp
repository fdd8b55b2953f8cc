// The box side of the client's back end: one shared control link for the session list and for
// ending sessions, and one stream per open chat with its own reader, replay on attach and
// reconnection with backoff when the stream breaks.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "tui/backend.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// The largest session count a LIST answer may announce; more is a broken answer, not a
// reason to read frames for ever.
constexpr int64_t kMaxSessions = 100000;

constexpr auto kDetachWait = 2s;

int64_t intOf(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double floatOf(const std::string& s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(v) ? v : 0;
}

base::Error broken(const base::Error& err) {
  if (base::as<connError>(err)) return err;
  return base::makeError<connError>(err);
}

// The link of one open chat.
class liveLink : public tuiLink {
 public:
  liveLink(client& c, base::Context ctx, base::CancelFunc cancel, std::string id, eventFn ev,
           std::function<void()> reset)
      : c_(c),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        id_(std::move(id)),
        ev_(std::move(ev)),
        reset_(std::move(reset)) {}
  ~liveLink() override { Close(); }

  base::Error Turn(const std::string& text) override { return write("TURN", text, turnCapKV()); }
  base::Error Cancel() override { return write("CANCEL", {}, {}); }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      // DETACH goes out before the context ends: the reader closes the connection as soon as
      // its read sees the end, and a DETACH written after that never reaches the box. A box
      // that has stopped reading holds the write only briefly.
      if (s_) {
        s_->s()->setDeadline(base::Clock::now() + kDetachWait);
        (void)s_->send("DETACH", {});
      }
      cancel_();
      if (s_) (void)s_->s()->Close();
    }
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  const std::string& id() const { return id_; }
  void setID(std::string id) { id_ = std::move(id); }

  // ATTACH with the step-wise replay; the replayed events go to the callback, and the stream
  // becomes the link's current one (taken from `r`). On failure `r` is left to the caller.
  base::Error attach(std::unique_ptr<vxmd>& r) {
    auto ok = r->request("ATTACH", {}, nullptr, {"id", id_, "steps", "1"});
    if (!ok) return ok.error();
    for (;;) {
      auto f = r->next();
      if (!f) return broken(f.error());
      if (f->verb == "EVENT") {
        std::string kind = keyOr(f->keys, "kind");
        if (kind == "replay-end") break;
        ev_(tuiEvent{std::move(kind), std::move(f->keys), std::move(f->payload), true});
      } else if (f->verb == "ERR") {
        // A box that gives up in the middle of its replay never sends its end: waiting for it
        // would hold the chat for ever.
        return base::makeError<vxmdErr>("attach", keyOr(f->keys, "code"), keyOr(f->keys, "msg"));
      }
    }
    std::lock_guard lk(mu_);
    if (ctx_.done()) return ctx_.err();
    s_ = std::move(r);
    reading_ = s_.get();
    return {};
  }

  void start() {
    reader_ = std::jthread([this] { read(); });
  }

 private:
  base::Error write(const std::string& verb, std::string_view payload, const std::vector<std::string>& kv) {
    std::lock_guard lk(mu_);
    if (!s_) return base::newError("not connected");
    return s_->s()->Write(encodeFrame(verb, payload, kv));
  }

  void status(const char* phase, const char* msg) {
    ev_(tuiEvent{"status", frameKeys{{"phase", phase}, {"msg", msg}}, {}, false});
  }

  void read() {
    base::Clock::duration first = 1s;
    while (!ctx_.done()) {
      auto f = reading_->next();
      if (f) {
        if (f->verb == "EVENT") {
          std::string kind = keyOr(f->keys, "kind");
          ev_(tuiEvent{std::move(kind), std::move(f->keys), std::move(f->payload), false});
        } else if (f->verb == "ERR") {
          std::string msg = keyOr(f->keys, "msg");
          ev_(tuiEvent{"error", std::move(f->keys), std::move(msg), false});
        }
        continue;
      }
      (void)reading_->s()->Close();
      if (!reconnect(first)) return;
      first = 500ms;
    }
  }

  // Dials and re-attaches until it works or the link is closed.
  bool reconnect(base::Clock::duration wait) {
    for (;;) {
      if (ctx_.done()) return false;
      status("reconnecting", "the connection to your box dropped; reconnecting");
      if (c_.sleep(ctx_, jitter(wait)) || ctx_.done()) return false;
      wait = std::min<base::Clock::duration>(wait * 2, 30s);
      auto r = dialVxmd(c_, ctx_);
      if (!r) continue;
      if (reset_) reset_();
      if (auto err = attach(*r)) {
        (void)(*r)->s()->Close();
        continue;
      }
      status("resumed", "reconnected");
      return true;
    }
  }

  client& c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::string id_;
  eventFn ev_;
  std::function<void()> reset_;
  std::mutex mu_;
  std::unique_ptr<vxmd> s_;
  vxmd* reading_ = nullptr;  ///< the reader's stream; replaced only by the reader itself
  std::jthread reader_;
};

}  // namespace

tuiSession sessionFrom(const frameKeys& keys) {
  tuiSession s;
  s.ID = keyOr(keys, "id");
  s.Name = keyOr(keys, "name");
  s.Title = keyOr(keys, "title");
  s.State = keyOr(keys, "state");
  s.Parent = keyOr(keys, "parent");
  if (s.Parent.empty()) s.Parent = keyOr(keys, "fork_of");
  s.Last = floatOf(keyOr(keys, "last"));
  s.Turns = intOf(keyOr(keys, "turns"));
  s.Termq = intOf(keyOr(keys, "termq"));
  return s;
}

base::Result<int64_t> listCount(const frameKeys& keys) {
  int64_t n = intOf(keyOr(keys, "n"));
  if (n > kMaxSessions) return std::unexpected(base::errorf("your box announced {} sessions", n));
  return std::max<int64_t>(n, 0);
}

bool parseStep(std::string_view payload, stepInfo& out) {
  auto v = base::jsonParse(payload);
  if (!v || !v->is_object()) return false;
  out = {};
  for (auto& [k, val] : v->items()) {
    std::string key = base::lower(k);
    std::string text = val.is_string() ? val.get<std::string>() : std::string();
    if (key == "type") out.Type = text;
    else if (key == "name") out.Name = text;
    else if (key == "input") out.Input = std::string(base::trimSpace(text));
    else if (key == "text") out.Text = text;
  }
  return true;
}

base::Result<std::unique_ptr<vxmd>> dialVxmd(client& c, const base::Context& ctx) {
  auto r = helloDial(c, ctx, "vxm-tui");
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

liveBackend::~liveBackend() {
  std::lock_guard lk(mu_);
  if (ctl_) (void)ctl_->s()->Close();
  if (ctlCancel_) ctlCancel_();
}

base::Error liveBackend::control(ctx_t ctx, const std::function<base::Error(vxmd&)>& req) {
  std::lock_guard lk(mu_);
  if (ctx.done()) return ctx.err();
  for (int attempt = 0;; attempt++) {
    if (!ctl_) {
      // The link outlives the call that dialled it, so it is bound to a context of its own;
      // the dial itself still ends with the call, or a box that never answers would hold the
      // caller (and the client's way out) for as long as the dial keeps trying.
      auto [lctx, cancel] = base::withCancel(base::Context::background());
      uint64_t hook = ctx.onDone([cancel] { cancel(); });
      auto r = dialVxmd(c_, lctx);
      ctx.removeOnDone(hook);
      if (!r || ctx.done()) {
        cancel();
        return r ? ctx.err() : r.error();
      }
      ctl_ = std::move(*r);
      ctlCtx_ = lctx;
      ctlCancel_ = cancel;
    }
    ctl_->s()->setDeadline(base::Clock::now() + kControlDeadline);
    base::Error err = req(*ctl_);
    if (ctl_) ctl_->s()->setDeadline(std::nullopt);
    if (!err || base::as<vxmdErr>(err)) return err;
    // Anything else leaves the link out of step: it is dropped, and asked again once when it broke.
    (void)ctl_->s()->Close();
    ctl_.reset();
    ctlCancel_();
    if (!base::as<connError>(err) || attempt > 0) return err;
  }
}

base::Result<std::vector<tuiSession>> liveBackend::Sessions(ctx_t ctx) {
  std::vector<tuiSession> rows;
  base::Error err = control(ctx, [&](vxmd& r) -> base::Error {
    rows.clear();
    auto ok = r.request("LIST", {}, nullptr, {});
    if (!ok) return ok.error();
    auto n = listCount(ok->keys);
    if (!n) return n.error();
    for (int64_t i = 0; i < *n; i++) {
      auto f = r.nextRow();
      if (!f) return broken(f.error());
      if (f->verb == "SESSION") rows.push_back(sessionFrom(f->keys));
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return rows;
}

base::Error liveBackend::Kill(ctx_t ctx, const std::string& id) {
  return control(ctx, [&](vxmd& r) -> base::Error {
    auto ok = r.request("KILL", {}, nullptr, {"id", id});
    return ok ? base::Error() : ok.error();
  });
}

base::Result<std::pair<std::string, std::shared_ptr<tuiLink>>> liveBackend::Open(ctx_t ctx, const std::string& id,
                                                                                 eventFn ev,
                                                                                 std::function<void()> reset) {
  auto [lctx, cancel] = base::withCancel(ctx);
  auto link = std::make_shared<liveLink>(c_, lctx, cancel, id, std::move(ev), std::move(reset));
  auto r = dialVxmd(c_, lctx);
  if (!r) {
    cancel();
    return std::unexpected(r.error());
  }
  if (id.empty()) {
    auto made = (*r)->request("NEW", {}, nullptr, {"name", "main"});
    if (!made) {
      (void)(*r)->s()->Close();
      cancel();
      return std::unexpected(made.error());
    }
    link->setID(keyOr(made->keys, "id"));
  }
  if (auto err = link->attach(*r)) {
    (void)(*r)->s()->Close();
    cancel();
    return std::unexpected(err);
  }
  link->start();
  return std::make_pair(link->id(), std::static_pointer_cast<tuiLink>(link));
}

}  // namespace vxm
