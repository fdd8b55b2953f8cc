// `vxm xd`: the dispatch of its verbs and the ones that work on this computer alone (the switch,
// the settings, the hook, and the forms with "here" or "local"), which never open the device
// state.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "agents/adopt.h"
#include "agents/hook.h"
#include "agents/peers.h"
#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/files.h"
#include "base/text.h"
#include "connector/xdcli.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "member.h"
#include "plat/fs.h"
#include "remote/channel.h"
#include "xd_internal.h"
#include "xd/lanes.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Routes a `vxm xd` command line to the function that serves its verb. xdCmd tries the verbs and
// the "here" and "local" forms in order, and whatever matches none of them goes through openLocal
// to xdRemoteVerb. The local forms draw on two sources, the desktop app's tabs through xdCall and
// the adopted sessions, which localListing merges for both `ls local` and `wait local`. Settings
// are changed by loading the whole xdConfig, editing one field and saving it back, so the other
// fields survive.
const std::set<std::string> kNoValues;

base::Error cmdXdOn(client& c) {
  const std::string dir = xdDir();
  if (base::Error err = base::makeDirs(dir, 0700)) return err;
  // The new marker is written before the old one is removed, so a failed write returns with "off"
  // still in place.
  if (base::Error err = base::writeFileAtomic(dir + "/on", "1\n", 0600)) return err;
  std::error_code ec;
  std::filesystem::remove(dir + "/off", ec);
  say(c,
      "Agent sessions on this device can be seen, driven and moved from your other devices (remote control must be "
      "on too).\n");
  return {};
}

base::Error cmdXdOff(client& c) {
  const std::string dir = xdDir();
  std::error_code ec;
  std::filesystem::remove(dir + "/on", ec);
  (void)base::makeDirs(dir, 0700);
  (void)base::writeFileAtomic(dir + "/off", "1\n", 0600);
  say(c, "Agent sessions on this device are no longer reachable from other devices.\n");
  return {};
}

base::Error cmdXdJoin(client& c, const base::Context& ctx, const args_t& args) {
  // Joining changes who may use the person's devices, as `remote on` does.
  if (!plat::getEnv("VXM_AGENT_CONTEXT").empty()) return base::newError(kModelRefusal);
  rcArgs a = readArgs(args, {"--name", "--wait"});
  args_t pass;
  // The argument list is built anew from these options, so stray words never reach cmdOn, and an
  // option with an empty value is dropped as if it had not been given.
  for (const char* opt : {"--name", "--wait"})
    if (std::string v = optValue(a, opt); !v.empty()) pass.insert(pass.end(), {opt, v});
  if (a.has("--no-wait")) pass.push_back("--no-wait");
  auto opened = openLocal(c);
  if (!opened) return opened.error();
  return cmdOn(**opened, ctx, pass);
}

base::Error cmdXdConfig(const args_t& args) {
  // args still starts with the verb here, unlike in the functions that get `rest`: "config",
  // "claude-dir" and the path make three.
  if (args.size() != 3 || args[1] != "claude-dir") return base::newError("usage: vxm xd config claude-dir PATH");
  // Kept absolute: the folder is read later from wherever the program then runs.
  std::error_code ec;
  auto abs = std::filesystem::absolute(args[2], ec);
  if (ec) return base::errorf("{}: {}", args[2], ec.message());
  xdConfig cfg = xdLoadConfig();
  // Normalizing works on the text alone, so the folder need not exist: "../cfg/./a" given in
  // /srv/app is stored as /srv/cfg/a.
  cfg.ClaudeConfigDir = abs.lexically_normal().string();
  return xdSaveConfig(cfg);
}

