// Lending a computer of the group to someone else's device: `vxm remote grant` (a one-time code
// that both sides turn into a relay room and a pre-shared key, the handshake between the member
// and the grantee, the grantee's list), and the people's front end on top of it: `share`,
// `shares`, `unshare` and `people`.
#include <ctime>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/grants.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "member.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "remote/shared.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Marks an outcome that must not be retried. grantNew looks for it with base::is after a failed
// attempt: a match ends the verb, while other failures leave the code usable for the next attempt.
const base::Error errNotAdded = base::newError("not added");
constexpr int kShareCodeSymbols = 16;
// Counts attempts with one code, inside the five minutes of kShareCodeLife; whichever limit is
// reached first ends the code.
constexpr int kShareAttempts = 5;
constexpr auto kShareCodeLife = 300s;
// Limits on one line from the other side: 8192 bytes for the request the member reads, and 1 << 20
// = 1048576 bytes for the answer the grantee reads.
constexpr size_t kGrantRequestMax = 8192;
constexpr size_t kGrantReplyMax = 1 << 20;
// One text for a failed handshake, an unreadable answer and a share record that does not parse, so
// grantAccept reports these cases alike.
const char* const kCodeDidNotWork = "that code did not work; check it, or ask for a new one";
const char* const kGrantNewUsage = "usage: vxm remote grant new DEVICE --scope sessions|shell --for 2h";

// Keeps errNotAdded inside the longer text, so base::is still finds it. grantOne uses this after
// the person has agreed, where another attempt would ask them again.
base::Error notAdded(const std::string& text) { return base::wrapError("not added: " + text, {errNotAdded}); }

// Uses the time zone of the computer running the verb, so the two people may read different clock
// times for the same expiry.
std::string localRFC1123(int64_t t) {
  std::time_t at = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&at, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return buf;
}

// A missing key and a value of another type both give an empty string, so callers have one case to
// test and odd input raises no type error.
std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The grantee's request inside the channel.
struct grantReq {
  // The noise and pop fields hold raw bytes here and become base64 in the JSON; id and name travel
  // unchanged.
  std::string id, noise, name, pop;
  nlohmann::ordered_json json() const {
    return {{"id", id}, {"noise", base::encodeBase64(noise)}, {"name", name}, {"pop", base::encodeBase64(pop)}};
  }
  // Checks the shape only: base64 that does not decode refuses the request, while a missing id or
  // name becomes an empty string. Key length and signature are left to grantOne.
  static std::optional<grantReq> parse(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    grantReq q;
    q.id = textOf(v, "id");
    q.name = textOf(v, "name");
    auto noise = base::decodeBase64(textOf(v, "noise"));
    auto pop = base::decodeBase64(textOf(v, "pop"));
    if (!noise || !pop) return std::nullopt;
    q.noise = *noise;
    q.pop = *pop;
    return q;
  }
};

// What the member asked for on the command line.
struct grantAsk {
  groupDevice device;
  std::string scope;
  // Counted from the moment the grant is made, not from when the code was shown: with --for 2h, a
  // code accepted after four minutes still gives 7200 seconds.
  std::chrono::seconds life{};
  rcArgs args;
};

