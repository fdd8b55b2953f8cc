// `vxm device`: asking, by one approval card, to change a setting of one of the person's
// computers; the locks that refuse such asks here; and the watcher that makes the changes the
// person approved for this computer, with a signed report of each.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "connector/connector.h"
#include "connector/sessops.h"
#include "core/client.h"
#include "core/commands.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/settings.h"
#include "member.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using json = nlohmann::json;
using args_t = std::vector<std::string>;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>>& settingsTable() {
  static const std::vector<std::pair<std::string, std::string>> t = {{"remote-control", "remote control"}};
  return t;
}

// An unknown setting gives an empty string, and callers use that as the test for a known one:
// lockCmd before it touches the lock file, deviceDo before it claims a card. A new row in the
// table therefore opens both paths at once, while deviceApply still knows only how to turn remote
// control on or off.
std::string labelOf(const std::string& setting) {
  for (const auto& [name, label] : settingsTable())
    if (name == setting) return label;
  return {};
}

// Changes a first byte in a-z only, so "remote control" becomes "Remote control"; an empty string,
// or one that starts with another character, comes back as it was.
std::string upperFirst(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

const char* const kDeviceHelpText = R"(vxm device: change a setting of one of your computers, by approval

  vxm device set NAME remote-control on|off [--why TEXT] [--source NAME] [--json]
      asks to change the setting on computer NAME: one approval card on your phone and the
      service's Today view. Nothing changes before you approve it; then that computer's own
      app does it, the card says what happened, and Undo on the card puts it back.
  vxm device watch [--once] [--keep]
      does what was approved for this computer (the desktop app runs it while it is open)
  vxm device lock SETTING       refuses asks to change SETTING (remote-control) on this computer
  vxm device unlock SETTING     takes such asks again
  vxm device locks [--json]     what is locked here
)";

// Reports success for each write, so code that checks its output sees no failure.
struct dropWriter final : base::Writer {
  base::Error write(std::string_view) override { return {}; }
};

commandResult fail(int code, std::string text) { return {code, base::newError(std::move(text))}; }

// ---- set

commandResult deviceSet(client& c, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--why", "--source"});
  if (a.pos.size() != 3) return fail(1, "usage: vxm device set NAME remote-control on|off [--why TEXT]");
  std::string source = "an agent";
  // The first value that isn't blank wins: --source, then VXM_AGENT_NAME, then the default above.
  // The trim is only for the test; the value is sent as it was given.
  for (const std::string& s : {a.get("--source").value_or(""), plat::getEnv("VXM_AGENT_NAME")})
    if (!base::trimSpace(s).empty()) {
      source = s;
      break;
    }
  // Setting and value go out as typed. This command checks only that there are three positional
  // words, so a misspelt setting is left for the service to answer.
  json body{{"device", a.pos[0]},
            {"setting", a.pos[1]},
            {"value", a.pos[2]},
            {"why", a.get("--why").value_or("")},
            {"source", source}};
  std::string raw;
  base::Error err;
  // A failure to get a token and a failed call both land in err, so the exit codes are chosen in
  // one place below.
  auto tok = accessToken(c, ctx, "");
  if (!tok) {
    err = tok.error();
  } else {
    err = callText(c, ctx, "POST", "/api/devices/set", *tok, &body, &raw);
  }
  if (err) {
    // A refusal that carries the service's own message exits with 4 and shows that message alone;
    // any other failure exits with 3 and keeps the original error.
    if (auto* api = base::as<apiError>(err); api && !api->Message.empty()) return fail(4, api->Message);
    return {3, err};
  }
  if (a.has("--json")) {
    (void)c.stdout_->write(std::string(base::trimSpace(raw)) + "\n");
    return {0, {}};
  }
  // An answer without a "text" string prints nothing and still counts as success, because the
  // request itself went through.
  auto v = base::jsonParse(raw);
  if (v && v->is_object() && v->contains("text") && (*v)["text"].is_string())
    (void)c.stdout_->write((*v)["text"].get<std::string>());
  return {0, {}};
}

// ---- locks

