// The verbs that reach the person's other devices: their sessions in one list, ending one,
// one command with its exit code passed on, and the latency through the relay.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "base/text.h"
#include "connector/sessions.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"
#include "remote/shared.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;
using steady = std::chrono::steady_clock;

// The whole text has to be a number: "30" gives 30, while "30s" stops the parser before the end
// and gives dflt, as do an empty text and one too large for 64 bits. A negative number parses, so
// callers check the range themselves.
int64_t intOr(const std::optional<std::string>& s, int64_t dflt) {
  if (!s) return dflt;
  int64_t v = 0;
  auto [at, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  return ec == std::errc() && at == s->data() + s->size() ? v : dflt;
}

// Milliseconds with microsecond resolution.
double msOf(steady::duration d) {
  // The cast cuts to whole microseconds before dividing, so 1234567 ns becomes 1234 and then
  // 1.234.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// Carries the far command's exit code out through the same return path as any other failure.
base::Error remoteExit(int code) { return base::Error(std::make_shared<exitError>(code)); }

// Runs one command as a job and copies its output here as it arrives. Three outcomes are ranked at
// the end: a broken stream first, then a failed local write, then the command's own nonzero exit
// code.
base::Error cmdRun(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--cwd", "--timeout"});
  if (a.pos.size() != 1 || a.rest.empty())
    return base::newError("usage: vxm remote run DEVICE [--cwd DIR] [--timeout S] -- COMMAND");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "job";
  // Words are joined by single spaces without quoting, so `echo` and `a b` go out as the one
  // string `echo a b`.
  for (const auto& w : a.rest) req.cmd += (req.cmd.empty() ? "" : " ") + w;
  req.cwd = a.get("--cwd").value_or("");
  req.timeout = intOr(a.get("--timeout"), 0);
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  base::Error werr;
  auto res = runJobStream(**conn, 0, [&](char type, std::string_view bytes) {
    // The callback cannot stop the stream. After the first failed write it discards what follows
    // and keeps that first error, while the job is still read to its end.
    if (werr) return;
    werr = type == 'e' ? r.c.stderr_->write(bytes) : r.c.stdout_->write(bytes);
  });
  (void)(*conn)->Close();
  if (res.err) return res.err;
  if (werr) return werr;
  if (res.code != 0) return remoteExit(res.code);
  return {};
}

// Sends a block and waits for as many bytes to come back before sending the next, so each sample
// is one full round trip with nothing queued behind it.
base::Error cmdPing(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--n", "--size"});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote ping DEVICE [--n N] [--size BYTES]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  int64_t n = intOr(a.get("--n"), 0), size = intOr(a.get("--size"), 0);
  // intOr turns a missing or malformed option into 0, so those and values below one all end up at
  // the default. The statistics below rely on n being at least 1.
  if (n < 1) n = 20;
  if (size < 1) size = 32;
  rcRequest req;
  req.svc = "ping";
  rcReply reply;
  auto t0 = steady::now();
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  // Covers openService alone; finding the device was done before t0.
  auto opened = steady::now() - t0;
  std::string block(static_cast<size_t>(size), '\0');
  std::vector<steady::duration> rtt;
  rtt.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    auto t = steady::now();
    if (auto err = (*conn)->write(block)) return err;
    // The echo may arrive in pieces, so it is gathered to the full block size. Only the length
    // counts; the bytes are not compared.
    auto back = readExactly(**conn, block.size());
    if (!back) return back.error();
    rtt.push_back(steady::now() - t);
  }
  (void)(*conn)->Close();
  // Sorting turns percentiles into plain indexes. With n = 20 the median is entry 10 and the 95th
  // percentile entry 19, which is also the maximum; with n = 1 all three are entry 0. Neither
  // index can reach n.
  std::sort(rtt.begin(), rtt.end());
  nlohmann::json out{{"n", n},
                     {"open_ms", msOf(opened)},
                     {"rtt_max_ms", msOf(rtt.back())},
                     {"rtt_p50_ms", msOf(rtt[rtt.size() / 2])},
                     {"rtt_p95_ms", msOf(rtt[rtt.size() * 95 / 100])},
                     {"size", size}};
  return printJSON(*r.c.stdout_, out);
}

base::Error cmdCaps(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1) return base::newError("usage: vxm remote caps DEVICE [--json]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "caps";
  nlohmann::json caps;
  if (auto err = r.callService(ctx, *d, caps, req)) return err;
  // An answer of another JSON type is refused here, so a caller that parses the output can count
  // on an object.
  if (!caps.is_object()) return base::newError("the device's answer is not a description of what it can do");
  return printJSON(*r.c.stdout_, caps);
}

base::Error cmdLift(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--to"});
  std::string to = a.get("--to").value_or("");
  if (a.pos.size() != 2 || to.empty())
    return base::newError("usage: vxm remote lift DEVICE ID --to DEVICE [--files] [--keep]");
  auto from = resolveDevice(r, ctx, a.pos[0]);
  if (!from) return from.error();
  // Both ends are resolved before the lift starts, so a wrong --to name fails while the session is
  // still untouched.
  auto target = resolveDevice(r, ctx, to);
  if (!target) return target.error();
  bool files = a.has("--files"), keep = a.has("--keep"), json = a.has("--json");
  // Progress goes to stderr to keep stdout for the result, and is dropped altogether with --json.
  auto notice = [&](const std::string& line) {
    if (!json) (void)r.c.stderr_->write("vxm: " + rcClean(line) + "\n");
  };
  std::vector<std::string> notes;
  rcLiftResult res;
  if (auto err = r.liftSession(ctx, *from, *target, a.pos[1], files, keep, notice, notes, res)) return err;
  // This branch returns before the closing remarks below are added, so a script gets just the
  // notes that liftSession collected.
  if (json) {
    nlohmann::ordered_json out;
    out["notes"] = notes;
    out["result"] = res.json();
    return printJSON(*r.c.stdout_, out);
  }
  std::string id = rcClean(res.id);
  std::string text = fmt::format("Lifted to {} as {}. Open it: vxm remote attach {} {}\n", target->Name, id,
                                 deviceSlug(target->Name), id);
  // These remarks join the lift's own notes so that all of them pass through the same cleaning and
  // layout.
  if (!files) notes.push_back("files on " + from->Name + " did not move (add --files to copy the working folder)");
  notes.push_back("running processes, shell state and approvals given on " + from->Name + " did not move");
  for (const auto& n : notes) text += " - " + rcClean(n) + "\n";
  return r.c.stdout_->write(text);
}

base::Error cmdKill(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 2) return base::newError("usage: vxm remote kill DEVICE ID");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "session-kill";
  req.id = a.pos[1];
  // The reply says whether the device ended it; anything after it is of no interest.
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  (void)(*conn)->Close();
  return {};
}

