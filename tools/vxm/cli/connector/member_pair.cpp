// The two ways into the group that need no waiting on the service: the first device starts
// the log, and a member adds a new device that proves a one-time code inside a Noise channel
// through the relay (`vxm remote add` there, `vxm remote on --code` here).
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const base::Error errNotAdded = base::newError("not added");
const char* const kCodeFailed = "that code did not work; check it, or start again on the other device";
constexpr int kCodeSymbols = 12;
constexpr int kCodeAttempts = 5;
constexpr auto kCodeLife = 300s;
constexpr size_t kJoinRequestMax = 8192;

base::Error notAdded(const base::Error& cause) {
  return base::wrapError("not added: " + cause.text(), {errNotAdded, cause});
}

// What the person is asked to confirm: the device that proved the code, and the entries an
// approval would replace (machine ids are the joiner's own claim, so they are shown).
struct confirmAsk {
  std::string name, kind, fingerprint, replaces;
};
using confirmFn = std::function<bool(const confirmAsk&)>;

// The answer written to the joining device; a write failure is the attempt's error.
base::Error answer(base::Writer& w, const nlohmann::ordered_json& v) { return writeJSONLine(w, v); }

struct attemptResult {
  std::string name;
  bool appended = false;  // the add entry is in the log, whatever came after
};

base::Result<attemptResult> approveOne(rcLocal& r, const base::Context& ctx, const rcStreamPtr& raw,
                                       const std::string& key, base::Clock::duration left, const confirmFn& confirm) {
  raw->setDeadline(base::Clock::now() + left);
  group held = r.grp();
  auto hs = noiseHandshake(raw, false, r.keys->noiseKey(), key, static_cast<int64_t>(held.Records.size()), held.Head);
  if (!hs) return std::unexpected(hs.error());
  noiseConn& conn = *hs->conn;
  nlohmann::json line;
  if (auto err = readJSONLine(conn, line, kJoinRequestMax)) return std::unexpected(err);
  auto q = rcJoinReq::parse(line);
  if (!q || !popValid(q->id, q->noise, q->ssh, q->name, q->kind, q->pop)) {
    (void)answer(conn, {{"error", "bad proof of keys"}});
    return std::unexpected(base::newError("bad proof of keys"));
  }
  if (q->noise != conn.peer) {
    (void)answer(conn, {{"error", "keys do not match the handshake"}});
    return std::unexpected(base::newError("keys do not match the handshake"));
  }
  confirmAsk ask{q->name, q->kind, rcFingerprint(q->id), r.replacesName(q->id, q->machine, q->kind)};
  if (!confirm(ask)) {
    (void)answer(conn, {{"error", "the person on the other device said no"}});
    return std::unexpected(errNotAdded);
  }
  if (auto err = r.appendEntry(ctx, addEntryFor(r.c, *q))) {
    (void)answer(conn, {{"error", "could not write the group log: " + err.text()}});
    return std::unexpected(notAdded(err));
  }
  attemptResult res{rcClean(q->name), true};
  (void)replaceOld(r, ctx, q->id, q->machine, q->kind);
  pushHeads(r, ctx);
  // The device is in the group from here on; a lost answer only makes the other side read
  // the log itself.
  (void)answer(conn, {{"entries", recordsJSON(r.grp().Records)}});
  (void)conn.Close();
  return res;
}

base::Result<std::string> approveDevice(rcLocal& r, const base::Context& ctx,
                                        const std::function<void(const std::string&)>& show, const confirmFn& confirm) {
  if (auto err = r.loadKeys()) return std::unexpected(err);
  {
    group g = r.grp();
    auto it = g.Devices.find(r.keys->id());
    if (it == g.Devices.end() || it->second.Revoked)
      return std::unexpected(base::newError("this device is not in a group"));
  }
  auto code = newCode(kCodeSymbols);
  if (!code) return std::unexpected(code.error());
  std::string key = pairingKey(*code);
  show(showCode(*code));
  auto deadline = base::Clock::now() + kCodeLife;
  // Every handshake counts, whatever failed in it: the code only feeds the pre-shared key, so
  // a few tries are all an online guesser gets.
  for (int attempts = 0;; attempts++) {
    if (attempts >= kCodeAttempts)
      return std::unexpected(base::newError("too many wrong attempts; that code is dead. Start again"));
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) return std::unexpected(base::newError("the code expired; start again"));
    auto [sub, cancel] = base::withTimeout(ctx, left);
    auto raw = r.upgrade(sub, "pair?role=approve", left);
    if (!raw) {
      cancel();
      return std::unexpected(raw.error());
    }
    auto got = approveOne(r, sub, *raw, key, left, confirm);
    (*raw)->close();
    cancel();
    if (got) return got->name;
    if (base::is(got.error(), errNotAdded)) return std::unexpected(got.error());
    if (ctx.done()) return std::unexpected(ctx.err());
  }
}

}  // namespace

