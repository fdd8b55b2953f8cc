// The Agents page's calls: "h.xd.call" lines checked here, each performed on a task of the
// desk host and answered with "h.xd.reply"; history, events, starts and input through the far
// connector's agent services, and the shared screen watches.
#include "page.h"

#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "agents/providers.h"
#include "base/chan.h"
#include "base/text.h"
#include "core/client.h"
#include "core/loginstore.h"
#include "deskhost/deskhost.h"
#include "hosttools/hosttools.h"
#include "remote/shared.h"
#include "xd/xd.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const RE2& callIDRule() {
  static const RE2 re("[A-Za-z0-9_.-]{1,40}");
  return re;
}
const RE2& deviceRule() {
  static const RE2 re("[A-Za-z0-9_-]{8,80}");
  return re;
}
const RE2& sessionRule() {
  static const RE2 re("[A-Za-z0-9_.:-]{1,90}");
  return re;
}
bool fits(const std::string& s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// A text member; one of another type counts as empty.
std::string str(const nlohmann::json& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* const kOffText =
    "Remote control is off in this app. Turn it on in Settings > Remote control, then open the session again.";
constexpr size_t kTextMax = 262144;
constexpr size_t kEventLine = 1 << 20;
constexpr int64_t kScreenReplay = 262144;

// The far service on the device channel.
class farConn final : public xdFarStream {
 public:
  explicit farConn(std::unique_ptr<noiseConn> c) : c_(std::move(c)) {}
  ~farConn() override { close(); }
  base::Result<size_t> read(std::span<char> buf) override { return c_->read(buf); }
  base::Error write(std::string_view data) override { return c_->write(data); }
  void close() override { (void)c_->Close(); }

 private:
  std::unique_ptr<noiseConn> c_;
};

class localDevices final : public xdPageDevices {
 public:
  localDevices(std::shared_ptr<client> cl, std::unique_ptr<rcLocal> r) : cl_(std::move(cl)), r_(std::move(r)) {}
  bool on() override { return r_->st().On; }
  base::Result<groupDevice> device(const base::Context& ctx, const std::string& id) override {
    return resolveDevice(*r_, ctx, "id:" + id);
  }
  base::Result<xdFarPtr> openService(const base::Context& ctx, const groupDevice& d, const rcRequest& req) override {
    auto c = r_->openService(ctx, d, req, nullptr);
    if (!c) return std::unexpected(c.error());
    return std::make_shared<farConn>(std::move(*c));
  }
  base::Error callService(const base::Context& ctx, const groupDevice& d, nlohmann::json& out,
                          const rcRequest& req) override {
    return r_->callService(ctx, d, out, req);
  }

 private:
  std::shared_ptr<client> cl_;  // before the view that refers to it
  std::unique_ptr<rcLocal> r_;
};

// The app's account's client, else the host's own; the caller holds its share, so a change of
// account meanwhile leaves this one whole.
std::shared_ptr<client> pageClient(deskHost& h) {
  std::lock_guard lk(h.mu);
  if (h.acctCli) return h.acctCli;
  return std::shared_ptr<client>(std::shared_ptr<client>(), &h.c);
}

class hostRemote final : public xdPageRemote {
 public:
  explicit hostRemote(deskHost& h) : h_(h) {}
  bool signedIn() override {
    auto cl = pageClient(h_);
    if (!cl->fixedToken.empty()) return true;
    return cl->store && cl->store->load(cl->server).has_value();
  }
  base::Result<std::unique_ptr<xdPageDevices>> open() override {
    auto cl = pageClient(h_);
    auto r = openLocal(*cl);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<localDevices>(std::move(cl), std::move(*r));
  }

 private:
  deskHost& h_;
};

int64_t clampWait(int64_t w) { return std::clamp<int64_t>(w, 0, 25); }

// ---- the operations

base::Result<ojson> pageTail(xdPageDevices& devs, const base::Context& ctx, const groupDevice& d,
                             const std::string& sid, const nlohmann::json& msg) {
  rcRequest req;
  req.svc = "xd-tail";
  req.id = sid;
  req.cwd = xdPageCwd(str(msg, "cwd"));
  req.meta = nlohmann::json{{"provider", str(msg, "provider")}};
  auto [cctx, cancel] = base::withTimeout(ctx, 20s);
  nlohmann::json out;
  base::Error err = devs.callService(cctx, d, out, req);
  cancel();
  if (err) return std::unexpected(err);
  ojson data;
  data["turns"] =
      out.is_object() && out.contains("turns") && out["turns"].is_array() ? ojson(out["turns"]) : ojson::array();
  data["missing"] = out.is_object() && out.contains("missing") ? ojson(out["missing"]) : ojson();
  return data;
}

base::Result<ojson> pageStart(xdPageDevices& devs, const base::Context& ctx, const groupDevice& d,
                              const std::string& dev, const std::string& sid, const nlohmann::json& msg) {
  rcRequest req;
  req.svc = "xd-start";
  req.rows = 40;
  req.cols = 120;
  req.cwd = xdPageCwd(str(msg, "cwd"));
  req.meta = nlohmann::json{{"provider", str(msg, "provider")}};
  if (!sid.empty()) req.meta["sid"] = sid;
  if (std::string title = str(msg, "title"); !title.empty()) req.meta["title"] = title;
  // A start may wait for the person on that computer to allow a permission mode.
  auto [cctx, cancel] = base::withTimeout(ctx, 720s);
  nlohmann::json out;
  base::Error err = devs.callService(cctx, d, out, req);
  cancel();
  if (err) return std::unexpected(err);
  auto reply = rcReply::parse(out);
  if (!reply) return std::unexpected(base::errorf("{} answered the start oddly: {}", d.Name, reply.error()));
  if (!reply->ok || reply->id.empty())
    return std::unexpected(
        base::newError(reply->error.empty() ? d.Name + " did not start the session" : rcClean(reply->error)));
  return ojson{{"id", dev + "/" + reply->id}};
}

base::Result<ojson> pageInput(xdPageDevices& devs, const base::Context& ctx, const groupDevice& d,
                              const std::string& sid, const nlohmann::json& msg) {
  static const std::map<std::string, std::string> actions = {
      {"key", "keys"},    {"msg", "send"},      {"deny", "deny"},           {"stop", "stop"},
      {"allow", "allow"}, {"answer", "answer"}, {"interrupt", "interrupt"}, {"allow_session", "allow_session"}};
  auto it = actions.find(str(msg, "kind"));
  if (it == actions.end())
    return std::unexpected(pageErr(400, "That cannot be done on another computer's session from here yet."));
  const std::string& action = it->second;
  std::string text = str(msg, "text");
  if ((action == "send" || action == "keys" || action == "answer") && text.empty())
    return std::unexpected(pageErr(400, "nothing to send"));
  if (text.size() > kTextMax) return std::unexpected(pageErr(400, "That is too long to send in one go."));
  rcRequest req;
  req.svc = "xd-input";
  req.id = sid;
  req.cmd = action;
  req.meta = nlohmann::json{{"text", text}, {"ask", str(msg, "ask")}};
  if (int64_t r = num(msg, "req", 0); r != 0) req.meta["req"] = r;
  auto [cctx, cancel] = base::withTimeout(ctx, 40s);
  auto s = devs.openService(cctx, d, req);
  cancel();
  if (!s) return std::unexpected(s.error());
  (*s)->close();
  return ojson();
}

base::Result<ojson> pageEvents(xdPageState& st, xdPageDevices& devs, const base::Context& ctx, const groupDevice& d,
                               const std::string& key, const std::string& sid, const nlohmann::json& msg) {
  const int64_t after = num(msg, "after", -1), before = num(msg, "before", 0);
  const int64_t wait = clampWait(num(msg, "wait", 25));
  const bool follow = before < 1 && after >= 0;
  rcRequest req;
  req.svc = "xd-events";
  req.id = sid;
  if (before >= 1) {
    req.before = before;
    req.tail = 50;
  } else if (after < 0) {
    req.tail = 50;
    std::lock_guard lk(st.memoMu);
    st.memo.erase(key);
  } else {
    req.since = after;
    req.follow = true;
  }
  auto [octx, cancel] = base::withTimeout(ctx, std::chrono::seconds(wait + 20));
  auto opened = devs.openService(octx, d, req);
  if (!opened) {
    cancel();
    return std::unexpected(opened.error());
  }
  xdFarPtr s = *opened;
  uint64_t hook = octx.onDone([s] { s->close(); });
  base::Chan<nlohmann::json> q(64);
  std::thread reader([&] {
    for (;;) {
      nlohmann::json v;
      if (readJSONLine(*s, v, kEventLine)) break;
      if (v.is_object() && !q.send(octx, std::move(v))) break;
    }
    q.close();
  });

  const auto timer = pageClock::now() + (follow ? std::chrono::seconds(wait) : 20s);
  std::optional<pageClock::time_point> settle;
  int64_t seq = after < 0 ? 0 : after;
  ojson events = ojson::array();
  base::Error failed;
  for (;;) {
    auto until = settle ? std::min(*settle, timer) : timer;
    if (pageClock::now() >= until) break;
    auto [wctx, wcancel] = base::withDeadline(ctx, until);
    auto v = q.recv(wctx);
    wcancel();
    if (!v) {
      if (ctx.done()) failed = ctx.err();
      break;
    }
    if (auto it = v->find("seq"); it != v->end() && it->is_number()) seq = std::max(seq, it->get<int64_t>());
    if (str(*v, "t") == "state") {
      std::string text = v->dump();
      bool same;
      {
        std::lock_guard lk(st.memoMu);
        auto& memo = st.memo[key];
        same = memo == text;
        memo = std::move(text);
      }
      if (follow && same) continue;
    }
    events.push_back(ojson(std::move(*v)));
    if (follow && !settle) settle = pageClock::now() + 150ms;
  }
  cancel();
  s->close();
  reader.join();
  octx.removeOnDone(hook);
  if (failed) return std::unexpected(failed);
  ojson data;
  data["events"] = std::move(events);
  data["session"] = ojson{{"seq", seq}};
  return data;
}

// ---- screen watches

void screenEnd(xdScreen& sc) {
  std::function<void()> stop;
  {
    std::lock_guard lk(sc.mu);
    sc.ended = true;
    sc.v++;
    sc.wake();
    stop = sc.stop;
  }
  if (stop) stop();
}

base::Result<std::shared_ptr<xdScreen>> screenWatch(deskHost& h, xdPageState& st, const base::Context& ctx,
                                                    xdPageDevices& devs, const groupDevice& d, const std::string& key,
                                                    const std::string& sid) {
  {
    std::lock_guard lk(st.screensMu);
    if (auto it = st.screens.find(key); it != st.screens.end()) {
      std::lock_guard sl(it->second->mu);
      if (!it->second->ended) {
        it->second->seen = pageClock::now();
        return it->second;
      }
    }
  }
  auto [wctx, wcancel] = base::withCancel(ctx);
  rcRequest req;
  req.svc = "term";
  req.id = sid;
  req.replay = kScreenReplay;
  auto [octx, ocancel] = base::withTimeout(wctx, 30s);
  auto opened = devs.openService(octx, d, req);
  ocancel();
  if (!opened) {
    wcancel();
    return std::unexpected(opened.error());
  }
  xdFarPtr s = *opened;
  auto sc = std::make_shared<xdScreen>();
  sc->seen = pageClock::now();
  sc->stop = [wcancel, s] {
    wcancel();
    s->close();
  };
  // The host's end, too, wakes the reader.
  (void)wctx.onDone([s] { s->close(); });
  {
    std::lock_guard lk(st.screensMu);
    if (auto it = st.screens.find(key); it != st.screens.end()) {
      std::unique_lock sl(it->second->mu);
      if (!it->second->ended) {
        it->second->seen = pageClock::now();
        sl.unlock();
        sc->stop();
        return it->second;
      }
    }
    st.screens[key] = sc;
  }
  const std::string name = d.Name;
  const xdPageLimits lim = st.limits;
  h.tasks.go([&h, &st, sc, s, wctx, name, key, lim](const base::Context&) {
    for (;;) {
      auto f = readTyped(*s);
      if (!f) {
        std::lock_guard lk(sc->mu);
        if (sc->err.empty() && !wctx.done()) sc->err = name + " closed the terminal: " + f.error().text();
        break;
      }
      if (f->first == 'd') {
        std::lock_guard lk(sc->mu);
        sc->g.write(f->second);
        sc->v++;
        sc->wake();
      } else if (f->first == 'x') {
        std::lock_guard lk(sc->mu);
        sc->err = "The session on " + name + " has ended.";
        break;
      }
    }
    screenEnd(*sc);
    xdDropLater(h, st.screensMu, st.screens, key, sc, lim.keepEnded);
  });
  xdIdleStop(h, sc, wctx, lim.screenTick, lim.screenIdle);
  return sc;
}

ojson screenAnswer(const xdScreen& sc) {
  auto [lines, cols] = sc.lines();
  ojson data;
  data["v"] = sc.v;
  data["cols"] = cols;
  data["lines"] = lines;
  if (sc.ended) {
    data["ended"] = true;
    data["error"] = sc.err;
  }
  return data;
}

base::Result<ojson> pageScreen(deskHost& h, xdPageState& st, const base::Context& ctx, xdPageDevices& devs,
                               const groupDevice& d, const std::string& key, const std::string& sid,
                               const nlohmann::json& msg) {
  auto sc = screenWatch(h, st, ctx, devs, d, key, sid);
  if (!sc) return std::unexpected(sc.error());
  const int64_t after = num(msg, "after", -1);
  int64_t wait = clampWait(num(msg, "wait", 25));
  if (after < 0 && wait > 3) wait = 3;
  const auto timer = pageClock::now() + std::chrono::seconds(wait);
  const int64_t known = after < 0 ? 0 : after;
  for (;;) {
    std::shared_ptr<xdSignal> ch;
    {
      std::lock_guard lk((*sc)->mu);
      (*sc)->seen = pageClock::now();
      if ((*sc)->v != known || (*sc)->ended || pageClock::now() >= timer) return screenAnswer(**sc);
      ch = (*sc)->ch;
    }
    if (xdPageWait(ctx, ch, timer)) {
      // A burst of output becomes one answer.
      if (ctx.waitFor(60ms)) return std::unexpected(ctx.err());
    } else if (ctx.done()) {
      return std::unexpected(ctx.err());
    }
  }
}

}  // namespace

base::Error pageErr(int status, std::string msg) { return base::makeError<xdPageErr>(status, std::move(msg)); }

std::optional<int> xdPageStatus(const base::Error& err) {
  if (!err) return std::nullopt;
  if (const auto* p = base::as<xdPageErr>(err)) return p->status;
  std::string t = err.text();
  if (t.find("no agent session") != std::string::npos || t.find("not running") != std::string::npos) return 404;
  return std::nullopt;
}

std::string xdPageCwd(std::string_view c) {
  if (c.empty() || c.size() > 400 || c.find_first_of("\r\n") != std::string_view::npos) return "";
  if (c[0] == '/' || c[0] == '~') return std::string(c);
  const bool letter = (c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z');
  if (c.size() > 2 && letter && c[1] == ':' && (c[2] == '\\' || c[2] == '/')) return std::string(c);
  return "";
}

void xdScreen::wake() {
  ch->close();
  ch = std::make_shared<xdSignal>();
}

std::pair<std::vector<std::string>, int> xdScreen::lines() const {
  std::vector<std::string> out;
  const std::string all = g.text();
  for (std::string_view rest = all;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  int cols = 40;
  for (const auto& l : out) {
    int n = 0;
    for (unsigned char ch : l) n += (ch & 0xC0) != 0x80;
    cols = std::max(cols, n);
  }
  return {std::move(out), cols};
}

bool xdPageWait(const base::Context& ctx, const std::shared_ptr<xdSignal>& ch, pageClock::time_point until) {
  // The signal has no hook for a context, so the wait looks at the context between short slices.
  for (;;) {
    auto now = pageClock::now();
    if (now >= until || ctx.done()) return false;
    auto slice = std::min<pageClock::duration>(until - now, 100ms);
    if (ch->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(slice) + 1ms)) return true;
  }
}

std::unique_ptr<xdPageRemote> xdPageRemoteOf(deskHost& h) { return std::make_unique<hostRemote>(h); }

xdPageState& xdPageOf(deskHost& h) {
  std::call_once(h.xdPageOnce, [&h] {
    auto st = std::make_shared<xdPageState>();
    st->remote = xdPageRemoteOf(h);
    h.xdPage = std::move(st);
  });
  return *h.xdPage;
}

base::Result<ojson> xdPageCall(deskHost& h, xdPageState& st, const base::Context& ctx, const nlohmann::json& msg) {
  const std::string op = str(msg, "op");
  if (op == "hello") return ojson{{"v", 1}, {"screen", true}, {"term", true}, {"built", deskBuilt()}};
  const std::string dev = str(msg, "dev"), sid = str(msg, "sid");
  if (!fits(dev, deviceRule())) return std::unexpected(pageErr(400, "That is not a device of your group."));
  if (op != "start" || !sid.empty())
    if (!fits(sid, sessionRule())) return std::unexpected(pageErr(400, "That is not a session id."));
  if (!st.remote->signedIn())
    return std::unexpected(pageErr(503, "Vexmoor's helper on this computer is not signed in."));
  auto devs = st.remote->open();
  if (!devs) return std::unexpected(devs.error());
  if (!(*devs)->on()) return std::unexpected(pageErr(409, kOffText));
  auto d = (*devs)->device(ctx, dev);
  if (!d) return std::unexpected(pageErr(404, "That computer is not in your device group any more."));
  const std::string key = dev + "/" + sid;
  if (op == "tail" || op == "start") {
    if (!providerByID(str(msg, "provider"))) return std::unexpected(pageErr(400, "unknown agent"));
    return op == "tail" ? pageTail(**devs, ctx, *d, sid, msg) : pageStart(**devs, ctx, *d, dev, sid, msg);
  }
  if (op == "input") return pageInput(**devs, ctx, *d, sid, msg);
  if (op == "events") return pageEvents(st, **devs, ctx, *d, key, sid, msg);
  if (op == "screen") return pageScreen(h, st, ctx, **devs, *d, key, sid, msg);
  if (op == "term" || op == "term-in" || op == "term-size" || op == "term-close") {
    // The view outlives this call: its opener keeps this call's view of remote control.
    std::shared_ptr<xdPageDevices> held = std::move(*devs);
    groupDevice far = *d;
    int64_t rows = num(msg, "rows", 0), cols = num(msg, "cols", 0);
    bool sized = rows > 0 && rows < 1000 && cols > 0 && cols < 1000;
    xdTermOpener opener = [held, far, sid, rows, cols, sized](const base::Context& octx) {
      rcRequest req;
      req.svc = "term";
      req.id = sid;
      if (sized) {
        req.rows = rows;
        req.cols = cols;
      }
      req.replay = 262144;
      req.frames = true;
      return held->openService(octx, far, req);
    };
    return xdPageTerm(h, st, ctx, op, msg, key, far.Name, opener);
  }
  return std::unexpected(pageErr(400, "unknown op"));
}

void xdPageLine(deskHost& h, const std::string& kind, const nlohmann::json& msg) {
  if (kind != "h.xd.call") return;
  std::string id = str(msg, "id");
  if (!fits(id, callIDRule())) return;
  xdPageState& st = xdPageOf(h);
  h.tasks.go([&h, &st, msg, id](const base::Context&) {
    auto r = xdPageCall(h, st, h.ctx, msg);
    ojson a;
    a["t"] = "h.xd.reply";
    a["id"] = id;
    a["ok"] = r.has_value();
    if (r) {
      a["data"] = std::move(*r);
    } else {
      a["error"] = r.error().text();
      if (auto s = xdPageStatus(r.error())) a["status"] = *s;
    }
    h.send(std::move(a));
  });
}

std::pair<std::string, std::string> xdThisDevice(deskHost& h) {
  auto cl = pageClient(h);
  auto r = openLocal(*cl);
  if (!r || (*r)->requireMember()) return {};
  std::string id = (*r)->keys->id();
  group g = (*r)->grp();
  auto it = g.Devices.find(id);
  return {id, it != g.Devices.end() ? it->second.Name : std::string()};
}

}  // namespace vxm
