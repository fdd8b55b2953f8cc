// The browser pane's host on Linux: the agents' tabs in a chromium that the desk host starts as
// its child on the debugging pipe (never a port: a port lets any local program drive the
// browser signed in as the person), and the person's questions through the desktop app.
#include "webhost.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "chromium/chromium.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"
#include "webpane.h"
#include "webscript.h"

namespace vxm {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxConns = 64;
constexpr size_t kLineMax = size_t{64} << 20;
constexpr const char* kWorld = "vxm-agent";
constexpr auto kAskLimit = 125s;

const json& at(const json& r, const char* key) {
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

std::string str(const json& r, const char* key) {
  const json& v = at(r, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t whole(const json& v) {
  double d = wnum(v, 0);
  if (!std::isfinite(d) || std::fabs(d) > 9e15) return 0;
  return static_cast<int64_t>(d);
}

// The DevTools protocol on the browser's pipe: commands answered by id, events to one callback
// on the reading thread.
class pipeLink {
 public:
  using eventFn = std::function<void(const json&)>;
  pipeLink(chromium::Browser b, eventFn ev) : b_(std::move(b)), ev_(std::move(ev)) {
    reader_ = std::thread([this] { read(); });
  }
  ~pipeLink() {
    stop();
    reader_.join();
  }
  void stop() {
    if (b_.process.pid > 0 && !stopped_.exchange(true)) {
      plat::killGroup(b_.process.pid, SIGTERM);
      plat::ExitStatus st;
      for (int i = 0; i < 100 && !plat::tryWaitProcess(b_.process, st); i++) std::this_thread::sleep_for(50ms);
      if (!plat::tryWaitProcess(b_.process, st)) {
        plat::killGroup(b_.process.pid, SIGKILL);
        (void)plat::waitProcess(b_.process);
      }
    }
  }
  bool dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }
  int pid() const { return b_.process.pid; }

  base::Result<json> call(const std::string& method, const json& params, const std::string& session,
                          std::chrono::milliseconds limit) {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      if (dead_) return std::unexpected(base::newError("the agent browser ended"));
      id = ++next_;
      waits_[id] = std::nullopt;
    }
    json m = {{"id", id}, {"method", method}, {"params", params.is_object() ? params : json::object()}};
    if (!session.empty()) m["sessionId"] = session;
    bool sent;
    {
      std::lock_guard lk(wmu_);
      sent = chromium::sendMessage(b_.toBrowser.get(), base::jsonEncode(m, false, false));
    }
    std::unique_lock lk(mu_);
    if (!sent) {
      waits_.erase(id);
      return std::unexpected(base::newError("the agent browser ended"));
    }
    bool got = cv_.wait_for(lk, limit, [&] { return dead_ || waits_[id].has_value(); });
    auto answer = std::move(waits_[id]);
    waits_.erase(id);
    if (!got || !answer) {
      if (dead_) return std::unexpected(base::newError("the agent browser ended"));
      return std::unexpected(base::newError("the agent browser did not answer " + method));
    }
    if (const json& e = at(*answer, "error"); e.is_object())
      return std::unexpected(base::newError(str(e, "message").empty() ? method + " failed" : str(e, "message")));
    const json& r = at(*answer, "result");
    return r.is_object() ? r : json::object();
  }

 private:
  void read() {
    chromium::MessageReader r;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      auto n = plat::readSome(b_.fromBrowser.get(), std::span<char>(chunk.data(), chunk.size()));
      if (n.n <= 0) break;
      std::vector<std::string> msgs;
      if (!r.feed(std::string_view(chunk.data(), static_cast<size_t>(n.n)), msgs)) break;
      for (auto& m : msgs) {
        auto j = base::jsonParse(m);
        if (!j || !j->is_object()) continue;
        if (const json& id = at(*j, "id"); id.is_number()) {
          std::lock_guard lk(mu_);
          auto it = waits_.find(id.get<int64_t>());
          if (it != waits_.end()) it->second = std::move(*j);
          cv_.notify_all();
          continue;
        }
        ev_(*j);
      }
    }
    std::lock_guard lk(mu_);
    dead_ = true;
    cv_.notify_all();
  }

  chromium::Browser b_;
  eventFn ev_;
  std::mutex mu_, wmu_;
  std::condition_variable cv_;
  std::map<int64_t, std::optional<json>> waits_;
  int64_t next_ = 0;
  bool dead_ = false;
  std::atomic<bool> stopped_{false};
  std::thread reader_;
};

struct webTabRec {
  int64_t id = 0, term = 0;
  std::string target, session, by;
  bool loading = false;
  int64_t world = 0;  // the agent script's execution context; 0: make it again
};

// The key value's code, virtual key number and what Enter types.
struct keyInfo {
  std::string code;
  int vk = 0;
  std::string text;
};

keyInfo keyOf(const std::string& key, const std::string& text) {
  static const std::map<std::string, std::pair<const char*, int>> named = {{"Enter", {"Enter", 13}},
                                                                           {"Tab", {"Tab", 9}},
                                                                           {"Escape", {"Escape", 27}},
                                                                           {"Backspace", {"Backspace", 8}},
                                                                           {"Delete", {"Delete", 46}},
                                                                           {" ", {"Space", 32}},
                                                                           {"PageUp", {"PageUp", 33}},
                                                                           {"PageDown", {"PageDown", 34}},
                                                                           {"End", {"End", 35}},
                                                                           {"Home", {"Home", 36}},
                                                                           {"ArrowLeft", {"ArrowLeft", 37}},
                                                                           {"ArrowUp", {"ArrowUp", 38}},
                                                                           {"ArrowRight", {"ArrowRight", 39}},
                                                                           {"ArrowDown", {"ArrowDown", 40}}};
  keyInfo k;
  k.text = text;
  if (auto it = named.find(key); it != named.end()) {
    k.code = it->second.first;
    k.vk = it->second.second;
    if (key == "Enter") k.text = "\r";
    return k;
  }
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    k.code = key;
    k.vk = 111 + std::atoi(key.c_str() + 1);
    return k;
  }
  if (key.size() == 1) {
    char c = key[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      k.code = std::string("Key") + static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      k.vk = std::toupper(static_cast<unsigned char>(c));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      k.code = std::string("Digit") + c;
      k.vk = c;
    }
  }
  return k;
}

}  // namespace

