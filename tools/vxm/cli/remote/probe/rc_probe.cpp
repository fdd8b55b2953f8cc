// rc-probe: drives one device's remote-control view word by word (keys, the group log, sealed
// mail), with vxm's settings, until the membership commands take its place. JSON out; a
// failure is "rc-probe: TEXT" on stderr and exit 1.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/ctxio.h"
#include "base/files.h"
#include "base/json.h"
#include "core/client.h"
#include "core/links.h"
#include "core/settings.h"
#include "hx/hx.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/signals.h"
#include "plat/tabio.h"
#include "remote/remote.h"
#include "remote/shared.h"

namespace vxm {
namespace {

const char* const kUsage =
    "usage: rc-probe [--config-dir DIR] WORD\n"
    "  keys [--new] | join NAME KIND | genesis NAME KIND | add JSON | revoke ID | rename ID NAME |\n"
    "  enter | pull | group | known-hosts | verify FILE | seal TO TOPIC DATA | inbox [TOPIC] | take [TOPIC] |\n"
    "  call DEVICE SVC [REQUEST] [--hedged]\n";

struct usageError {};

int64_t nowSec(client& c) {
  auto t = c.now ? c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

nlohmann::ordered_json keysJSON(rcLocal& r) {
  const deviceKeys& k = *r.keys;
  std::string id = k.id();
  return {{"id", id},
          {"fingerprint", rcFingerprint(id)},
          {"noise", base::encodeBase64(k.noiseKey().pub)},
          {"ssh", base::encodeBase64(k.sshPub())},
          {"vault", r.vault->name()}};
}

// The entry that brings this device in: its keys, its name and kind, its proof of its keys.
logEntry selfEntry(rcLocal& r, const std::string& op, const std::string& name, const std::string& kind) {
  const deviceKeys& k = *r.keys;
  logEntry e;
  e.Op = op;
  e.Subject = k.id();
  e.Ts = nowSec(r.c);
  e.Noise = k.noiseKey().pub;
  e.SSH = k.sshPub();
  e.Name = name;
  e.Kind = kind;
  e.Pop = base::ed25519Sign(k.signKey().secret, joinPop(e.Noise, e.SSH, name, kind)).value_or("");
  e.Machine = r.machine();
  return e;
}

base::Error switchOn(rcLocal& r, const std::string& name, const std::string& kind) {
  std::string id = r.keys->id();
  return r.changeState([&](rcState& s) {
    s.On = true;
    s.UserOff = false;
    s.Device = id;
    s.Name = name;
    s.Kind = kind;
  });
}

std::string arg(const std::vector<std::string>& a, size_t i) {
  if (i >= a.size()) throw usageError{};
  return a[i];
}

base::Result<nlohmann::ordered_json> run(client& c, const base::Context& ctx, const std::vector<std::string>& a) {
  const std::string word = arg(a, 0);
  if (word == "verify") {
    auto text = base::readFile(arg(a, 1));
    if (!text) return std::unexpected(text.error());
    auto v = base::jsonParse(*text);
    if (!v) return std::unexpected(v.error());
    auto recs = recordsFrom(*v);
    if (!recs) return std::unexpected(recs.error());
    auto g = verifyLog(*recs);
    if (!g) return std::unexpected(g.error());
    return nlohmann::ordered_json("ok " + std::to_string(g->Records.size()) + " " + g->Head);
  }
  auto opened = openLocal(c);
  if (!opened) return std::unexpected(opened.error());
  rcLocal& r = **opened;
  if (word == "keys") {
    if (a.size() > 1 && a[1] == "--new") {
      auto k = newDeviceKeys();
      if (!k) return std::unexpected(k.error());
      if (auto err = r.vault->save(r.dir, *k)) return std::unexpected(err);
    }
    if (auto err = r.loadKeys()) return std::unexpected(err);
    return keysJSON(r);
  }
  if (auto err = r.loadKeys()) return std::unexpected(base::errorf("this device's keys: {}", err));
  if (word == "join") {
    logEntry e = selfEntry(r, "add", arg(a, 1), arg(a, 2));
    auto out = keysJSON(r);
    out["subject"] = e.Subject;
    out["noise"] = base::encodeBase64(e.Noise);
    out["ssh"] = base::encodeBase64(e.SSH);
    out["name"] = e.Name;
    out["kind"] = e.Kind;
    out["pop"] = base::encodeBase64(e.Pop);
    out["machine"] = e.Machine;
    return out;
  }
  if (word == "genesis") {
    if (!r.grp().Records.empty()) return std::unexpected(base::newError("this device is already in a group"));
    if (auto err = r.appendEntry(ctx, selfEntry(r, "genesis", arg(a, 1), arg(a, 2)))) return std::unexpected(err);
    if (auto err = switchOn(r, arg(a, 1), arg(a, 2))) return std::unexpected(err);
    return nlohmann::ordered_json{{"len", r.grp().Records.size()}, {"head", r.grp().Head}};
  }
  if (word == "add") {
    auto v = base::jsonParse(arg(a, 1));
    if (!v || !v->is_object()) return std::unexpected(base::newError("add: not a join request"));
    auto t = [&](const char* k) { return v->value(k, std::string()); };
    auto b = [&](const char* k) { return base::decodeBase64(t(k)).value_or(""); };
    logEntry e;
    e.Op = "add";
    e.Subject = t("subject");
    e.Ts = nowSec(c);
    e.Noise = b("noise");
    e.SSH = b("ssh");
    e.Name = t("name");
    e.Kind = t("kind");
    e.Pop = b("pop");
    e.Machine = t("machine");
    if (auto err = r.appendEntry(ctx, e)) return std::unexpected(err);
    return nlohmann::ordered_json{{"len", r.grp().Records.size()}, {"head", r.grp().Head}};
  }
  if (word == "revoke" || word == "rename") {
    logEntry e;
    e.Op = word == "revoke" ? "revoke" : "update";
    e.Subject = arg(a, 1);
    e.Ts = nowSec(c);
    if (word == "rename") e.Name = arg(a, 2);
    if (auto err = r.appendEntry(ctx, e)) return std::unexpected(err);
    return nlohmann::ordered_json{{"len", r.grp().Records.size()}, {"head", r.grp().Head}};
  }
  if (word == "enter") {
    nlohmann::json reply;
    if (auto err = r.api(ctx, "GET", "/log", nullptr, &reply)) return std::unexpected(err);
    auto recs = recordsFrom(reply.is_object() ? reply.value("entries", nlohmann::json::array()) : reply);
    if (!recs) return std::unexpected(recs.error());
    auto g = verifyLog(*recs);
    if (!g) return std::unexpected(g.error());
    auto me = g->Devices.find(r.keys->id());
    if (me == g->Devices.end() || me->second.Revoked)
      return std::unexpected(base::newError("the service's group log does not list this device"));
    if (auto err = r.pin(*g)) return std::unexpected(err);
    if (auto err = switchOn(r, me->second.Name, me->second.Kind)) return std::unexpected(err);
    return nlohmann::ordered_json{{"len", g->Records.size()}, {"head", g->Head}};
  }
  if (word == "pull") {
    auto online = r.pull(ctx);
    if (!online) return std::unexpected(online.error());
    return nlohmann::ordered_json{{"online", *online}};
  }
  if (word == "group") {
    group g = r.grp();
    r.reloadState();
    nlohmann::ordered_json devs = nlohmann::ordered_json::array();
    for (const auto& [id, d] : g.Devices)
      devs.push_back({{"id", id}, {"name", d.Name}, {"kind", d.Kind}, {"revoked", d.Revoked}});
    return nlohmann::ordered_json{
        {"len", g.Records.size()}, {"head", g.Head}, {"bad", r.bad()}, {"fork", r.st().Fork}, {"devices", devs}};
  }
  if (word == "known-hosts") {
    auto path = sshKnownHosts(r);
    if (!path) return std::unexpected(path.error());
    return nlohmann::ordered_json(*path);
  }
  if (word == "seal") {
    auto n = r.sealAll(ctx, arg(a, 1), arg(a, 2), arg(a, 3));
    if (!n) return std::unexpected(n.error());
    return nlohmann::ordered_json(*n);
  }
  if (word == "inbox") {
    if (auto err = r.fetchInbox(ctx)) return std::unexpected(err);
    auto mail = r.readInbox(a.size() > 1 ? a[1] : "");
    if (!mail) return std::unexpected(mail.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : *mail) out.push_back(mailJSON(m));
    return out;
  }
  if (word == "take") {
    if (auto err = r.inboxTake(a.size() > 1 ? a[1] : "")) return std::unexpected(err);
    return nlohmann::ordered_json(true);
  }
  throw usageError{};
}

// `call DEVICE SVC [REQUEST] [--hedged]`: the reply on stderr, then standard input to the
// service (its end closes this side) and the service's data to standard output. With
// "--hedged" the opening races staggered tries for up to 30 s, as a move's client opens.
int callMain(client& c, const base::Context& ctx, std::vector<std::string> a) {
  const bool hedged = a.size() > 3 && a.back() == "--hedged";
  if (hedged) a.pop_back();
  auto fail = [](const std::string& text) {
    (void)plat::writeAll(2, "rc-probe: " + text + "\n");
    return 1;
  };
  if (a.size() < 3) throw usageError{};
  auto opened = openLocal(c);
  if (!opened) return fail(opened.error().text());
  rcLocal& r = **opened;
  if (auto err = r.loadKeys()) return fail("this device's keys: " + err.text());
  auto d = r.findDevice(a[1]);
  // A computer lent to this device is called like a member.
  if (!d)
    if (auto shared = sharedDevice(r, a[1])) d = *shared;
  if (!d) return fail(d.error().text());
  rcRequest req;
  if (a.size() > 3) {
    auto v = base::jsonParse(a[3]);
    if (!v) return fail("the request is not JSON: " + v.error().text());
    auto parsed = rcRequest::parse(*v);
    if (!parsed) return fail(parsed.error().text());
    req = std::move(*parsed);
  }
  req.svc = a[2];
  rcReply reply;
  auto conn = hedged ? r.openServiceHedged(ctx, *d, base::Clock::now() + std::chrono::seconds(30), req, &reply)
                     : r.openService(ctx, *d, req, &reply);
  if (!reply.ok && reply.error.empty() && !conn) return fail(conn.error().text());
  (void)plat::writeAll(2, base::jsonEncode(reply.json()) + "\n");
  if (!conn) return 1;
  noiseConn& nc = **conn;
  plat::Event stop;
  // Large pieces each way, so a bulk stream costs few system calls; left unfilled, so a short
  // call touches only the pages its bytes reach.
  constexpr size_t kPiece = 256 << 10;
  // Pipes of 64 KiB, the default, would let a piece in only a quarter at a time, and make the
  // program on the other side wait for each hand-over; nothing to do when they are not pipes.
  (void)plat::setPipeSize(0, 4 * kPiece);
  (void)plat::setPipeSize(1, 4 * kPiece);
  std::jthread input([&nc, &stop] {
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
      int fds[2] = {0, stop.fd()};
      if (plat::pollReadable(fds, -1) != 0) return;
      plat::IoResult n = plat::readSome(0, std::span<char>(buf.get(), kPiece));
      if (n.err || n.n <= 0) break;
      if (nc.write(std::string_view(buf.get(), static_cast<size_t>(n.n)))) return;
    }
    (void)nc.CloseWrite();
  });
  // The channel is read and opened on a thread of its own, a few pieces ahead of standard
  // output, so a slow reader there never holds up the opening.
  base::FdWriter out(1);
  auto copied = base::copyAhead(
      ctx, nc, out, [&nc] { (void)nc.Close(); }, kPiece);
  // Standard input may never end: its reader is told to stop.
  stop.signal();
  input.join();
  (void)nc.Close();
  // A reader of standard output that went away is no failure of the call.
  if (copied.err && !copied.writeFailed) return fail(copied.err.text());
  return 0;
}

}  // namespace
}  // namespace vxm

int main(int argc, char** argv) {
  using namespace vxm;
  plat::ignoreSigpipe();
  installLinks({.desk = &hxDeskLogins()});
  std::vector<std::string> args(argv + 1, argv + argc);
  settings s = settingsFromEnv();
  args = takeConfigDir(std::move(args), s);
  fixRunSettings(s);
  auto c = newClient();
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  try {
    if (!args.empty() && args[0] == "call") {
      int code = callMain(*c, ctx, args);
      cancel();
      return code;
    }
    auto out = run(*c, ctx, args);
    cancel();
    if (!out) {
      (void)plat::writeAll(2, "rc-probe: " + out.error().text() + "\n");
      return 1;
    }
    std::string text = out->is_string() ? out->get<std::string>() : base::jsonEncode(*out);
    (void)plat::writeAll(1, text + "\n");
    return 0;
  } catch (const usageError&) {
    (void)plat::writeAll(2, kUsage);
    return 2;
  }
}
