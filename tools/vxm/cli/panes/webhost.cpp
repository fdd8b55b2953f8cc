// The browser pane's host on Linux: the agents' tabs in a chromium that the desk host starts as
// its child on the debugging pipe (never a port: a port lets any local program drive the
// browser signed in as the person), and the person's questions through the desktop app.
#include "webhost.h"

#include <algorithm>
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

#include "base/files.h"
#include "base/json.h"
#include "base/rounding.h"
#include "base/tasks.h"
#include "base/text.h"
#include "chromium/chromium.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/sandbox.h"
#include "plat/signals.h"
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
// How long after an agent's op the page's own requests still count as its doing.
constexpr auto kActGrace = 3s;
// How long a press waits for the requests it started to show up before it answers.
constexpr auto kPressEcho = 250ms;
constexpr const char* kAsksBefore = "The agent's browser asks before this.";

// What the page sends that is held while an agent acts: a document (a form's submission) and
// the kinds a script sends data with. Pictures, styles and scripts are only ever fetched.
constexpr const char* kHeldTypes[] = {"Document", "XHR", "Fetch", "Ping", "EventSource", "Other"};

// Methods that only read; any other request may carry what the page holds away.
bool readOnly(std::string_view method) {
  return base::equalFold(method, "GET") || base::equalFold(method, "HEAD") || base::equalFold(method, "OPTIONS");
}

// The kinds a yes lets the press's own requests through with.
bool pressKind(const std::string& kind) {
  return !kind.empty() && kind != "password" && kind != "card" && kind != "otp" && kind != "frame";
}

