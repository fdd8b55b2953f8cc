// The lane half of a resume sweep: what a lane's last end means, and a detached start of it.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "deskhost/resume.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

const RE2& netWords() {
  static const RE2 re(
      R"((?i)ENOTFOUND|EAI_AGAIN|ECONNRESET|ECONNREFUSED|ETIMEDOUT|ENETUNREACH|EHOSTUNREACH|EPIPE|socket hang up|can't reach the api|cannot reach the api|connection error|network error|fetch failed|getaddrinfo|overloaded|api error: 5\d\d|status(?: code)?:? 5\d\d|\b52[0-9]\b|cloudflare|gateway time|timed? ?out|rate.?limit|usage limit|\b429\b)");
  return re;
}

std::string cut160(std::string_view line) {
  size_t points = 0, cut = 0;
  for (size_t i = 0; i < line.size(); i++)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
      if (points == 159) cut = i;
      points++;
    }
  if (points > 160) return std::string(line.substr(0, cut)) + "...";
  return std::string(line);
}

int64_t exitNumber(const std::string& exit) {
  if (exit.empty() || exit.size() > 9) return 0;
  size_t i = exit[0] == '-' ? 1 : 0;
  if (i == exit.size() || !std::all_of(exit.begin() + i, exit.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoll(exit);
}

}  // namespace

std::string resumeNetWords(const std::string& text) {
  re2::StringPiece m;
  if (!RE2::PartialMatch(text, "(" + netWords().pattern() + ")", &m)) return "";
  return std::string(m);
}

resumeLiveSet resumeLive(const std::vector<std::string>& cmdLines) {
  resumeLiveSet live;
  for (const auto& line : cmdLines) {
    size_t at = line.find("lane_launch.sh ");
    if (at != std::string::npos) {
      std::string_view rest(line);
      rest.remove_prefix(at + 15);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      size_t end = rest.find_first_of(" \t\n");
      if (!rest.empty()) live.lanes.insert(std::string(rest.substr(0, end)));
    }
    std::string left = line;
    for (int n = 0; n < 8; n++) {
      std::string id = resumeFirstUUID(left);
      if (id.empty()) break;
      live.sids.insert(id);
      left = left.substr(left.find(id) + id.size());
    }
  }
  return live;
}

std::string resumeWhyLine(const std::string& output, const std::string& needle) {
  std::string_view t(output);
  std::string last;
  while (!t.empty()) {
    size_t nl = t.rfind('\n');
    std::string_view line = base::trimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(0, nl);
    if (line.empty()) continue;
    if (last.empty()) last = std::string(line);
    if (needle.empty()) break;
    if (line.find(needle) != std::string_view::npos) return cut160(line);
  }
  return cut160(last);
}

resumeVerdict resumeClassify(int64_t start, int64_t done, const std::string& exit, const std::string& output,
                             bool reportReady, int64_t boot) {
  if (exit == "0") return {"done", "finished (rc 0)"};
  if (reportReady) return {"done", "REPORT READY"};
  if (!exit.empty()) {
    int64_t n = exitNumber(exit);
    if (n == 129 || n == 130 || n == 131 || n == 137 || n == 143) {
      if (boot > 0 && done >= boot - 1800 && done <= boot + 5)
        return {"restart", "ended by the restart (rc " + exit + ")"};
      return {"killed", "ended by a signal (rc " + exit + ") not at a restart: someone stopped it"};
    }
    if (std::string m = resumeNetWords(output); !m.empty())
      return {"transient", "rc " + exit + ": " + resumeWhyLine(output, m)};
    return {"failed", "rc " + exit + ": " + resumeWhyLine(output, "")};
  }
  if (boot > 0 && start > 0 && start < boot) return {"restart", "stopped by a restart"};
  return {"restart", "its launcher is gone with no exit line (killed or crashed)"};
}

std::vector<std::string> resumeEnv(const resumeEntry& e) {
  std::map<std::string, std::string> env;
  for (const char* k : {"HOME", "USER", "LOGNAME", "SHELL", "TMPDIR", "LANG", "LC_ALL", "PATH"})
    if (std::string v = plat::getEnv(k); !v.empty()) env[k] = v;
  for (const auto& [k, v] : e.Env) env[k] = v;
  if (!env.count("VEXMOOR_ACCOUNT") && e.Kind == "lane") env["VEXMOOR_ACCOUNT"] = "terminal";
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

base::Error resumeStartLane(const std::string& dir, const resumeEntry& e, base::TaskGroup& waiters) {
  if (e.Argv.empty()) return base::errorf("lane {} has no program", e.Name);
  plat::FileInfo fi;
  bool ownDir = !e.Dir.empty() && !plat::statPath(e.Dir, true, fi) && fi.type == plat::FileType::directory;
  std::string logPath = ownDir ? e.Dir + "/resume.log" : dir + "/logs/" + e.Name + ".log";
  if (!ownDir)
    if (base::Error err = base::makeDirs(dir + "/logs", 0700)) return err;
  auto log = plat::openFd(logPath,
                          plat::oflags::write | plat::oflags::create | plat::oflags::append | plat::oflags::noFollow |
                              plat::nfflags::nonBlock,
                          0600);
  if (!log) return base::errorf("open {}: {}", logPath, log.error().text());
  if (plat::statFd(log->get(), fi) || fi.type != plat::FileType::regular)
    return base::errorf("open {}: not a regular file", logPath);
  (void)plat::writeAll(log->get(), fmt::format("{} resumed by vxm desk-host {}\n", localStamp(), plat::currentPid()));
  auto null = plat::openFd("/dev/null", plat::oflags::read);
  if (!null) return base::errorf("open /dev/null: {}", null.error().text());

  plat::SpawnOptions o;
  auto env = resumeEnv(e);
  o.program = e.Argv[0];
  for (const auto& kv : env)
    if (kv.starts_with("PATH=")) o.searchPath = kv.substr(5);
  o.args.assign(e.Argv.begin() + 1, e.Argv.end());
  o.env = env;
  o.cwd = e.Cwd.empty() ? plat::homeDir() : e.Cwd;
  o.stdinFd = null->get();
  o.stdoutFd = log->get();
  o.stderrFd = log->get();
  o.newSession = true;
  auto proc = std::make_shared<plat::Process>();
  if (plat::SysError err = plat::startChild(o, *proc)) return base::errorf("start {}: {}", e.Argv[0], err.text());
  // The lane is our child until it ends: its end is reaped on a task of the owner's, so no
  // zombie stays, and the log closes with that (the lane keeps its own copy). When the owner
  // ends first (or already has) the wait is let go and the lane runs on without us; once this
  // process is gone, the system reaps it.
  auto held = std::make_shared<plat::Fd>(std::move(*log));
  auto reap = [proc, held](const base::Context& ctx) {
    int fds[] = {proc->pidfd.get(), ctx.fd()};
    if (plat::pollReadable(fds, -1) == 0) (void)plat::waitProcess(*proc);
  };
  (void)waiters.go(reap);
  return {};
}

}  // namespace vxm