base::Error ensureKeys(rcLocal& r) {
  base::Error err = r.loadKeys();
  if (!err) return {};
  if (!base::is(err, errNoDeviceKeys)) return err;
  auto k = newDeviceKeys();
  if (!k) return k.error();
  std::string sealed = r.dir + "/sealed.bin";
  if (pathExists(sealed))
    (void)plat::renamePath(sealed, r.dir + "/sealed-unopened-" + std::to_string(unixNow(r.c)) + ".bin");
  if (auto e = r.vault->save(r.dir, *k)) return e;
  auto back = r.vault->load(r.dir);
  if (!back || back->id() != k->id()) return base::newError("the keychain did not keep the device keys");
  return r.loadKeys();
}

base::Error startGroup(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind) {
  if (auto err = ensureKeys(r)) return err;
  rcJoinReq self = ownJoinReq(r, name, kind);
  logEntry e = addEntryFor(r.c, self);
  e.Op = "genesis";
  auto rec = signEntry(*r.keys, group{}, e);
  if (!rec) return rec.error();
  auto g = verifyLog({*rec});
  if (!g) return g.error();
  nlohmann::json body =
      nlohmann::ordered_json{{"body", base::encodeBase64(rec->Body)}, {"sig", base::encodeBase64(rec->Sig)}};
  if (auto err = r.api(ctx, "POST", "/log", &body, nullptr)) return err;
  return r.pin(*g);
}

namespace {

// The joiner's way out when the answer was lost: the log itself says whether it got in.
base::Error enterFromLog(rcLocal& r, const base::Context& ctx, const base::Error& otherwise) {
  nlohmann::json reply;
  if (r.api(ctx, "GET", "/log", nullptr, &reply)) return otherwise;
  auto recs = recordsFrom(reply.is_object() ? reply.value("entries", nlohmann::json::array()) : reply);
  if (!recs) return otherwise;
  auto g = verifyLog(*recs);
  if (!g) return otherwise;
  auto it = g->Devices.find(r.keys->id());
  if (it == g->Devices.end() || it->second.Revoked) return otherwise;
  return r.pin(*g);
}

}  // namespace

base::Error joinGroup(rcLocal& r, const base::Context& ctx, const std::string& code, const std::string& name,
                      const std::string& kind) {
  auto norm = normalizeCode(code, kCodeSymbols);
  if (!norm) return norm.error();
  std::string key = pairingKey(*norm);
  if (auto err = ensureKeys(r)) return err;
  sayErr(r.c, fmt::format("This device's fingerprint: {}. The device approving it must show the same.\n",
                          rcFingerprint(r.keys->id())));
  auto raw = r.upgrade(ctx, "pair?role=join", 30s);
  if (!raw) return raw.error();
  rcStreamPtr s = *raw;
  struct closer {
    rcStreamPtr s;
    ~closer() { s->close(); }
  } closeAtEnd{s};
  s->setDeadline(base::Clock::now() + 180s);
  auto hs = noiseHandshake(s, true, r.keys->noiseKey(), key, 0, "");
  if (!hs) return base::newError(kCodeFailed);
  noiseConn& conn = *hs->conn;
  if (auto err = writeJSONLine(conn, ownJoinReq(r, name, kind).json())) return base::newError(kCodeFailed);
  nlohmann::json line;
  if (auto err = readJSONLine(conn, line, kResultLineMax)) return enterFromLog(r, ctx, base::newError(kCodeFailed));
  auto reply = rcJoinReply::parse(line);
  if (!reply) return enterFromLog(r, ctx, base::newError(kCodeFailed));
  if (!reply->error.empty()) return base::newError(rcClean(reply->error));
  auto g = verifyLog(reply->entries);
  if (!g) return base::errorf("the group log is bad: {}", g.error());
  auto it = g->Devices.find(r.keys->id());
  if (it == g->Devices.end() || it->second.Revoked) return base::newError("the other device did not add this one");
  return r.pin(*g);
}