// More rows than any connector keeps.
constexpr size_t kAnswerRows = 100000;

// Works by exclusion: a kind not named here, even an empty one, counts as a device that can have
// sessions.
bool listedKind(const std::string& kind) { return kind != "iphone" && kind != "android" && kind != "web"; }

base::Error cmdSessions(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  auto list = allSessions(r, ctx);
  if (!list) return list.error();
  if (a.has("--json")) {
    nlohmann::ordered_json devs = nlohmann::ordered_json::array();
    for (const auto& e : *list) devs.push_back(sessionsJSON(e));
    return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"devices", devs}});
  }
  std::string out;
  for (const auto& e : *list) {
    // The error is tested first because a member that refused is still online and has no rows, so
    // it would otherwise read as "no sessions"; a share that failed would read as "off or
    // offline".
    if (!e.error.empty()) {
      out += fmt::format("{}: {}\n", e.name, rcClean(e.error));
    } else if (!e.online) {
      out += fmt::format("{}: off or offline\n", e.name);
    } else if (e.sessions.empty()) {
      out += fmt::format("{}: no sessions\n", e.name);
    } else {
      out += fmt::format("{}:\n", e.name);
      // The widths are minimums: a longer id pushes its row to the right and is not cut. Each
      // field came from the other device, so each is cleaned before it reaches the terminal.
      for (const auto& s : e.sessions)
        out +=
            fmt::format("  {:<8} {:<6} {:<8} {}\n", rcClean(s.ID), rcClean(s.Kind), rcClean(s.State), rcClean(s.Title));
    }
  }
  say(r.c, out);
  return {};
}

}  // namespace

