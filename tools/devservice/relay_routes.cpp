// The relay between one person's devices. A device's connector keeps a control link open
// ("control": a challenge it signs with its device key, then event lines); another device
// dials it ("dial"), the relay tells the target's link, and the target's "accept" stream is
// joined to the dialler's byte for byte. The relay reads nothing of what the two send.
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "remote_state.h"
#include "routes.h"

namespace devservice {

namespace {

constexpr std::string_view kPresencePrefix = "vxm-rc-presence-v1\n";
constexpr int kChallengeWaitMs = 20000;
constexpr int64_t kAcceptJoinMs = 20000;

std::optional<Response> upgradeRefusal(State& st, const Request& req, std::string& email) {
  email = bearerEmail(st, req);
  if (email.empty()) return errorReply(401, "unauthorized", "sign in first (vxm login)");
  auto up = req.header("Upgrade");
  if (!up || *up != "vxm-remote/1") return errorReply(400, "bad_request", "Upgrade must be vxm-remote/1");
  return std::nullopt;
}

Response switching() {
  Response r;
  r.status = 101;
  r.headers.emplace_back("Upgrade", "vxm-remote/1");
  r.headers.emplace_back("Connection", "Upgrade");
  return r;
}

// Lines from a socket, starting with what the server had already read.
class lineReader {
 public:
  explicit lineReader(Upgraded& up) : up_(up), buf_(up.pending) {}
  /// The next line; none at the end, on a read error, past `max` bytes or after `timeoutMs`.
  std::optional<std::string> line(size_t max, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (buf_.size() > max) return std::nullopt;
      int wait = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        wait = static_cast<int>(left.count());
      }
      int fds[2] = {up_.fd, up_.ctx.fd()};
      if (plat::pollReadable(fds, wait) != 0) return std::nullopt;
      char tmp[65536];
      plat::IoResult r = plat::readSome(up_.fd, tmp);
      if (r.err || r.n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(r.n));
    }
  }

 private:
  Upgraded& up_;
  std::string buf_;
};

nlohmann::json presenceLine(Remote& rm, const std::string& email, const std::string& t) {
  return nlohmann::json{{"t", t}, {"online", onlineOf(rm, email)}};
}

// One control link from the challenge to its end.
void serveControl(Remote& rm, const std::string& email, Upgraded& up) {
  std::string first;
  {
    std::lock_guard lk(rm.mu);
    if (!rm.firstLines.empty()) {
      first = rm.firstLines.front();
      rm.firstLines.erase(rm.firstLines.begin());
    }
  }
  lineReader in(up);
  auto link = std::make_shared<controlLink>();
  link->fd = up.fd;
  link->email = email;
  if (!first.empty()) {
    // A scripted first line in place of the challenge; the link then waits for the device to go.
    link->send(first);
    (void)in.line(1 << 20, 30000);
    return;
  }
  std::string nonce = base::randomBytes(32);
  link->send(base::jsonEncode(nlohmann::ordered_json{{"t", "challenge"}, {"nonce", base::encodeBase64(nonce)}}));
  auto answer = in.line(4096, kChallengeWaitMs);
  if (!answer) return;
  auto v = base::jsonParse(*answer);
  std::string device, sig;
  if (v && v->is_object()) {
    device = v->value("device", nlohmann::json("")).is_string() ? v->value("device", std::string()) : "";
    sig = v->value("sig", nlohmann::json("")).is_string() ? v->value("sig", std::string()) : "";
  }
  auto key = device.find('=') == std::string::npos ? base::decodeBase64URL(device) : std::nullopt;
  auto rawSig = base::decodeBase64(sig);
  bool signedOk =
      key && key->size() == 32 && rawSig && base::ed25519Verify(*key, std::string(kPresencePrefix) + nonce, *rawSig);
  std::shared_ptr<controlLink> replaced;
  {
    std::lock_guard lk(rm.mu);
    bool member = logMembers(rm.accounts[email].log).count(device) > 0;
    if (!signedOk || !member) {
      link->send(base::jsonEncode(nlohmann::ordered_json{
          {"t", "bye"}, {"why", signedOk ? "this device is not a member of the group" : "bad presence signature"}}));
      return;
    }
    link->device = device;
    if (auto it = rm.links.find(device); it != rm.links.end()) replaced = it->second;
    rm.links[device] = link;
    relayScript& s = rm.scripts[device];
    nlohmann::json ok = presenceLine(rm, email, "ok");
    ok["lists"] = s.lists;
    if (s.relay) ok["relay"] = *s.relay;
    link->send(base::jsonEncode(ok));
    tellAccount(rm, email, presenceLine(rm, email, "presence"));
  }
  // A device holds one control link: a new one ends the old.
  if (replaced) replaced->cut();
  while (auto l = in.line(1 << 20, -1)) {
    bool answer = false;
    {
      std::lock_guard lk(rm.mu);
      relayScript& s = rm.scripts[device];
      s.lines.push_back(*l);
      if (s.lines.size() > 200) s.lines.erase(s.lines.begin());
      auto msg = base::jsonParse(*l);
      answer = !s.silent && msg && msg->is_object() && msg->value("t", nlohmann::json("")) == "ping";
      if (answer) link->send(base::jsonEncode(presenceLine(rm, email, "presence")));
    }
  }
  std::lock_guard lk(rm.mu);
  {
    std::lock_guard w(link->writeMu);
    link->closed = true;
  }
  if (auto it = rm.links.find(device); it != rm.links.end() && it->second == link) {
    rm.links.erase(it);
    tellAccount(rm, email, presenceLine(rm, email, "presence"));
  }
}