struct webHost::impl : std::enable_shared_from_this<webHost::impl> {
  webHostOptions o;
  plat::Fd listener;

  std::mutex mu;  // the browser and the tabs
  std::shared_ptr<pipeLink> link;
  std::map<int64_t, webTabRec> tabs;
  int64_t nextTab = 0;
  std::atomic<int> conns{0};

  explicit impl(webHostOptions opts) : o(std::move(opts)) {}

  // ---- the browser

  std::mutex startMu;  // one start at a time; never held by the reading thread

  // The browser, started at the first op that needs it and again after it went away. No call
  // on it is made under `mu`: its reading thread takes `mu` for every event.
  base::Result<std::shared_ptr<pipeLink>> browser() {
    std::lock_guard start(startMu);
    std::shared_ptr<pipeLink> old;
    {
      std::lock_guard lk(mu);
      if (link && !link->dead()) return link;
      old = std::move(link);
      tabs.clear();
    }
    if (old) old->stop();
    old = nullptr;
    if (o.program.empty()) return std::unexpected(base::newError(kWebNoBrowser));
    if (auto e = plat::makeFolders(o.profile, 0700)) return std::unexpected(base::newError(e.text()));
    chromium::Browser b;
    if (auto e = chromium::start(o.program, o.profile, ::geteuid() == 0, b, o.headless, SIGKILL))
      return std::unexpected(base::newError("the agent browser did not start: " + e.text()));
    std::weak_ptr<impl> self = weak_from_this();
    auto l = std::make_shared<pipeLink>(std::move(b), [self](const json& ev) {
      if (auto s = self.lock()) s->event(ev);
    });
    if (auto v = l->call("Browser.getVersion", nullptr, "", 60s); !v) {
      l->stop();
      return std::unexpected(base::newError("the agent browser did not start: " + v.error().text()));
    }
    {
      std::lock_guard lk(mu);
      link = l;
    }
    (void)l->call("Target.setDiscoverTargets", {{"discover", true}}, "", 10s);
    // The blank page the browser starts with becomes the agents' first tab.
    std::lock_guard lk(mu);
    if (tabs.size() == 1) spare = tabs.begin()->second.target;
    tabs.clear();
    nextTab = 0;
    return l;
  }