// "error" appears only when there is one, while "sessions" is present in every case, as an empty
// array if need be, so readers can loop over it without a check.
nlohmann::ordered_json sessionsJSON(const rcDeviceSessions& e) {
  nlohmann::ordered_json v{{"device", e.device}, {"name", e.name}, {"online", e.online}};
  if (!e.error.empty()) v["error"] = e.error;
  v["sessions"] = nlohmann::ordered_json::array();
  for (const auto& s : e.sessions) v["sessions"].push_back(s.json());
  return v;
}

// Merges the group's own devices with those shared from outside it. Each reachable device is asked
// in its own task, and one that fails still gets a row with its error, so a single bad device does
// not spoil the list.
base::Result<std::vector<rcDeviceSessions>> allSessions(rcLocal& r, const base::Context& ctx) {
  std::vector<rcShared> shares = sharedLive(r);
  const bool member = !r.requireMember();
  // Without membership, live shares and loadable keys are enough to go on. If either is lacking,
  // the caller gets the membership error, even when it was the keys that failed to load.
  if (!member && (shares.empty() || r.loadKeys())) return std::unexpected(r.requireMember());
  std::vector<std::string> online;
  if (member && !r.grp().Records.empty()) {
    auto pulled = r.pull(ctx);
    // A contradicting log does not end the listing: online stays empty, so members show as offline
    // while shares are still asked. Other pull errors are returned.
    if (pulled) {
      online = *pulled;
    } else if (!base::is(pulled.error(), errLogContradicts)) {
      return std::unexpected(pulled.error());
    }
  }
  std::vector<rcDeviceSessions> out;
  std::mutex mu;
  {
    base::TaskGroup tasks(ctx);
    // The device and its row are copied into the task because the loop variables they come from
    // are gone by the time it runs. r, mu and out are held by reference and outlive the task
    // group, whose scope closes first.
    auto ask = [&r, &mu, &out](const groupDevice& d, rcDeviceSessions e, bool shared) {
      return [&r, &mu, &out, d, e, shared](const base::Context& tctx) mutable {
        // The limit is per device, so a silent one costs its own row ten seconds and does not use
        // up the time of the others.
        auto [cctx, cancel] = base::withTimeout(tctx, std::chrono::seconds(10));
        rcRequest req;
        req.svc = "sessions";
        nlohmann::json reply;
        if (auto err = r.callService(cctx, d, reply, req)) {
          e.error = err.text();
          // A member that refuses is still online; a share that cannot be reached is not.
          if (shared) e.online = false;
        } else if (reply.is_object() && reply.contains("sessions")) {
          e.sessions = rcSessionRows(reply["sessions"], kAnswerRows);
        }
        cancel();
        // Taken only after the call is over; holding it earlier would make the devices answer one
        // at a time.
        std::lock_guard lk(mu);
        out.push_back(std::move(e));
      };
    };
    // The loop walks its own copy, out of reach of whatever the running tasks do to r. For a
    // non-member it is empty and only shares are asked.
    const group g = member ? r.grp() : group{};
    for (const auto& [id, d] : g.Devices) {
      if (d.Revoked || !listedKind(d.Kind)) continue;
      rcDeviceSessions e;
      e.device = id;
      e.name = d.Name;
      e.online = std::find(online.begin(), online.end(), id) != online.end();
      // No request is sent to an offline member. Its row still needs the lock, since tasks started
      // in earlier rounds may be appending.
      if (!e.online) {
        std::lock_guard lk(mu);
        out.push_back(std::move(e));
        continue;
      }
      tasks.go(ask(d, std::move(e), false));
    }
    for (const auto& s : shares) {
      rcDeviceSessions e;
      e.device = s.Device;
      e.name = rcClean(s.Name);
      // Taken as reachable until the call shows otherwise; the task clears it on failure.
      e.online = true;
      tasks.go(ask(sharedAsDevice(s), std::move(e), true));
    }
    // Waits in one-second steps until the group is done, so out is complete before it is sorted
    // without the lock.
    while (!tasks.waitFor(std::chrono::seconds(1))) {
    }
  }
  // Rows were appended in the order the devices answered, which differs from run to run. Devices
  // with equal names still have no fixed order between them.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  return out;
}

void addDeviceVerbs(std::map<std::string, rcVerbRow>& t) {
  t["run"] = {cmdRun};
  t["ping"] = {cmdPing};
  t["kill"] = {cmdKill};
  t["caps"] = {cmdCaps};
  t["lift"] = {cmdLift};
  t["sessions"] = {cmdSessions};
}

}  // namespace vxm
