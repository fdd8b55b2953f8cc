// Asking to join: the request posted to the service, the wait for a member's approval (polling,
// "join.json" for the app, events for scripts, renewals), the lock that keeps one asking vxm
// per device folder, the guard against agent runs, and the join after `vxm login`.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/links.h"
#include "core/procs.h"
#include "core/service.h"
#include "member.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

using namespace std::chrono_literals;

const char* const kAlreadyAsking = "this device is already asking to join; approve it on a device in your group";

// ---- events

std::string joinEventsPath() {
  // VXM_EVENTS is taken as it stands and the file may not exist yet, while LANE_DIR counts only if
  // it exists. An empty result turns events off.
  std::string p = plat::getEnv("VXM_EVENTS");
  if (!p.empty()) return p;
  std::string lane = plat::getEnv("LANE_DIR");
  if (!lane.empty() && pathExists(lane)) return lane + "/vxm-events.jsonl";
  return {};
}

// Adds one JSON object per line. Failures are dropped, because a missing event must not stop the
// join itself.
void appendJoinEvent(const nlohmann::ordered_json& ev) {
  std::string path = joinEventsPath();
  if (path.empty()) return;
  // Append mode puts the line at the end even when other processes write to the same file.
  auto fd = plat::openFd(path, plat::oflags::write | plat::oflags::create | plat::oflags::append, 0600);
  if (!fd) return;
  (void)plat::writeAll(fd->get(), base::jsonEncode(ev) + "\n");
}