commandResult lockCmd(client& c, const args_t& args, bool locked) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 1 || labelOf(a.pos[0]).empty()) return fail(1, "name the setting: remote-control");
  // Only unlocking is refused when VXM_AGENT_CONTEXT is set. Locking stays open there, since it
  // can only make this computer refuse more.
  if (!locked && !plat::getEnv("VXM_AGENT_CONTEXT").empty())
    return fail(1,
                "a model's command cannot unlock a setting; do this yourself in the app (Settings > Remote control) "
                "or a terminal");
  if (auto err = deviceSetLock(c, a.pos[0], locked)) return {1, err};
  std::string label = labelOf(a.pos[0]);
  (void)c.stdout_->write(
      locked
          ? fmt::format("Locked: asks to change {} on this computer are refused here, even after a yes on the card.\n",
                        label)
          : fmt::format("Unlocked: an agent may ask to change {} on this computer; it changes only after your yes "
                        "on the card.\n",
                        label));
  return {0, {}};
}

commandResult locksCmd(client& c, const args_t& args) {
  rcArgs a = readArgs(args, {});
  std::vector<std::string> locked = deviceLocks(c);
  if (a.has("--json")) {
    // JSON readers can tell two cases apart: null when there is no lock file, and a list when
    // there is one. Locking and then unlocking remote-control leaves the file in place, with an
    // empty list.
    bool file = pathExists(deviceLockPath(c));
    json list = file ? json(locked) : json(nullptr);
    (void)printJSON(*c.stdout_, json{{"locked", list}});
    return {0, {}};
  }
  if (locked.empty()) {
    (void)c.stdout_->write("Nothing is locked on this computer.\n");
    return {0, {}};
  }
  std::string out;
  for (const auto& n : locked) out += n + ": locked\n";
  (void)c.stdout_->write(out);
  return {0, {}};
}

// ---- the watcher

// The switch turned through a fresh view whose messages go nowhere: the watcher's own output
// (and that of its other tasks) stays as it is.
std::pair<bool, std::string> deviceApply(client& c, const base::Context& ctx, rcLocal& local, const devsetDue& due) {
  // The caller opened this state before a poll that may have been held for a while, so it is read
  // again before anything is decided on it.
  local.reloadState();
  rcState s = local.st();
  std::string name = s.Name.empty() ? "this computer" : rcClean(s.Name);
  std::string label = labelOf(due.Setting);
  // Locks are read at the moment of the change, so one set after the person approved the card
  // still stops it.
  std::vector<std::string> locked = deviceLocks(c);
  if (std::find(locked.begin(), locked.end(), due.Setting) != locked.end())
    return {false, fmt::format("{} refused: {} is locked on that computer (its Settings > Remote control). Nothing was "
                               "changed.",
                               name, label)};
  std::string pidPath = local.dir + "/daemon.pid";
  // A pid file can outlive its process and the number can be reused, so a positive pid counts as
  // running only if daemonIsOurs agrees.
  long long pid = readPid(pidPath);
  bool running = pid > 0 && daemonIsOurs(pid, pidPath);
  // Both signs must say off. If the state is off but the daemon still runs, the code goes on to
  // cmdOff rather than reporting that there was nothing to do.
  if (due.Value == "off" && !s.On && !running)
    return {true, fmt::format("{} was off on {} already.", upperFirst(label), name)};
  // The writers are replaced on a copy because c is also in use by the watcher's other task. The
  // copy is declared before the view opened from it, so it is destroyed after that view.
  std::unique_ptr<client> quiet = c.copy();
  quiet->stdout_ = std::make_shared<dropWriter>();
  quiet->stderr_ = std::make_shared<dropWriter>();
  auto opened = openLocal(*quiet);
  if (!opened) return {false, "It did not work on " + name + ": " + opened.error().text() + " Nothing was changed."};
  rcLocal& r = **opened;
  base::Error err;
  // The else branch takes any other value as "on"; devsetCardFits has already limited the value to
  // "on" or "off". An undo comes through here too, with the value to put back in due.Value.
  if (due.Value == "off") {
    err = cmdOff(r, ctx);
  } else {
    std::string kind = base::trimSpace(s.Kind).empty() ? "cli" : s.Kind;
    err = cmdOn(r, ctx, {"--kind", kind, "--no-wait"});
  }
  // Unlike the earlier failures, this text doesn't promise that nothing changed, since the command
  // may have stopped part way.
  if (err) return {false, "It did not work on " + name + ": " + rcClean(err.text())};
  if (due.Value == "off")
    return {true, fmt::format("{} is off on {}: nothing can reach it through Vexmoor.", upperFirst(label), name)};
  // cmdOn was told not to wait, so the state is read again to see whether this computer is a
  // member yet. If it isn't, the result is still a success, with a text that asks for the
  // remaining approval.
  r.reloadState();
  if (!r.requireMember())
    return {true, fmt::format("{} is on on {}: your phone and your other computers can reach its sessions.",
                              upperFirst(label), name)};
  return {true, name + " asked to join your devices again: approve it on your phone to finish."};
}

