// Child logins: each tab's programs sign in with a login family of their own, minted at the
// service from the app's login, kept in the tab's own folder, renewed before it ends and
// revoked when the tab closes or the host starts afresh.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/loginstore.h"
#include "core/service.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using wall = std::chrono::system_clock;
namespace fs = std::filesystem;

void removeAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void makePrivate(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
}

// "kid.json" never records a mint under way.
void writeInfo(const std::string& dir, kidInfo info) {
  if (info.Pid < 0) info.Pid = 0;
  kidWrite(dir, info);
}

std::string serviceHost() {
  std::string h = plat::hostName();
  if (h.size() > 6 && h.ends_with(".local")) h.resize(h.size() - 6);
  return h;
}

}  // namespace

// The client of the app's account, else the host's own. The caller holds its share, so a
// change of account meanwhile leaves this one whole until the caller is done with it.
static std::shared_ptr<client> kidClient(deskHost& h) {
  std::lock_guard lk(h.mu);
  if (h.acctCli) return h.acctCli;
  return std::shared_ptr<client>(std::shared_ptr<client>(), &h.c);
}

static std::string kidsConfig(deskHost& h) { return configDirOf(kidClient(h)->settings); }

std::optional<std::vector<std::string>> deskHost::kidEnv(const std::string& name) {
  if (!kids.on.load()) return std::nullopt;
  auto held = kidClient(*this);
  client& cl = *held;
  std::string cfg = configDirOf(cl.settings);
  std::string dir = kidDir(cfg, name);
  makePrivate(kidsRoot(cfg));
  makePrivate(dir);
  {
    std::lock_guard lk(kids.mu);
    if (!kids.kids.count(name)) {
      auto& e = kids.kids[name];
      e.info.Name = name;
      writeInfo(dir, e.info);
    }
  }
  return std::vector<std::string>{"VEXMOOR_CONFIG_DIR=" + dir, "VEXMOOR_URL=" + cl.server, "VEXMOOR_CREDENTIALS=file"};
}

void deskHost::kidReady(const base::Context& until) {
  std::shared_ptr<base::Chan<int>> r;
  {
    std::lock_guard lk(kids.mu);
    r = kids.ready;
  }
  if (r) (void)r->recv(until);
}

base::Error deskHost::kidMintNow(const base::Context& parent, const std::string& name, int pid) {
  kidReady(parent);
  auto [cx, stop] = base::withTimeout(parent, 20s);
  struct ender {
    base::CancelFunc f;
    ~ender() { f(); }
  } end{stop};
  auto held = kidClient(*this);
  client& cl = *held;
  std::string cfg = configDirOf(cl.settings);
  std::string dir = kidDir(cfg, name);
  auto token = accessToken(cl, cx, "");
  if (!token) return token.error();
  nlohmann::json body = {{"host", serviceHost()}, {"pid", pid}, {"tab", name}, {"what", "desk"}};
  nlohmann::json answer;
  if (base::Error err = call(cl, cx, "POST", "/api/app/child", *token, &body, &answer)) {
    if (auto* api = base::as<apiError>(err); api && api->Status == 404) {
      kids.on.store(false);
      removeAll(dir);
    }
    return err;
  }
  auto g = grantFrom(answer);
  if (!g) return g.error();
  std::string family = answer.value("family", std::string());
  int64_t endsAt =
      answer.contains("ends_at") && answer["ends_at"].is_number_integer() ? answer["ends_at"].get<int64_t>() : 0;
  makePrivate(kidsRoot(cfg));
  makePrivate(dir);
  credentials creds = credsFrom(cl, g->AccessToken, g->RefreshToken, g->ExpiresIn, accountNow());
  base::Error wrote = withLockIn(dir, [&] {
    fileStore store(dir + "/credentials.json");
    return store.write(credMap{{creds.Server, creds}});
  });
  if (wrote) return wrote;
  std::string old;
  {
    std::lock_guard lk(kids.mu);
    auto& e = kids.kids[name];
    e.info.Name = name;
    old = e.info.Family;
    e.info.Family = family;
    e.info.EndsAt = endsAt;
    e.info.Pid = pid;
    e.info.Error.clear();
    writeInfo(dir, e.info);
  }
  if (!old.empty() && old != family)
    (void)call(cl, cx, "DELETE", "/api/app/child?family=" + base::queryEscape(old), *token, nullptr, nullptr);
  return {};
}

namespace {

// A failed mint is recorded where its entry still exists.
void mintFailed(deskHost& h, const std::string& name, const base::Error& err, bool once) {
  std::string dir = kidDir(kidsConfig(h), name);
  std::lock_guard lk(h.kids.mu);
  auto it = h.kids.kids.find(name);
  if (it == h.kids.kids.end()) return;
  it->second.info.Error = err.text();
  it->second.tried = wall::now();
  if (once) it->second.info.Pid = 0;
  if (h.kids.on.load()) writeInfo(dir, it->second.info);
}

}  // namespace