namespace {

// Both domains are bare, so a comparison by suffix has to add "." or "@" in front, or a longer
// name with the same ending would match.
constexpr std::string_view kProdDomain = "vexmoor.com";
constexpr std::string_view kTestDomain = "vexmoor.test";

// ---- the lock

struct joinLockHeld {
  std::string path;
  // Stays false until this process has created the file, so a failed attempt to lock does not
  // delete the lock of another process.
  bool held = false;
  ~joinLockHeld() {
    if (held) (void)plat::removeFile(path);
  }
};

// The lock is the file's existence, and its content is the holder's process number. A file whose
// holder is no longer alive is removed and the creation tried once more.
base::Error joinLock(rcLocal& r, joinLockHeld& out) {
  out.path = r.dir + "/join.lock";
  base::Error created;
  for (int tries = 0; tries < 2; tries++) {
    // Exclusive creation fails if the file exists, so of two processes that arrive together one
    // gets it. noFollow keeps a symbolic link at this path from being opened.
    auto fd = plat::openFd(
        out.path, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
    if (fd) {
      (void)plat::writeAll(fd->get(), std::to_string(plat::currentPid()) + "\n");
      out.held = true;
      return {};
    }
    created = base::newError(fd.error().text());
    auto text = base::readFile(out.path, 64);
    // Not found means the holder let go between the two calls, and trying again makes sense. With
    // another read error the holder is unknown, so the creation error is returned and the file
    // stays.
    if (!text && !base::isNotExist(text.error())) return created;
    if (text) {
      std::string t(base::trimSpace(*text));
      // At most 17 digits are converted, which fits a long long, so stoll cannot throw. Other
      // content gives 0, which counts as no live holder.
      long long pid = !t.empty() && t.size() < 18 && base::allDigits(t) ? std::stoll(t) : 0;
      // A file with this process's own number is treated as a leftover, since process numbers are
      // reused.
      if (pid > 0 && pid != plat::currentPid() && processAlive(pid)) return base::newError(kAlreadyAsking);
    }
    (void)plat::removeFile(out.path);
  }
  // Two tries lost to races: asking without the lock could put two requests of this device
  // on the other screens, so it stops here.
  return base::errorf("could not take {}: {}", out.path, created);
}

std::string linkFor(client& c, const std::string& req) {
  std::string s = c.server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/app/devices#approve=" + req;
}

// The members that may approve, and whether one of them has a screen that pops a prompt.
std::pair<std::vector<std::string>, bool> joinApprovers(rcLocal& r, const base::Context& ctx, std::string& phone) {
  // Failures on the way return an empty list, since these names serve the messages and do not
  // decide the join. The limit of 15 s keeps a slow service from holding up the pending message.
  nlohmann::json reply;
  auto [sub, cancel] = base::withTimeout(ctx, 15s);
  base::Error err = r.api(sub, "GET", "/log", nullptr, &reply);
  cancel();
  if (err) return {};
  // The log is accepted as an object with "entries" or as the bare list.
  auto recs = recordsFrom(reply.is_object() ? reply.value("entries", nlohmann::json::array()) : reply);
  if (!recs) return {};
  auto g = verifyLog(*recs);
  if (!g) return {};
  std::vector<std::string> names;
  bool prompted = false, iphone = false, android = false;
  for (const auto& [id, d] : g->Devices) {
    if (d.Revoked) continue;
    // Names and kinds were chosen on other devices, so they pass through rcClean before they reach
    // a terminal or a status file.
    names.push_back(rcClean(d.Name) + " (" + rcClean(d.Kind) + ")");
    // The desktop app joins as "windows", "linux" or "mac" and asks its person natively.
    for (const char* k : {"desktop", "windows", "linux", "mac", "iphone", "android", "web"})
      if (d.Kind == k) prompted = true;
    iphone = iphone || d.Kind == "iphone";
    android = android || d.Kind == "android";
  }
  std::sort(names.begin(), names.end());
  // One kind is reported; with both in the group, iphone wins.
  phone = iphone ? "iphone" : android ? "android" : "";
  return {names, prompted};
}

// ---- one call's state

struct joinRun {
  // joinRun keeps references to the caller's objects, so it must not outlive the requestJoin call
  // that made it.
  rcLocal& r;
  const base::Context& ctx;
  std::string name, kind;
  const joinEventFn& onEvent;
  // Set once, before the first request, and kept across renewals, so waited() covers the whole
  // wait and not just the current request.
  int64_t began = 0;
  // Replaced with each new ticket; events and withdrawals therefore concern the latest request.
  std::string req;
  int64_t expires = 0;
  bool autoOn = false;
  // Tells finishJoin whether an event has gone out. If approval came with the first answer, none
  // has, and a plain line is printed in place of an "approved" event.
  bool sent = false;

  int64_t waited() const { return unixNow(r.c) - began; }

  // Builds one event, adds it to the events file and then hands it to onEvent. For "pending" it
  // also looks up the approvers, which costs a request to the service, and rewrites join.json.
  // Fields without a value are left out.
  void send(const std::string& state, const std::string& by = "") {
    nlohmann::ordered_json ev{{"t", "join"}, {"state", state}, {"req", req}};
    if (state == "pending") {
      std::string fp = rcFingerprint(r.keys->id()), link = linkFor(r.c, req), phone;
      auto [approvers, prompted] = joinApprovers(r, ctx, phone);
      ev["fingerprint"] = fp;
      if (expires != 0) ev["expires"] = expires;
      ev["link"] = link;
      if (!approvers.empty()) ev["approvers"] = approvers;
      if (prompted) ev["prompted"] = true;
      nlohmann::ordered_json status{{"req", req}, {"fingerprint", fp}, {"expires", expires}, {"link", link}};
      if (!name.empty()) status["name"] = name;
      if (began != 0) status["since"] = began;
      if (!approvers.empty()) status["approvers"] = approvers;
      if (!phone.empty()) status["phone"] = phone;
      if (autoOn) status["auto"] = true;
      // dump() throws on text that is not valid UTF-8. The status file is then not written, and
      // the join goes on without it.
      try {
        (void)writeAtomic(r.dir + "/join.json", status.dump(), 0600);
      } catch (const std::exception&) {
      }
    }
    if (!by.empty()) ev["by"] = by;
    ev["waited_s"] = waited();
    if (!name.empty()) ev["name"] = name;
    ev["at"] = unixNow(r.c);
    if (autoOn) ev["auto"] = true;
    sent = true;
    appendJoinEvent(ev);
    if (onEvent) onEvent(ev);
  }
};

// Returns an empty error on success.
base::Error withdrawJoin(rcLocal& r, const std::string& req) {
  // Uses a fresh context, because the caller's has often just ended and would cancel this request
  // before it was sent. Its own limit of 10 s bounds the delay.
  auto [sub, cancel] = base::withTimeout(base::Context::background(), 10s);
  nlohmann::json body = nlohmann::json::object();
  base::Error err = r.api(sub, "POST", "/join/" + base::pathSegmentEscape(req) + "/deny", &body, nullptr);
  cancel();
  // A request the service no longer knows is as good as withdrawn.
  if (auto* a = base::as<apiError>(err); a && a->Status == 404) return {};
  return err;
}

// Gives the reason to stop a kept request, or an empty string to go on.
std::string joinHeldEnd(rcLocal& r, int ppid) {
  // A changed parent number means the process that started this one has ended and the system gave
  // this one a new parent. With 1 or less at the start there was no parent to watch.
  if (ppid > 1 && (plat::parentPid() != ppid || !processAlive(ppid))) return "the app that asked has quit";
  // The switch may have been changed by another vxm process, so the state is read anew before
  // UserOff is looked at.
  r.reloadState();
  if (r.st().UserOff) return "remote control was turned off on this device";
  return {};
}

// Finish: the service's log, verified, lists this device; it is pinned.
base::Error finishJoin(joinRun& j) {
  // An answer of "approved" from the service is not enough: the device counts as joined once the
  // verified log lists it and does not mark it revoked.
  rcLocal& r = j.r;
  nlohmann::json reply;
  if (auto err = r.api(j.ctx, "GET", "/log", nullptr, &reply)) return err;
  auto recs = recordsFrom(reply.is_object() ? reply.value("entries", nlohmann::json::array()) : reply);
  if (!recs) return base::errorf("the group log is bad: {}", recs.error());
  auto g = verifyLog(*recs);
  if (!g) return base::errorf("the group log is bad: {}", g.error());
  auto me = g->Devices.find(r.keys->id());
  if (me == g->Devices.end() || me->second.Revoked)
    return base::newError("the log does not list this device yet; try again");
  // Pinning comes before the announcement, so "approved" is not reported when the group could not
  // be stored.
  if (auto err = r.pin(*g)) return err;
  std::string by = me->second.AddedBy;
  auto approver = g->Devices.find(by);
  // The approver may have left the group or been revoked since. The event then carries the bare id
  // from the log in place of a name, and the plain line is left out.
  bool current = approver != g->Devices.end() && !approver->second.Revoked;
  if (j.sent) {
    j.send("approved", current ? rcClean(approver->second.Name) : by);
  } else if (current) {
    sayErr(r.c, fmt::format("Approved on {}.\n", rcClean(approver->second.Name)));
  }
  return {};
}

}  // namespace

// The base grows with the time waited, 2, 4, 8 and 15 s, and doubles for each failure up to 60 s.
// After 100 s with one failure it is 8 s doubled, 16 s. Ending the loop at 60 s also keeps a large
// failure count from overflowing.
std::chrono::seconds joinPollInterval(std::chrono::seconds since, int failed) {
  std::chrono::seconds base = since < 20s ? 2s : since < 60s ? 4s : since < 300s ? 8s : 15s;
  for (int i = 0; i < failed && base < 60s; i++) base *= 2;
  return std::min(base, std::chrono::seconds(60));
}

// The first marker that is set names the run, in the form "LANE_NAME=lane-1"; the text is shown in
// refusals. A value of "0" counts as unset.
std::string agentRun() {
  for (const char* k : {"LANE_NAME", "CLAUDECODE", "CODEX_THREAD_ID", "CODEX_SANDBOX", "VXM_AGENT_RUN"}) {
    std::string v = plat::getEnv(k);
    if (!v.empty() && v != "0") return std::string(k) + "=" + v;
  }
  return {};
}

bool prodServer(const std::string& address) {
  if (plat::getEnv("VXM_GUARD_AS_PROD") == "1") return true;
  size_t scheme = address.find("://");
  if (scheme == std::string::npos) return true;
  std::string host = address.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.empty()) return true;
  // An IPv6 host stands in brackets and has colons of its own: "[::1]:8080" gives "::1", while
  // cutting at the first colon would leave "[".
  if (host[0] == '[') {
    size_t close = host.find(']');
    host = close == std::string::npos ? host : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  host = base::lower(host);
  // The dot in front lets eu.vexmoor.com match and keeps evilvexmoor.com out.
  return host == kProdDomain || base::hasSuffix(host, "." + std::string(kProdDomain));
}

// Lets the join through when this is no agent run, when the server is not production, or when the
// account is a test account. The cheap local checks come first, so a person's own join costs no
// extra request here.
base::Error guardAgentJoin(rcLocal& r, const base::Context& ctx) {
  std::string run = agentRun();
  if (run.empty() || !prodServer(r.c.server)) return {};
  const base::Error refused = base::newError("refused");
  account a;
  auto got = me(r.c, ctx, a);
  // An account that cannot be read is refused too, because it might be a real person's. The error
  // wraps both causes, so callers can still test for either.
  if (!got)
    return base::wrapError(
        fmt::format("refused: an agent run ({}) asks to join only a test account's devices, and the account could "
                    "not be read: {}",
                    run, got.error().text()),
        {refused, got.error()});
  // The domain is compared in lower case. The suffix starts with "@" for the domain itself and
  // with "." for its subdomains, so a longer domain with the same ending does not pass.
  std::string email = base::lower(a.email);
  std::string testSuffix = "@" + std::string(kTestDomain);
  if (!email.empty() && (base::hasSuffix(email, testSuffix) || base::hasSuffix(email, "." + std::string(kTestDomain))))
    return {};
  return base::wrapError(
      fmt::format("refused: this is an agent run ({}) signed in as {}, not a test account (an address at {} or one "
                  "of its subdomains). A join request would pop \"Approve a new device?\" on that person's "
                  "computers and phone. Sign in as a test account in a scratch HOME (its own config and keys), or "
                  "run it yourself outside the agent",
                  run, a.email.empty() ? "-" : a.email, kTestDomain),
      {refused});
}

// An option value takes precedence even when it is unusable: "--wait soon" gives the default and
// not the variable. An empty value falls back to the variable.
std::chrono::seconds joinWait(const rcArgs& a) {
  std::string v;
  if (auto w = a.get("--wait")) {
    v = *w;
    if (v.empty()) v = plat::getEnv("VXM_JOIN_WAIT");
  } else {
    v = plat::getEnv("VXM_JOIN_WAIT");
  }
  // Up to nine digits are accepted, which keeps stoll within range; 0, signs and other text lead
  // to the default.
  if (!v.empty() && v.size() < 10 && base::allDigits(v) && std::stoll(v) > 0)
    return std::chrono::seconds(std::stoll(v));
  // 31 minutes for a person, who may need to fetch another device, and 4 minutes for an agent run.
  return agentRun().empty() ? 1860s : 240s;
}

std::string humanWait(std::chrono::seconds d) {
  if (d < 60s) return std::to_string(d.count()) + " s";
  // Cuts to whole minutes: 1860 s is "31 min", and 119 s is "1 min".
  return std::to_string(d.count() / 60) + " min";
}

// The outer loop posts a request, the inner one polls it until there is an answer. With keep, a
// request that ran out or vanished is asked again and a failed post is retried until ctx ends;
// without it, those cases return an error. With withdraw, the end of ctx also takes the request
// back from the service.
base::Error requestJoin(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind,
                        const joinEventFn& onEvent, bool withdraw, bool keep) {
  // The guard runs before keys, lock or request exist, so a refused agent run leaves nothing
  // behind.
  if (auto err = guardAgentJoin(r, ctx)) return err;
  if (auto err = ensureKeys(r)) return err;
  joinLockHeld lock;
  if (auto err = joinLock(r, lock)) return err;
  rcJoinReq self = ownJoinReq(r, name, kind);
  // Read once at the start; joinHeldEnd compares later readings with it.
  int ppid = plat::parentPid();
  joinRun j{r, ctx, name, kind, onEvent};
  j.began = unixNow(r.c);
  // Removes join.json on each way out of the function. Declared after the lock, it is destroyed
  // before it, so the file is gone before another process can take the lock and write its own.
  struct dropStatus {
    std::string path;
    ~dropStatus() { (void)plat::removeFile(path); }
  } drop{r.dir + "/join.json"};
  auto since = [&] { return std::chrono::seconds(unixNow(r.c) - j.began); };
  for (int attempt = 0;; attempt++) {
    nlohmann::json body = self.json(), answer;
    if (auto err = r.api(ctx, "POST", "/join", &body, &answer)) {
      if (!keep || ctx.done()) return err;
      // Waits as after three failures: 16 s at the start, since 2 s doubles three times, and 60 s
      // once a minute has passed.
      if (ctx.waitFor(joinPollInterval(since(), 3))) return ctx.err();
      continue;
    }
    auto ticket = rcJoinTicket::parse(answer);
    if (!ticket) return ticket.error();
    j.req = ticket->req;
    j.expires = ticket->expires;
    j.autoOn = ticket->autoOn;
    // The device can be approved at once, with no member asked; the log is still checked.
    if (ticket->state == "approved") return finishJoin(j);
    if (attempt > 0) j.send("renewed");
    j.send("pending");
    int failed = 0;
    auto lastWaiting = base::Clock::now();
    std::string state;
    bool again = false;
    for (;;) {
      // waitFor gives true when ctx ends before the interval is over, which is how the time limit
      // or a cancellation arrives here.
      if (ctx.waitFor(joinPollInterval(since(), failed))) {
        // "withdrawn" is reported after the service has accepted the withdrawal. If that fails,
        // the caller gets the plain context error and no claim about the request.
        if (!withdraw || withdrawJoin(r, j.req)) return ctx.err();
        j.send("withdrawn");
        return base::newError(fmt::format(
            "nobody approved this device in {}s; the request is withdrawn (vxm remote on --wait SECS waits longer)",
            j.waited()));
      }
      if (keep) {
        // Checked after each pause, so a kept request ends soon after the app quits or the switch
        // is turned off.
        if (std::string why = joinHeldEnd(r, ppid); !why.empty()) {
          if (!withdrawJoin(r, j.req)) j.send("withdrawn");
          return base::newError("the request to join is withdrawn: " + why);
        }
      }
      if (base::Clock::now() - lastWaiting >= 60s) {
        j.send("waiting");
        lastWaiting = base::Clock::now();
      }
      nlohmann::json st;
      base::Error err = r.api(ctx, "GET", "/join/" + base::pathSegmentEscape(j.req), nullptr, &st);
      // 404 is handled before other errors because it is final for this request id: polling on
      // would not bring it back.
      if (auto* a = base::as<apiError>(err); a && a->Status == 404) {
        if (!keep) return base::newError("the request to join is gone; turn remote control on again");
        again = true;
        break;
      }
      // Other errors are taken as passing. They lengthen the pause and do not end the wait.
      if (err) {
        failed++;
        continue;
      }
      // A missing state or one of another type becomes an empty string, which keeps .get from
      // throwing.
      state = st.is_object() && st.contains("state") && st["state"].is_string() ? st["state"].get<std::string>() : "";
      if (state == "pending") {
        // The service may still say "pending" past the expiry it gave. Going by the local clock,
        // the kept request is then asked again.
        if (keep && j.expires > 0 && unixNow(r.c) >= j.expires) {
          again = true;
          break;
        }
        // One good answer brings the pause back to its normal length.
        failed = 0;
        continue;
      }
      break;
    }
    if (again) continue;
    // A refusal ends the wait even with keep, so a person who declined is not asked again.
    if (state == "denied") {
      j.send("denied");
      return base::newError("the request to join was declined on another device");
    }
    if (state == "start") {
      j.send("start");
      return base::newError("start the group here");
    }
    if (state == "expired") {
      j.send("expired");
      if (!keep) return base::newError("nobody approved this device in 30 minutes; turn remote control on again");
      // Continues the outer loop, which posts a new request and sends "renewed" before the next
      // "pending".
      continue;
    }
    // "approved" ends here, and so does a state not handled above. That does no harm to the
    // result, because finishJoin decides by the verified log and not by this word.
    return finishJoin(j);
  }
}

// The pending message, which holds what a person must act on, goes to standard output and the
// later progress to standard error. "denied", "start" and "expired" print nothing here; for the
// first two requestJoin returns an error with the text.
void printJoinEvent(rcLocal& r, const rcArgs& a, const nlohmann::ordered_json& ev) {
  std::string state = ev.value("state", "");
  if (a.has("--json")) {
    // A pending event is wrapped as {"join": ..., "state": "pending"}; the others are printed as
    // they are. Scripts can read "state" at the top level in both forms.
    nlohmann::ordered_json line = state == "pending" ? nlohmann::ordered_json{{"join", ev}, {"state", "pending"}} : ev;
    say(r.c, line.dump() + "\n");
    return;
  }
  std::string req = ev.value("req", ""), fp = ev.value("fingerprint", "");
  int64_t waited = ev.value("waited_s", int64_t{0});
  if (state == "pending") {
    if (ev.value("auto", false)) {
      say(r.c, fmt::format("Joining your devices (request {}): your setting \"Approve my new computers "
                           "automatically\" covers this computer, so a device in your group adds it in a moment. "
                           "This device shows {}.\n",
                           req, fp));
      return;
    }
    std::string approvers;
    bool any = ev.contains("approvers");
    if (any)
      for (const auto& x : ev["approvers"]) approvers += (approvers.empty() ? "" : ", ") + x.get<std::string>();
    if (approvers.empty()) approvers = "any device where you use Vexmoor";
    std::string out = fmt::format(
        "Waiting for approval (request {}) on: {}. Tap Approve there, run `vxm remote approve {}` on one of them, or "
        "open:\n\n    {}\n\nThis device shows {}; the Approve prompt shows the same.\n",
        req, approvers, req, ev.value("link", ""), fp);
    // Said only when the approvers are known. If their list could not be fetched, nothing can be
    // said about their screens.
    if (any && !ev.value("prompted", false))
      out += "None of them has a screen, so no prompt pops up anywhere; the link offers Start.\n";
    say(r.c, out);
  } else if (state == "renewed") {
    sayErr(r.c, fmt::format("The request to join ran out unanswered; asked again ({}s so far).\n", waited));
  } else if (state == "waiting") {
    sayErr(r.c, fmt::format("Still waiting for approval of {} ({}s).\n", req, waited));
  } else if (state == "approved") {
    if (std::string by = ev.value("by", ""); !by.empty())
      sayErr(r.c, fmt::format("Approved on {} after {}s.\n", by, waited));
  } else if (state == "withdrawn") {
    sayErr(r.c, fmt::format("Nobody approved {} in {}s; the request is withdrawn and the prompt is gone from the "
                            "other devices.\n",
                            req, waited));
  }
}

// Looks at the log first, because another device may have started the new group in the meantime;
// this one must then ask to join it and not start a second.
base::Error startOver(rcLocal& r, const base::Context& ctx, const std::string& name, const std::string& kind) {
  nlohmann::json reply;
  if (auto err = r.api(ctx, "GET", "/log", nullptr, &reply)) return err;
  if (reply.is_object() && reply.contains("entries") && reply["entries"].is_array() && !reply["entries"].empty())
    return base::newError("the group was started again by another device; turn remote control on again to ask it");
  if (auto err = startGroup(r, ctx, name, kind)) return err;
  say(r.c, "This is the first device in your new group.\n");
  return {};
}

// True when a sign-in would have to wait for a member: remote control is not turned off, this
// device is not in the pinned group yet, and the account has a log with entries. The local checks
// come before the network. A failure gives false, which sends loginJoin down the foreground path.
bool joinNeedsApproval(rcLocal& r, const base::Context& ctx) {
  r.reloadState();
  if (r.st().UserOff || !r.bad().empty()) return false;
  // No error means the keys were loaded, and only then is there an id to look up in the group.
  if (!r.loadKeys()) {
    group g = r.grp();
    auto it = g.Devices.find(r.keys->id());
    if (it != g.Devices.end() && !it->second.Revoked) return false;
  }
  if (!accessToken(r.c, ctx, "")) return false;
  nlohmann::json reply;
  if (r.api(ctx, "GET", "/log", nullptr, &reply)) return false;
  // An empty log means there is no member to ask.
  return reply.is_object() && reply.contains("entries") && reply["entries"].is_array() && !reply["entries"].empty();
}

// After a sign-in: join the account's group, in the background when a member must approve.
void loginJoin(client& c, const base::Context& ctx, const std::vector<std::string>& loginArgs) {
  // Takes the same value options as the join itself, so the value of --name or --wait is not read
  // as a word of its own.
  rcArgs la = readArgs(loginArgs, {"--name", "--wait"});
  if (la.has("--no-remote") || plat::getEnv("VXM_LOGIN_NO_REMOTE") == "1") return;
  auto opened = openLocal(c);
  if (!opened) return;
  rcLocal& r = **opened;
  std::vector<std::string> args{"--auto"};
  if (auto n = la.get("--name")) args.insert(args.end(), {"--name", *n});
  if (la.has("--no-wait")) args.push_back("--no-wait");
  if (auto w = la.get("--wait")) args.insert(args.end(), {"--wait", *w});
  // An explicit --wait or --no-wait is a wish about this terminal, so the join runs in the
  // foreground, as it does when nobody has to approve.
  if (la.has("--no-wait") || la.get("--wait") || !joinNeedsApproval(r, ctx)) {
    if (base::Error err = cmdOn(r, ctx, args); err && !base::is(err, errRemoteNotEnabled))
      say(c, "Remote control: not on (" + err.text() + "); run: vxm remote on\n");
    return;
  }
  // requestJoin checks this again, but in the background its refusal would end up in join.out,
  // where the person signing in would not see it.
  if (base::Error err = guardAgentJoin(r, ctx)) {
    say(c, "Remote control: not on (" + err.text() + ")\n");
    return;
  }
  // Empty arguments leave VXM_JOIN_WAIT or the default to decide. The result is passed on as
  // --wait, so the background run and the message below name the same time.
  auto wait = joinWait(rcArgs{});
  args.insert(args.end(), {"--wait", std::to_string(wait.count())});
  std::vector<std::string> full{"remote", "on"};
  full.insert(full.end(), args.begin(), args.end());
  // The child runs on after this command has returned, with its output in join.out. A failure to
  // start it is reported and does not undo the sign-in.
  if (auto pid = spawnDetachedPid(r, full, r.dir + "/join.out"); !pid) {
    say(c, "Remote control: not on (" + pid.error().text() + "); run: vxm xd join\n");
    return;
  }
  say(c, fmt::format("To add this computer to your devices, approve it on your phone or another of your devices (or "
                     "run `vxm xd join` later).\nApproval pending: asked in the background for {}; `vxm remote "
                     "status` shows how it went.\n",
                     humanWait(wait)));
}

}  // namespace vxm