base::Error devsetPost(client& c, const base::Context& ctx, rcLocal& local, const std::string& dev,
                       const std::string& phase, bool ok, const devsetDue& due, const std::string& text) {
  // The same ts goes into the signed string and the body, so the receiver can rebuild exactly what
  // was signed.
  int64_t ts = std::chrono::duration_cast<std::chrono::seconds>(c.now().time_since_epoch()).count();
  // A claim has no outcome yet, so its mark is "-" whatever ok says; a result carries "1" or "0".
  std::string mark = phase == "claim" ? "-" : ok ? "1" : "0";
  auto sig = base::ed25519Sign(local.keys->signKey().secret, devsetSigned(due.ID, phase, due.State, dev, mark, ts));
  if (!sig) return sig.error();
  json body{{"dev", dev},
            {"phase", phase},
            {"state", due.State},
            {"ok", ok},
            {"text", text},
            {"ts", ts},
            {"sig", base::encodeBase64(*sig)}};
  return askCall(c, ctx, "POST", "/vxm/v1/devset/" + base::pathSegmentEscape(due.ID), &body, nullptr);
}

// The order matters: fetch the card, check it, claim it, make the change, report. Each early
// return comes before deviceApply, so a card that can't be read, doesn't fit or can't be claimed
// changes nothing here.
void deviceDo(client& c, const base::Context& ctx, rcLocal& local, const std::string& dev, const devsetDue& due) {
  json card;
  if (askCall(c, ctx, "GET", "/api/approvals/" + base::pathSegmentEscape(due.ID), nullptr, &card)) return;
  if (!devsetCardFits(card, due) || labelOf(due.Setting).empty()) return;
  if (devsetPost(c, ctx, local, dev, "claim", false, due, "")) return;
  auto [ok, text] = deviceApply(c, ctx, local, due);
  // Only the report is retried, never the change. There are up to four posts, with pauses of 2, 4
  // and 6 seconds between them, and each is signed again with a fresh time. A sleep that is cut
  // short ends the retries.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (!devsetPost(c, ctx, local, dev, "result", ok, due, text)) break;
    if (attempt == 3 || c.sleep(ctx, std::chrono::seconds(2 * (attempt + 1)))) break;
  }
  (void)c.stdout_->write(fmt::format("device: {} {} {}: {}\n", rcClean(due.ID), due.Setting, due.Value, text));
}

// Yields whether any card was due; an error means the pass could not ask at all. What happens to a
// single card is not returned here, as deviceDo reports that itself.
base::Result<bool> deviceWatchPass(client& c, const base::Context& ctx, bool once) {
  // Opened anew on each pass, so a key or group membership that appears while the watcher runs is
  // picked up without a restart.
  auto opened = openLocal(c);
  if (!opened) return std::unexpected(opened.error());
  rcLocal& local = **opened;
  if (local.loadKeys())
    return std::unexpected(base::newError("this computer has no device key yet (remote control was never on here)"));
  std::string dev = local.keys->id();
  group g = local.grp();
  if (auto it = g.Devices.find(dev); it == g.Devices.end() || it->second.Revoked)
    return std::unexpected(base::newError("this computer is not in a device group"));
  json answer;
  // With --once the service is asked to answer at once; the loop sends wait=25 so that the request
  // can be held until something is due.
  std::string path = "/vxm/v1/devset?dev=" + base::queryEscape(dev) + "&wait=" + (once ? "0" : "25");
  if (auto err = askCall(c, ctx, "GET", path, nullptr, &answer)) return std::unexpected(err);
  std::vector<devsetDue> due = readDevsetAnswer(answer);
  for (const auto& d : due) {
    // On cancellation the remaining cards are left unclaimed.
    if (ctx.done()) break;
    deviceDo(c, ctx, local, dev, d);
  }
  return !due.empty();
}