// The member's side of one attempt. The order matters: check the proof, ask the person, store the
// grant on the device, route it at the service, and only then send the record, so a grantee who
// receives one can use it at both places.
base::Result<rcGrant> grantOne(rcLocal& r, const base::Context& ctx, const rcStreamPtr& raw, const std::string& key,
                               const std::string& room, const grantAsk& ask) {
  // Without a deadline, a peer that joins the room and stays silent would hold the attempt open.
  raw->setDeadline(base::Clock::now() + kShareCodeLife);
  // The key comes from the code, so the handshake shows that the peer knows the code but not yet
  // who the peer is. The member passes false here and the grantee true.
  auto hs = noiseHandshake(raw, false, r.keys->noiseKey(), key, 0, "");
  if (!hs) return std::unexpected(hs.error());
  noiseConn& conn = *hs->conn;
  // The write's result is dropped because the attempt has already failed, and a peer that has gone
  // must not hide the first error.
  auto answer = [&](const std::string& error) { (void)writeJSONLine(conn, nlohmann::ordered_json{{"error", error}}); };
  nlohmann::json line;
  if (auto err = readJSONLine(conn, line, kGrantRequestMax)) return std::unexpected(err);
  auto q = grantReq::parse(line);
  // The grantee has no SSH key of its own here: its proof covers an empty one.
  auto pub = q ? logPub(q->id) : std::unexpected(base::newError("no request"));
  // The signature under q->id covers the Noise key, the name and the word "grantee", and the Noise
  // key must also equal the one the channel's peer used. Without that last test, a signed request
  // could arrive over a channel belonging to a different key.
  if (!q || !pub || q->noise.size() != 32 ||
      !base::ed25519Verify(*pub, joinPop(q->noise, "", q->name, "grantee"), q->pop) ||
      !base::constantTimeEqual(q->noise, conn.peer)) {
    answer("bad proof of keys");
    return std::unexpected(base::newError("bad proof of keys"));
  }
  // The member's --name wins over the name the grantee sent. The signature was checked against the
  // grantee's own name above, so the override does not disturb it.
  std::string name = ask.args.get("--name").value_or(q->name);
  std::string fingerprint = rcFingerprint(q->id);
  bool yes;
  // The first option present decides: --expect, then --confirm-dir, then --yes, then the prompt. A
  // mismatch with --expect is a refusal, even when --yes is given too.
  if (auto want = ask.args.get("--expect")) {
    yes = *want == fingerprint;
  } else if (auto dir = ask.args.get("--confirm-dir")) {
    yes = askAddDir(ctx, *dir, name, "person", fingerprint, "");
  } else if (ask.args.has("--yes")) {
    yes = true;
  } else {
    auto reply =
        promptLine(*r.c.stdin_, *r.c.stdout_,
                   fmt::format("Share {} with {} (key {}), {}, for {}? [y/N] ", rcClean(ask.device.Name),
                               base::quote(rcClean(name)), fingerprint, ask.scope, base::durationText(ask.life)));
    // Consent is exactly "y" or "Y"; "yes", an empty line and a failed read all count as no.
    yes = reply && (*reply == "y" || *reply == "Y");
  }
  if (!yes) {
    answer("the person sharing said no");
    return std::unexpected(errNotAdded);
  }
  // Twelve bytes give 24 hex characters, the length grantIDValid requires on the device.
  auto idBytes = base::randomBytes(12);
  rcGrant g;
  g.ID = base::encodeHex(idBytes);
  g.Key = q->id;
  g.Noise = q->noise;
  g.Name = name;
  g.Scope = ask.scope;
  g.Created = unixNow(r.c);
  // For example, Created 1000000 with a life of 2h gives Expires 1007200.
  g.Expires = g.Created + ask.life.count();
  // This has to be the calling member's own id: addGrant refuses a share whose maker is not the
  // caller.
  g.By = r.keys->id();

  rcRequest add;
  add.svc = "grant-add";
  // Goes through text to turn the ordered document into the plain json type.
  add.meta = nlohmann::json::parse(g.json().dump());
  nlohmann::json out;
  // The device comes before the service because it is the one that enforces the share. When this
  // call fails, nothing has been asked of the service yet.
  if (auto err = r.callService(ctx, ask.device, out, add)) {
    answer("could not reach the device being shared: " + err.text());
    return std::unexpected(notAdded(fmt::format("{} is not reachable: {}", ask.device.Name, err.text())));
  }
  nlohmann::json route{{"room", room},
                       {"device", ask.device.ID},
                       {"grant", g.ID},
                       {"expires", g.Expires},
                       {"scope", g.Scope},
                       {"device_name", ask.device.Name},
                       {"person", ask.args.get("--person").value_or("")}};
  if (auto err = r.api(ctx, "POST", "/grant", &route, nullptr)) {
    // The device already holds the grant at this point, so it is asked to drop it again. That
    // call's result is ignored; the error reported is the service's, which is the cause.
    rcRequest back;
    back.svc = "grant-revoke";
    back.id = g.ID;
    nlohmann::json ignored;
    (void)r.callService(ctx, ask.device, ignored, back);
    answer("the server would not route it: " + err.text());
    return std::unexpected(notAdded(err.text()));
  }
  rcShared s;
  s.Grant = g.ID;
  s.Device = ask.device.ID;
  // This is the key of the device being shared, whereas Noise in the grant is the grantee's key.
  s.Noise = ask.device.Noise;
  s.SSH = ask.device.SSH;
  s.Name = ask.device.Name;
  s.Scope = g.Scope;
  s.Expires = g.Expires;
  (void)writeJSONLine(conn, nlohmann::ordered_json{{"shared", s.json()}});
  (void)conn.Close();
  return g;
}

