// Answering a dial: the limits on handshakes and streams, the handshake as responder, telling
// who the caller is, the request line, and the dispatch to the services.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/ctxio.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/broker.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "connector/grants.h"
#include "hosttools/contain.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "ssh.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr int kMaxGreeting = 16;
constexpr int kMaxStreams = 16;
// One relay path's share of the handshakes, and one device's of the streams: a flood from one
// caller leaves room for every other.
constexpr int kGreetingsPerPath = 4;
constexpr int kGreetWaitingPerPath = kMaxGreeting / 2;
constexpr int kStreamsPerDevice = 8;
// Failed handshakes in a minute: a path past its own count loses its dials; past the count of
// all, only paths a known key came by still get through.
constexpr size_t kBadPerPath = 5;
constexpr size_t kBadOfAll = 19;
constexpr size_t kProvenKept = 256;
// The path of a relay that vouches for no sign-in and no share: every dial comes by it.
constexpr std::string_view kUnvouched = "relay:";
constexpr size_t kCopyPiece = 32768;

std::mutex servicesMu;
rcServices (*pendingServices)() = nullptr;
// Under servicesMu. The other parts' handlers join at the first look: a run that serves no
// dial (most runs of the program) never builds the table.
std::map<std::string, rcHandler>& services() {
  static std::map<std::string, rcHandler> m{
      {"ssh", serveSSH},
      {"caps", serveCaps},
  };
  if (pendingServices) {
    for (auto& [name, h] : pendingServices()) m[name] = std::move(h);
    pendingServices = nullptr;
  }
  return m;
}

// Services of this system that other parts answer; in a build without them they say so.
bool knownElsewhere(const std::string& svc) {
  static const char* const names[] = {"term",         "job",      "ssh",        "vxmd",        "caps",       "sessions",
                                      "session-kill", "xd-start", "xd-input",   "xd-events",   "xd-tail",    "xd-login",
                                      "xd-agents",    "xd-move",  "xd-move-go", "lift-export", "lift-import"};
  for (const char* n : names)
    if (svc == n) return true;
  return false;
}

using ownService = void (rcDaemon::*)(noiseConn&, const groupDevice&, const rcReplyFn&, rcRequest&);
// The services of this build that stream beyond one answer line.
const std::map<std::string, ownService>& ownServices() {
  static const std::map<std::string, ownService> m = {
      {"term", &rcDaemon::serveTerm},
      {"job", &rcDaemon::serveJob},
      {"vxmd", &rcDaemon::serveVxmd},
      {"sessions", &rcDaemon::serveSessions},
      {"session-kill", &rcDaemon::serveSessionKill},
  };
  return m;
}

// Copies in 32 KiB pieces, counting each before it is written.
std::pair<int64_t, base::Error> copyCount(base::Writer& w, base::Reader& r, std::atomic<int64_t>* counter) {
  std::string buf(kCopyPiece, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    if (!n) return {total, n.error()};
    if (*n == 0) return {total, {}};
    if (counter) counter->fetch_add(static_cast<int64_t>(*n));
    if (auto err = w.write(std::string_view(buf.data(), *n))) return {total, err};
    total += static_cast<int64_t>(*n);
  }
}

// The relay path a dial came by, as the service vouches for it. The dialler's own "from" is no
// part of it: a limit keyed on a claim lets anyone spend another device's allowance.
std::string relayPath(const std::string& login, const std::string& grant) {
  if (!grant.empty()) return "share:" + grant;
  if (!login.empty()) return "login:" + login;
  return std::string(kUnvouched);
}

}  // namespace

std::string serviceKind(const std::string& svc) {
  if (base::hasPrefix(svc, "x/")) {
    std::string name = svc.substr(2);
    return name.empty() || name.find_first_of("/\\.") != std::string::npos ? "bad name" : "named";
  }
  {
    std::lock_guard lk(servicesMu);
    if (services().count(svc)) return "handler";
  }
  if (svc == "ping" || svc == "status" || svc == "audit" || svc == "logsync" || svc == "grant-add" ||
      svc == "grant-list" || svc == "grant-revoke" || ownServices().count(svc))
    return "own";
  return knownElsewhere(svc) ? "elsewhere" : "unknown";
}

void installConnectorServices(rcServices (*make)()) {
  std::lock_guard lk(servicesMu);
  pendingServices = make;
}

// ---- bad handshakes and refusals

void rcDaemon::noteBad(const std::string& path) {
  std::lock_guard lk(mu);
  auto now = base::Clock::now();
  badAt_.push_back(now);
  if (path != kUnvouched) badOf_[path].push_back(now);
}