Response controlRoute(State& st, Request& req) {
  std::string email;
  if (auto refused = upgradeRefusal(st, req, email)) return *refused;
  Response r = switching();
  r.upgrade = [&st, email](Upgraded& up) { serveControl(remoteOf(st), email, up); };
  return r;
}

Response dialRoute(State& st, Request& req) {
  std::string email;
  if (auto refused = upgradeRefusal(st, req, email)) return *refused;
  std::string to = req.queryParam("to").value_or(""), from = req.queryParam("from").value_or("");
  std::string grant = req.queryParam("grant").value_or("");
  std::string login = bearerLogin(st, req);
  Remote& rm = remoteOf(st);
  auto d = std::make_shared<pendingDial>();
  int64_t wait = 0;
  {
    std::unique_lock lk(rm.mu);
    // A share's dial reaches the device of the account that lent it.
    if (!grant.empty()) {
      auto owner = shareDialOwner(rm, email, grant, to);
      if (auto* refused = std::get_if<Response>(&owner)) return *refused;
      email = std::get<std::string>(owner);
    }
    if (!logMembers(rm.accounts[email].log).count(to))
      return errorReply(404, "not_found", "no such device in your group");
    auto link = rm.links.find(to);
    if (link == rm.links.end()) return errorReply(503, "offline", "that device is not connected to the relay");
    d->email = email;
    d->to = to;
    d->from = from;
    d->conn = base::randomHex(16);
    rm.dials[d->conn] = d;
    // A held dial stands for a relay path that loses the dial: the device never hears of it,
    // so the dialler waits out the accept time as it would in the field.
    auto script = rm.scripts.find(to);
    if (script != rm.scripts.end() && script->second.hold > 0) script->second.hold--;
    else {
      // "from" is the dialler's own word; what the relay vouches for is the sign-in that
      // dialled and, for a share, the share it came through. A relay told not to vouches for
      // nothing, as one that knows neither.
      nlohmann::ordered_json line{{"t", "dial"}, {"conn", d->conn}, {"from", from}};
      if (script == rm.scripts.end() || script->second.vouch) {
        line["login"] = login;
        if (!grant.empty()) line["grant"] = grant;
      }
      link->second->send(base::jsonEncode(line));
    }
    wait = rm.acceptWaitMs;
    bool accepted = rm.cv.wait_for(lk, std::chrono::milliseconds(wait), [&] { return d->accepted; });
    if (!accepted) {
      d->gaveUp = true;
      rm.dials.erase(d->conn);
      return errorReply(503, "no_answer", "the device did not answer");
    }
  }
  Response r = switching();
  r.upgrade = [&st, d](Upgraded& up) {
    Remote& rm = remoteOf(st);
    {
      std::lock_guard lk(rm.mu);
      d->dialFd = up.fd;
      d->dialPending = up.pending;
      rm.cv.notify_all();
    }
    {
      // Both sides have their 101 before bytes move.
      std::unique_lock lk(rm.mu);
      if (!rm.cv.wait_for(lk, std::chrono::milliseconds(kAcceptJoinMs), [&] { return d->acceptFd >= 0; })) {
        d->finished = 2;
        rm.cv.notify_all();
        return;
      }
    }
    splice(rm, d, true, up.ctx);
  };
  return r;
}