// Checks the arguments, the device and the keys before showing a code, then serves that one code
// until an attempt succeeds, the person refuses, or time or attempts run out.
base::Error grantNew(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  grantAsk ask;
  ask.args = readArgs(args, {"--scope", "--for", "--name", "--confirm-dir", "--person", "--expect"});
  const rcArgs& a = ask.args;
  ask.scope = a.get("--scope").value_or("");
  std::string forText = a.get("--for").value_or("");
  if (a.pos.size() != 1 || (ask.scope != "sessions" && ask.scope != "shell") || forText.empty())
    return base::newError(kGrantNewUsage);
  auto life = parseGrantLife(forText);
  if (!life) return life.error();
  ask.life = *life;
  auto dev = resolveDevice(r, ctx, a.pos[0]);
  if (!dev) return dev.error();
  // A device with Grant set is itself lent to this member, so it cannot be lent on.
  if (!dev->Grant.empty() || dev->Kind == "iphone" || dev->Kind == "android" || dev->Kind == "web")
    return base::newError("only a computer in your own group can be shared");
  ask.device = *dev;
  // grantOne uses r.keys without testing it, so the keys must be loaded before the loop.
  if (auto err = r.loadKeys()) return err;
  auto code = newCode(kShareCodeSymbols);
  if (!code) return code.error();
  // Both values come from the code alone, so a grantee who enters the same code reaches the same
  // room with the same key. The room goes into the request's address; the key is used for the
  // handshake.
  std::string key = pairingKey(*code), room = grantRoom(*code);
  std::optional<std::string> dir = a.get("--confirm-dir");
  // With --confirm-dir the state file carries the progress: "code" now, "done" or "error" later.
  // It takes the place of showing the code, even with --json, though the final result is still
  // printed.
  if (dir) writeAddState(*dir, {{"code", showCode(*code)}, {"expires_in", 300}, {"state", "code"}});
  else if (a.has("--json"))
    (void)printJSON(*r.c.stdout_, nlohmann::ordered_json{{"code", showCode(*code)}, {"expires_in", 300}});
  else
    say(r.c, fmt::format("Give this code to the person you are sharing {} with, by a way you trust:\n\n    {}\n\nThey "
                         "run: vxm remote grant accept CODE\nIt works once, for 5 minutes.\n",
                         rcClean(ask.device.Name), showCode(*code)));
  // One deadline covers all attempts together: if the first takes 200 seconds, the next has at
  // most 100 left.
  auto deadline = base::Clock::now() + kShareCodeLife;
  for (int attempt = 0; attempt < kShareAttempts; attempt++) {
    auto left = deadline - base::Clock::now();
    if (left <= base::Clock::duration::zero()) break;
    auto [sub, cancel] = base::withTimeout(ctx, left);
    // Failing to open the room ends the verb at once, unlike a failed handshake, which only uses
    // up an attempt.
    auto raw = r.upgrade(sub, "pair?role=approve&room=" + room, left);
    if (!raw) {
      cancel();
      return raw.error();
    }
    // Passing sub rather than ctx makes the calls to the device and the service end with the
    // code's deadline too.
    auto got = grantOne(r, sub, *raw, key, room, ask);
    (*raw)->close();
    cancel();
    if (got) {
      if (dir)
        writeAddState(*dir, {{"expires", got->Expires}, {"grant", got->ID}, {"name", got->Name}, {"state", "done"}});
      if (a.has("--json"))
        return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"grant", got->ID},
                                                              {"name", got->Name},
                                                              {"device", ask.device.Name},
                                                              {"scope", got->Scope},
                                                              {"expires", got->Expires}});
      say(r.c, fmt::format("Shared {} with {} until {} ({}).\n", rcClean(ask.device.Name), rcClean(got->Name),
                           localRFC1123(got->Expires), rcClean(got->Scope)));
      return {};
    }
    if (base::is(got.error(), errNotAdded)) {
      if (dir) writeAddState(*dir, {{"error", got.error().text()}, {"state", "error"}});
      return got.error();
    }
    // ctx belongs to the caller and sub to the attempt. When only sub has run out, the loop goes
    // round and its own time test ends it.
    if (ctx.done()) return ctx.err();
  }
  if (dir) writeAddState(*dir, {{"error", "That code is dead. Start again."}, {"state", "error"}});
  return base::newError("that code is dead; start again");
}