std::string rcDaemon::tooManyBad(const std::string& path) {
  std::lock_guard lk(mu);
  auto cutoff = base::Clock::now() - 60s;
  std::erase_if(badAt_, [&](auto t) { return t < cutoff; });
  if (path == kUnvouched) return badAt_.size() > kBadOfAll ? "too many failed handshakes in the last minute" : "";
  // One path that keeps failing loses its own dials first, so it cannot use up the allowance
  // that keeps every other caller out.
  if (auto it = badOf_.find(path); it != badOf_.end()) {
    std::erase_if(it->second, [&](auto t) { return t < cutoff; });
    if (it->second.empty()) badOf_.erase(it);
    else if (it->second.size() >= kBadPerPath) return "too many failed handshakes by this caller in the last minute";
  }
  // Many paths failing at once keep out the ones never seen, never a path a known key came by.
  if (badAt_.size() > kBadOfAll && !proven_.count(path)) return "too many failed handshakes in the last minute";
  return "";
}

void rcDaemon::limitRefused(const std::string& key, const std::string& name, const std::string& svc,
                            const std::string& detail) {
  if (!refusedAllow(key, name)) return;
  // A caller not proven yet has no device id: its line names the path it came by.
  bool proven = key.find(':') == std::string::npos;
  auditLine("refused", proven ? key : "", name, svc, detail, 0, 0, 0);
}

bool rcDaemon::refusedAllow(const std::string& device, const std::string& name) {
  std::vector<std::pair<std::string, std::pair<std::string, int>>> dropped;
  bool allowed;
  {
    std::lock_guard lk(mu);
    auto now = base::Clock::now();
    if (refused_.empty() || now - refusedAt_ > 60s) dropped = takeRefusedLocked(now);
    auto& [who, n] = refused_[device];
    who = name;
    allowed = ++n <= kRefusalsLogged;
  }
  for (const auto& [id, row] : dropped) refusedSummary(id, row.first, row.second);
  return allowed;
}

std::vector<std::pair<std::string, std::pair<std::string, int>>> rcDaemon::takeRefusedLocked(
    base::Clock::time_point now) {
  std::vector<std::pair<std::string, std::pair<std::string, int>>> dropped;
  for (const auto& [id, row] : refused_)
    if (row.second > kRefusalsLogged) dropped.push_back({id, {row.first, row.second - kRefusalsLogged}});
  refused_.clear();
  refusedAt_ = now;
  return dropped;
}

void rcDaemon::refusedSummary(const std::string& id, const std::string& name, int n) {
  auditLine("refusals-dropped", id.find(':') == std::string::npos ? id : "", name, "",
            fmt::format("refused {} more requests from {} in the last minute", n, rcClean(name)), 0, 0, 0);
}

void rcDaemon::flushRefused() {
  std::vector<std::pair<std::string, std::pair<std::string, int>>> dropped;
  {
    std::lock_guard lk(mu);
    auto now = base::Clock::now();
    if (refused_.empty() || now - refusedAt_ <= 60s) return;
    dropped = takeRefusedLocked(now);
  }
  for (const auto& [id, row] : dropped) refusedSummary(id, row.first, row.second);
}

std::string rcDaemon::ownName() {
  group g = r->grp();
  if (r->keys)
    if (auto it = g.Devices.find(r->keys->id()); it != g.Devices.end() && !it->second.Name.empty())
      return rcClean(it->second.Name);
  return "this device";
}

std::function<void()> rcDaemon::memberTrack(const groupDevice& d, const rcStreamPtr& s) {
  if (!d.Grant.empty()) return [] {};
  std::lock_guard lk(grantMu_);
  memberConns_[s.get()] = {s, d.ID};
  return [this, key = s.get()] {
    std::lock_guard lk2(grantMu_);
    memberConns_.erase(key);
  };
}

// ---- one dial

bool rcDaemon::takeSlot(std::map<std::string, int>& counts, const std::string& key, int most) {
  std::lock_guard lk(mu);
  int& n = counts[key];
  if (n >= most) return false;
  n++;
  return true;
}

void rcDaemon::giveSlot(std::map<std::string, int>& counts, const std::string& key) {
  std::lock_guard lk(mu);
  auto it = counts.find(key);
  if (it != counts.end() && --it->second <= 0) counts.erase(it);
}