Response acceptRoute(State& st, Request& req) {
  std::string email;
  if (auto refused = upgradeRefusal(st, req, email)) return *refused;
  std::string conn = req.queryParam("conn").value_or("");
  Remote& rm = remoteOf(st);
  std::shared_ptr<pendingDial> d;
  {
    std::lock_guard lk(rm.mu);
    auto it = rm.dials.find(conn);
    if (it == rm.dials.end() || it->second->email != email || it->second->accepted)
      return errorReply(404, "not_found", "no dial is waiting with that id");
    d = it->second;
    d->accepted = true;
    rm.dials.erase(it);
    rm.cv.notify_all();
  }
  Response r = switching();
  r.upgrade = [&st, d](Upgraded& up) {
    Remote& rm = remoteOf(st);
    {
      std::unique_lock lk(rm.mu);
      if (!rm.cv.wait_for(lk, std::chrono::milliseconds(kAcceptJoinMs),
                          [&] { return d->dialFd >= 0 || d->finished >= 2; }) ||
          d->finished >= 2)
        return;
      d->acceptFd = up.fd;
      d->acceptPending = up.pending;
      rm.cv.notify_all();
    }
    splice(rm, d, false, up.ctx);
  };
  return r;
}

Response setRelay(State& st, Request& req) {
  auto b = base::jsonParse(req.body);
  if (!b || !b->is_object()) return errorReply(400, "bad_request", "the body is a JSON object");
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  if (b->contains("hold") && (!(*b)["hold"].is_number_integer() || (*b)["hold"].get<int64_t>() < 0))
    return errorReply(400, "bad_request", "hold is a whole number, 0 or more");
  if (b->contains("accept_wait_ms")) {
    if (!(*b)["accept_wait_ms"].is_number_integer())
      return errorReply(400, "bad_request", "accept_wait_ms is a whole number");
    rm.acceptWaitMs = (*b)["accept_wait_ms"].get<int64_t>();
  }
  if (b->contains("first")) {
    const auto& f = (*b)["first"];
    rm.firstLines.push_back(f.is_string() ? f.get<std::string>() : base::jsonEncode(f));
  }
  std::string device = b->value("device", nlohmann::json("")).is_string() ? b->value("device", std::string()) : "";
  if (device.empty()) return jsonReply(200, nlohmann::json::object());
  relayScript& s = rm.scripts[device];
  if (b->contains("hold")) s.hold = (*b)["hold"].get<int64_t>();
  if (b->contains("lists") && (*b)["lists"].is_boolean()) s.lists = (*b)["lists"].get<bool>();
  if (b->contains("relay")) {
    if ((*b)["relay"].is_boolean()) {
      s.relay = (*b)["relay"].get<bool>();
    } else {
      s.relay.reset();
    }
  }
  if (b->contains("silent") && (*b)["silent"].is_boolean()) s.silent = (*b)["silent"].get<bool>();
  if (b->contains("vouch") && (*b)["vouch"].is_boolean()) s.vouch = (*b)["vouch"].get<bool>();
  auto link = rm.links.find(device);
  bool sent = false;
  if (b->contains("send") && link != rm.links.end()) {
    const auto& m = (*b)["send"];
    sent = link->second->send(m.is_string() ? m.get<std::string>() : base::jsonEncode(m));
  }
  if (b->contains("drop") && (*b)["drop"] == true && link != rm.links.end()) link->second->cut();
  return jsonReply(200, nlohmann::json{{"connected", link != rm.links.end()}, {"sent", sent}});
}

