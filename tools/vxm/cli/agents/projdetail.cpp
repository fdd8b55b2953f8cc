// One project's details: what its newest sessions asked and said, its folder and git state,
// and the background workers its recent sessions started that still run. Every text shown
// goes through the display line, which cuts secrets out.
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "agents/projects.h"
#include "agents/providers.h"
#include "base/json.h"
#include "base/text.h"
#include "core/safetext.h"
#include "internal.h"
#include "plat/wsl.h"

namespace vxm {

namespace {

// Fills a project record from transcripts, git's own files and the process list. cpDetail is the
// way in: it gives the first sessions of the list their title and asks, lets cpGit read branch and
// origin without running git, and ends with cpWorkers, which ties scripts named in background
// commands to processes that run now. Parsers such as cpAsksOf, cpBgCommandsOf and cpPsParse take
// plain text and stand apart from the methods that fetch it. What cannot be read comes out empty,
// not as an error.
constexpr size_t kDetailSessions = 40;
constexpr size_t kAskWindow = 256 << 10;
constexpr size_t kBgWindow = 4 << 20;
// Seven days in seconds, 604800; sessions quiet for longer are not searched for workers.
constexpr int64_t kWorkerWindow = 168 * 3600;
// The walk in cpWorkers starts at depth 0 with the worker's children, so a limit of 6 reaches
// seven levels below the worker.
constexpr int kChildDepth = 6;
constexpr size_t kGitFileMost = 4 << 20;

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string lastElement(const std::string& field) {
  size_t cut = field.find_last_of('/');
  return cut == std::string::npos ? field : field.substr(cut + 1);
}

// The added slash makes the match start at a folder border: bin/run.sh fits /home/u/bin/run.sh but
// not /home/u/mybin/run.sh.
bool namesScript(const std::string& field, const std::string& script) {
  return field == script || base::hasSuffix(field, "/" + script);
}

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

// A person's ask in one raw transcript line, or empty.
std::string askOf(const std::string& line) {
  // Plain text tests spare the parse for lines that cannot be an ask. They count on JSON written
  // without a blank after the colon. Tool results are ruled out because they come as user lines
  // too.
  if (line.find("\"type\":\"user\"") == std::string::npos || line.find("\"tool_result\"") != std::string::npos ||
      line.find("\"isMeta\":true") != std::string::npos)
    return "";
  auto j = base::jsonParse(line);
  if (!j || !j->is_object()) return "";
  auto m = j->find("message");
  if (m == j->end() || !m->is_object() || !m->contains("content")) return "";
  std::string text = trimmed(messageText((*m)["content"]));
  // A user line may also carry text the program put there; these openings mark it, and such a line
  // is no ask.
  if (text.empty() || base::hasPrefix(text, "<") || base::hasPrefix(text, "Caveat:") ||
      base::hasPrefix(text, "[Request interrupted"))
    return "";
  return cpLine(text, 240);
}

// Claude's last non-blank text in one raw transcript line, or empty.
std::string saidOf(const std::string& line) {
  if (line.find("\"type\":\"assistant\"") == std::string::npos || line.find("\"text\"") == std::string::npos) return "";
  auto j = base::jsonParse(line);
  if (!j || !j->is_object()) return "";
  auto m = j->find("message");
  if (m == j->end() || !m->is_object()) return "";
  auto c = m->find("content");
  if (c == m->end() || !c->is_array()) return "";
  std::string said;
  for (const auto& e : *c) {
    // The default is a json value, not a string, because value throws when the stored type does
    // not fit the default; this way a type that is a number just fails the comparison.
    if (!e.is_object() || e.value("type", nlohmann::json()) != "text") continue;
    auto t = e.find("text");
    // Each non-blank text block replaces the one before, so the last wins. A line with tool calls
    // alone gives empty, and cpAsksOf goes on to an earlier line.
    if (t != e.end() && t->is_string() && !trimmed(t->get<std::string>()).empty()) said = t->get<std::string>();
  }
  return said.empty() ? "" : cpLine(said, 240);
}

// A file that readSmallFile turns down gives empty text, which cpGit takes as no branch or no
// origin.
std::string gitFile(const std::string& path) {
  std::string out;
  return readSmallFile(path, kGitFileMost, out) ? out : "";
}

}  // namespace

bool cpIsDir(const std::string& path) { return isFolder(path); }
bool cpIsFile(const std::string& path) { return fileExists(path) && !isFolder(path); }

// The order of steps matters. Words are joined by single blanks first, so a secret on the line
// after its name still meets the pattern. Secrets are cut before the text is shortened, or a key
// chopped at the limit could be too short to match and would show.
std::string cpLine(const std::string& text, size_t n) {
  static const re2::RE2 word(
      R"re((?i)(token|secret|password|passwd|authorization|api[_-]?key)(["'=: ]+)[^\s"']{6,})re");
  static const re2::RE2 vendorKey(R"re((?i)sk-[A-Za-z0-9_-]{9,})re");
  static const re2::RE2 githubToken(R"re((?i)gh[pousr]_[A-Za-z0-9]{8,})re");
  std::string out;
  for (const std::string& w : base::fields(base::sanitizeUTF8(text))) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  // The name and its separators stay and only the value goes: "password: abcdef1" becomes
  // "password: <cut>". Values under six characters do not match.
  re2::RE2::GlobalReplace(&out, word, R"(\1\2<cut>)");
  re2::RE2::GlobalReplace(&out, vendorKey, "<cut>");
  re2::RE2::GlobalReplace(&out, githubToken, "<cut>");
  // Must come before the next line, where n - 1 would wrap round to a huge number.
  if (n == 0) return "";
  // Fewer bytes than out means that something was left off. Then n - 1 runes and the ellipsis make
  // n runes together.
  if (firstRunes(out, n).size() < out.size()) out = firstRunes(out, n - 1) + "\u2026";
  return out;
}