  void event(const json& ev) {
    std::string method = str(ev, "method"), session = str(ev, "sessionId");
    const json& p = at(ev, "params");
    std::lock_guard lk(mu);
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      const json& info = at(p, "targetInfo");
      if (str(info, "type") != "page") return;
      std::string target = str(info, "targetId");
      if (target == spare) return;
      for (auto& [id, t] : tabs)
        if (t.target == target) return;
      if (method == "Target.targetCreated" && pendingOpens > 0) return;
      webTabRec t;
      t.id = ++nextTab;
      t.target = target;
      tabs[t.id] = t;
      return;
    }
    if (method == "Target.targetDestroyed") {
      std::string target = str(p, "targetId");
      if (target == spare) spare.clear();
      std::erase_if(tabs, [&](const auto& kv) { return kv.second.target == target; });
      return;
    }
    if (session.empty()) return;
    for (auto& [id, t] : tabs) {
      if (t.session != session) continue;
      if (method == "Page.frameStartedLoading" && str(p, "frameId") == t.target) t.loading = true;
      if (method == "Page.frameStoppedLoading" && str(p, "frameId") == t.target) t.loading = false;
      if (method == "Page.frameNavigated" && at(at(p, "frame"), "parentId").is_null()) t.world = 0;
      if (method == "Runtime.executionContextsCleared") t.world = 0;
    }
  }
  int pendingOpens = 0;
  std::string spare;  // the browser's first page while no agent has taken it

  // A tab's page session, attached at its first use.
  base::Result<webTabRec> tabFor(const json& req) {
    auto b = browser();
    if (!b) return std::unexpected(b.error());
    int64_t id = whole(at(req, "tab"));
    webTabRec t;
    {
      std::lock_guard lk(mu);
      auto it = tabs.find(id);
      if (it == tabs.end()) return std::unexpected(base::newError("no tab " + std::to_string(id)));
      t = it->second;
    }
    if (!t.session.empty()) return t;
    auto a = (*b)->call("Target.attachToTarget", {{"targetId", t.target}, {"flatten", true}}, "", 10s);
    if (!a) return std::unexpected(a.error());
    std::string session = str(*a, "sessionId");
    (void)(*b)->call("Page.enable", nullptr, session, 10s);
    (void)(*b)->call("Page.addScriptToEvaluateOnNewDocument", {{"source", kWebAgentScript}, {"worldName", kWorld}},
                     session, 10s);
    std::lock_guard lk(mu);
    auto it = tabs.find(id);
    if (it == tabs.end()) return std::unexpected(base::newError("no tab " + std::to_string(id)));
    it->second.session = session;
    return it->second;
  }

  base::Result<json> send(const webTabRec& t, const std::string& method, const json& params,
                          std::chrono::milliseconds limit = 10s) {
    std::shared_ptr<pipeLink> l;
    {
      std::lock_guard lk(mu);
      l = link;
    }
    if (!l) return std::unexpected(base::newError("the agent browser ended"));
    return l->call(method, params, t.session, limit);
  }

  // Runs a script body in the agent's own world of the tab's page; its value as JSON text.
  base::Result<std::string> eval(const webTabRec& tab, const std::string& js) {
    std::string expr = std::string(kWebAgentScript) + ";(function(){try{const v=(function(){\n" + js +
                       "\n})();return JSON.stringify(v===undefined?null:v);}catch(e){return '';}})()";
    for (int attempt = 0; attempt < 2; attempt++) {
      int64_t world;
      {
        std::lock_guard lk(mu);
        auto it = tabs.find(tab.id);
        world = it == tabs.end() ? 0 : it->second.world;
      }
      if (world == 0) {
        auto w = send(tab, "Page.createIsolatedWorld", {{"frameId", tab.target}, {"worldName", kWorld}});
        if (!w) return std::unexpected(w.error());
        world = whole(at(*w, "executionContextId"));
        std::lock_guard lk(mu);
        if (auto it = tabs.find(tab.id); it != tabs.end()) it->second.world = world;
      }
      auto r =
          send(tab, "Runtime.evaluate", {{"expression", expr}, {"contextId", world}, {"returnByValue", true}}, 30s);
      if (!r) {
        // The page moved on since the world was made.
        std::lock_guard lk(mu);
        if (auto it = tabs.find(tab.id); it != tabs.end()) it->second.world = 0;
        continue;
      }
      return str(at(*r, "result"), "value");
    }
    return std::string();
  }

  // ---- the ops

  base::Result<json> op(const std::string& name, const json& req) {
    if (name == "hello") return json::object();
    if (name == "lent") return json{{"origin", ""}};
    if (name == "confirm") {
      if (!o.confirm) return json{{"ok", false}};
      return json{{"ok", o.confirm(str(req, "title"), str(req, "detail"), str(req, "allow"))}};
    }
    auto b = browser();
    if (!b) return std::unexpected(b.error());
    if (name == "tabs") {
      json list = json::array();
      std::vector<webTabRec> all;
      {
        std::lock_guard lk(mu);
        for (auto& [id, t] : tabs) all.push_back(t);
      }
      for (auto& t : all) {
        auto info = (*b)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
        const json& ti = info ? at(*info, "targetInfo") : json();
        list.push_back({{"tab", t.id},
                        {"term", t.term},
                        {"url", str(ti, "url")},
                        {"title", str(ti, "title")},
                        {"loading", t.loading},
                        {"by", t.by}});
      }
      return json{{"tabs", list}};
    }
    if (name == "open") return open(*b, req);
    auto t = tabFor(req);
    if (!t) return std::unexpected(t.error());
    if (name == "state") {
      auto info = (*b)->call("Target.getTargetInfo", {{"targetId", t->target}}, "", 5s);
      if (!info) return std::unexpected(info.error());
      const json& ti = at(*info, "targetInfo");
      std::lock_guard lk(mu);
      auto it = tabs.find(t->id);
      return json{
          {"url", str(ti, "url")}, {"title", str(ti, "title")}, {"loading", it != tabs.end() && it->second.loading}};
    }
    if (name == "eval") {
      auto v = eval(*t, str(req, "js"));
      if (!v) return std::unexpected(v.error());
      return json{{"json", *v}};
    }
    if (name == "nav") return nav(*t, str(req, "url"));
    if (name == "close") {
      auto r = (*b)->call("Target.closeTarget", {{"targetId", t->target}}, "", 5s);
      if (!r) return std::unexpected(r.error());
      std::lock_guard lk(mu);
      tabs.erase(t->id);
      return json::object();
    }
    if (name == "click") return click(*t, req);
    if (name == "text") {
      auto r = send(*t, "Input.insertText", {{"text", str(req, "text")}});
      if (!r) return std::unexpected(r.error());
      return json::object();
    }
    if (name == "key") return key(*t, req);
    if (name == "shot") return shot(*t, req);
    if (name == "point") {
      if (o.headless) return json{{"shown", false}};
      (void)eval(*t, "return __vxmAgent.pointer(" + base::jsonEncode(json(wnum(at(req, "x"), 0))) + "," +
                         base::jsonEncode(json(wnum(at(req, "y"), 0))) + "," +
                         base::jsonEncode(json(str(req, "label")), false, false) + ");");
      return json{{"shown", true}};
    }
    if (name == "drive") {
      std::lock_guard lk(mu);
      if (auto it = tabs.find(t->id); it != tabs.end()) it->second.by = cutText(str(req, "agent"), 60);
      return json::object();
    }
    return std::unexpected(base::newError("unknown op " + name));
  }

  base::Result<json> open(const std::shared_ptr<pipeLink>& b, const json& req) {
    std::string target;
    {
      std::lock_guard lk(mu);
      target = std::exchange(spare, std::string());
      if (target.empty()) pendingOpens++;
    }
    if (target.empty()) {
      auto made = b->call("Target.createTarget", {{"url", "about:blank"}}, "", 10s);
      std::lock_guard lk(mu);
      pendingOpens--;
      if (!made) return std::unexpected(made.error());
      target = str(*made, "targetId");
    }
    int64_t id;
    {
      std::lock_guard lk(mu);
      webTabRec t;
      t.id = id = ++nextTab;
      t.target = target;
      t.term = whole(at(req, "term"));
      t.by = cutText(str(req, "agent"), 60);
      // Its news may have come before its answer: it is the agent's tab, not the person's.
      std::erase_if(tabs, [&](const auto& kv) { return kv.second.target == target; });
      tabs[t.id] = t;
    }
    auto ready = tabFor({{"tab", id}});
    if (!ready) return std::unexpected(ready.error());
    if (std::string url = str(req, "url"); !url.empty())
      if (auto moved = nav(*ready, url); !moved) return std::unexpected(moved.error());
    return json{{"tab", id}};
  }

  void markLoading(int64_t id) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(id); it != tabs.end()) it->second.loading = true;
  }

  base::Result<json> nav(const webTabRec& t, const std::string& url) {
    markLoading(t.id);
    base::Result<json> r = json::object();
    if (url == "reload") {
      r = send(t, "Page.reload", nullptr);
    } else if (url == "back" || url == "forward") {
      auto h = send(t, "Page.getNavigationHistory", nullptr);
      if (!h) return h;
      int64_t cur = whole(at(*h, "currentIndex")) + (url == "back" ? -1 : 1);
      const json& entries = at(*h, "entries");
      if (!entries.is_array() || cur < 0 || cur >= static_cast<int64_t>(entries.size())) {
        std::lock_guard lk(mu);
        if (auto it = tabs.find(t.id); it != tabs.end()) it->second.loading = false;
        return json::object();
      }
      r = send(t, "Page.navigateToHistoryEntry", {{"entryId", entries[static_cast<size_t>(cur)]["id"]}});
    } else {
      r = send(t, "Page.navigate", {{"url", url}});
      if (r)
        if (std::string e = str(*r, "errorText"); !e.empty()) return std::unexpected(base::newError(e));
    }
    if (!r) return r;
    return json::object();
  }

  base::Result<json> click(const webTabRec& t, const json& req) {
    double x = wnum(at(req, "x"), 0), y = wnum(at(req, "y"), 0);
    std::string button = str(req, "button");
    if (button != "right" && button != "middle") button = "left";
    int64_t clicks = std::clamp<int64_t>(whole(at(req, "clicks")), 1, 3);
    if (auto r = send(t, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}); !r) return r;
    for (int64_t i = 1; i <= clicks; i++)
      for (const char* type : {"mousePressed", "mouseReleased"})
        if (auto r = send(t, "Input.dispatchMouseEvent",
                          {{"type", type}, {"x", x}, {"y", y}, {"button", button}, {"clickCount", i}});
            !r)
          return r;
    return json::object();
  }

  base::Result<json> key(const webTabRec& t, const json& req) {
    std::string k = str(req, "key");
    int64_t mods = whole(at(req, "mods"));
    keyInfo info = keyOf(k, str(req, "text"));
    // With ctrl, alt or meta held the key is a command, and types nothing.
    std::string text = (mods & 7) ? std::string() : info.text;
    json down = {{"type", text.empty() ? "rawKeyDown" : "keyDown"},
                 {"key", k},
                 {"code", info.code},
                 {"modifiers", mods},
                 {"windowsVirtualKeyCode", info.vk},
                 {"nativeVirtualKeyCode", info.vk}};
    if (!text.empty()) down["text"] = down["unmodifiedText"] = text;
    if (auto r = send(t, "Input.dispatchKeyEvent", down); !r) return r;
    json up = {{"type", "keyUp"},
               {"key", k},
               {"code", info.code},
               {"modifiers", mods},
               {"windowsVirtualKeyCode", info.vk},
               {"nativeVirtualKeyCode", info.vk}};
    if (auto r = send(t, "Input.dispatchKeyEvent", up); !r) return r;
    return json::object();
  }

  base::Result<json> shot(const webTabRec& t, const json& req) {
    auto m = send(t, "Page.getLayoutMetrics", nullptr);
    if (!m) return m;
    const json& vp = at(*m, "cssVisualViewport");
    double w = wnum(at(vp, "clientWidth"), 0), h = wnum(at(vp, "clientHeight"), 0);
    if (w <= 0 || h <= 0) return std::unexpected(base::newError("the page has no size yet"));
    double maxW = wnum(at(req, "max_width"), 800);
    double scale = maxW > 0 && maxW < w ? maxW / w : 1;
    int64_t quality = std::clamp<int64_t>(whole(at(req, "quality")), 1, 100);
    json clip = {{"x", wnum(at(vp, "pageX"), 0)},
                 {"y", wnum(at(vp, "pageY"), 0)},
                 {"width", w},
                 {"height", h},
                 {"scale", scale}};
    auto s = send(t, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", quality}, {"clip", clip}}, 20s);
    if (!s) return s;
    return json{{"jpeg_b64", str(*s, "data")},
                {"width", std::lround(w * scale)},
                {"height", std::lround(h * scale)},
                {"scale", scale}};
  }

  // ---- the socket

  void conn(plat::Fd fd, const base::Context& ctx) {
    std::string buf;
    for (;;) {
      auto line = readLine(fd.get(), buf, ctx);
      if (!line) return;
      auto req = base::jsonParse(*line);
      if (!req || !req->is_object()) continue;
      json answer;
      const json& id = at(*req, "id");
      auto r = op(str(*req, "op"), *req);
      if (r) answer = std::move(*r);
      else answer = {{"error", r.error().text()}};
      answer["id"] = id;
      std::string out = base::jsonEncode(answer, false, false) + "\n";
      if (!writeAll(fd.get(), out)) return;
    }
  }

  static std::optional<std::string> readLine(int fd, std::string& buf, const base::Context& ctx) {
    size_t scanned = 0;
    for (;;) {
      if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      scanned = buf.size();
      if (buf.size() > kLineMax) return std::nullopt;
      char chunk[65536];
      auto n = plat::recvSome(fd, chunk, sizeof chunk);
      if (n.n > 0) {
        buf.append(chunk, static_cast<size_t>(n.n));
        continue;
      }
      if (!n.err || !n.err.is(plat::errWouldBlock)) return std::nullopt;
      auto w = plat::waitIO(fd, false, -1, -1, ctx.fd());
      if (!w || *w != plat::Wake::ready) return std::nullopt;
    }
  }

  static bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      auto n = plat::sendSome(fd, data.data(), data.size());
      if (n.n > 0) {
        data.remove_prefix(static_cast<size_t>(n.n));
        continue;
      }
      if (n.err && !n.err.is(plat::errWouldBlock)) return false;
      auto w = plat::waitIO(fd, true, -1, 30000);
      if (!w || *w != plat::Wake::ready) return false;
    }
    return true;
  }
};