base::Error cmdXdStatus(client& c, const args_t& args) {
  rcArgs a = readArgs(args, kNoValues);
  bool desk = false;
  // Only whether the dial succeeds matters; the answer is not read. An app that is not running is
  // a normal status and no error, hence the short limit.
  if (auto link = xdDial(1s, nlohmann::json{{"op", "list"}})) desk = true;
  nlohmann::ordered_json st{{"on", xdEnabled()},
                            {"dir", xdDir()},
                            {"desktop_host", desk},
                            {"claude_config_dir", xdProviderRoot("claude", "")},
                            {"checkouts", xdLoadConfig().Checkouts}};
  if (a.has("--json")) return printJSON(*c.stdout_, st);
  say(c, fmt::format("on: {}\ndesktop app serving tabs: {}\nClaude sessions that arrive run under: {}\n",
                     st["on"].get<bool>(), desk, st["claude_config_dir"].get<std::string>()));
  return {};
}

base::Error cmdXdCheckout(client& c, const base::Context& ctx, const args_t& args) {
  xdConfig cfg = xdLoadConfig();
  // `checkout` alone and `checkout ls` print the list one folder per line and leave the settings
  // untouched.
  if (args.size() < 2 || args[1] == "ls") {
    std::string out;
    for (const auto& d : cfg.Checkouts) out += d + "\n";
    say(c, out);
    return {};
  }
  if (args.size() < 3) return base::newError("usage: vxm xd checkout add|rm PATH");
  std::error_code ec;
  auto abs = std::filesystem::absolute(args[2], ec);
  if (ec) return base::errorf("{}: {}", args[2], ec.message());
  const std::string path = abs.lexically_normal().string();
  // Erasing first makes `add` free of duplicates: adding /a to [/a, /b] gives [/b, /a]. It also
  // lets `rm` of a folder that is not listed succeed. The change is only in memory until the save
  // at the end, so a failed check below leaves the stored list as it was.
  std::erase(cfg.Checkouts, path);
  if (args[1] == "add") {
    // Git exits 0 in any folder inside a work tree, so a subfolder passes too, and it is the given
    // path that is stored, not the top level. `rm` skips this check, so a folder that no longer
    // exists can still be taken off the list.
    if (runCmdTimeout(ctx, path, {"git", "rev-parse", "--show-toplevel"}, 600s))
      return base::errorf("{} is not a git checkout", path);
    cfg.Checkouts.push_back(path);
  }
  return xdSaveConfig(cfg);
}

// This computer's sessions: the desktop app's tabs and the Claude sessions it did not start.
xdListing localListing() {
  auto tabs = xdDeskTabs();
  // When the app does not answer, the adopted sessions are still listed, but the listing is marked
  // as not whole. xdWaitOn relies on that mark: without it, an app that is briefly away would make
  // its sessions look ended.
  xdListing l{xdAdoptMerge(tabs.value_or(std::vector<rcSessionInfo>())), tabs.has_value()};
  // Newest first; the stable sort keeps rows with equal times in the order the merge gave them.
  std::stable_sort(l.rows.begin(), l.rows.end(),
                   [](const rcSessionInfo& a, const rcSessionInfo& b) { return a.Last > b.Last; });
  return l;
}

base::Error printRows(client& c, const std::vector<rcSessionInfo>& rows) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) list.push_back(r.json());
  return printJSON(*c.stdout_, nlohmann::ordered_json{{"sessions", list}});
}

base::Error cmdLsLocal(client& c, const args_t& args) {
  rcArgs a = readArgs(args, kNoValues);
  auto l = localListing();
  // JSON carries every row of the listing; --all only changes how the tree is printed.
  if (a.has("--json")) return printRows(c, l.rows);
  base::BufferWriter out;
  xdPrintTree(out, l.rows, a.has("--all"));
  say(c, out.str());
  return {};
}

base::Error cmdLsHere(client& c, const args_t& args) {
  rcArgs a = readArgs(args, kNoValues);
  nlohmann::json got;
  // Here the app is the only source, so its silence is an error, whereas localListing carries on
  // without it.
  if (base::Error err = xdCall(&got, 5s, nlohmann::json{{"op", "list"}}))
    return base::errorf("Vexmoor Desktop is not serving tabs here: {}", err);
  // value() throws on anything but an object, so the answer's type is tested first.
  auto rows = rcSessionRows(got.is_object() ? got.value("sessions", nlohmann::json()) : nlohmann::json(), 100000);
  if (a.has("--json")) return printRows(c, rows);
  std::string out;
  for (const auto& r : rows)
    out += fmt::format("{:<5} {:<7} {:<8} {}  {}  {}\n", rcClean(r.ID), rcClean(r.Provider), rcClean(rcShownState(r)),
                       rcClean(r.Sid), rcClean(r.Title), rcClean(r.Cwd));
  say(c, out);
  return {};
}

