// The `vxm desk-host` processes of this computer, stopping keepers of older builds, and
// `vxm desk status`.
#include <algorithm>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/version.h"
#include "keeper.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/procinfo.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

// Both kinds of slash separate and case is dropped, so "C:\Tools\VXM.exe" gives "vxm.exe".
std::string lastElement(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  if (size_t sl = p.rfind('/'); sl != std::string::npos) p = p.substr(sl + 1);
  return base::lower(p);
}

// The name a process goes by here: its program file's, or for a script (whose program file is
// its interpreter) the name the kernel gives it, which is the script's.
std::string procName(const std::string& exe, const std::string& comm) {
  std::string b = lastElement(exe);
  if (base::hasPrefix(b, "vxm")) return exe;
  return comm;
}

struct found {
  deskHostProc p;
  // The start time as the kernel counts it. Together with the pid it tells one process from a
  // later one with the same pid; the start in p is cut to whole seconds and too coarse for that.
  uint64_t ticks = 0;
};

std::vector<found> scanDeskHosts() {
  std::vector<found> out;
  for (const auto& st : plat::procList()) {
    // Processes that have ended can stay in the list until their parent collects them; they no
    // longer host anything.
    if (st.state == 'Z' || st.state == 'X') continue;
    std::string exe = plat::procExe(st.pid);
    std::string name = procName(exe, st.comm);
    std::string cmd = plat::procCmdline(st.pid);
    if (!isDeskHostCmd(name, cmd)) continue;
    int64_t ns = plat::startTicksToUnixNs(st.startTicks);
    found f;
    // Nanoseconds become whole seconds, and a start that could not be worked out (0) becomes
    // kZeroTime. When the program file cannot be read, the lowercased kernel name stands in for
    // the path.
    f.p = deskHostProc{st.pid, ns ? ns / 1000000000 : kZeroTime, exe.empty() ? base::lower(st.comm) : exe, cmd};
    f.ticks = st.startTicks;
    out.push_back(std::move(f));
  }
  return out;
}

// Ends a desk-host process: the pidfd is opened first, then the process is checked to be the
// same desk-host (program file, command line, start), so a reused id is never signalled.
bool stopChecked(const found& f, int tries) {
  plat::Fd fd = plat::pidfdOpen(f.p.Pid);
  // Without a handle nothing is signalled, and the answer is true only if the process is gone.
  if (!fd.valid()) return !processAlive(f.p.Pid);
  plat::ProcStat st;
  // Other start ticks mean the pid now belongs to a different process, so the one asked for has
  // ended and counts as stopped.
  if (!plat::readProcStat(f.p.Pid, st) || st.startTicks != f.ticks) return true;
  std::string exe = plat::procExe(f.p.Pid);
  if (!isDeskHostCmd(procName(exe, st.comm), plat::procCmdline(f.p.Pid))) return false;
  (void)plat::pidfdSignal(fd.get(), plat::sigKill);
  // Waits up to tries times 100 ms. A killed process can still be read as a zombie until its
  // parent collects it, so the states Z and X count as ended too.
  for (int i = 0; i < tries; i++) {
    plat::ProcStat now;
    if (!plat::readProcStat(f.p.Pid, now) || now.startTicks != f.ticks || now.state == 'Z' || now.state == 'X')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Scans afresh on each call, so a pid noted earlier is matched against what runs now. This process
// itself is never returned.
std::optional<found> findDeskHost(int pid) {
  for (auto& f : scanDeskHosts())
    if (f.p.Pid == pid && pid != plat::currentPid()) return f;
  return std::nullopt;
}

}  // namespace

// Needs both a program name that starts with "vxm" and a command line word that is exactly
// "desk-host" once its quotes are stripped. So vxm "desk-host" matches, while vxm desk-hosts does
// not.
bool isDeskHostCmd(const std::string& path, const std::string& cmdline) {
  std::string b = lastElement(path);
  if (!base::hasPrefix(b, "vxm") || base::hasPrefix(b, "vexmoor")) return false;
  for (auto& f : base::fields(cmdline)) {
    std::string_view v = f;
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (v == "desk-host") return true;
  }
  return false;
}

// Includes the calling process when it is a desk host itself; deskHostProcs leaves it out.
std::vector<deskHostProc> listDeskHostProcs() {
  std::vector<deskHostProc> out;
  for (auto& f : scanDeskHosts()) out.push_back(std::move(f.p));
  return out;
}

std::vector<deskHostProc> deskHostProcs() {
  std::vector<deskHostProc> out;
  int me = plat::currentPid();
  for (auto& p : listDeskHostProcs())
    if (p.Pid != me) out.push_back(std::move(p));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Pid < b.Pid; });
  return out;
}