// The grantee's side: derive room and key from the code, shake hands, send the signed request,
// then wait for one line holding either a reason or the share, which is stored locally.
base::Error grantAccept(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--name", "--code-file"});
  std::vector<std::string> codes = a.pos;
  if (auto file = a.get("--code-file")) {
    // The file is removed before the read's result is looked at, so a failed read does not skip
    // the removal.
    auto text = base::readFile(*file, 4096);
    (void)plat::removeFile(*file);
    if (!text) return text.error();
    // A code from the file replaces any given as an argument; trimming drops the newline that
    // usually ends a text file.
    codes = {std::string(base::trimSpace(*text))};
  }
  if (codes.size() != 1) return base::newError("usage: vxm remote grant accept CODE [--name YOUR-NAME]");
  auto code = normalizeCode(codes[0], kShareCodeSymbols);
  if (!code) return code.error();
  std::string key = pairingKey(*code), room = grantRoom(*code);
  if (auto err = ensureKeys(r)) return err;
  sayErr(r.c, fmt::format("This device's fingerprint: {}. Whoever is sharing with you must see the same.\n",
                          rcFingerprint(r.keys->id())));
  std::string name = a.get("--name").value_or(r.st().Name);
  if (name.empty()) name = defaultDeviceName();
  auto raw = r.upgrade(ctx, "pair?role=join&room=" + room, 30s);
  if (!raw) return raw.error();
  rcStreamPtr s = *raw;
  // Closes the stream on every return below, including the early error returns.
  struct closer {
    rcStreamPtr s;
    ~closer() { s->close(); }
  } closeAtEnd{s};
  // Allows three minutes because the answer comes only after the person sharing has decided and
  // the device and the service have been called.
  s->setDeadline(base::Clock::now() + 180s);
  auto hs = noiseHandshake(s, true, r.keys->noiseKey(), key, 0, "");
  if (!hs) return base::newError(kCodeDidNotWork);
  noiseConn& conn = *hs->conn;
  grantReq q;
  q.id = r.keys->id();
  q.noise = r.keys->noiseKey().pub;
  q.name = name;
  // The signed parts and their order must match what grantOne verifies, the empty part included; a
  // change on one side alone ends in "bad proof of keys".
  auto pop = base::ed25519Sign(r.keys->signKey().secret, joinPop(q.noise, "", q.name, "grantee"));
  if (!pop) return pop.error();
  q.pop = *pop;
  if (auto err = writeJSONLine(conn, q.json())) return err;
  nlohmann::json line;
  if (readJSONLine(conn, line, kGrantReplyMax) || !line.is_object()) return base::newError(kCodeDidNotWork);
  // The reason is text from the other side, so it passes through rcClean before it reaches the
  // terminal.
  if (std::string why = textOf(line, "error"); !why.empty()) return base::newError(rcClean(why));
  auto shared = line.contains("shared") ? rcShared::parse(line["shared"]) : std::unexpected(base::newError("none"));
  if (!shared) return base::newError(kCodeDidNotWork);
  // Stored before success is printed, so a failed save is reported as an error although the device
  // already holds the grant.
  if (auto err = changeShared(r, [&](std::vector<rcShared>& list) { list.push_back(*shared); })) return err;
  if (a.has("--json")) return printJSON(*r.c.stdout_, shared->json());
  say(r.c, fmt::format("{} is shared with you until {} ({}). Try: vxm remote sessions {}\n", rcClean(shared->Name),
                       localRFC1123(shared->Expires), rcClean(shared->Scope), deviceSlug(shared->Name)));
  return {};
}