base::Error cmdSendLocal(client& c, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--from"});
  const std::string target = a.pos[1];
  std::string text;
  // Words are joined with single spaces, as in "run the tests" from three arguments. The first two
  // positions hold "local" and the target.
  for (size_t i = 2; i < a.pos.size(); i++) text += (i > 2 ? " " : "") + a.pos[i];
  std::string from = optValue(a, "--from");
  if (from.empty()) from = "the person at this computer";
  if (target.find('/') != std::string::npos) return xdAdoptSend(ctx, target, "send", "", "");
  // A session that belongs to a lane gets the text as a note in the lane's folder instead of a
  // message to its process, and the reply tells whether the lane had to be resumed.
  if (auto lane = xdLaneOf(target)) {
    auto noted = xdLaneNote(lane->Name, lane->Dir, text, from);
    if (!noted) return noted.error();
    say(c, *noted == "resuming"
               ? fmt::format("Noted in lane {}'s NOTE_from_root.txt; it was not running, so it is "
                             "resuming and reads it at its first step.\n",
                             lane->Name)
               : fmt::format("Noted in lane {}'s NOTE_from_root.txt; it reads it at its next step.\n", lane->Name));
    return {};
  }
  // Drops the "a:" prefix, so a:4f2c becomes 4f2c. xdCmd lets only targets with that prefix come
  // here, so the two characters are there to drop.
  auto sent = xdPeerSend(ctx, target.substr(2), xdAdoptPath(target), text, from);
  if (!sent) return sent.error();
  if (a.has("--json")) {
    nlohmann::ordered_json j{{"status", sent->Status}, {"pid", sent->Pid}};
    if (!sent->Where.empty()) j["where"] = sent->Where;
    j["ms"] = sent->Ms;
    return printJSON(*c.stdout_, j);
  }
  // Any status other than "delivered" is told to the person as waiting for the turn to end; --json
  // passes the status on as it is.
  say(c, sent->Status == "delivered"
             ? fmt::format("Delivered: the session (pid {}) took it.\n", sent->Pid)
             : fmt::format("Sent: the session (pid {}) takes it when its current turn ends.\n", sent->Pid));
  return {};
}

base::Error cmdEventsLocal(client& c, const args_t& args) {
  rcArgs a = readArgs(args, {"--tail"});
  const std::string target = a.pos[1];
  auto rec = xdAdoptAgent(target);
  if (!rec) return base::errorf("no adopted session {} here (vxm xd ls local --all)", base::quote(target));
  auto events = rec->eventsAfter(0, 0, xdClock::now());
  int64_t tail = wholeNumber(optValue(a, "--tail"));
  // With 10 events, --tail 3 erases the first 7. A tail of 0, an unreadable one or one at least as
  // long as the list keeps everything; the size test also keeps the iterator inside the list.
  if (tail > 0 && static_cast<size_t>(tail) < events.size()) events.erase(events.begin(), events.end() - tail);
  if (a.has("--json")) {
    for (const auto& e : events)
      if (base::Error err = writeJSONLine(*c.stdout_, xdEventJSON(e))) return err;
    return {};
  }
  std::string out;
  for (const auto& e : events) {
    std::string text = e.Text;
    // Line breaks become spaces so that each event stays on one row of the output.
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += fmt::format("{:>5} {:<9} {} {}\n", e.Seq, rcClean(e.T), rcClean(e.Name), rcClean(xdCut(text, 160)));
  }
  say(c, out);
  return {};
}

// False when there are too few arguments, so callers may ask for any position without a size
// check.
bool argIs(const args_t& args, size_t i, std::string_view w) { return args.size() > i && args[i] == w; }

}  // namespace

std::string optValue(const rcArgs& a, const std::string& opt) { return a.get(opt).value_or(""); }

