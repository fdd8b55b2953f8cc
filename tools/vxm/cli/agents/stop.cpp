// Stopping an agent: the keys a person would press, then the kill; the background processes a
// session leaves; and typed text.
#include <map>

#include <fmt/format.h>

#include "agents/providers.h"
#include "agents/stop.h"
#include "base/text.h"
#include "plat/fs.h"
#include "plat/procinfo.h"
#include "plat/signals.h"
#include "plat/proc.h"

namespace vxm {

namespace {

// Our own hook runs, the listing itself and "caffeinate" are not the session's work.
bool ownOrNoise(std::string_view cmd) {
  for (std::string_view w : {"vxm xd hook", "ps -axo", "caffeinate"}) {
    // A match counts at the start or right after a '/', so "/opt/bin/vxm xd hook" is noise but
    // "myvxm xd hook" is not. Later matches are tried when an earlier one fails.
    for (size_t at = cmd.find(w); at != std::string_view::npos; at = cmd.find(w, at + 1))
      if (at == 0 || cmd[at - 1] == '/') return true;
  }
  return false;
}

}  // namespace

// Returns true if the program ended at any point, even after kill(); false means that it outlived
// that too.
bool xdStop(xdAgent& r, const xdConsoleWrite& write, const xdEndWait& ended, const std::function<void()>& kill,
            const xdStopTimes& t, xdTime now) {
  // Read once, before any key is typed: the keys themselves change what the program shows.
  std::string state = r.State(now).first;
  struct step {
    bool when;
    std::string bytes;
    std::chrono::milliseconds wait;
  };
  bool escFirst = r.Provider == "claude" || r.Provider == "codex";
  bool eofToo = r.Provider == "agy" || r.Provider == "grok" || r.Provider == "gemini";
  // An idle Claude gets two Ctrl-C; a working Grok gets three and then Ctrl-D.
  const step steps[] = {
      {state == "working" || state == "ask", escFirst ? "\x1b" : "\x03", t.interrupt},
      {true, "\x03", t.first},
      {true, "\x03", t.second},
      {eofToo, "\x04", t.eof},
  };
  for (const step& s : steps) {
    if (!s.when) continue;
    write(s.bytes);
    // Each wait ends the sequence early, so no further key is typed once the program is gone.
    if (ended(s.wait)) return true;
  }
  kill();
  return ended(t.afterKill);
}

bool xdStopGroup(xdAgent& r, const xdConsoleWrite& write, const xdEndWait& ended, int pgid, const xdStopTimes& t,
                 xdTime now) {
  // SIGTERM goes to the whole group, and SIGKILL follows just when the program outlived it.
  bool stopped = xdStop(
      r, write, ended, [pgid] { plat::killGroup(pgid, plat::sigTerm); }, t, now);
  if (!stopped) {
    plat::killGroup(pgid, plat::sigKill);
    (void)ended(t.afterKill);
  }
  // Still false when SIGKILL did the work: the result tells whether the gentler way was enough.
  return stopped;
}

std::string xdProcessListing() {
  shortRun ps = runShortWith("ps", {"-axo", "pid=,ppid=,command="}, std::chrono::seconds(3), plat::environment());
  if (ps.code == 0) return ps.output;
  // No "ps" here: the platform's own table says the same.
  std::string out;
  for (const plat::ProcStat& p : plat::procList()) {
    std::string cmd = plat::procCmdline(p.pid);
    // A bracketed name fills the command column; without it the row would have two fields and
    // xdChildrenIn would drop it.
    if (cmd.empty()) cmd = "[" + p.comm + "]";
    out += fmt::format("{} {} {}\n", p.pid, p.ppid, cmd);
  }
  return out;
}

std::vector<std::string> xdChildrenIn(std::string_view listing, int pid) {
  std::map<long long, std::vector<std::pair<long long, std::string>>> kids;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    auto f = base::fields(listing.substr(start, end - start));
    start = end + 1;
    if (f.size() < 3) continue;
    // Text that is no number, or has 18 digits or more, becomes 0, so stoll cannot throw.
    auto num = [](const std::string& s) { return base::allDigits(s) && s.size() < 18 ? std::stoll(s) : 0LL; };
    std::string cmd;
    for (size_t i = 2; i < f.size(); i++) cmd += (i > 2 ? " " : "") + f[i];
    kids[num(f[1])].emplace_back(num(f[0]), std::move(cmd));
  }
  std::vector<std::string> out;
  std::function<void(long long, int)> walk = [&](long long parent, int depth) {
    auto it = kids.find(parent);
    if (it == kids.end()) return;
    for (const auto& [child, cmd] : it->second) {
      // A noise process is left out of the list, but its children are still walked below.
      if (!cmd.empty() && !ownOrNoise(cmd)) out.push_back(xdCut(cmd, 120));
      // Depths 0 to 6 give seven generations. The limit also ends loops in the parent links, which
      // a listing taken while processes come and go may hold.
      if (depth < 6 && child != parent) walk(child, depth + 1);
    }
  };
  walk(pid, 0);
  return out;
}

std::vector<std::string> xdChildren(int pid) {
  if (pid <= 0) return {};
  return xdChildrenIn(xdProcessListing(), pid);
}

std::string xdTypeText(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // Just the CR of a CR LF pair is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  if (t.find('\n') == std::string::npos) return t;
  // Bracketed paste lets the program take the line breaks as text instead of as Enter presses.
  return "\x1b[200~" + t + "\x1b[201~";
}

}  // namespace vxm
