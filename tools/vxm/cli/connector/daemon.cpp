// The connector's life: its start and orderly stop, the pid file it holds, the control link
// to the relay with its backoff, the switch and group upkeep, and the stop after a revocation.
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "check.h"
#include "inbox.h"
#include "connector/connector.h"
#include "core/account.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "deskhost/deskhost.h"
#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/procinfo.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const base::Error errRevoked = base::newError("this device was revoked");
constexpr std::string_view kPresencePrefix = "vxm-rc-presence-v1\n";

// What the relay's "ok" line last said of session lists and the relay flag.
std::atomic<bool> relayFlag{false};

base::Clock::duration withJitter(base::Clock::duration wait) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int64_t> extra(0, wait.count() / 2);
  return wait + base::Clock::duration(extra(rng));
}

std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool rcRelayFlag() { return relayFlag.load(); }

rcDaemon::rcDaemon(client& cl, std::unique_ptr<rcLocal> view, const base::Context& parent)
    : c(cl), r(std::move(view)), ctx(base::Context::background()), tasks_(parent) {
  auto [x, cancel] = base::withCancel(tasks_.context());
  ctx = x;
  cancel_ = cancel;
  broker = std::make_unique<rcBroker>(*this);
}

rcDaemon::~rcDaemon() {
  stop();
  // The sessions' tasks still write the records, so they end before the rest of the state.
  broker.reset();
}

void rcDaemon::stop() {
  if (cancel_) cancel_();
  if (broker) broker->closeAll();
  tasks_.stop();
}

// ---- the daemon log and notices

void rcDaemon::logf(const std::string& line) {
  std::lock_guard lk(logMu_);
  std::string path = r->dir + "/daemon.log";
  rotateLog(path, 1 << 20, 1);
  appendLine(path, base::rfc3339UTC(std::time(nullptr)) + " " + line + "\n");
}

void rcDaemon::notify(const std::string& title, const std::string& text) {
  appendLine(r->dir + "/notify.log", base::rfc3339UTC(std::time(nullptr)) + " " + title + ": " + text + "\n");
  // A pop-up only where a desktop session can show one, and never one the person turned off.
  if (!plat::getEnv("VEXMOOR_REMOTE_NO_POPUP").empty() || plat::getEnv("USER").empty() ||
      plat::getEnv("DBUS_SESSION_BUS_ADDRESS").empty())
    return;
  tasks_.go([title, text](const base::Context&) {
    command cmd = quietCommand("notify-send", {"--", title, text});
    (void)cmd.run();
  });
}

// ---- the group

base::Error rcDaemon::syncLog() {
  auto [sub, cancel] = base::withTimeout(ctx, 20s);
  auto online = r->pull(sub);
  cancel();
  enforceGroup();
  return online ? base::Error() : online.error();
}

bool rcDaemon::selfGone() {
  if (!r->keys) return false;
  group g = r->grp();
  auto it = g.Devices.find(r->keys->id());
  return it != g.Devices.end() && it->second.Revoked;
}

void rcDaemon::selfRevoked() {
  if (revoking_.exchange(true)) return;
  std::string held = r->keys ? r->keys->id() : "";
  auto again = r->vault->load(r->dir);
  if (again && again->id() != held) {
    logf("this connector's keys were replaced (rekey); stopping");
    cancel_();
    return;
  }
  if (!again && !base::is(again.error(), errNoDeviceKeys)) {
    // The keys cannot be told apart from a rekey's: nothing is removed on a guess.
    logf("this device was revoked, but its keys could not be read to be sure (" + again.error().text() +
         "); stopping without removing them");
    cancel_();
    return;
  }
  logf("this device was revoked; removing its keys");
  auditLine("revoked", "", "", "", "", 0, 0, 0);
  (void)r->changeState([](rcState& s) {
    s.On = false;
    s.Agents = false;
    s.Device.clear();
  });
  (void)r->vault->remove(r->dir);
  (void)plat::removeFile(r->dir + "/log.json");
  (void)plat::removeFile(r->dir + "/log.json.1");
  cancel_();
}