// The detail of a question about typed characters, and the count a yes to it grants.
std::string typingDetail(size_t n) {
  return "It would type " + std::to_string(n) + " characters (not shown) into this field.";
}
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}
size_t typingCount(std::string_view detail) {
  constexpr std::string_view head = "It would type ";
  size_t at = detail.find(head);
  if (at == std::string_view::npos) return 0;
  size_t n = 0, i = at + head.size();
  for (; i < detail.size() && detail[i] >= '0' && detail[i] <= '9' && n < 1000000; i++) n = n * 10 + (detail[i] - '0');
  return detail.substr(i).starts_with(" characters") ? n : 0;
}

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
      plat::killGroup(b_.process.pid, plat::sigTerm);
      plat::ExitStatus st;
      for (int i = 0; i < 100 && !plat::tryWaitProcess(b_.process, st); i++) std::this_thread::sleep_for(50ms);
      if (!plat::tryWaitProcess(b_.process, st)) {
        plat::killGroup(b_.process.pid, plat::sigKill);
        (void)plat::waitProcess(b_.process);
      }
    }
  }
  bool dead() {
    std::lock_guard lk(mu_);
    return dead_;
  }
  int pid() const { return b_.process.pid; }

  // A command whose answer nobody waits for: the reading thread sends these, and must not wait.
  bool post(const std::string& method, const json& params, const std::string& session) {
    int64_t id;
    {
      std::lock_guard lk(mu_);
      if (dead_) return false;
      id = ++next_;
    }
    json m = {{"id", id}, {"method", method}, {"params", params.is_object() ? params : json::object()}};
    if (!session.empty()) m["sessionId"] = session;
    std::lock_guard lk(wmu_);
    return chromium::sendMessage(b_.toBrowser.get(), base::jsonEncode(m, false, false));
  }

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
  // An agent's action is in flight while ops run on the tab and a short while after: what the
  // page sends meanwhile waits for the person.
  int busy = 0;
  std::chrono::steady_clock::time_point busyUntil, allowedUntil;
  int holding = 0;                                                                      // requests held for an answer
  std::vector<std::string> refused;                                                     // what the person said no to
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> formNavs;  // form submissions asked for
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
    if (auto e = chromium::start(o.program, o.profile, plat::ownUid() == 0, b, o.headless, plat::sigKill))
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
    if (method == "Fetch.requestPaused") return paused(session, p);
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
      if (method == "Page.frameRequestedNavigation" && str(p, "reason").starts_with("formSubmission")) {
        std::string url = str(p, "url");
        t.formNavs.emplace_back(url.substr(0, url.find('#')), std::chrono::steady_clock::now());
        if (t.formNavs.size() > 16) t.formNavs.erase(t.formNavs.begin());
      }
    }
  }

  // ---- what the page sends while an agent acts

  // A request the page started, paused before it left: a form's submission or a request with a
  // body, started while an agent acts on the tab and not part of a press the person allowed,
  // waits for the person; everything else goes on at once. Runs on the reading thread, so it
  // sends without waiting for answers.
  void paused(const std::string& session, const json& p) {
    std::string id = str(p, "requestId"), type = str(p, "resourceType");
    const json& req = at(p, "request");
    std::string method = str(req, "method"), url = str(req, "url");
    std::shared_ptr<pipeLink> l;
    std::string kind;
    webTabRec held;
    {
      std::lock_guard lk(mu);
      l = link;
      auto now = std::chrono::steady_clock::now();
      for (auto& [tid, t] : tabs) {
        if (t.session != session) continue;
        bool form = false;
        if (type == "Document") {
          std::string bare = url.substr(0, url.find('#'));
          std::erase_if(t.formNavs, [&](const auto& f) { return now - f.second > 30s; });
          auto f = std::find_if(t.formNavs.begin(), t.formNavs.end(), [&](const auto& f) { return f.first == bare; });
          if (f != t.formNavs.end()) {
            form = true;
            t.formNavs.erase(f);
          }
        }
        bool acting = t.busy > 0 || now < t.busyUntil;
        bool allowed = now < t.allowedUntil;
        if ((form || !readOnly(method) || at(req, "hasPostData") == true) && acting && !allowed) {
          kind = type == "Document" ? "submit" : "send";
          t.holding++;
          held = t;
        }
        break;
      }
    }
    if (!l) return;
    if (kind.empty()) {
      l->post("Fetch.continueRequest", {{"requestId", id}}, session);
      return;
    }
    // A stopped navigation leaves the page as it was; a stopped script request fails in the page.
    json stopped = {{"requestId", id}, {"errorReason", type == "Document" ? "Aborted" : "BlockedByClient"}};
    bool asking = askers.go([this, l, held, session, id, kind, method, url, stopped](const base::Context&) {
      // The question names where it goes, never what it carries: no query, no body.
      std::string element = method;
      for (char& c : element) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      element += " " + url.substr(0, url.find_first_of("?#"));
      base::Error no = need(held, kind, element,
                            "The page started this while the agent was acting on it; nothing is sent until you allow "
                            "it.",
                            " on " + webOrigin(url));
      if (no) l->post("Fetch.failRequest", stopped, session);
      else l->post("Fetch.continueRequest", {{"requestId", id}}, session);
      held1(held.id, no);
    });
    if (!asking) {
      l->post("Fetch.failRequest", stopped, session);
      held1(held.id, base::newError("the agent browser is closing"));
    }
  }
  // A held request was answered.
  void held1(int64_t tab, const base::Error& no) {
    {
      std::lock_guard lk(mu);
      if (auto it = tabs.find(tab); it != tabs.end()) {
        it->second.holding--;
        if (no) it->second.refused.push_back(no.text());
      }
    }
    holdCv.notify_all();
  }

  // An op on a tab marks an agent's action in flight until a short while after it ends.
  void beginAct(int64_t tab) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end()) it->second.busy++;
  }
  void endAct(int64_t tab) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end()) {
      it->second.busy--;
      it->second.busyUntil = std::chrono::steady_clock::now() + kActGrace;
      if (it->second.allowedUntil > std::chrono::steady_clock::now()) it->second.allowedUntil = it->second.busyUntil;
    }
  }
  struct acting {
    impl* p;
    int64_t tab;
    ~acting() { p->endAct(tab); }
  };
  // The person allowed this press: what it sends goes.
  void allowPress(int64_t tab, const std::string& kind) {
    if (!pressKind(kind)) return;
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end())
      it->second.allowedUntil = std::chrono::steady_clock::time_point::max();
  }
  void forgetRefusals(int64_t tab) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(tab); it != tabs.end()) it->second.refused.clear();
  }
  // After a press: the person's answers about what it sent. A press waits a moment for its
  // requests to show up; every op waits for the questions already asked.
  base::Error heldAnswers(int64_t tab, bool pressed) {
    std::unique_lock lk(mu);
    auto pending = [&] {
      auto it = tabs.find(tab);
      return it != tabs.end() && it->second.holding > 0;
    };
    if (pressed) holdCv.wait_for(lk, kPressEcho, pending);
    holdCv.wait_for(lk, kAskLimit + 10s, [&] { return !pending(); });
    auto it = tabs.find(tab);
    if (it == tabs.end() || it->second.refused.empty()) return {};
    std::string no = it->second.refused.front();
    it->second.refused.clear();
    return base::newError(no);
  }
  std::condition_variable holdCv;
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
    json patterns = json::array();
    for (const char* type : kHeldTypes) patterns.push_back({{"urlPattern", "*"}, {"resourceType", type}});
    (void)(*b)->call("Fetch.enable", {{"patterns", patterns}}, session, 10s);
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

  // ---- the rules, kept here too: an agent can reach this socket without its tools server

  // Only the host's own questions let anything through, each in its own words: a "confirm" op
  // carries whatever its sender wrote, so its yes grants nothing. What outlives a question is the
  // rest of a run of keys the person let type into a field.
  struct grant {
    std::string words;
    std::chrono::steady_clock::time_point at;
    size_t chars = 0;  // characters the keys may still type
  };
  std::map<int64_t, std::vector<grant>> grants;  // by tab

  void keepTyping(int64_t tab, const std::string& words, size_t chars) {
    std::lock_guard lk(mu);
    grants[tab].push_back({words, std::chrono::steady_clock::now(), chars});
  }
  void dropTyping(int64_t tab) {
    std::lock_guard lk(mu);
    grants.erase(tab);
  }
  // Keys typing `chars` characters use up what is left of a run the person allowed.
  bool takeGrant(int64_t tab, const std::string& words, size_t chars) {
    if (chars == 0) return false;
    std::lock_guard lk(mu);
    auto& g = grants[tab];
    auto now = std::chrono::steady_clock::now();
    std::erase_if(g, [&](const grant& x) { return now - x.at > 60s; });
    for (auto it = g.begin(); it != g.end(); ++it)
      if (it->words == words && it->chars >= chars) {
        it->chars -= chars;
        if (it->chars == 0) g.erase(it);
        return true;
      }
    return false;
  }
  bool noask(const webTabRec& t) { return o.neverAsk && o.neverAsk(t.term); }

  base::Error siteCheck(const webTabRec* t, int64_t term, const std::string& url) {
    std::string origin = webOrigin(url);
    if (origin == "about:blank") return {};
    if (!origin.starts_with("http")) return base::newError("the agent browser does not open " + origin + " pages");
    if (webLoopback(origin) || (o.neverAsk && o.neverAsk(t ? t->term : term))) return {};
    if (!o.allowPath.empty())
      if (auto raw = base::readRegularFile(o.allowPath, size_t{16} << 20); raw && webAllowRead(*raw).count(origin))
        return {};
    return base::newError("declined: the person did not allow " + origin);
  }
  std::string originOf(const webTabRec& t) {
    auto l = browser();
    if (!l) return "about:blank";
    auto info = (*l)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
    return webOrigin(info ? str(at(*info, "targetInfo"), "url") : std::string());
  }
  base::Error siteOf(const webTabRec& t) {
    auto l = browser();
    if (!l) return l.error();
    auto info = (*l)->call("Target.getTargetInfo", {{"targetId", t.target}}, "", 5s);
    if (!info) return info.error();
    return siteCheck(&t, 0, str(at(*info, "targetInfo"), "url"));
  }

  // A sensitive action goes ahead when the person says yes here (or allowed the run of keys it
  // belongs to). `where` follows the kind's words (" on SITE"); `chars` > 0 for keys that type
  // into a field, whose question may name the whole run (`detail`).
  base::Error need(const webTabRec& t, const std::string& kind, const std::string& element,
                   const std::string& detail = kAsksBefore, const std::string& where = "", size_t chars = 0) {
    if (kind.empty()) return {};
    bool never = false;
    std::string words = webKindWords(kind, &never) + where;
    if (noask(t)) {
      if (never) return base::newError(webNotDone(words, element));
      // Never-ask lets an agent submit and send, not delete or upload unasked.
      if (kind != "delete" && kind != "upload") return {};
    } else if (takeGrant(t.id, words, chars)) {
      return {};
    }
    std::string by;
    {
      std::lock_guard lk(mu);
      auto it = tabs.find(t.id);
      by = it == tabs.end() || it->second.by.empty() ? std::string("An agent") : it->second.by;
    }
    if (o.confirm && o.confirm(by + " wants to " + words, cutText(element, 120) + "\n\n" + detail, "Allow")) {
      if (size_t run = typingCount(detail); chars > 0 && run > chars) keepTyping(t.id, words, run - chars);
      return {};
    }
    return base::newError(webDeclined(words, element));
  }

  // An element answer of the page script, or an empty one.
  json element(const webTabRec& t, const std::string& call) {
    auto v = eval(t, "return " + call + ";");
    if (!v) return json::object();
    auto j = base::jsonParse(*v);
    return j && j->is_object() ? *j : json::object();
  }
  static std::string describe(const json& el) { return str(el, "role") + " " + base::quote(str(el, "name")); }

  // Only the page calls of the browser tools run: a script of any other form could press or
  // type anything past the rules.
  struct pageCall {
    std::string name;
    json args;
  };
  static base::Result<pageCall> checkScript(const std::string& js) {
    auto refuse = [] { return std::unexpected(base::newError("the browser pane runs only its own page calls")); };
    if (js == "return document.readyState;") return pageCall{"readyState", json::array()};
    const std::string waitHead = "return document.body ? document.body.innerText.includes(", waitTail = ") : false;";
    if (js.starts_with(waitHead) && js.ends_with(waitTail) && js.size() >= waitHead.size() + waitTail.size()) {
      auto a = base::jsonParse(js.substr(waitHead.size(), js.size() - waitHead.size() - waitTail.size()));
      if (a && a->is_string()) return pageCall{"wait", json::array({*a})};
      return refuse();
    }
    const std::string scroll = std::string("return ") + kWebScrollScript;
    if (js.starts_with(scroll) && js.ends_with(");")) {
      auto a = base::jsonParse("[" + js.substr(scroll.size(), js.size() - scroll.size() - 2) + "]");
      if (a && a->is_array() && a->size() == 4 &&
          std::all_of(a->begin(), a->end(), [](const json& v) { return v.is_number(); }))
        return pageCall{"scroll", *a};
      return refuse();
    }
    const std::string head = "return __vxmAgent.";
    if (!js.starts_with(head) || !js.ends_with(");")) return refuse();
    size_t open = js.find('(', head.size());
    if (open == std::string::npos) return refuse();
    std::string name = js.substr(head.size(), open - head.size());
    static const char* const names[] = {"read",  "find",     "text",     "point",     "at",          "focused",
                                        "focus", "describe", "setValue", "highlight", "unhighlight", "sensitiveEnter"};
    if (std::find(std::begin(names), std::end(names), name) == std::end(names)) return refuse();
    std::string args = js.substr(open + 1, js.size() - open - 3);
    if (name == "point" && args.ends_with(", 'scroll'")) args = args.substr(0, args.size() - 10) + ",\"scroll\"";
    auto a = base::jsonParse("[" + args + "]");
    if (!a || !a->is_array()) return refuse();
    return pageCall{name, *a};
  }

  // ---- the ops

  base::Result<json> op(const std::string& name, const json& req) {
    // The host asks before every sensitive action itself, so a tools server need not.
    if (name == "hello") return json{{"asks", true}};
    if (name == "lent") return json{{"origin", ""}};
    if (name == "confirm")
      return json{{"ok", o.confirm && o.confirm(str(req, "title"), str(req, "detail"), str(req, "allow"))}};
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
    if (name == "open") {
      if (auto e = siteCheck(nullptr, whole(at(req, "term")), str(req, "url"))) return std::unexpected(e);
      return open(*b, req);
    }
    auto t = tabFor(req);
    if (!t) return std::unexpected(t.error());
    beginAct(t->id);
    acting act{this, t->id};
    if (name == "nav") {
      std::string url = str(req, "url");
      if (url != "back" && url != "forward" && url != "reload")
        if (auto e = siteCheck(&*t, 0, url)) return std::unexpected(e);
      return nav(*t, url);
    }
    // What the agent reads or does happens only on a site it may use.
    // The ring without an element shows what "state" tells anyway, so it needs no site.
    std::string js = name == "eval" ? str(req, "js") : std::string();
    bool quiet = name == "state" || name == "close" || name == "drive" || js == "return document.readyState;" ||
                 js == "return __vxmAgent.unhighlight();" || js.starts_with("return __vxmAgent.highlight(\"\", ");
    if (!quiet)
      if (auto e = siteOf(*t)) return std::unexpected(e);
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
      auto call = checkScript(str(req, "js"));
      if (!call) return std::unexpected(call.error());
      if (call->name == "setValue" && call->args.size() == 2) {
        json el = element(*t, "__vxmAgent.describe(" + base::jsonEncode(call->args[0], false, false) + ")");
        std::string kind = str(el, "secret");
        if (kind.empty() && luhnCard(mcpVal(call->args[1]))) kind = "card";
        if (auto e = need(*t, kind, describe(el), "It would fill this field (value not shown)."))
          return std::unexpected(e);
      }
      auto v = eval(*t, str(req, "js"));
      if (!v) return std::unexpected(v.error());
      return json{{"json", *v}};
    }
    if (name == "close") {
      auto r = (*b)->call("Target.closeTarget", {{"targetId", t->target}}, "", 5s);
      if (!r) return std::unexpected(r.error());
      std::lock_guard lk(mu);
      tabs.erase(t->id);
      return json::object();
    }
    if (name == "click") return click(*t, req);
    if (name == "text") {
      std::string text = str(req, "text");
      json el = element(*t, "__vxmAgent.focused()");
      std::string kind = str(el, "secret");
      if (kind.empty() && luhnCard(text)) kind = "card";
      if (auto e = need(*t, kind, describe(el), typingDetail(codePoints(text)))) return std::unexpected(e);
      auto r = send(*t, "Input.insertText", {{"text", text}});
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
      std::string by = cutText(str(req, "agent"), 60);
      {
        std::lock_guard lk(mu);
        if (auto it = tabs.find(t->id); it != tabs.end()) it->second.by = by;
      }
      // The person sees which agent drives the tab; a headless browser has nobody to show it to.
      if (!o.headless) (void)eval(*t, "return __vxmAgent.driver(" + base::jsonEncode(json(by), false, false) + ");");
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

  void setLoading(int64_t id, bool on) {
    std::lock_guard lk(mu);
    if (auto it = tabs.find(id); it != tabs.end()) it->second.loading = on;
  }

  // A load in the tab's state from the request on; a move within the document loads nothing,
  // and a step in the history learns it from the browser's events.
  base::Result<json> nav(const webTabRec& t, const std::string& url) {
    base::Result<json> r = json::object();
    if (url == "reload") {
      setLoading(t.id, true);
      r = send(t, "Page.reload", nullptr);
    } else if (url == "back" || url == "forward") {
      auto h = send(t, "Page.getNavigationHistory", nullptr);
      if (!h) return h;
      int64_t cur = whole(at(*h, "currentIndex")) + (url == "back" ? -1 : 1);
      const json& entries = at(*h, "entries");
      if (!entries.is_array() || cur < 0 || cur >= static_cast<int64_t>(entries.size())) return json::object();
      r = send(t, "Page.navigateToHistoryEntry", {{"entryId", entries[static_cast<size_t>(cur)]["id"]}});
    } else {
      setLoading(t.id, true);
      r = send(t, "Page.navigate", {{"url", url}});
      if (r && str(*r, "loaderId").empty()) setLoading(t.id, false);
      if (r)
        if (std::string e = str(*r, "errorText"); !e.empty()) return std::unexpected(base::newError(e));
    }
    if (!r) {
      setLoading(t.id, false);
      return r;
    }
    return json::object();
  }

  base::Result<json> click(const webTabRec& t, const json& req) {
    double x = wnum(at(req, "x"), 0), y = wnum(at(req, "y"), 0);
    json el = element(t, "__vxmAgent.at(" + gnum(x) + "," + gnum(y) + ")");
    std::string kind = str(el, "sensitive");
    if (auto e = need(t, kind, describe(el), "Pressing it may " + kind + " on " + originOf(t) + "."))
      return std::unexpected(e);
    allowPress(t.id, kind);
    forgetRefusals(t.id);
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
    if (auto no = heldAnswers(t.id, true)) return std::unexpected(no);
    return json::object();
  }

  base::Result<json> key(const webTabRec& t, const json& req) {
    std::string k = str(req, "key");
    int64_t mods = whole(at(req, "mods"));
    // Enter and Space press what has the focus: a purchase button is asked about however pressed.
    if (k == "Enter" || k == " ") {
      auto kind = eval(t, k == "Enter" ? "return __vxmAgent.sensitiveEnter();" : "return __vxmAgent.spaceKind();");
      auto kj = kind ? base::jsonParse(*kind) : std::unexpected(base::newError(""));
      std::string what = kj && kj->is_string() ? kj->get<std::string>() : std::string();
      json el = element(t, "__vxmAgent.focused()");
      if (auto e = need(t, what, (k == "Enter" ? "Enter in " : "Space on ") + describe(el),
                        k == "Enter" ? "Enter here may submit the form." : kAsksBefore))
        return std::unexpected(e);
      allowPress(t.id, what);
    }
    keyInfo info = keyOf(k, str(req, "text"));
    // With ctrl, alt or meta held the key is a command, and types nothing.
    std::string text = (mods & 7) ? std::string() : info.text;
    // A key typing into a password, card or code field is asked about as typing is. The first key
    // of a run may name the run ("run": what its keys type), so the person is asked once for the
    // run, and a card number typed digit by digit is seen as one.
    if (!text.empty() && text != "\r") {
      json el = element(t, "__vxmAgent.focused()");
      std::string run = str(req, "run"), kind = str(el, "secret");
      if (!run.empty()) dropTyping(t.id);  // a new run: what the last one left goes
      if (!run.starts_with(text)) run = text;
      // A card number is judged on its run's first key, so nothing of that yes is kept.
      bool card = kind.empty() && luhnCard(run);
      if (card) kind = "card";
      if (auto e = need(t, kind, describe(el), typingDetail(codePoints(run)), "", card ? 0 : codePoints(text)))
        return std::unexpected(e);
    }
    forgetRefusals(t.id);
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
    if (auto no = heldAnswers(t.id, k == "Enter" || k == " ")) return std::unexpected(no);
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
                {"width", static_cast<long>(base::roundHalfAway(w * scale))},
                {"height", static_cast<long>(base::roundHalfAway(h * scale))},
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

  // The questions about held requests, each on a thread of its own so the reading thread goes
  // on. Last, so they end before anything they use.
  base::TaskGroup askers;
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
  // A connection's thread is joined once it ended, so a long-lived host keeps no dead ones.
  struct served {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<served> threads;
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
    std::erase_if(threads, [](served& s) {
      if (!s.ended->load()) return false;
      s.t.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread t([p = p_, c = std::make_shared<plat::Fd>(std::move(*fd)), &ctx, ended]() mutable {
      p->conn(std::move(*c), ctx);
      p->conns.fetch_sub(1);
      ended->store(true);
    });
    threads.push_back({std::move(t), ended});
  }
  for (auto& s : threads) s.t.join();
  p_->askers.stop();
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
