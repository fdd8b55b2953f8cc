// The switch: `vxm remote on` and `off`, the connector's detached start and replacement, and
// the logon entry that starts it again at the next sign-in to the desktop.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "agents/record.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "connector/connector.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "core/service.h"
#include "member.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

using namespace std::chrono_literals;

// ---- off

base::Error cmdOff(rcLocal& r, const base::Context&) {
  auto began = std::chrono::steady_clock::now();
  if (auto err = r.changeState([](rcState& s) {
        s.On = false;
        s.Agents = false;
        s.UserOff = true;
      }))
    return err;
  // Only a process of this program started before its pid file is stopped: a pid given out
  // again to another program is left alone.
  (void)stopConnector(r);
  (void)plat::removeFile(r.dir + "/daemon.pid");
  (void)plat::removeFile(r.dir + "/active.json");
  (void)autostart(r, false);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  say(r.c, fmt::format("Remote control is off. Nothing can reach this device through Vexmoor. ({} ms)\n", ms));
  return {};
}

// ---- the connector's start

base::Result<int> spawnDetachedPid(rcLocal& r, const std::vector<std::string>& args, const std::string& outPath) {
  std::string exe = plat::executablePath();
  if (exe.empty()) return std::unexpected(base::newError("the path of this program is unknown"));
  auto out = plat::openFd(
      outPath, plat::oflags::write | plat::oflags::create | plat::oflags::truncate | plat::oflags::noFollow, 0600);
  if (!out) return std::unexpected(base::errorf("open {}: {}", outPath, out.error().text()));
  (void)plat::chmodPath(outPath, 0600);
  auto null = plat::openFd("/dev/null", plat::oflags::read, 0);
  if (!null) return std::unexpected(base::errorf("open /dev/null: {}", null.error().text()));
  // The child finds its config folder and its service through these two; the address goes
  // last so that it wins over an inherited one.
  std::vector<std::string> env = envSet(plat::environment(), {"VEXMOOR_CONFIG_DIR=" + configDirOf(r.c.settings)});
  std::erase_if(env, [](const std::string& e) { return base::hasPrefix(e, "VEXMOOR_URL="); });
  env.push_back("VEXMOOR_URL=" + r.c.server);
  plat::SpawnOptions o;
  o.program = exe;
  o.args = args;
  o.env = env;
  o.stdinFd = null->get();
  o.stdoutFd = out->get();
  o.stderrFd = out->get();
  o.newSession = true;
  plat::Process p;
  if (plat::SysError e = plat::startChild(o, p)) return std::unexpected(base::errorf("start {}: {}", exe, e.text()));
  return p.pid;
}

bool replaceStaleConnector(rcLocal& r) {
  std::string pidPath = r.dir + "/daemon.pid";
  long long pid = readPid(pidPath);
  if (pid <= 0 || !processAlive(pid)) return true;
  std::string own = plat::executablePath();
  if (own.empty()) return false;
  std::string why = staleReason(r, daemonExe(pid), own);
  if (why.empty()) return false;
  sayErr(r.c, fmt::format("Restarting the connector: {}\n", why));
  (void)stopConnector(r);
  return !processAlive(pid);
}

base::Error startDaemon(rcLocal& r) {
  std::string pidPath = r.dir + "/daemon.pid";
  long long old = readPid(pidPath);
  if (old > 0 && processAlive(old) && !replaceStaleConnector(r)) return {};
  std::string outPath = r.dir + "/daemon.out";
  auto pid = spawnDetachedPid(r, {"remote", "daemon"}, outPath);
  if (!pid) return pid.error();
  for (int i = 0; i < 100; i++) {
    if (readPid(pidPath) == *pid) return {};
    std::this_thread::sleep_for(50ms);
  }
  return base::newError("the connector did not start; see " + outPath);
}

// ---- the logon entry

std::string autostartSuffix(client& c) {
  return "." + base::encodeHex(base::sha256(configDirOf(c.settings)).substr(0, 4));
}

std::string autostartPath(client& c) {
  std::string base(base::trimSpace(plat::getEnv("XDG_CONFIG_HOME")));
  if (base.empty() || base[0] != '/') {
    std::string home = plat::getEnv("HOME");
    if (home.empty()) return {};
    base = home + "/.config";
  }
  return base + "/autostart/VexmoorRemote" + autostartSuffix(c) + ".desktop";
}

namespace {

// One argument of an Exec line: quoted, with the characters that quoting leaves special
// escaped; then the line's string escapes on top, as the desktop-entry format reads them.
std::string execArg(std::string_view s) {
  std::string q = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') q += '\\';
    q += ch;
  }
  q += '"';
  return q;
}