// "shared_with_me" comes from this computer in both cases. "grants" comes from the named device,
// or from this computer's own file when no device is named.
base::Error grantList(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  nlohmann::ordered_json mine = nlohmann::ordered_json::array();
  for (const auto& s : sharedLive(r)) mine.push_back(s.json());
  nlohmann::ordered_json grants = nlohmann::ordered_json::array();
  if (!a.pos.empty()) {
    auto dev = resolveDevice(r, ctx, a.pos[0]);
    if (!dev) return dev.error();
    rcRequest req;
    req.svc = "grant-list";
    nlohmann::json out;
    if (auto err = r.callService(ctx, *dev, out, req)) return err;
    // On a changeable document, [] adds a null for a missing key, so the is_array test also covers
    // an answer without "grants".
    if (out.is_object() && out["grants"].is_array()) grants = nlohmann::ordered_json::parse(out["grants"].dump());
  } else {
    for (const auto& g : liveGrants(readGrants(r), unixNow(r.c))) grants.push_back(g.json());
  }
  return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"shared_with_me", mine}, {"grants", grants}});
}

// Leaves the device a sealed revocation for when it next fetches its mail.
base::Error leaveRevocation(rcLocal& r, const base::Context& ctx, const std::string& device, const std::string& id) {
  // The topic's prefix must stay the one applyGrantMail looks for; the body carries the id that it
  // then ends.
  auto sent = r.sealAll(ctx, device, "rc.grant-revoke." + id, id);
  return sent ? base::Error() : sent.error();
}

// Asks the device first, then tells the service whatever the device said. If the device call
// failed, a sealed message is left for it, and failing to leave that message is the error
// returned.
base::Error grantRevoke(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 2) return base::newError("usage: vxm remote grant revoke DEVICE GRANT");
  if (auto err = r.requireMember()) return err;
  auto dev = resolveDevice(r, ctx, a.pos[0]);
  if (!dev) return dev.error();
  const std::string& id = a.pos[1];
  rcRequest req;
  req.svc = "grant-revoke";
  req.id = id;
  nlohmann::json out;
  base::Error asked;
  {
    // The limit keeps a device that is switched off from holding up the service call and the
    // message below.
    auto [sub, cancel] = base::withTimeout(ctx, 15s);
    asked = r.callService(sub, *dev, out, req);
    cancel();
  }
  nlohmann::json body{{"grant", id}};
  (void)r.api(ctx, "POST", "/grant/revoke", &body, nullptr);
  if (!asked) {
    say(r.c, "Revoked. Their connections and the sessions they started on that device have ended.\n");
    return {};
  }
  if (auto err = leaveRevocation(r, ctx, dev->ID, id))
    return base::errorf("{} did not answer and the message could not be left: {}", rcClean(dev->Name), err);
  say(r.c, fmt::format("{} did not answer. It will hear when it next comes on, and the server has stopped routing the "
                       "grant.\n",
                       rcClean(dev->Name)));
  return {};
}