std::string rcDaemon::pathName(const std::string& path) {
  if (base::hasPrefix(path, "share:")) {
    std::string id = path.substr(6);
    for (const auto& g : readGrants(*r))
      if (g.ID == id) return rcClean(g.Name) + " (shared)";
    return "a share that is gone";
  }
  if (base::hasPrefix(path, "login:")) return "a caller of sign-in " + rcClean(path.substr(6, 8));
  return "a caller the relay did not name";
}

void rcDaemon::accept(const std::string& conn, const std::string& login, const std::string& grant) {
  const std::string path = relayPath(login, grant);
  // Nothing the handshake has not proven keys a limit: before it, a dial is known only by the
  // relay path the service vouches for.
  auto refuse = [&](const std::string& why) { limitRefused(path, pathName(path), "", why); };
  if (std::string why = tooManyBad(path); !why.empty()) {
    refuse(why);
    return;
  }
  // One path's handshakes never take the whole allowance. A handshake over its path's share
  // waits a little for one of its places (a burst of calls from one device is served in turn),
  // but only a few wait, never one path's more than half of them, and never long.
  if (!takeSlot(greetingsOf_, path, kGreetingsPerPath)) {
    if (++greetWaiting_ > kMaxGreeting || !takeSlot(greetWaitingOf_, path, kGreetWaitingPerPath)) {
      --greetWaiting_;
      refuse(fmt::format("more than {} handshakes at once", kGreetingsPerPath));
      return;
    }
    bool got = false;
    for (auto until = base::Clock::now() + 5s; !got && base::Clock::now() < until && !ctx.waitFor(20ms);)
      got = takeSlot(greetingsOf_, path, kGreetingsPerPath);
    giveSlot(greetWaitingOf_, path);
    --greetWaiting_;
    if (!got) {
      if (!ctx.done()) refuse("a handshake waited 5 s for its turn");
      return;
    }
  }
  if (++greeting_ > kMaxGreeting) {
    --greeting_;
    giveSlot(greetingsOf_, path);
    refuse(fmt::format("this device is answering {} handshakes", kMaxGreeting));
    return;
  }
  bool greeted = true;
  auto giveBack = [&] {
    if (greeted) {
      greeted = false;
      --greeting_;
      giveSlot(greetingsOf_, path);
    }
  };
  auto opened = r->upgrade(ctx, "accept?conn=" + base::queryEscape(conn), 20s);
  if (!opened) {
    giveBack();
    return;
  }
  rcStreamPtr raw = *opened;
  rcCloseOnDone closeOnExit(ctx, raw);
  raw->setDeadline(base::Clock::now() + 15s);
  group held = r->grp();
  auto hs = noiseHandshake(raw, false, r->keys->noiseKey(), "", static_cast<int64_t>(held.Records.size()), held.Head);
  if (!hs) {
    noteBad(path);
    giveBack();
    return;
  }
  auto find = [&]() -> std::optional<groupDevice> {
    group g = r->grp();
    for (const auto& [id, d] : g.Devices)
      if (!d.Revoked && base::constantTimeEqual(d.Noise, hs->conn->peer)) return d;
    return std::nullopt;
  };
  std::optional<groupDevice> peer = find();
  // A live share's key is never a member's, so its holder is known without asking the service
  // for the log: a share holder's stream costs no more than a member's.
  if (!peer) peer = grantPeer(hs->conn->peer);
  if (!peer) {
    (void)syncLog();
    peer = find();
  }
  if (!peer) {
    noteBad(path);
    auditLine("refused", "", "unknown key", "", "", 0, 0, 0);
    giveBack();
    return;
  }
  giveBack();
  if (path != kUnvouched) {
    std::lock_guard lk(mu);
    if (proven_.size() >= kProvenKept && !proven_.count(path))
      proven_.erase(std::min_element(proven_.begin(), proven_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    proven_[path] = base::Clock::now();
  }
  noiseConn& nc = *hs->conn;
  // A device past its share of the streams hears so at once; the others still get theirs.
  if (!takeSlot(streamsOf_, peer->ID, kStreamsPerDevice)) {
    nlohmann::json asked;
    std::string svc;
    if (!readJSONLine(nc, asked, peer->Grant.empty() ? kMemberRequestMax : kShareRequestMax)) {
      if (auto req = rcRequest::parse(asked)) svc = req->svc;
      rcReply rp;
      rp.error = ownName() + " is busy with other requests from this device; try again";
      (void)writeJSONLine(nc, rp.json());
    }
    (void)nc.Close();
    limitRefused(peer->ID, peer->Name, svc, fmt::format("more than {} streams at once", kStreamsPerDevice));
    return;
  }
  struct slotBack {
    rcDaemon& d;
    std::string id;
    ~slotBack() { d.giveSlot(d.streamsOf_, id); }
  } streamSlot{*this, peer->ID};
  if (++streams_ > kMaxStreams) {
    --streams_;
    limitRefused(peer->ID, peer->Name, "", fmt::format("this device is serving {} streams", kMaxStreams));
    return;
  }
  {
    std::lock_guard lk(workMu_);
    work_++;
  }
  struct served {
    rcDaemon& d;
    ~served() {
      --d.streams_;
      std::lock_guard lk(d.workMu_);
      d.work_--;
      d.workCv_.notify_all();
    }
  } doneServing{*this};
  auto untrack = memberTrack(*peer, raw);
  struct untracker {
    std::function<void()> f;
    ~untracker() { f(); }
  } untrackOnExit{untrack};
  // A share holder holds at most four streams; a fifth is closed with no answer, and a share
  // that ended meanwhile gets nothing either.
  auto [release, counted] = grantTrack(*peer, raw);
  untracker releaseOnExit{release};
  if (!counted) {
    limitRefused(peer->ID, peer->Name, "", "a share holds at most four streams at once");
    return;
  }
  if (!peer->Grant.empty()) {
    peer = grantPeer(hs->conn->peer);
    if (!peer) return;
  }
  nlohmann::json line;
  if (readJSONLine(nc, line, peer->Grant.empty() ? kMemberRequestMax : kShareRequestMax)) return;
  auto req = rcRequest::parse(line);
  if (!req) return;
  raw->setDeadline(std::nullopt);
  req->Peer = peer->ID;
  req->PeerName = peer->Name;
  if (!peer->Grant.empty()) {
    if (auto refused = grantAllowed(*peer, *req)) {
      rcReply rp;
      rp.error = refused.text();
      (void)writeJSONLine(nc, rp.json());
      if (refusedAllow(peer->ID, peer->Name)) {
        std::string asked = req->cmd;
        for (const auto& a : req->argv) asked += (asked.empty() ? "" : " ") + a;
        // An attempt on a session of someone else's is its own line, never one that reads like
        // the share's own session.
        if (req->svc == "term" && !req->New && refused.text() == "that session is not shared with you")
          asked = req->id + " not shared";
        auditLine("refused", peer->ID, peer->Name, req->svc, asked, 0, 0, 0);
      }
      (void)nc.Close();
      return;
    }
  } else {
    r->notePeerHead(ctx, *peer, hs->len, hs->head);
  }
  serve(nc, *peer, *req);
  (void)nc.Close();
}

// ---- the dispatch

void rcDaemon::serve(noiseConn& conn, const groupDevice& d, rcRequest& req) {
  rcReplyFn reply = [&conn](const base::Error& err) -> bool {
    rcReply rp;
    rp.ok = !err;
    if (err) rp.error = err.text();
    base::Error w = writeJSONLine(conn, rp.json());
    return !err && !w;
  };
  const std::string& svc = req.svc;
  if (base::hasPrefix(svc, "x/")) {
    if (auto err = checkAgent(req)) {
      reply(err);
      return;
    }
    serveNamed(conn, d, req, reply);
    return;
  }
  rcHandler handler;
  {
    std::lock_guard lk(servicesMu);
    if (auto it = services().find(svc); it != services().end()) handler = it->second;
  }
  if (handler) {
    handler(*this, conn, d, reply, req);
    return;
  }
  if (auto own = ownServices().find(svc); own != ownServices().end()) {
    (this->*(own->second))(conn, d, reply, req);
    return;
  }
  if (svc == "ping") {
    auto end = begin(d, "", false, req);
    int64_t n = 0;
    // The reading and opening run on a thread of their own beside the sealing and writing,
    // so a bulk echo's two directions go side by side; each read goes back as it came.
    if (reply({})) n = base::copyAhead(ctx, conn, conn, [&] { (void)conn.Close(); }).bytes;
    end(n, n);
  } else if (svc == "status") {
    auto end = begin(d, "", false, req);
    r->reloadState();
    if (reply({}))
      (void)writeJSONLine(
          conn, nlohmann::ordered_json{{"agents", r->st().Agents}, {"driving", activeCount()}, {"os", "linux"}});
    end(0, 0);
  } else if (svc == "audit") {
    auto end = begin(d, "", false, req);
    if (auto err = checkAgent(req)) {
      reply(err);
    } else if (reply({})) {
      nlohmann::ordered_json lines = nlohmann::ordered_json::array();
      for (const auto& l : auditTail(req.tail)) lines.push_back(nlohmann::ordered_json::parse(l.dump()));
      (void)writeJSONLine(conn, nlohmann::ordered_json{{"lines", lines}});
    }
    end(0, 0);
  } else if (svc == "logsync") {
    auto end = begin(d, "", false, req);
    if (reply({})) {
      nlohmann::ordered_json entries = nlohmann::ordered_json::array();
      for (const auto& rec : r->grp().Records)
        entries.push_back({{"body", base::encodeBase64(rec.Body)}, {"sig", base::encodeBase64(rec.Sig)}});
      (void)writeJSONLine(conn, nlohmann::ordered_json{{"entries", entries}});
    }
    end(0, 0);
  } else if (svc == "grant-add" || svc == "grant-list" || svc == "grant-revoke") {
    serveGrantService(conn, d, reply, req);
  } else if (knownElsewhere(svc)) {
    reply(base::errorf("{} is not available in this build", svc));
  } else {
    reply(base::errorf("unknown service {}", base::quote(svc)));
  }
}

base::Error rcDaemon::checkAgent(const rcRequest& req) {
  if (req.origin != "agent") return {};
  r->reloadState();
  if (!r->st().Agents)
    return base::newError("agents may not run jobs on this device; turn on \"Let agents run jobs here\" on it");
  return {};
}

// ---- named services

void rcDaemon::serveNamed(noiseConn& conn, const groupDevice& d, const rcRequest& req, const rcReplyFn& reply) {
  std::string name = req.svc.substr(2);
  if (serviceKind(req.svc) == "bad name") {
    reply(base::newError("bad service name"));
    return;
  }
  std::string remote = r->dir.substr(0, r->dir.rfind('/'));
  std::string path = remote + "/services/" + name;
  plat::FileInfo fi;
  if (plat::statPath(path, false, fi)) {
    reply(base::newError("this device has no service " + name));
    return;
  }
  // Only a program this user put there, that nobody else could have changed, runs for a peer.
  if (fi.type != plat::FileType::regular || fi.uid != static_cast<uint32_t>(plat::ownUid()) || (fi.mode & 022)) {
    reply(base::newError("service " + name + " is not a program of this user that only they can change"));
    return;
  }
  auto end = begin(d, name, true, req);
  command cmd;
  cmd.program = path;
  cmd.env = envSet(withSettings(runEnvironment(), c.settings),
                   {"VXM_REMOTE_PEER=" + d.ID, "VXM_REMOTE_PEER_NAME=" + d.Name, "VEXMOOR_DRIVEN=1"});
  if (req.origin == "agent" || !req.Grant.empty()) {
    if (auto err = containCmd(cmd, req.Grant)) {
      reply(err);
      end(0, 0);
      return;
    }
  }
  // A share's service runs in the share's home, none of the owner's folders.
  if (!req.Grant.empty()) {
    auto at = grantFolder(req.Grant, "", configDirOf(c.settings));
    if (!at) {
      reply(at.error());
      end(0, 0);
      return;
    }
    cmd.dir = *at;
    cmd.env = containShareEnv(*cmd.env, req.Grant, *at, configDirOf(c.settings));
  }
  plat::Pipe in, out;
  if (plat::makePipe(in) || plat::makePipe(out)) {
    reply(base::newError("could not make the service's pipes"));
    end(0, 0);
    return;
  }
  auto devnull = plat::openFd("/dev/null", plat::oflags::readWrite);
  jobProc(cmd);
  cmd.stdinFd = in.read.get();
  cmd.stdoutFd = out.write.get();
  cmd.stderrFd = devnull ? devnull->get() : -1;
  if (auto err = cmd.start()) {
    reply(err);
    end(0, 0);
    return;
  }
  in.read.reset();
  out.write.reset();
  if (!reply({})) {
    jobKill(cmd);
    (void)cmd.wait();
    end(0, 0);
    return;
  }
  jobTree tree(cmd);
  auto kill = [&] { tree.kill(); };
  uint64_t hook = ctx.onDone(kill);
  std::atomic<int64_t> bytesIn{0}, bytesOut{0};
  std::jthread input([&] {
    base::FdWriter w(in.write.get());
    auto [n, err] = copyCount(w, conn, &bytesIn);
    if (err) kill();
    in.write.reset();
  });
  base::FdReader rd(out.read.get());
  auto [n, err] = copyCount(conn, rd, &bytesOut);
  if (err) kill();
  (void)tree.wait();
  ctx.removeOnDone(hook);
  // The peer's side of the input ends with the channel.
  (void)conn.Close();
  input.join();
  end(bytesIn.load(), bytesOut.load());
}

}  // namespace vxm