// Whether the process that started this watcher is still the one it was.
struct parentWatch {
  int pid = 0;
  // Kept beside the pid because a pid can be given to a new process after the parent ends; the
  // start time tells the two apart.
  uint64_t started = 0;
  // The three tests cover different platforms: on Unix an orphan gets a new parent pid, while on
  // Windows the old number stays and only the running and start time tests can notice.
  bool gone() const {
    return plat::parentPid() != pid || !plat::pidRunning(pid) || plat::processStartTime(pid) != started;
  }
};

commandResult deviceWatch(client& c, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (!plat::getEnv("VXM_AGENT_CONTEXT").empty())
    return fail(1, "a model's command cannot run this computer's watcher; the Vexmoor app runs it");
  if (auto err = expectAccount(c, ctx)) return {1, err};
  if (a.has("--once")) {
    // Operations on agent sessions are part of the one pass too; a failure there (no group
    // yet, say) must not keep the device changes from being done.
    (void)sessOpsPass(c, ctx, true);
    auto pass = deviceWatchPass(c, ctx, true);
    if (!pass) return {1, pass.error()};
    return {0, {}};
  }
  // One cancel ends the poll loop and the background tasks alike.
  auto [wctx, cancel] = base::withCancel(ctx);
  std::optional<parentWatch> parent;
  base::TaskGroup tasks(wctx);
  // A parent pid of 1 on Unix usually means the starter has already gone, so there is nothing to
  // follow and --keep has no effect.
  if (a.has("--keep") && plat::parentPid() > 1) {
    parent = parentWatch{plat::parentPid(), plat::processStartTime(plat::parentPid())};
    // Runs beside the loop so that a parent's end is noticed within about a second, even while a
    // device poll is held.
    tasks.go([p = *parent, cancel](const base::Context& t) {
      while (!t.waitFor(1s))
        if (p.gone()) {
          cancel();
          return;
        }
    });
  }
  // The service's operations on this computer's agent sessions come on a poll of their own, so a
  // held device poll never delays them.
  tasks.go([&c](const base::Context& t) { sessOpsWatch(c, t); });
  // Failed passes wait 5, 10, 20, 40, 80, 160 and then 300 seconds each; one good pass resets this
  // to 5.
  auto backoff = 5s;
  while (!wctx.done()) {
    if (parent && parent->gone()) break;
    auto pass = deviceWatchPass(c, wctx, false);
    // A good pass is followed by the next at once; the held request sets the pace.
    if (pass) {
      backoff = 5s;
      continue;
    }
    // An error caused by the cancellation itself should end the loop, not start a wait.
    if (wctx.done()) break;
    if (wctx.waitFor(backoff)) break;
    backoff = std::min<std::chrono::seconds>(backoff * 2, 300s);
  }
  // Needed even here: the loop can break on a gone parent while wctx is still live, and the parent
  // task runs until its context ends.
  cancel();
  tasks.stop();
  return {0, {}};
}

}  // namespace

const std::string_view deviceHelp = kDeviceHelpText;

commandResult deviceCmd(client& c, const base::Context& ctx, const args_t& args) {
  // Asking for help, or giving no verb, prints to stdout and exits 0; an unknown verb prints the
  // same text to stderr and exits 1.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    (void)c.stdout_->write(deviceHelp);
    return {0, {}};
  }
  const std::string& verb = args[0];
  args_t rest(args.begin() + 1, args.end());
  if (verb == "set") return deviceSet(c, ctx, rest);
  if (verb == "lock" || verb == "unlock") return lockCmd(c, rest, verb == "lock");
  if (verb == "locks") return locksCmd(c, rest);
  if (verb == "watch") return deviceWatch(c, ctx, rest);
  (void)c.stderr_->write(deviceHelp);
  return fail(1, "unknown: vxm device " + verb);
}