// Forgets the share on the grantee's side only; neither the device nor the service is told. An id
// that is not in the list removes nothing.
base::Error grantDrop(rcLocal& r, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote grant drop GRANT");
  const std::string id = a.pos[0];
  return changeShared(
      r, [&](std::vector<rcShared>& list) { std::erase_if(list, [&](const rcShared& s) { return s.Grant == id; }); });
}

base::Error cmdGrant(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  std::string verb = args.empty() ? "" : args[0];
  // Stepping past begin() is not allowed on an empty vector, so that case builds an empty range
  // from end() twice.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (verb == "new") return grantNew(r, ctx, rest);
  if (verb == "accept") return grantAccept(r, ctx, rest);
  if (verb == "list") return grantList(r, ctx, rest);
  if (verb == "revoke") return grantRevoke(r, ctx, rest);
  if (verb == "drop") return grantDrop(r, rest);
  return base::newError("usage: vxm remote grant new|accept|list|revoke|drop");
}

// ---- sharing with people

base::Error cmdShare(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  // Turns a person and an end time into the arguments of grantNew, which then does the whole
  // exchange.
  rcArgs a = readArgs(args, {"--with", "--for", "--until", "--scope", "--confirm-dir"});
  std::string with = a.get("--with").value_or("");
  if (a.pos.size() != 1 || with.empty())
    return base::newError(
        "usage: vxm remote share DEVICE --with PERSON (--for 1h | --for 1d | --until 2026-11-30) [--scope "
        "sessions|shell]");
  auto now = r.c.now ? r.c.now() : std::chrono::system_clock::now();
  // The life comes back as text because it is passed on as --for; the limit of 30 days is applied
  // when grantNew parses it.
  auto life = parseShareLife(now, a.get("--for").value_or(""), a.get("--until").value_or(""),
                             a.get("--for").has_value(), a.get("--until").has_value());
  if (!life) return life.error();
  socialCLI s{r.c};
  auto person = s.person(ctx, with);
  if (!person) return person.error();
  // The scope falls back to "sessions", the narrower of the two. The default has to be filled in
  // here because grantNew refuses a missing scope.
  std::vector<std::string> next = {a.pos[0],     "--scope",  a.get("--scope").value_or("sessions"),
                                   "--for",      *life,      "--name",
                                   person->name, "--person", person->id};
  if (a.has("--yes")) next.push_back("--yes");
  if (a.has("--json")) next.push_back("--json");
  if (auto dir = a.get("--confirm-dir")) next.insert(next.end(), {"--confirm-dir", *dir});
  return grantNew(r, ctx, next);
}

base::Error cmdShares(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  socialCLI s{r.c};
  nlohmann::json out;
  if (auto err = s.call(ctx, "GET", "/api/social/shares", nullptr, &out)) return err;
  if (!out.is_object()) out = nlohmann::json::object();
  // value() covers a missing key only; a null or another type comes back as it is, hence the two
  // is_array tests below.
  nlohmann::json mine = out.value("mine", nlohmann::json::array()), toMe = out.value("to_me", nlohmann::json::array());
  if (!mine.is_array()) mine = nlohmann::json::array();
  if (!toMe.is_array()) toMe = nlohmann::json::array();
  if (a.has("--json")) return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"mine", mine}, {"to_me", toMe}});
  // Values that are not strings are shown as their JSON text, so an absent field prints as null.
  auto plain = [](const nlohmann::json& v) { return rcClean(v.is_string() ? v.get<std::string>() : v.dump()); };
  std::string text;
  auto rows = [&](const nlohmann::json& list, const char* other) {
    for (const auto& rec : list) {
      if (!rec.is_object()) continue;
      auto when = rec.value("not_after", nlohmann::json(0));
      // A "not_after" that is missing or not a number counts as 0, the start of 1970.
      std::time_t at = when.is_number() ? static_cast<std::time_t>(when.get<double>()) : 0;
      std::tm tm{};
      localtime_r(&at, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%b %e %H:%M", &tm);
      nlohmann::json who = rec.value(other, nlohmann::json::object());
      text += fmt::format("  {}  {}  {}  {}  until {}  {}\n", rcClean(textOf(rec, "id")),
                          plain(rec.value("device_name", nlohmann::json())),
                          plain(rec.value("scope", nlohmann::json())), plain(rec.value("state", nlohmann::json())), buf,
                          who.is_object() ? plain(who.value("name", nlohmann::json())) : plain(nlohmann::json()));
    }
  };
  text += "Yours, shared with others:\n";
  rows(mine, "with");
  text += "Shared with you:\n";
  rows(toMe, "from");
  say(r.c, text);
  return {};
}