std::string entryValue(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

base::Error autostart(rcLocal& r, bool on) {
  if (!plat::getEnv("VEXMOOR_REMOTE_NO_AUTOSTART").empty()) return {};
  std::string exe = plat::executablePath();
  if (exe.empty()) return base::newError("the path of this program is unknown");
  std::string path = autostartPath(r.c);
  if (path.empty()) return base::newError("the home folder is unknown");
  if (!on) {
    (void)plat::removeFile(path);
    return {};
  }
  std::string line = execArg(exe) + " remote daemon --config-dir " + execArg(configDirOf(r.c.settings));
  std::string text = "[Desktop Entry]\nType=Application\nName=Vexmoor remote control\nExec=" + entryValue(line) +
                     "\nNoDisplay=true\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  std::string folder = path.substr(0, path.rfind('/'));
  if (plat::SysError e = plat::makeFolders(folder, 0700)) return base::errorf("create {}: {}", folder, e.text());
  return writeAtomic(path, text, 0600);
}

// ---- on

namespace {

bool isMember(rcLocal& r) {
  if (r.loadKeys()) return false;
  group g = r.grp();
  auto it = g.Devices.find(r.keys->id());
  return it != g.Devices.end() && !it->second.Revoked;
}

// The code to join by: "--code", replaced by the file's contents with "--code-file" (which is
// deleted whatever the read gave), else one line of standard input with "--code-stdin".
base::Result<std::string> pairingCode(rcLocal& r, const rcArgs& a) {
  std::string code = a.get("--code").value_or("");
  if (auto file = a.get("--code-file")) {
    auto text = base::readFile(*file, 4096);
    (void)plat::removeFile(*file);
    if (!text) return std::unexpected(text.error());
    code = std::string(base::trimSpace(*text));
  }
  if (code.empty() && a.has("--code-stdin") && r.c.stdin_) {
    auto line = promptLine(*r.c.stdin_, *r.c.stderr_, "");
    if (line) code = *line;
  }
  return code;
}

const char* const kStartHere = "start the group here";

}  // namespace

base::Error cmdOn(rcLocal& r, const base::Context& ctx, const std::vector<std::string>& args) {
  rcArgs a = readArgs(args, {"--name", "--kind", "--code", "--code-file", "--wait"});
  r.reloadState();
  // Cleaned once here, so this device shows the name every other member shows for it.
  std::string name = rcClean(a.get("--name").value_or(r.st().Name));
  if (name.empty()) name = rcClean(defaultDeviceName());
  std::string kind = a.get("--kind").value_or("cli");
  if (a.has("--auto") && r.st().UserOff) {
    say(r.c, "Remote control is off on this device (turned off in settings).\n");
    return {};
  }
  if (!a.has("--auto") && r.st().UserOff)
    if (auto err = r.changeState([](rcState& s) { s.UserOff = false; })) return err;
  if (!r.loadKeys() && !r.bad().empty()) {
    r.repairLog(ctx);
    if (std::string why = r.bad(); !why.empty())
      return base::newError(why + "; `vxm remote forget` starts this device over");
  }
  if (auto tok = accessToken(r.c, ctx, ""); !tok) return tok.error();
  if (!isMember(r)) {
    nlohmann::json reply;
    if (auto err = r.api(ctx, "GET", "/log", nullptr, &reply)) return err;
    bool empty =
        !reply.is_object() || !reply.contains("entries") || !reply["entries"].is_array() || reply["entries"].empty();
    if (empty) {
      if (auto err = startGroup(r, ctx, name, kind)) return err;
      say(r.c, "This is the first device in your group.\n");
    } else {
      auto code = pairingCode(r, a);
      if (!code) return code.error();
      if (!code->empty()) {
        if (auto err = joinGroup(r, ctx, *code, name, kind)) return err;
        say(r.c, "Approved. This device is in your group.\n");
      } else {
        bool noWait = a.has("--no-wait");
        if (!noWait) (void)replaceStaleConnector(r);
        auto wait =
            noWait ? std::chrono::seconds(5) : (a.has("--keep") ? std::chrono::seconds(3153600000LL) : joinWait(a));
        auto [sub, cancel] = base::withTimeout(ctx, wait);
        base::Error err = requestJoin(
            r, sub, name, kind, [&](const nlohmann::ordered_json& ev) { printJoinEvent(r, a, ev); }, !noWait,
            a.has("--keep"));
        bool timedOut = sub.done() && !ctx.done();
        cancel();
        if (err && err.text() == kAlreadyAsking) {
          say(r.c, "This device is already asking to join. Approve it on a device in your group.\n");
          return {};
        }
        if (err && err.text() == kStartHere) {
          if (auto e = startOver(r, ctx, name, kind)) return e;
        } else if (err && noWait && timedOut) {
          return {};
        } else if (err) {
          return err;
        } else {
          say(r.c, "Approved. This device is in your group.\n");
        }
      }
    }
  }
  std::string id = r.keys->id();
  if (auto err = r.changeState([&](rcState& s) {
        s.On = true;
        s.Device = id;
        s.Name = name;
        s.Kind = kind;
        s.UserOff = false;
      }))
    return err;
  xdDefaultOn();
  if (auto err = startDaemon(r)) return err;
  (void)autostart(r, true);
  say(r.c, fmt::format("Remote control is on for {}. Turn it off at any time: vxm remote off\n", name));
  return {};
}

namespace {

base::Error offVerb(rcLocal& r, const base::Context& ctx, const std::vector<std::string>&) { return cmdOff(r, ctx); }

}  // namespace

void addSwitchVerbs(std::map<std::string, rcVerbRow>& t) {
  t["on"] = {cmdOn, true};
  t["off"] = {offVerb};
}

const std::map<std::string, rcVerbRow>& memberVerbs() {
  static const std::map<std::string, rcVerbRow> table = [] {
    std::map<std::string, rcVerbRow> t;
    addSwitchVerbs(t);
    addStatusVerbs(t);
    addPairVerbs(t);
    addApproveVerbs(t);
    addRevokeVerbs(t);
    addCheckVerbs(t);
    addInboxVerbs(t);
    addDeviceVerbs(t);
    addDriveVerbs(t);
    addMailVerbs(t);
    addSSHVerbs(t);
    addLogVerbs(t);
    addGrantVerbs(t);
    return t;
  }();
  return table;
}

}  // namespace vxm