std::string deviceLockPath(client& c) { return configDirOf(c.settings) + "/device-locks.json"; }

// Reads the current names, changes one and writes the whole list back. The set keeps it sorted and
// free of duplicates, so locking twice or unlocking something not locked does no harm. The name
// isn't checked here; lockCmd does that first.
base::Error deviceSetLock(client& c, const std::string& name, bool locked) {
  std::vector<std::string> now = deviceLocks(c);
  std::set<std::string> set(now.begin(), now.end());
  if (locked) {
    set.insert(name);
  } else {
    set.erase(name);
  }
  std::string dir = configDirOf(c.settings);
  if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("{}: {}", dir, e.text());
  json body{{"locked", json(std::vector<std::string>(set.begin(), set.end()))}};
  // Replaced in one step, so a reader doesn't meet a half-written list.
  return writeAtomic(deviceLockPath(c), body.dump() + "\n", 0600);
}

// The exact bytes under the signature: seven fields joined by newlines, with none at the end. A
// claim on card c1 from device d1 at time 100 reads vxm-devset-v1, c1, claim, approved, d1, -,
// 100. Whoever verifies must build the same string, so order and separators can't change on one
// side only.
std::string devsetSigned(const std::string& card, const std::string& phase, const std::string& state,
                         const std::string& dev, const std::string& mark, int64_t ts) {
  return "vxm-devset-v1\n" + card + "\n" + phase + "\n" + state + "\n" + dev + "\n" + mark + "\n" + std::to_string(ts);
}

// Bad input shortens the list rather than raising an error: an answer without a "cards" array
// gives no work, and one malformed row doesn't cost the others.
std::vector<devsetDue> readDevsetAnswer(const nlohmann::json& answer) {
  std::vector<devsetDue> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("cards");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& row : *it) {
    if (!row.is_object()) continue;
    devsetDue d;
    bool good = true;
    for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{{"id", &d.ID},
                                                                                         {"state", &d.State},
                                                                                         {"phase", &d.Phase},
                                                                                         {"setting", &d.Setting},
                                                                                         {"value", &d.Value},
                                                                                         {"name", &d.Name}}) {
      auto f = row.find(key);
      // A missing or null field stays empty, while one of another type drops the row. So a null
      // "value" passes here and is turned away later by devsetCardFits, but a numeric one never
      // gets that far.
      if (f == row.end() || f->is_null()) continue;
      if (!f->is_string()) {
        good = false;
        break;
      }
      *field = f->get<std::string>();
    }
    if (good && !d.ID.empty()) out.push_back(std::move(d));
  }
  return out;
}

bool devsetCardFits(const nlohmann::json& card, const devsetDue& due) {
  // A missing or non-string field reads as "\x01" rather than as empty, so a card without "state"
  // can't match a row whose State is empty too.
  auto text = [&](const char* key) {
    auto it = card.is_object() ? card.find(key) : card.end();
    return card.is_object() && it != card.end() && it->is_string() ? it->get<std::string>() : std::string("\x01");
  };
  if (!card.is_object() || text("id") != due.ID || text("card_kind") != "device" || text("action") != "device.set" ||
      text("state") != due.State)
    return false;
  // Only a JSON true passes; an absent field, 1 or "true" does not.
  auto strong = card.find("strong");
  if (strong == card.end() || !strong->is_boolean() || !strong->get<bool>()) return false;
  // State and phase must belong together: "approved" with "do", "undoing" with "undo". A mixed
  // pair such as "approved" with "undo" is refused.
  bool phaseFits = (due.State == "approved" && due.Phase == "do") || (due.State == "undoing" && due.Phase == "undo");
  return phaseFits && (due.Value == "on" || due.Value == "off");
}

}  // namespace vxm