void deskHost::kidMint(const std::string& name, int pid) {
  if (!kids.on.load()) return;
  tasks.go([this, name, pid] {
    if (base::Error err = kidMintNow(ctx, name, pid)) mintFailed(*this, name, err, false);
  });
}

void deskHost::kidMintOnce(const std::string& name) {
  if (!kids.on.load()) return;
  {
    std::lock_guard lk(kids.mu);
    auto it = kids.kids.find(name);
    if (it != kids.kids.end()) {
      if (!it->second.info.Family.empty() || it->second.info.Pid == -1) return;
      it->second.info.Pid = -1;
    }
  }
  tasks.go([this, name] {
    if (base::Error err = kidMintNow(ctx, name, 0)) mintFailed(*this, name, err, true);
  });
}

void deskHost::kidEnd(const std::string& name) {
  std::string family;
  bool had;
  {
    std::lock_guard lk(kids.mu);
    auto it = kids.kids.find(name);
    had = it != kids.kids.end();
    if (had) {
      family = it->second.info.Family;
      kids.kids.erase(it);
    }
  }
  removeAll(kidDir(kidsConfig(*this), name));
  if (!had || family.empty()) return;
  // The revocation outlives a host that is shutting down.
  tasks.go([this, family] {
    auto [cx, stop] = base::withTimeout(base::Context::background(), 15s);
    auto held = kidClient(*this);
    client& cl = *held;
    if (auto token = accessToken(cl, cx, ""))
      (void)call(cl, cx, "DELETE", "/api/app/child?family=" + base::queryEscape(family), *token, nullptr, nullptr);
    stop();
  });
}

void deskHost::kidsStart(bool kept) {
  if (!kidsOn(kidClient(*this)->settings)) return;
  kids.on.store(true);
  std::string root = kidsRoot(kidsConfig(*this));
  if (kept) {
    std::error_code ec;
    for (const auto& d : fs::directory_iterator(root, ec)) {
      auto [ok, info] = kidFolder(d.path().string());
      if (!ok || info.Name.empty()) continue;
      std::lock_guard lk(kids.mu);
      kids.kids[info.Name].info = info;
    }
  } else {
    removeAll(root);
    auto ready = std::make_shared<base::Chan<int>>(1);
    {
      std::lock_guard lk(kids.mu);
      kids.ready = ready;
    }
    // An earlier host's logins are revoked before any new one is minted.
    tasks.go([this, ready] {
      auto [cx, stop] = base::withTimeout(ctx, 15s);
      auto held = kidClient(*this);
      client& cl = *held;
      if (auto token = accessToken(cl, cx, ""))
        (void)call(cl, cx, "DELETE", "/api/app/child", *token, nullptr, nullptr);
      stop();
      ready->close();
    });
  }
  tasks.go([this] { kidsLoop(); });
}

void deskHost::kidsLoop() {
  while (!ctx.waitFor(60s)) kidsDue();
  if (!closing.load()) return;
  auto [cx, stop] = base::withTimeout(base::Context::background(), 5s);
  auto held = kidClient(*this);
  client& cl = *held;
  if (auto token = accessToken(cl, cx, "")) (void)call(cl, cx, "DELETE", "/api/app/child", *token, nullptr, nullptr);
  stop();
}

void deskHost::kidsDue() {
  if (!kids.on.load()) return;
  auto held = kidClient(*this);
  client& cl = *held;
  std::string cfg = configDirOf(cl.settings);
  auto now = cl.now ? cl.now() : wall::now();
  int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::vector<std::pair<std::string, int>> due;
  {
    std::lock_guard lk(kids.mu);
    for (const auto& [name, e] : kids.kids) {
      if (e.info.Pid == -1) continue;
      std::error_code ec;
      bool minted = !e.info.Family.empty();
      bool pick = (minted && e.info.EndsAt - nowS < 7200) ||
                  (minted && !fs::exists(kidDir(cfg, name) + "/credentials.json", ec)) ||
                  (!minted && !e.info.Error.empty() && now - e.tried >= 300s);
      if (pick) due.emplace_back(name, e.info.Pid);
    }
  }
  for (const auto& [name, pid] : due)
    if (base::Error err = kidMintNow(ctx, name, pid)) mintFailed(*this, name, err, false);
}

void deskHost::kidsForget() {
  std::string cfg = kidsConfig(*this);
  std::lock_guard lk(kids.mu);
  for (auto& [name, e] : kids.kids) {
    if (e.info.Pid == -1) continue;
    std::string dir = kidDir(cfg, name);
    std::error_code ec;
    fs::remove(dir + "/credentials.json", ec);
    e.info.Family.clear();
    e.info.EndsAt = 0;
    if (e.info.Pid > 0) {
      e.info.Error = "the app's account changed";
      e.tried = {};
    }
    writeInfo(dir, e.info);
  }
}

}  // namespace vxm