// Takes out what stands between :// and the last @ before the path: u:p@h/x leaves h/x behind the
// scheme. An address without :// comes back unchanged.
std::string cpCutCreds(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t slash = url.find('/', start);
  // Searching backward from the first slash leaves an @ in the path alone and picks the last one
  // before it, so a password that holds an @ goes whole.
  size_t at = url.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

std::pair<std::string, std::string> cpGit(const std::string& folder) {
  std::string gitDir = folder + "/.git";
  // In a linked worktree or a submodule .git is a file that names the real folder. A relative name
  // is taken from the project folder.
  if (cpIsFile(gitDir)) {
    std::string named = trimmed(gitFile(gitDir));
    if (base::hasPrefix(named, "gitdir:")) named = trimmed(named.substr(7));
    if (named.empty()) return {};
    gitDir = base::hasPrefix(named, "/") ? named : folder + "/" + named;
  } else if (!cpIsDir(gitDir)) {
    return {};
  }
  std::string branch;
  std::string head = trimmed(gitFile(gitDir + "/HEAD"));
  // "ref: refs/heads/" is 16 characters, so a branch such as feature/x keeps its own slash. A bare
  // commit id is shown by its first 8 characters.
  if (base::hasPrefix(head, "ref: refs/heads/")) branch = head.substr(16);
  else if (head.size() >= 8) branch = "detached at " + base::sanitizeUTF8(head.substr(0, 8));
  branch = cpLine(branch, 200);

  std::string config = gitDir + "/config";
  std::string slashed = gitDir;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // A linked worktree shares the main repository's config, so /r/.git/worktrees/w leads to
  // /r/.git/config. Backslashes were turned first so that the search also finds Windows paths.
  if (size_t w = slashed.find("/.git/worktrees/", 1); w != std::string::npos)
    config = slashed.substr(0, w) + "/.git/config";
  std::string origin;
  bool inOrigin = false;
  for (const std::string& raw : cutLines(gitFile(config))) {
    std::string line = trimmed(raw);
    if (base::hasPrefix(line, "[")) {
      // Every section line sets the flag anew, so the url of another remote or a submodule is not
      // taken for origin's.
      inOrigin = line == "[remote \"origin\"]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inOrigin || eq == std::string::npos || trimmed(line.substr(0, eq)) != "url") continue;
    origin = cpCutCreds(trimmed(line.substr(eq + 1)));
  }
  return {branch, cpLine(origin, 400)};
}

// The first ask is sought forward from the head; the last ask and Claude's last words are sought
// backward from the tail, each kept once found. With an empty tail the head is searched backward
// instead.
cpAskSet cpAsksOf(const std::vector<std::string>& head, const std::vector<std::string>& tail) {
  cpAskSet out;
  for (const std::string& line : head)
    if (out.first = askOf(line); !out.first.empty()) break;
  const std::vector<std::string>& back = tail.empty() ? head : tail;
  for (auto it = back.rbegin(); it != back.rend() && (out.last.empty() || out.said.empty()); ++it) {
    if (out.last.empty()) out.last = askOf(*it);
    if (out.said.empty()) out.said = saidOf(*it);
  }
  // One single ask would otherwise show twice. The shortened lines are compared, so two asks alike
  // in their shown part also count as one.
  if (out.last == out.first) out.last.clear();
  return out;
}

cpAskSet cpAsks(const std::string& transcript) {
  auto [head, tail] = headTail(transcript, kAskWindow);
  return cpAsksOf(head, tail);
}

// The search words are tested on the raw line, not on each command, so another command in the same
// message can come along. That does little harm, since cpWorkers keeps only scripts it finds
// running.
std::vector<std::string> cpBgCommandsOf(const std::string& tail) {
  std::vector<std::string> out;
  for (const std::string& line : cutLines(tail)) {
    if (line.find("\"tool_use\"") == std::string::npos ||
        (line.find("nohup") == std::string::npos && line.find("setsid") == std::string::npos &&
         line.find("disown") == std::string::npos))
      continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    auto m = j->find("message");
    if (m == j->end() || !m->is_object()) continue;
    auto c = m->find("content");
    if (c == m->end() || !c->is_array()) continue;
    for (const auto& e : *c) {
      if (!e.is_object() || e.value("type", nlohmann::json()) != "tool_use") continue;
      auto in = e.find("input");
      if (in == e.end() || !in->is_object()) continue;
      auto cmd = in->find("command");
      if (cmd != in->end() && cmd->is_string() && !cmd->get<std::string>().empty()) out.push_back(*cmd);
    }
  }
  return out;
}

std::vector<std::string> cpBgCommands(const std::string& transcript) {
  std::string tail;
  if (!readSuffix(transcript, kBgWindow, tail)) return {};
  return cpBgCommandsOf(tail);
}

std::vector<std::string> cpScripts(const std::string& command) {
  static const re2::RE2 scriptPath(R"re(((?:~/|\$HOME/|/)[A-Za-z0-9._/-]*[A-Za-z0-9_-]\.(?:sh|py|mjs|js|ps1)\b))re");
  std::vector<std::string> out;
  re2::StringPiece in(command);
  std::string m;
  while (re2::RE2::FindAndConsume(&in, scriptPath, &m)) {
    if (base::hasPrefix(m, "~/")) m = m.substr(2);
    else if (base::hasPrefix(m, "$HOME/")) m = m.substr(6);
    out.push_back(m);
  }
  return out;
}

// Empty means the process is not Claude, so callers also use this as a test. "/usr/bin/claude -p
// fix it" gives "fix it"; a Claude without either flag gives (interactive), which is not empty.
std::string cpClaudePrompt(const std::string& args) {
  std::vector<std::string> f = base::fields(args);
  if (f.empty()) return "";
  std::string first = lastElement(f[0]);
  if (first != "claude" && !(first == "node" && f.size() > 1 && f[1].find("claude") != std::string::npos)) return "";
  for (std::string_view flag : {" -p ", " --print "}) {
    size_t at = args.find(flag);
    if (at != std::string::npos) return cpLine(args.substr(at + flag.size()), 160);
  }
  return "(interactive)";
}

// Says how a process relates to a script: driver runs it, queued waits on it, empty is neither.
// Claude processes are ruled out first, since a prompt may well name the script without running
// it.
std::string cpRunsScript(const std::string& args, const std::string& script) {
  std::vector<std::string> f = base::fields(args);
  if (f.empty() || !cpClaudePrompt(args).empty() || script.empty()) return "";
  if (namesScript(f[0], script)) return "driver";
  static const std::set<std::string> shells = {"sh", "env", "zsh", "bash", "dash", "node", "python", "python3"};
  if (shells.count(lastElement(f[0]))) {
    size_t i = 1;
    while (i < f.size() && (base::hasPrefix(f[i], "-") || f[i].find('=') != std::string::npos)) i++;
    if (i < f.size() && namesScript(f[i], script)) return "driver";
  }
  // kill -0 sends no signal and only tests whether a process is there, so a command line with it
  // and the script's name is taken as one waiting for the script.
  if (args.find("kill -0") != std::string::npos && args.find(script) != std::string::npos &&
      args.find("shell-snapshots") == std::string::npos)
    return "queued";
  return "";
}

// Fields are folded in base sixty. For 2-03:04:05 that is 3, then 3 * 60 + 4 = 184, then 184 * 60
// + 5 = 11045; two days add 172800, which makes 183845. A field that is no number counts as 0.
int64_t cpEtime(const std::string& text) {
  auto number = [](std::string_view s) -> int64_t {
    if (s.empty() || s.size() > 12 || !base::allDigits(s)) return 0;
    return std::stoll(std::string(s));
  };
  std::string_view t = text;
  int64_t days = 0;
  if (size_t dash = t.find('-'); dash != std::string_view::npos) {
    days = number(t.substr(0, dash));
    t.remove_prefix(dash + 1);
  }
  // ps writes [[DD-]HH:]MM:SS: more fields than that is no elapsed time, and each is at most
  // 12 digits, so nothing here can overflow.
  if (std::count(t.begin(), t.end(), ':') > 2) return 0;
  int64_t secs = 0;
  size_t i = 0;
  while (true) {
    size_t colon = t.find(':', i);
    secs = secs * 60 + number(t.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i));
    if (colon == std::string_view::npos) break;
    i = colon + 1;
  }
  return days * 86400 + secs;
}

std::vector<cpProc> cpPsParse(const std::string& out, int64_t now) {
  std::vector<cpProc> procs;
  for (const std::string& line : cutLines(out)) {
    std::vector<std::string> f = base::fields(line);
    // The limit of 12 digits keeps stoll below from throwing on a number out of range.
    if (f.size() < 4 || f[0].size() > 12 || f[1].size() > 12 || !base::allDigits(f[0]) || !base::allDigits(f[1]))
      continue;
    cpProc p;
    p.Pid = std::stoll(f[0]);
    p.Ppid = std::stoll(f[1]);
    // ps gives an age, so the start is counted back from now; cpWorkers sorts by it.
    p.Since = now - cpEtime(f[2]);
    for (size_t i = 3; i < f.size(); i++) p.Args += (i > 3 ? " " : "") + f[i];
    procs.push_back(std::move(p));
  }
  return procs;
}

// An empty distro means this computer. A missing launcher, a timeout or a failed ps gives an empty
// list, so the workers are just not shown.
std::vector<cpProc> cpPs(const std::string& distro) {
  const std::vector<std::string> ps = {"ps", "-eo", "pid=,ppid=,etime=,args="};
  shortRun r;
  if (distro.empty()) {
    r = runShort("ps", {ps.begin() + 1, ps.end()}, std::chrono::seconds(8));
  } else {
    std::string exe = plat::wslLauncher();
    if (exe.empty()) return {};
    std::vector<std::string> args = {"-d", distro, "--exec"};
    args.insert(args.end(), ps.begin(), ps.end());
    r = runShort(exe, args, std::chrono::seconds(8));
  }
  if (r.code != 0) return {};
  return cpPsParse(wslDecode(r.output), nowSeconds());
}

// cpWorkers asks through this variable, so a prepared process list can be put in place of the real
// one.
std::function<std::vector<cpProc>(const std::string&)> cpPsFn = [](const std::string& d) { return cpPs(d); };

// First gathers the scripts that recent sessions started in the background, then matches them with
// the processes of the same distro, and last looks below each match for Claude runs. Without
// scripts it returns before any ps is run.
std::vector<cpWorker> cpWorkers(const cpProject& p) {
  struct scriptRef {
    std::string distro, script, from;
  };
  std::vector<scriptRef> scripts;
  const int64_t now = nowSeconds();
  for (const cpSession& s : p.Sessions) {
    if (now - s.Last > kWorkerWindow) continue;
    for (const std::string& cmd : cpBgCommands(s.path))
      for (const std::string& script : cpScripts(cmd)) {
        // A script is kept once for each distro, under the first session in the list that names
        // it; that session becomes the worker's From.
        bool known = std::any_of(scripts.begin(), scripts.end(),
                                 [&](const scriptRef& r) { return r.distro == s.src.Distro && r.script == script; });
        if (!known) scripts.push_back({s.src.Distro, script, s.ID});
      }
  }
  std::vector<cpWorker> out;
  if (scripts.empty()) return out;
  std::map<std::string, std::vector<cpProc>> listed;
  std::set<std::pair<std::string, int64_t>> taken;
  for (const scriptRef& ref : scripts) {
    auto [it, fresh] = listed.emplace(ref.distro, std::vector<cpProc>());
    // ps runs once for each distro, however many scripts it has. An empty list from a failed run
    // is kept too and not asked for again.
    if (fresh) it->second = cpPsFn(ref.distro);
    const std::vector<cpProc>& procs = it->second;
    // Both maps point into procs, which must not change while they are in use.
    std::map<int64_t, const cpProc*> byPid;
    std::multimap<int64_t, const cpProc*> byParent;
    for (const cpProc& pr : procs) {
      byPid[pr.Pid] = &pr;
      byParent.emplace(pr.Ppid, &pr);
    }
    for (const cpProc& pr : procs) {
      std::string kind = cpRunsScript(pr.Args, ref.script);
      // The distro belongs to the key because two systems can use the same pid. A process that
      // fits two scripts is listed under the first.
      if (kind.empty() || taken.count({ref.distro, pr.Pid})) continue;
      auto parent = byPid.find(pr.Ppid);
      // A script's subshell often shows the same command line as its parent; the parent already
      // stands for both.
      if (parent != byPid.end() && cpRunsScript(parent->second->Args, ref.script) == "driver") continue;
      taken.insert({ref.distro, pr.Pid});
      cpWorker w;
      w.Pid = pr.Pid;
      w.Kind = kind;
      w.Since = pr.Since;
      w.Command = cpLine(pr.Args, 200);
      w.From = ref.from;
      if (!ref.distro.empty()) w.Where = "WSL " + ref.distro;
      // Passes through shells and other helpers but stops at a Claude process, so what that one
      // started is not listed. The depth limit ends the walk even if the parent links form a ring.
      std::function<void(int64_t, int)> walk = [&](int64_t pid, int depth) {
        if (depth > kChildDepth) return;
        auto [lo, hi] = byParent.equal_range(pid);
        for (auto k = lo; k != hi; ++k) {
          const cpProc& child = *k->second;
          if (child.Pid == pid) continue;
          if (std::string prompt = cpClaudePrompt(child.Args); !prompt.empty())
            w.Claude.push_back({child.Pid, child.Since, prompt});
          else walk(child.Pid, depth + 1);
        }
      };
      walk(pr.Pid, 0);
      out.push_back(std::move(w));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const cpWorker& a, const cpWorker& b) { return a.Since < b.Since; });
  return out;
}

// Sessions past the first 40 get no title or asks here, but cpWorkers still goes through the whole
// list.
void cpDetail(cpProject& p) {
  for (size_t i = 0; i < p.Sessions.size() && i < kDetailSessions; i++) {
    cpSession& s = p.Sessions[i];
    // titleSession works on an otherSession, so a passing row carries the fields over; only its
    // Title is read back.
    otherSession row;
    row.ID = s.ID;
    row.Provider = "claude";
    row.Last = s.Last;
    row.path = s.path;
    row.wsl = s.src.Distro;
    titleSession(row);
    s.Title = cpLine(row.Title, 240);
    cpAskSet a = cpAsks(s.path);
    s.FirstAsk = a.first;
    s.LastAsk = a.last;
    s.LastSaid = a.said;
  }
  // For a folder that is gone these fields keep what the caller set. Workers are looked for all
  // the same, as they may outlive the folder.
  if (cpIsDir(p.Path)) {
    p.Exists = true;
    p.ClaudeDir = cpIsDir(p.Path + "/.claude");
    p.ClaudeMD = cpIsFile(p.Path + "/CLAUDE.md");
    p.AgentsMD = cpIsFile(p.Path + "/AGENTS.md");
    std::tie(p.Branch, p.Origin) = cpGit(p.Path);
  }
  p.Workers = cpWorkers(p);
}

}  // namespace vxm