void rcDaemon::enforceGroup() {
  r->reloadPinned();
  group g = r->grp();
  if (selfGone()) {
    selfRevoked();
    return;
  }
  std::vector<std::shared_ptr<rcStream>> cut;
  {
    std::lock_guard lk(grantMu_);
    for (auto& [key, entry] : memberConns_) {
      auto it = g.Devices.find(entry.second);
      if (it == g.Devices.end() || it->second.Revoked)
        if (auto s = entry.first.lock()) cut.push_back(s);
    }
  }
  // Their services end when their reads fail.
  for (auto& s : cut) s->close();
  broker->killNonMembers([&g](const std::string& id) {
    auto it = g.Devices.find(id);
    return it != g.Devices.end() && !it->second.Revoked;
  });
  // A refused log says nothing sure of who left, so no share ends on it.
  if (r->bad().empty()) endMakerless();
}

void rcDaemon::groupLoop() {
  for (int tick = 1; !ctx.waitFor(30s); tick++) {
    if (tick % 10 == 0)
      if (auto err = syncLog()) logf("log: " + err.text());
    enforceGroup();
  }
}

bool rcDaemon::folderGone() {
  // The folder removed, or another made in its place, or the pid file gone or replaced: no
  // starter can find or stop this connector any more, so it ends by itself.
  plat::FileInfo dir, pid;
  if (plat::statPath(r->dir, true, dir) || dir.dev != dirID_.first || dir.ino != dirID_.second) return true;
  if (plat::statPath(r->dir + "/daemon.pid", false, pid) || pid.dev != pidID_.first || pid.ino != pidID_.second)
    return true;
  return false;
}

void rcDaemon::watchSwitch() {
  for (int tick = 1; !ctx.waitFor(1s); tick++) {
    (void)plat::reapInherited();
    flushRefused();
    if (folderGone()) {
      cancel_();
      return;
    }
    if (tick % 5) continue;
    r->reloadState();
    if (!r->st().On) {
      cancel_();
      return;
    }
    // The desktop app counts the connector alive while this file is fresh.
    writeActive();
  }
}

// ---- the control link