void writeAddState(const std::string& folder, const nlohmann::json& v) {
  (void)plat::makeFolders(folder, 0700);
  (void)writeAtomic(folder + "/add.json", base::jsonEncode(v), 0600);  // keys sorted
}

bool askAddDir(const base::Context& ctx, const std::string& folder, const std::string& name, const std::string& kind,
               const std::string& fingerprint, const std::string& replaces) {
  std::string answerPath = folder + "/add.answer";
  (void)plat::removeFile(answerPath);
  nlohmann::json v{
      {"fingerprint", fingerprint}, {"kind", rcClean(kind)}, {"name", rcClean(name)}, {"state", "confirm"}};
  if (!replaces.empty()) v["replaces"] = replaces;
  writeAddState(folder, v);
  auto until = base::Clock::now() + kCodeLife;
  while (base::Clock::now() < until) {
    if (auto text = base::readFile(answerPath, 4096)) {
      (void)plat::removeFile(answerPath);
      return base::trimSpace(*text) == "yes";
    }
    if (ctx.waitFor(200ms)) return false;
  }
  return false;
}

namespace {

base::Error cmdAdd(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  if (auto err = r.requireMember()) return err;
  if (auto p = r.pull(ctx); !p && !base::is(p.error(), errLogContradicts)) return p.error();
  rcArgs a = readArgs(args, {"--expect", "--confirm-dir"});
  std::optional<std::string> dir = a.get("--confirm-dir");
  base::TaskGroup watcher(ctx);
  if (dir) {
    (void)plat::removeFile(*dir + "/add.cancel");
    std::string folder = *dir;
    watcher.go([folder](const base::Context& wctx) {
      while (!wctx.waitFor(200ms)) {
        if (pathExists(folder + "/add.cancel")) {
          (void)plat::removeFile(folder + "/add.cancel");
          writeAddState(folder, {{"error", "Cancelled. That code no longer works."}, {"state", "error"}});
          std::_Exit(3);
        }
      }
    });
  }
  auto show = [&](const std::string& code) {
    if (dir) writeAddState(*dir, {{"code", code}, {"expires_in", 300}, {"state", "code"}});
    else if (a.has("--json"))
      (void)printJSON(*r.c.stdout_, nlohmann::ordered_json{{"code", code}, {"expires_in", 300}});
    else
      say(r.c, fmt::format("On the new device, turn remote control on and type this code:\n\n    {}\n\nIt works once, "
                           "for 5 minutes. Only type it on your own device.\n",
                           code));
  };
  auto confirm = [&](const confirmAsk& ask) {
    if (a.has("--yes")) return true;
    if (dir) return askAddDir(ctx, *dir, ask.name, ask.kind, ask.fingerprint, ask.replaces);
    if (auto want = a.get("--expect")) return *want == ask.fingerprint;
    std::string q = fmt::format(
        "The new device must show the same fingerprint.\nAdd {} ({}, {}) to your group? It will be able to drive "
        "your devices.{} [y/N] ",
        base::quote(ask.name), rcClean(ask.kind), ask.fingerprint,
        ask.replaces.empty() ? "" : " It replaces " + ask.replaces + ".");
    auto line = promptLine(*r.c.stdin_, *r.c.stdout_, q);
    return line && (*line == "y" || *line == "Y");
  };
  auto added = approveDevice(r, ctx, show, confirm);
  watcher.stop();
  if (!added) {
    if (dir) writeAddState(*dir, {{"error", added.error().text()}, {"state", "error"}});
    return added.error();
  }
  if (dir) writeAddState(*dir, {{"name", *added}, {"state", "done"}});
  say(r.c, fmt::format("Added {}.\n", *added));
  return {};
}

}  // namespace

void addPairVerbs(std::map<std::string, rcVerbRow>& t) { t["add"] = {cmdAdd, true}; }

}  // namespace vxm