int64_t wholeNumber(const std::string& v) {
  if (v.empty()) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The number counts only if strtoll used up the whole string: "12" gives 12, "12x" gives 0. A
  // minus sign is accepted, which is why cmdEventsLocal tests for a value above 0.
  return end && *end == '\0' ? n : 0;
}

base::Error runCmdTimeout(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                          std::chrono::seconds limit) {
  auto [cctx, cancel] = base::withTimeout(ctx, limit);
  command cmd = quietCommandContext(cctx, argv[0], {argv.begin() + 1, argv.end()});
  cmd.dir = dir;
  auto out = cmd.output();
  // Released before the results are looked at, so that each return below leaves no timer behind.
  cancel();
  if (!out) return out.error();
  // A command that ran and failed is told apart from one that could not run or be read, which
  // returned its own error above.
  if (out->first != 0) return base::errorf("{} exited with {}", argv[0], out->first);
  return {};
}

std::optional<std::vector<rcSessionInfo>> xdDeskTabs() {
  nlohmann::json got;
  // No value means the app did not answer; an empty list means it answered and has no tabs.
  // localListing needs the difference.
  if (xdCall(&got, 3s, nlohmann::json{{"op", "list"}})) return std::nullopt;
  return rcSessionRows(got.is_object() ? got.value("sessions", nlohmann::json()) : nlohmann::json(), 1000);
}

base::Error xdCmd(client& c, const base::Context& ctx, const args_t& args) {
  if (args.empty()) {
    say(c, xdHelp);
    return {};
  }
  const std::string& verb = args[0];
  // Needs at least one argument, which the test for an empty list above ensures.
  const args_t rest(args.begin() + 1, args.end());
  if (verb == "on") return cmdXdOn(c);
  if (verb == "off") return cmdXdOff(c);
  if (verb == "hook") return xdHookCmd(*c.stdin_, *c.stdout_, readArgs(rest, kNoValues).has("--status"));
  if (verb == "join") return cmdXdJoin(c, ctx, rest);
  if (verb == "config") return cmdXdConfig(args);
  if (verb == "status") return cmdXdStatus(c, rest);
  if (verb == "checkout") return cmdXdCheckout(c, ctx, args);
  // xdStartHere expects the provider as its first word, so both "start" and "here" are cut off;
  // the other local forms still receive "here" or "local" in front.
  if (verb == "start" && argIs(args, 1, "here")) return xdStartHere(c, args_t(args.begin() + 2, args.end()));
  bool ls = verb == "ls" || verb == "list";
  if (ls && argIs(args, 1, "local")) return cmdLsLocal(c, rest);
  // Only targets that start with "a:" are handled here. Any other `send local` falls through to
  // xdRemoteVerb, which takes "local" as a device to resolve.
  if (verb == "send" && argIs(args, 1, "local") && args.size() >= 4 && base::hasPrefix(args[2], "a:"))
    return cmdSendLocal(c, ctx, rest);
  if (verb == "events" && argIs(args, 1, "local") && args.size() >= 3 && base::hasPrefix(args[2], "a:"))
    return cmdEventsLocal(c, rest);
  if (ls && argIs(args, 1, "here")) return cmdLsHere(c, rest);
  if (verb == "wait" && argIs(args, 1, "local") && args.size() >= 3)
    return xdWaitOn(ctx, c, rest, [](const base::Context&) -> base::Result<xdListing> { return localListing(); });

  // Reached only by verbs that none of the tests above took. The opened state is owned here and
  // outlives the verb that borrows it.
  auto opened = openLocal(c);
  if (!opened) return opened.error();
  return xdRemoteVerb(**opened, ctx, verb, rest);
}

commandRow xdRow() {
  return {.words = {"xd"}, .run = [](client& c, const base::Context& ctx, const args_t& rest) -> commandResult {
            base::Error err = xdCmd(c, ctx, rest);
            if (!err) return {0, {}};
            // The process's exit status is derived from the error, which is how the exitError(5)
            // of a timed-out wait gets out to scripts.
            return {exitCodeOf(err).first, err};
          }};
}

}  // namespace vxm