base::Error cmdUnshare(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote unshare ID");
  const std::string id = a.pos[0];
  socialCLI s{r.c};
  nlohmann::json out;
  // A failed fetch does not stop the verb: the list only serves to reach the device directly, and
  // the service's revocation below still runs.
  if (s.call(ctx, "GET", "/api/social/shares", nullptr, &out) || !out.is_object()) out = nlohmann::json::object();
  nlohmann::json mine = out.value("mine", nlohmann::json::array());
  // requireMember returns an error for a non-member, so the loop runs for members only. Someone
  // ending a share lent to them goes straight to the service.
  if (mine.is_array() && !r.requireMember()) {
    group g = r.grp();
    for (const auto& rec : mine) {
      if (!rec.is_object() || textOf(rec, "id") != id) continue;
      auto dev = g.Devices.find(textOf(rec, "device"));
      if (dev == g.Devices.end() || dev->second.Revoked) continue;
      rcRequest req;
      req.svc = "grant-revoke";
      req.id = id;
      nlohmann::json answer;
      auto [sub, cancel] = base::withTimeout(ctx, 15s);
      base::Error err = r.callService(sub, dev->second, answer, req);
      cancel();
      // A device that did not answer gets the sealed message instead, as in grantRevoke.
      if (err) (void)leaveRevocation(r, ctx, dev->second.ID, id);
    }
  }
  nlohmann::json empty = nlohmann::json::object();
  // The id comes from the command line, so it is escaped to stay a single segment of the path.
  if (auto err = s.call(ctx, "POST", "/api/social/shares/" + base::pathSegmentEscape(id) + "/revoke", &empty, nullptr))
    return err;
  (void)changeShared(
      r, [&](std::vector<rcShared>& list) { std::erase_if(list, [&](const rcShared& x) { return x.Grant == id; }); });
  say(r.c, "Share ended.\n");
  return {};
}

base::Error cmdPeople(rcLocal& r, const base::Context& ctx, const std::vector<std::string>&) {
  socialCLI s{r.c};
  nlohmann::json out;
  if (auto err = s.call(ctx, "GET", "/api/social/connections", nullptr, &out)) return err;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // As in grantList, [] on a missing key gives null, which leaves the list empty.
  if (out.is_object() && out["connections"].is_array())
    for (const auto& p : out["connections"])
      if (p.is_object())
        list.push_back({{"id", textOf(p, "id")}, {"name", textOf(p, "name")}, {"email", textOf(p, "email")}});
  return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"connections", list}});
}

}  // namespace

// Both sides compute the room separately, so the label and the cut must stay the same in both. The
// first 16 bytes of the result become 32 hex characters.
std::string grantRoom(std::string_view code) {
  // HKDF-SHA-256 without salt, one block with the room's info: only this reaches the service.
  std::string prk = base::hmacSha256(std::string(32, '\0'), code);
  return base::encodeHex(base::hmacSha256(prk, std::string("vxm-rc-room-v1") + '\x01').substr(0, 16));
}

void addGrantVerbs(std::map<std::string, rcVerbRow>& t) {
  t["grant"] = {cmdGrant, true};
  t["share"] = {cmdShare, true};
  t["shares"] = {cmdShares};
  t["unshare"] = {cmdUnshare, true};
  t["people"] = {cmdPeople};
}

}  // namespace vxm