Response showRelay(State& st) {
  Remote& rm = remoteOf(st);
  std::lock_guard lk(rm.mu);
  nlohmann::json devices = nlohmann::json::object();
  for (const auto& [id, s] : rm.scripts)
    devices[id] = nlohmann::json{{"connected", rm.links.count(id) > 0}, {"lines", s.lines}};
  return jsonReply(200, nlohmann::json{{"devices", devices}, {"accept_wait_ms", rm.acceptWaitMs}});
}

}  // namespace

// Copies one side's bytes to the other until either ends, then ends both; returns once the
// other direction has ended too (the server closes each socket when its handler returns).
void splice(Remote& rm, const std::shared_ptr<pendingDial>& d, bool dialSide, const base::Context& ctx) {
  int from = dialSide ? d->dialFd : d->acceptFd;
  int to = dialSide ? d->acceptFd : d->dialFd;
  const std::string& early = dialSide ? d->dialPending : d->acceptPending;
  bool ok = early.empty() || !plat::writeAll(to, early).err;
  // One read takes all the socket holds (devices send their frames in batches of up to 256
  // KiB), so a busy stream costs the relay few passes; the buffer is left unfilled, so a short
  // session touches only the pages its bytes reach.
  constexpr size_t kSplicePiece = 256 << 10;
  auto buf = std::make_unique_for_overwrite<char[]>(kSplicePiece);
  while (ok) {
    int fds[2] = {from, ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) break;
    plat::IoResult r = plat::readSome(from, std::span<char>(buf.get(), kSplicePiece));
    if (r.err || r.n <= 0) break;
    if (plat::writeAll(to, std::string_view(buf.get(), static_cast<size_t>(r.n))).err) break;
  }
  plat::shutdownBoth(from);
  plat::shutdownBoth(to);
  std::unique_lock lk(rm.mu);
  d->finished++;
  rm.cv.notify_all();
  rm.cv.wait(lk, [&] { return d->finished >= 2; });
}

bool controlLink::send(const std::string& line) {
  std::lock_guard lk(writeMu);
  if (closed) return false;
  return !plat::writeAll(fd, line + "\n").err;
}

void controlLink::cut() {
  std::lock_guard lk(writeMu);
  if (!closed) plat::shutdownBoth(fd);
}

std::vector<std::string> onlineOf(Remote& rm, const std::string& email) {
  std::vector<std::string> out;
  for (const auto& [id, l] : rm.links)
    if (l->email == email) out.push_back(id);
  return out;
}

void tellAccount(Remote& rm, const std::string& email, const nlohmann::json& line, const std::string& device) {
  std::string text = base::jsonEncode(line);
  for (const auto& [id, l] : rm.links)
    if (l->email == email && (device.empty() || id == device)) l->send(text);
}

std::set<std::string> logMembers(const std::vector<nlohmann::json>& log) {
  std::set<std::string> members;
  for (const auto& rec : log) {
    if (!rec.is_object() || !rec.contains("body") || !rec["body"].is_string()) continue;
    auto body = base::decodeBase64(rec["body"].get<std::string>());
    if (!body) continue;
    auto e = base::jsonParse(*body);
    if (!e || !e->is_object()) continue;
    std::string op = e->value("op", nlohmann::json("")).is_string() ? e->value("op", std::string()) : "";
    std::string subject = e->value("subject", nlohmann::json("")).is_string() ? e->value("subject", std::string()) : "";
    if (op == "genesis" || op == "add") members.insert(subject);
    if (op == "revoke") members.erase(subject);
  }
  return members;
}

void addRelayRoutes(Router& router, State& st) {
  struct failFirst {
    Router& r;
    void add(const char* method, const char* path, Handler h) {
      r.add(method, path, [h = std::move(h)](Request& req) {
        if (auto f = injectedFailure(req)) return *f;
        return h(req);
      });
    }
  } r{router};
  r.add("GET", "/vxm/v1/remote/control", [&st](Request& req) { return controlRoute(st, req); });
  r.add("GET", "/vxm/v1/remote/dial", [&st](Request& req) { return dialRoute(st, req); });
  r.add("GET", "/vxm/v1/remote/accept", [&st](Request& req) { return acceptRoute(st, req); });
  router.add("POST", "/_dev/remote/relay", [&st](Request& req) { return setRelay(st, req); });
  router.add("GET", "/_dev/remote/relay", [&st](Request&) { return showRelay(st); });
}

}  // namespace devservice