void rcDaemon::controlLoop() {
  auto backoff = std::chrono::duration_cast<base::Clock::duration>(1s);
  while (!ctx.done()) {
    auto began = base::Clock::now();
    base::Error err = controlOnce();
    if (ctx.done()) return;
    downAt_.store(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (base::is(err, errRevoked)) {
      selfRevoked();
      return;
    }
    auto wait = base::Clock::now() - began <= 10s ? backoff : std::chrono::duration_cast<base::Clock::duration>(1s);
    logf("control: " + err.text() + "; retrying in " + base::durationText(wait));
    if (ctx.waitFor(withJitter(wait))) return;
    backoff = std::min<base::Clock::duration>(wait * 2, 60s);
  }
}

base::Error rcDaemon::controlOnce() {
  auto opened = r->upgrade(ctx, "control", 30s);
  if (!opened) return opened.error();
  rcStreamPtr s = *opened;
  rcCloseOnDone closeOnExit(ctx, s);

  s->setDeadline(base::Clock::now() + 20s);
  nlohmann::json first;
  if (auto err = readJSONLine(*s, first, 4096)) return err;
  std::string t = first.is_object() ? textOf(first, "t") : "";
  if (t != "challenge") return base::errorf("relay said {}", base::quote(t));
  auto nonce = base::decodeBase64(textOf(first, "nonce")).value_or("");
  auto sig = base::ed25519Sign(r->keys->signKey().secret, std::string(kPresencePrefix) + nonce);
  if (!sig) return sig.error();
  if (auto err =
          writeJSONLine(*s, nlohmann::ordered_json{{"device", r->keys->id()}, {"sig", base::encodeBase64(*sig)}}))
    return err;
  if (auto err = syncLog()) logf("log: " + err.text());
  tasks_.go([this](const base::Context&) { fetchMail(); });
  tasks_.go([this](const base::Context&) { joinChanged("", "", ""); });
  tasks_.go([this](const base::Context&) { grantReconcile(); });

  // The connection's writer: one write at a time; one stuck for 15 s closes the stream.
  std::mutex wmu;
  std::atomic<int64_t> writingSince{0};
  auto writeLine = [&](const nlohmann::ordered_json& v) -> base::Error {
    std::lock_guard lk(wmu);
    writingSince.store(base::Clock::now().time_since_epoch().count());
    base::Error e = writeJSONLine(*s, v);
    writingSince.store(0);
    if (e) s->close();
    return e;
  };
  auto [connCtx, connDone] = base::withCancel(ctx);
  std::jthread pinger([&, connCtx = connCtx] {
    for (int sec = 1; !connCtx.waitFor(1s); sec++) {
      int64_t since = writingSince.load();
      if (since != 0 && base::Clock::now() - base::Clock::time_point(base::Clock::duration(since)) > 15s) s->close();
      if (sec % 60 == 0 && writeLine(nlohmann::ordered_json{{"t", "ping"}})) return;
      if (sec % 300 == 0) tasks_.go([this](const base::Context&) { pushReports(*this); });
    }
  });
  struct ender {
    base::CancelFunc f;
    ~ender() { f(); }
  } endConn{connDone};

  // Ends before the connection's context and writer go away.
  std::jthread lister;
  struct joinLister {
    base::CancelFunc f;
    std::jthread& t;
    ~joinLister() {
      f();
      if (t.joinable()) t.join();
    }
  } endLister{connDone, lister};
  bool sawOK = false;
  for (;;) {
    s->setDeadline(base::Clock::now() + 180s);
    nlohmann::json line;
    if (auto err = readJSONLine(*s, line, 1 << 20)) return err;
    relayEvent ev = readRelayEvent(line);
    if (ev.t == "ok") {
      if (!sawOK) {
        sawOK = true;
        bool first = ++connects_ == 1;
        tasks_.go(
            [this, first, prevEnd = downAt_.load()](const base::Context&) { connectedCheck(*this, first, prevEnd); });
      }
      if (ev.relay) relayFlag.store(*ev.relay);
      if (ev.lists && !lister.joinable())
        lister = std::jthread([&, connCtx = connCtx] {
          listLoop(connCtx, [&](std::string_view line) {
            std::lock_guard lk(wmu);
            writingSince.store(base::Clock::now().time_since_epoch().count());
            base::Error e = s->write(line);
            writingSince.store(0);
            if (e) s->close();
            return e;
          });
        });
    }
    if (ev.t == "ok" || ev.t == "presence") {
      {
        std::lock_guard lk(mu);
        online = ev.online.value_or(std::vector<std::string>{});
      }
      writeActive();
    } else if (ev.t == "log") {
      if (auto err = syncLog()) logf("log: " + err.text());
      if (selfGone()) return errRevoked;
    } else if (ev.t == "dial") {
      // "from" is only the dialler's word: nothing is keyed on it.
      tasks_.go([this, conn = ev.conn, login = ev.login, grant = ev.grant](const base::Context&) {
        accept(conn, login, grant);
      });
    } else if (ev.t == "join") {
      tasks_.go([this, ev](const base::Context&) { joinChanged(ev.req, ev.name, ev.state); });
    } else if (ev.t == "report") {
      tasks_.go([this](const base::Context&) { pushReports(*this); });
    } else if (ev.t == "grant-end") {
      if (!ev.id.empty()) tasks_.go([this, id = ev.id](const base::Context&) { endGrant(id, "grant-revoked"); });
    } else if (ev.t == "mail") {
      tasks_.go([this](const base::Context&) { fetchMail(); });
    } else if (ev.t == "bye") {
      if (auto err = syncLog()) logf("log: " + err.text());
      if (selfGone()) return errRevoked;
      return base::errorf("relay closed the connection: {}", ev.why);
    }
  }
}

relayEvent readRelayEvent(const nlohmann::json& line) {
  relayEvent ev;
  if (!line.is_object()) return ev;
  for (auto [k, out] :
       {std::pair{"t", &ev.t}, std::pair{"id", &ev.id}, std::pair{"conn", &ev.conn}, std::pair{"from", &ev.from},
        std::pair{"why", &ev.why}, std::pair{"req", &ev.req}, std::pair{"name", &ev.name},
        std::pair{"state", &ev.state}, std::pair{"login", &ev.login}, std::pair{"grant", &ev.grant}})
    *out = textOf(line, k);
  if (auto it = line.find("online"); it != line.end() && it->is_array()) {
    ev.online.emplace();
    for (const auto& x : *it)
      if (x.is_string()) ev.online->push_back(x.get<std::string>());
  }
  if (auto it = line.find("lists"); it != line.end() && it->is_boolean()) ev.lists = it->get<bool>();
  if (auto it = line.find("relay"); it != line.end() && it->is_boolean()) ev.relay = it->get<bool>();
  return ev;
}

// ---- start and stop

base::Error expectAccount(client& c, const base::Context& ctx) {
  std::string want(base::trimSpace(plat::getEnv("VEXMOOR_EXPECT_ACCOUNT")));
  if (want.empty()) return {};
  std::string have = accountEmail(c, ctx);
  if (have.empty())
    return base::errorf("remote control: not started; this folder is not signed in (expected {})", want);
  if (base::lower(have) != base::lower(want))
    return base::errorf("remote control: not started; this folder is signed in as {}, not {}", have, want);
  return {};
}

namespace {

connectorHooks& hooks() {
  static connectorHooks h;
  return h;
}

}  // namespace

void installConnectorHooks(connectorHooks h) { hooks() = std::move(h); }

base::Error runDaemon(client& c, const base::Context& parent) {
  auto opened = openLocal(c);
  if (!opened) return opened.error();
  std::unique_ptr<rcLocal> view = std::move(*opened);
  if (!view->st().On) return base::newError("remote control is off on this device");
  if (auto err = view->loadKeys()) return base::errorf("this device's keys: {}", err);

  // The pid file stays locked for the connector's life: only a running connector blocks a
  // start, never a stale number that another process has since been given.
  std::string pidPath = view->dir + "/daemon.pid";
  auto pidFd = plat::openFd(pidPath, plat::oflags::readWrite | plat::oflags::create, 0600);
  if (!pidFd) return base::errorf("open {}: {}", pidPath, pidFd.error().text());
  if (plat::lockFirstByte(pidFd->get(), false)) {
    long long other = readPid(pidPath);
    return base::errorf("already running as process {}", other);
  }
  std::string pidText = std::to_string(plat::currentPid());
  if (auto err = replaceInPlace(pidFd->get(), pidText)) return base::errorf("write {}: {}", pidPath, err);
  (void)writeAtomic(view->dir + "/daemon.build", std::to_string(deskBuilt()), 0600);

  plat::setNonDumpable();
  plat::closeInheritedOnExec();
  plat::FileInfo dirInfo, pidInfo;
  if (plat::statPath(view->dir, true, dirInfo) || plat::statPath(pidPath, false, pidInfo))
    return base::errorf("{} is gone", view->dir);
  rcDaemon d(c, std::move(view), parent);
  d.dirID_ = {dirInfo.dev, dirInfo.ino};
  d.pidID_ = {pidInfo.dev, pidInfo.ino};
  d.tasks_.go([&d](const base::Context&) { d.watchSwitch(); });
  d.tasks_.go([&d](const base::Context&) { d.groupLoop(); });
  d.tasks_.go([&d](const base::Context&) { d.grantLoop(); });
  d.writeActive();
  d.auditLine("daemon-start", "", "", "", "", 0, 0, 0);
  d.logf("connector started, process " + pidText);
  if (hooks().start) hooks().start(d);

  d.controlLoop();
  d.broker->closeAll();
  if (hooks().stop) hooks().stop(d);

  {
    std::unique_lock lk(d.workMu_);
    d.workCv_.wait_for(lk, 3s, [&] { return d.work_ == 0; });
  }
  d.auditLine("daemon-stop", "", "", "", "", 0, 0, 0);
  (void)plat::removeFile(d.r->dir + "/active.json");
  if (readPid(pidPath) == plat::currentPid()) {
    (void)plat::removeFile(pidPath);
    (void)plat::removeFile(d.r->dir + "/daemon.build");
  }
  d.stop();
  return {};
}

// ---- upkeep for the starter

long long readPid(const std::string& path) {
  auto text = base::readFile(path, 64);
  if (!text) return 0;
  std::string t(base::trimSpace(*text));
  if (t.empty() || t.size() > 18 || !base::allDigits(t)) return 0;
  return std::stoll(t);
}

std::string daemonExe(long long pid) { return plat::procExe(pid); }

bool daemonIsOurs(long long pid, const std::string& pidFile) {
  if (pid <= 0 || !plat::pidRunning(pid)) return false;
  // The connector makes itself non-dumpable, and the kernel then hides its image from the
  // person's other programs unless they run as root: its command line, which anyone may read,
  // names the program instead. The start time below still ties the process to the file.
  std::string exe = plat::procExe(pid);
  if (exe.empty()) {
    std::vector<std::string> argv = plat::procArgv(pid);
    if (argv.size() < 3 || argv[argv.size() - 2] != "remote" || argv.back() != "daemon") return false;
    exe = argv[0];
  }
  if (!sameExe(exe, plat::executablePath())) return false;
  plat::FileInfo fi;
  if (plat::statPath(pidFile, true, fi)) return false;
  int64_t started = plat::startTicksToUnixNs(plat::processStartTime(pid));
  // A process started after the file was written is not the one that wrote it.
  return started > 0 && started <= fi.mtimeNs;
}

bool stopConnector(rcLocal& r) {
  std::string pidPath = r.dir + "/daemon.pid";
  long long pid = readPid(pidPath);
  if (pid <= 0) return false;
  // The check and the signals go through one pidfd, so a number given out again meanwhile is
  // never signalled.
  plat::Fd pfd = plat::pidfdOpen(static_cast<int>(pid));
  if (!pfd.valid() || !daemonIsOurs(pid, pidPath)) return false;
  (void)plat::pidfdSignal(pfd.get(), plat::sigKill);
  if (!plat::pidfdWait(pfd.get(), 40 * 25)) {
    (void)plat::pidfdSignal(pfd.get(), plat::sigKill);
    (void)plat::pidfdWait(pfd.get(), 1000);
  }
  (void)plat::removeFile(pidPath);
  (void)plat::removeFile(r.dir + "/daemon.build");
  return true;
}

int64_t connectorBuild(rcLocal& r) {
  auto text = base::readFile(r.dir + "/daemon.build", 64);
  if (!text) return 0;
  std::string t(base::trimSpace(*text));
  if (t.empty() || t.size() > 18 || !base::allDigits(t)) return 0;
  return std::stoll(t);
}

bool sameExe(const std::string& running, const std::string& own) {
  if (base::hasSuffix(running, " (deleted)")) return false;
  plat::FileInfo a, b;
  if (running.empty() || plat::statPath(running, true, a)) return false;
  if (own.empty() || plat::statPath(own, true, b)) return true;
  return a.dev == b.dev && a.ino == b.ino;
}

std::string staleReason(rcLocal& r, const std::string& running, const std::string& own) {
  if (!running.empty() && !sameExe(running, own)) return fmt::format("it ran {}; this is {}", running, own);
  int64_t mine = deskBuilt();
  int64_t theirs = connectorBuild(r);
  if (mine > 0 && theirs < mine)
    return fmt::format("it is build {}; this vxm is build {}", deskBuiltWords(theirs), deskBuiltWords(mine));
  return {};
}

}  // namespace vxm