// Acts only on a live count of exactly 0; any other value, a negative one too, leaves the keeper
// alone. True means the process has ended, within about 3 seconds (30 tries of 100 ms).
bool stopOldKeeper(const client& c, int pid, int live) {
  if (pid <= 0 || pid == plat::currentPid() || live != 0) return false;
  auto f = findDeskHost(pid);
  if (!f) {
    deskLog(c,
            fmt::format("keeper {} (an older vxm) did not step down for this newer vxm (built {}), but it is not a vxm "
                        "desk-host process I can see; left alone",
                        pid, deskBuiltWords(deskBuilt())));
    return false;
  }
  deskLog(
      c, fmt::format("stopping keeper {} ({}, started {}; an older vxm with 0 live tabs) for this newer vxm (built {})",
                     pid, f->p.Exe, monthDayTime(f->p.Started), deskBuiltWords(deskBuilt())));
  return stopChecked(*f, 30);
}

// Takes no count of live tabs, unlike stopOldKeeper, so the caller must already have the person's
// consent. It waits longer as well, about 5 seconds (50 tries).
bool replaceOldKeeper(const client& c, int pid) {
  if (pid <= 0 || pid == plat::currentPid()) return false;
  auto f = findDeskHost(pid);
  if (!f) {
    deskLog(c, fmt::format("restart asked for keeper {}, but it is not a vxm desk-host process I can see; left alone",
                           pid));
    return false;
  }
  deskLog(c,
          fmt::format("stopping keeper {} ({}, started {}; an older vxm with live tabs) on the person's yes, for this "
                      "vxm (built {}); its tabs resume in the next keeper",
                      pid, f->p.Exe, monthDayTime(f->p.Started), deskBuiltWords(deskBuilt())));
  return stopChecked(*f, 50);
}

// Gives local time without a year, such as "Mar 5 09:05": the day is not padded, hours and minutes
// are. Zero, negative and unconvertible times give "unknown".
std::string deskWhen(int64_t t) {
  if (t <= 0) return "unknown";
  std::tm tm{};
  if (!plat::localTime(static_cast<std::time_t>(t), tm)) return "unknown";
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:02}:{:02}", months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

base::Error deskStatusCmd(client& c, const std::vector<std::string>& args) {
  bool asJSON = !args.empty() && args[0] == "--json";
  std::string sock = deskKeeperSock(c);
  auto [info, valid] = readKeeperInfo(sock);
  bool answers = false;
  // Dialling shows whether something answers on the socket, separately from what the info file
  // says. The connection is closed at once.
  if (auto conn = deskDial(sock)) {
    answers = true;
    conn->close();
  }
  auto procs = deskHostProcs();
  // The info file can outlive its keeper, so a valid one counts as running only while its pid is
  // alive.
  bool running = valid && processAlive(info.Pid);
  if (asJSON) {
    // With no other desk host the member is null, not an empty array; readers of the JSON have to
    // accept both.
    ojson hosts = procs.empty() ? ojson(nullptr) : ojson::array();
    for (const auto& p : procs) {
      ojson h;
      h["exe"] = p.Exe;
      h["keeper"] = valid && p.Pid == info.Pid;
      h["pid"] = p.Pid;
      h["started"] = p.Started;
      hosts.push_back(std::move(h));
    }
    ojson j;
    j["built"] = deskBuilt();
    j["desk_hosts"] = std::move(hosts);
    j["has_keeper"] = running;
    j["keeper"] = info.json();
    j["sock"] = sock;
    j["up"] = answers;
    j["vxm"] = buildID;
    (void)c.stdout_->write(base::jsonEncode(j, false, false) + "\n");
    return {};
  }
  std::string out = fmt::format("this vxm: {}, built {}\n", buildID, deskBuiltWords(deskBuilt()));
  if (running)
    out += fmt::format("keeper: pid {}, vxm {} built {}, since {}, {} on {}\n  {}\n", info.Pid, info.Ver,
                       deskBuiltWords(info.Built), monthDayTime(info.Started), answers ? "answers" : "does not answer",
                       sock, info.Exe);
  else if (answers) out += fmt::format("keeper: an older keeper answers on {} (it writes no host.sock.info)\n", sock);
  else out += fmt::format("keeper: none running ({})\n", sock);
  bool first = true;
  for (const auto& p : procs) {
    // The keeper has its own lines above, so it is left out of the list of others.
    if (valid && p.Pid == info.Pid) continue;
    if (first)
      out +=
          "other vxm desk-host processes (an app's link to the keeper, or a keeper of another state folder or an "
          "older vxm):\n";
    // Still true after the loop means no other process was printed, which picks the closing line
    // below.
    first = false;
    out += fmt::format("  pid {}, started {}, {}\n", p.Pid, monthDayTime(p.Started), p.Exe);
  }
  if (first) out += "no other vxm desk-host is running\n";
  (void)c.stdout_->write(out);
  return {};
}

}  // namespace vxm
