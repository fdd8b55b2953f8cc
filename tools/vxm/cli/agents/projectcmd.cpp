// `vxm project find` and `vxm project adopt`: the Claude Code projects of this computer, one
// project's report, its record as adopted, resuming one of its sessions in a desktop tab and
// copying it to the person's repository on the service's git.
#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/projects.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/procs.h"
#include "core/settings.h"
#include "git/account.h"
#include "git/git.h"
#include "internal.h"
#include "plat/fs.h"
#include "plat/fd.h"
#include "plat/proc.h"

namespace vxm {

namespace {

constexpr const char* kHere = "this computer";
constexpr size_t kShownSessions = 12;
constexpr size_t kPushOutputMost = 1 << 20;

projectLinks& linksNow() {
  static projectLinks l;
  return l;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The arguments before "--".
std::vector<std::string> beforeEnd(const std::vector<std::string>& args) {
  auto end = std::find(args.begin(), args.end(), "--");
  return {args.begin(), end};
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

std::string trimSlashes(std::string s) {
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Runs git under the context with both outputs collected (at most 1 MiB); (exit code, output).
std::pair<int, std::string> gitRun(const base::Context& ctx, const std::string& git,
                                   const std::vector<std::string>& args, const std::vector<std::string>& env) {
  command c = quietCommandContext(ctx, git, args);
  c.env = env;
  plat::Pipe p;
  if (plat::makePipe(p)) return {-1, ""};
  auto nullIn = plat::openFd("/dev/null", plat::oflags::read);
  if (nullIn) c.stdinFd = nullIn->get();
  c.stdoutFd = c.stderrFd = p.write.get();
  if (c.start()) return {-1, ""};
  p.write.reset();
  std::string out;
  drainFd(ctx, p.read.get(), [&](std::string_view got) {
    if (out.size() < kPushOutputMost) out.append(got);
  });
  auto code = c.wait();
  return {code ? *code : -1, out};
}

}  // namespace

void installProjectLinks(projectLinks l) { linksNow() = std::move(l); }

void drainFd(const base::Context& ctx, int fd, const std::function<void(std::string_view)>& got) {
  char buf[8192];
  for (;;) {
    int fds[] = {fd, ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) break;
    auto r = plat::readSome(fd, buf);
    if (r.err || r.n == 0) break;
    got(std::string_view(buf, static_cast<size_t>(r.n)));
  }
}

std::string cpQuoted(const std::string& path) {
  return path.find_first_of(" \t'\"") == std::string::npos ? path : "\"" + path + "\"";
}

std::string cpWhen(int64_t t) {
  if (t == 0) return "-";
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

std::string cpSize(int64_t bytes) {
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{} KB", bytes / 1024);
}

bool cpMatch(const cpProject& p, const std::vector<std::string>& words) {
  std::string hay = base::lower(p.Path + " " + p.PathIn);
  for (const std::string& w : words) {
    std::string lw = base::lower(w);
    if (lw != base::lower(p.Name) && hay.find(lw) == std::string::npos) return false;
  }
  return true;
}

std::string cpAccounts(const cpProject& p) {
  std::vector<std::string> names;
  for (const cpSession& s : p.Sessions)
    if (std::find(names.begin(), names.end(), s.Account) == names.end()) names.push_back(s.Account);
  if (names.size() == 1) return "Claude login " + names[0];
  return "Claude logins " + joined(names, ", ");
}

base::Result<cpProject> cpPick(const std::string& text) {
  std::vector<cpProject> all = cpScan();
  std::string t = text.empty() ? "." : text;
  if (t != "." && t.find_first_of("/\\") == std::string::npos) {
    std::vector<cpProject*> named;
    for (cpProject& p : all)
      if (base::lower(p.Name) == base::lower(t)) named.push_back(&p);
    if (named.size() == 1) return std::move(*named[0]);
    if (named.size() > 1) {
      std::vector<std::string> paths;
      for (cpProject* p : named) paths.push_back(p->Path);
      return std::unexpected(base::errorf("{} projects are called {} here; name one by its folder: {}", named.size(),
                                          base::quote(t), joined(paths, " | ")));
    }
    return std::unexpected(
        base::errorf("no Claude Code project called {} on {} (vxm project find lists them)", base::quote(t), kHere));
  }
  std::string folder = t;
  if (folder == "~" || base::hasPrefix(folder, "~/")) folder = plat::homeDir() + folder.substr(1);
  if (!base::hasPrefix(folder, "/")) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    if (!ec) folder = abs.string();
  }
  const std::string key = cpKey(folder), given = trimSlashes(text.empty() ? "." : text);
  for (cpProject& p : all)
    if (cpKey(p.Path) == key || (!p.PathIn.empty() && trimSlashes(p.PathIn) == given)) return std::move(p);
  folder = cpKey(folder);
  if (cpIsDir(folder)) {
    if (!cpIsDir(folder + "/.claude") && !cpIsFile(folder + "/CLAUDE.md"))
      return std::unexpected(
          base::errorf("{} has no Claude Code sessions on {}, and no .claude folder or CLAUDE.md", folder, kHere));
    cpProject p;
    p.Name = cpBase(folder);
    p.Path = p.cwd = folder;
    for (const adoptedProject& a : loadAdopted()) p.Adopted = p.Adopted || cpKey(a.Path) == key;
    return p;
  }
  return std::unexpected(base::errorf(
      "no folder {} on {}, and no Claude Code session ran in one by that path (vxm project find lists them)", text,
      kHere));
}

std::string cpPrint(const cpProject& p) {
  std::string out = fmt::format("{}  {}\n", p.Name, p.Path);
  if (!p.PathIn.empty()) out += fmt::format("  its sessions ran in WSL {}, as {}\n", p.Distro, p.PathIn);
  std::vector<std::string> facts;
  if (!p.Branch.empty()) facts.push_back("git " + p.Branch);
  if (!p.Origin.empty()) facts.push_back("origin " + p.Origin);
  if (p.ClaudeDir) facts.push_back(".claude/");
  if (p.ClaudeMD) facts.push_back("CLAUDE.md");
  if (p.AgentsMD) facts.push_back("AGENTS.md");
  if (!p.Exists) facts.push_back("the folder is not on this computer");
  if (!facts.empty()) out += "  " + joined(facts, " \u00b7 ") + "\n";
  out += fmt::format("\nClaude sessions ({}, newest first):\n", p.Sessions.size());
  for (size_t i = 0; i < p.Sessions.size() && i < kShownSessions; i++) {
    const cpSession& s = p.Sessions[i];
    std::string state = s.Running.empty() ? "not running" : fmt::format("RUNNING ({}, process {})", s.Running, s.Pid);
    out += fmt::format("  {}  {}  login {}{}, {}, {}\n", s.ID, cpWhen(s.Last), s.Account,
                       s.Where.empty() ? "" : ", " + s.Where, cpSize(s.Bytes), state);
    out += fmt::format("      {}\n", s.Title);
    if (!s.LastAsk.empty()) out += fmt::format("      last asked: {}\n", s.LastAsk);
    if (!s.LastSaid.empty()) out += fmt::format("      last said:  {}\n", s.LastSaid);
  }
  if (p.Sessions.size() > kShownSessions)
    out += fmt::format("  ... and {} older (--json lists all)\n", p.Sessions.size() - kShownSessions);
  if (!p.Workers.empty()) {
    out += fmt::format("\nBackground workers its sessions started, running now ({}):\n", p.Workers.size());
    for (const cpWorker& w : p.Workers) {
      out += fmt::format("  process {}{} since {}, {}, started by session {}:\n      {}\n", w.Pid,
                         w.Where.empty() ? "" : " in " + w.Where, cpWhen(w.Since),
                         w.Kind == "queued" ? "queued (starts when the process it waits for ends)" : "runs",
                         w.From.substr(0, 8), w.Command);
      for (const cpClaude& c : w.Claude)
        out += fmt::format("      now: claude -p (process {}, since {}) {}\n", c.Pid, cpWhen(c.Since), c.Prompt);
    }
  }
  out += "\n";
  if (p.Adopted)
    out += fmt::format(
        "Adopted on {}: Vexmoor Desktop lists all {} sessions under {}; Open it again resumes one here, in its own "
        "login.\n",
        kHere, p.Sessions.size(), p.Name);
  for (const cpSession& s : p.Sessions)
    if (s.Running.empty()) {
      out += fmt::format("Resume the newest here: vxm project adopt {} --resume {}\n", cpQuoted(p.Path), s.ID);
      break;
    }
  for (const cpSession& s : p.Sessions)
    if (!s.Running.empty())
      out += fmt::format(
          "Session {} runs now in another terminal: open it from Vexmoor Desktop's list (shown live) and use Take "
          "over to continue it there.\n",
          s.ID.substr(0, 8));
  if (!p.Branch.empty() || !p.Origin.empty())
    out += fmt::format("Copy it to your Vexmoor git (for cloud sessions): vxm project adopt {} --cloud\n",
                       cpQuoted(p.Path));
  return out;
}

base::Error projectFindCmd(client& c, const std::vector<std::string>& args) {
  std::vector<std::string> opts = beforeEnd(args), words;
  for (const std::string& a : opts)
    if (!base::hasPrefix(a, "--")) words.push_back(a);
  const bool all = has(opts, "--all"), json = has(opts, "--json");
  std::vector<cpProject> kept;
  for (cpProject& p : cpScan())
    if ((all || !cpHome(p)) && cpMatch(p, words)) kept.push_back(std::move(p));
  if (json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const cpProject& p : kept) list.push_back(cpProjectJSON(p));
    return printJSON(*c.stdout_, nlohmann::ordered_json{{"computer", kHere}, {"projects", std::move(list)}});
  }
  if (kept.empty()) {
    if (!words.empty())
      return c.stdout_->write(fmt::format(
          "No Claude Code project on {} matches {}. `vxm project find --all` lists every folder Claude has worked in "
          "here.\n",
          kHere, base::quote(joined(words, " "))));
    return c.stdout_->write(fmt::format(
        "Claude Code has not worked in any project folder on {} (no transcripts in any Claude login here).\n", kHere));
  }
  std::string out = fmt::format("Claude Code projects on {}, newest first:\n", kHere);
  for (const cpProject& p : kept) {
    out +=
        fmt::format("  {:<22} {}{}\n", p.Name, p.Path, p.Distro.empty() ? "" : " (sessions in WSL " + p.Distro + ")");
    out +=
        fmt::format("  {:>22} {} session(s) in {}, last {}{}{}\n", "", p.Sessions.size(), cpAccounts(p), cpWhen(p.Last),
                    p.Running > 0 ? fmt::format(", {} running now", p.Running) : "", p.Adopted ? ", adopted" : "");
  }
  out += "Take one over: vxm project adopt PATH (its sessions, what they did, its background workers)\n";
  return c.stdout_->write(out);
}

base::Result<std::string> projectResume(client& c, const cpProject& p, const std::string& sid) {
  const cpSession* chosen = nullptr;
  for (const cpSession& s : p.Sessions) {
    if (sid.empty() ? s.Running.empty() : base::hasPrefix(s.ID, sid)) {
      chosen = &s;
      break;
    }
  }
  if (!chosen) {
    if (!sid.empty()) return std::unexpected(base::errorf("no session {} in {}", sid, p.Name));
    return std::unexpected(base::errorf(
        "every session of {} runs now in another terminal; Vexmoor Desktop shows them live (Take over continues one "
        "in a tab)",
        p.Name));
  }
  if (!chosen->Running.empty())
    return std::unexpected(base::errorf(
        "session {} runs now in another terminal (process {}{}). Vexmoor does not start a second Claude on it: open "
        "it from Vexmoor Desktop's list, where it is shown live, and use Take over",
        chosen->ID, chosen->Pid, chosen->Where.empty() ? "" : ", " + chosen->Where));
  std::vector<std::string> req = {"claude", "--cwd", p.PathIn.empty() ? p.Path : p.PathIn, "--resume", chosen->ID};
  if (chosen->src.Distro.empty()) {
    req.push_back("--config-dir");
    req.push_back(chosen->ConfigDir);
  }
  if (!linksNow().startHere) return std::unexpected(notAvailable("starting a desktop tab"));
  if (base::Error e = linksNow().startHere(c, req)) return std::unexpected(e);
  return fmt::format("Resumed session {} ({}) in Vexmoor Desktop on {}.", chosen->ID.substr(0, 8), chosen->Title,
                     kHere);
}

base::Result<std::string> projectToCloud(client& c, const base::Context& ctx, const cpProject& p,
                                         const std::string& repo) {
  if (!p.Exists && !cpIsDir(p.Path)) return std::unexpected(base::errorf("{} is not on this computer", p.Path));
  if (p.Branch.empty() || base::hasPrefix(p.Branch, "detached"))
    return std::unexpected(
        base::errorf("{} is not a git repository on a branch; `vxm git save {} --repo {}` makes one and copies it",
                     p.Path, cpQuoted(p.Path), repo));
  static const re2::RE2 repoName(R"re(^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$)re");
  if (!re2::RE2::FullMatch(repo, repoName))
    return std::unexpected(
        base::errorf("repository name {}: letters, digits, dot, dash, underscore", base::quote(repo)));
  std::string git = plat::lookPath("git");
  if (git.empty()) return std::unexpected(base::newError("git is not installed on this computer"));
  auto acct = gitAccountAny(c, ctx);
  if (!acct) return std::unexpected(acct.error());
  // The settings every git run of ours gets, as `vxm git save` has them.
  const std::vector<std::string> env = gitCommandEnv(c, runEnvironment(), *acct);
  // The folder may belong to someone else (a distribution's): git is told to trust that one
  // folder only, and neither its hooks nor a file-system monitor of the repository's run.
  const std::string refspec = "refs/heads/" + p.Branch + ":refs/heads/" + p.Branch;
  auto [code, out] = gitRun(ctx, git,
                            {"-c", "safe.directory=" + p.Path, "-c", "core.hooksPath=/dev/null", "-c",
                             "core.fsmonitor=", "-C", p.Path, "push", "--no-verify", "vxm:" + repo, refspec},
                            env);
  if (code != 0) return std::unexpected(base::errorf("copy to vxm:{} failed: {}", repo, cpLine(out, 400)));
  (void)saveAdopted(p.Name, p.Path, p.PathIn, p.Distro, nowSeconds(), "vxm:" + repo);
  return fmt::format(
      "Copied {} (branch {}) to your Vexmoor git as vxm:{} ({}/{}/{}). Its origin was not touched. A cloud chat can "
      "work on it: ask Vexmoor to clone vxm:{}.",
      p.Name, p.Branch, repo, trimSlashes(acct->Base), acct->User, repo, repo);
}

base::Error projectAdoptCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  std::vector<std::string> opts = beforeEnd(args), pos;
  for (size_t i = 0; i < opts.size(); i++) {
    if (opts[i] == "--repo" || opts[i] == "--resume") {
      i++;
      continue;
    }
    if (!base::hasPrefix(opts[i], "--")) pos.push_back(opts[i]);
  }
  auto picked = cpPick(pos.empty() ? "" : pos[0]);
  if (!picked) return picked.error();
  cpProject p = std::move(*picked);
  cpDetail(p);
  if (!has(opts, "--no-record")) {
    if (base::Error e = saveAdopted(p.Name, p.Path, p.PathIn, p.Distro, nowSeconds(), ""))
      return base::errorf("could not record the project here: {}", e.text());
    p.Adopted = true;
  }
  std::vector<std::string> done;
  if (has(opts, "--cloud")) {
    std::string repo = flagValue(opts, "--repo", "");
    auto line = projectToCloud(c, ctx, p, repo.empty() ? p.Name : repo);
    if (!line) return line.error();
    p.Adopted = true;
    done.push_back(*line);
  }
  if (auto at = std::find(opts.begin(), opts.end(), "--resume"); at != opts.end()) {
    auto line = projectResume(c, p, at + 1 == opts.end() ? "" : *(at + 1));
    if (!line) return line.error();
    done.push_back(*line);
  }
  if (has(opts, "--json")) {
    nlohmann::ordered_json list = done.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(done);
    return printJSON(*c.stdout_,
                     nlohmann::ordered_json{{"computer", kHere}, {"project", cpProjectJSON(p)}, {"done", list}});
  }
  std::string out = cpPrint(p);
  for (const std::string& l : done) out += l + "\n";
  return c.stdout_->write(out);
}

}  // namespace vxm