webHost::webHost(webHostOptions o) : p_(std::make_shared<impl>(std::move(o))) {}

webHost::~webHost() {
  std::lock_guard lk(p_->mu);
  p_->link = nullptr;
}

base::Error webHost::listen() {
  std::string dir = std::filesystem::path(p_->o.sock).parent_path().string();
  if (plat::SysError e = plat::ensurePrivateDir(dir))
    return base::newError("the socket folder " + dir + ": " + e.text());
  // A server that answers owns the socket; a file nobody answers on is a leftover.
  if (plat::pathKind(p_->o.sock) == plat::PathKind::socket)
    if (auto probe = plat::unixConnect(p_->o.sock, 300); probe) return base::newError(p_->o.sock + " is in use");
  (void)plat::removeFile(p_->o.sock);
  auto fd = plat::unixListen(p_->o.sock);
  if (!fd) return base::newError("listen " + p_->o.sock + ": " + fd.error().text());
  std::error_code ec;
  std::filesystem::permissions(p_->o.sock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ec);
  (void)plat::setNonBlocking(fd->get(), true);
  p_->listener = std::move(*fd);
  return {};
}

void webHost::serve(const base::Context& ctx) {
  std::vector<std::thread> threads;
  int lfd = p_->listener.get();
  while (!ctx.done() && lfd >= 0) {
    auto fd = plat::unixAccept(lfd);
    if (!fd) {
      if (fd.error().is(plat::errWouldBlock)) {
        auto w = plat::waitIO(lfd, false, -1, -1, ctx.fd());
        if (!w || *w != plat::Wake::ready) break;
        continue;
      }
      if (ctx.waitFor(50ms)) break;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    if (p_->conns.fetch_add(1) >= kMaxConns) {
      p_->conns.fetch_sub(1);
      continue;
    }
    (void)plat::setNonBlocking(fd->get(), true);
    threads.emplace_back([p = p_, c = std::make_shared<plat::Fd>(std::move(*fd)), &ctx]() mutable {
      p->conn(std::move(*c), ctx);
      p->conns.fetch_sub(1);
    });
  }
  for (auto& t : threads) t.join();
  (void)plat::removeFile(p_->o.sock);
  std::shared_ptr<pipeLink> l;
  {
    std::lock_guard lk(p_->mu);
    l = std::move(p_->link);
    p_->tabs.clear();
  }
  if (l) l->stop();
}

int webHost::browserPid() {
  std::lock_guard lk(p_->mu);
  return p_->link && !p_->link->dead() ? p_->link->pid() : 0;
}

}  // namespace vxm
