// `vxm git`: any git command with the service's git settings in its environment, the settings
// for a shell, a folder made a checkout of a project, and a folder saved to the person's own git
// in one step with a summary of what went.
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "core/client.h"
#include "core/procs.h"
#include "core/settings.h"
#include "git/account.h"
#include "git/git.h"
#include "git/sync.h"
#include "gitcmd.h"
#include "gitrun.h"
#include "pushjudge.h"
#include "savejudge.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

bool isDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string absolute(const std::string& p, base::Error& err) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) {
    err = base::errorf("{}: {}", p, ec.message());
    return {};
  }
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

std::string utcMinute(const client& c) {
  auto t = std::chrono::system_clock::to_time_t(c.now ? c.now() : std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf) + "Z";
}

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

struct saveOpts {
  std::string message, repo, project, into, folder = ".";
  bool hasMessage = false;
};

// A valued option: (matched, value); the spaced form takes the next word whatever it is.
bool valued(const std::vector<std::string>& args, size_t& i, const std::string& name, bool eqForm, std::string& v,
            bool& missing) {
  const std::string& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) {
      missing = true;
      return false;
    }
    v = args[++i];
    return true;
  }
  if (eqForm && a.starts_with(name + "=")) {
    v = a.substr(name.size() + 1);
    return true;
  }
  return false;
}

// Reads the save options; the first word that is no option of save, or a last option without
// its value, comes back in `bad`.
saveOpts readSave(const std::vector<std::string>& args, std::string& bad, int& folders) {
  saveOpts o;
  folders = 0;
  for (size_t i = 0; i < args.size(); i++) {
    bool missing = false;
    std::string v;
    if (valued(args, i, "-m", false, v, missing) || valued(args, i, "--message", true, v, missing)) {
      o.message = v;
      o.hasMessage = true;
    } else if (!missing && valued(args, i, "--repo", true, v, missing)) {
      o.repo = v;
    } else if (!missing && valued(args, i, "--project", true, v, missing)) {
      o.project = v;
    } else if (!missing && valued(args, i, "--into", true, v, missing)) {
      o.into = v;
    } else if (!missing && !args[i].starts_with("-")) {
      o.folder = args[i];
      folders++;
    } else {
      bad = args[i];
      return o;
    }
  }
  return o;
}

// What the commit would carry (new and changed files as staged; a deletion sends nothing) is
// judged file by file. A kept file goes back to what the last commit had: a new one is no
// longer staged, and a tracked one keeps its committed content, so its change stays here.
base::Error gitLeaveOutKept(client& c, const base::Context& ctx, judgement& judged, const std::string& git,
                            const std::vector<std::string>& env, const std::string& folder) {
  auto staged = gitRunList(
      ctx, git, {"-C", folder, "diff", "--cached", "--name-only", "-z", "--no-renames", "--diff-filter=d"}, env);
  if (staged.err) return base::errorf("git diff: {}", staged.err.text());
  const std::vector<keptFile> kept = keptHomeOf(judged, folder, nulSplit(staged.out));
  if (kept.empty()) return {};
  std::string list, lines;
  for (const auto& k : kept) {
    list += k.path + '\0';
    lines += leftOutLine(k) + "\n";
  }
  auto r = gitRunIn(
      ctx, git, {"-C", folder, "--literal-pathspecs", "reset", "-q", "--pathspec-from-file=-", "--pathspec-file-nul"},
      env, "", list);
  if (r.err) return base::errorf("git reset: {}", r.out);
  return c.stderr_->write(lines);
}

// A plain `git push` through the service's sign-in is judged as a save's is: git says what it would
// send (`--dry-run --porcelain`: where, and each ref's source), and every commit of each source
// that the remote does not have is judged before anything goes.
base::Error gitJudgePush(const base::Context& ctx, const std::string& git, const std::vector<std::string>& env,
                         const std::vector<std::string>& args, size_t at) {
  // git's own options before the command word stay in force; "-C" names where the commits are.
  std::vector<std::string> dry(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
  std::string folder = ".";
  for (size_t i = 0; i + 1 < at; i++)
    if (args[i] == "-C") folder = args[i + 1].starts_with("/") ? args[i + 1] : folder + "/" + args[i + 1];
  dry.insert(dry.end(), {"push", "--dry-run", "--porcelain"});
  // "-q" would keep the porcelain lines back too.
  for (size_t i = at + 1; i < args.size(); i++)
    if (args[i] != "-q" && args[i] != "--quiet") dry.push_back(args[i]);
  // A push git refuses in part still sends the rest, so the lines count whatever its exit.
  auto plan = gitRunIn(ctx, git, dry, env, "", "", false);
  std::string url;
  std::vector<std::string> sources;
  for (const auto& line : gitSplit(plan.out, '\n')) {
    if (line.starts_with("To ")) url = gitTrim(line.substr(3));
    // "FLAG\tFROM:TO\tSUMMARY": new, fast-forward or forced refs send their commits.
    std::vector<std::string> f = gitSplit(line, '\t');
    if (f.size() >= 2 && f[0].size() == 1 && std::string_view("* +").find(f[0][0]) != std::string_view::npos)
      sources.push_back(f[1].substr(0, f[1].find(':')));
  }
  if (sources.empty()) return {};
  std::vector<std::string> known;
  if (!url.empty())
    if (auto ls = gitRunIn(ctx, git, {"-C", folder, "ls-remote", url}, env, "", "", false); !ls.err)
      known = lsRemoteIds(ls.out);
  judgement judged;
  for (const auto& from : sources) {
    auto range = judgePushRange(ctx, judged, git, env, folder, from, known);
    if (!range) return base::errorf("vxm git push: {}", range.error().text());
    if (!range->kept.empty()) return base::errorf("vxm git push: {}", gitTrim(pushRefusal(*range)));
  }
  return {};
}

base::Error gitSave(client& c, const base::Context& ctx, const std::string& git, const std::vector<std::string>& env,
                    const gitAcct& acct, const std::vector<std::string>& args) {
  std::string bad;
  int folders = 0;
  saveOpts o = readSave(args, bad, folders);
  if (!bad.empty()) return base::errorf("vxm git save: unknown option {}\n{}", bad, kGitHelp);
  // A quoted message without -m: a folder word that is no folder, holds a blank and no "/".
  if (!o.hasMessage && o.folder != "." && !isDir(o.folder) && o.folder.find(' ') != std::string::npos &&
      o.folder.find('/') == std::string::npos) {
    o.message = o.folder;
    o.hasMessage = true;
    o.folder = ".";
  }
  base::Error aerr;
  std::string folder = absolute(o.folder, aerr);
  if (aerr) return aerr;
  if (!isDir(folder)) return base::errorf("vxm git save: {} is not a folder (a message goes after -m)", folder);

  if (!o.into.empty()) {
    bringOpts b;
    b.acct = &acct;
    b.into = o.into;
    b.message = o.message;
    b.progress = [&](const std::string& line) { (void)c.stderr_->write(line + "\n"); };
    auto r = gitSaveInto(ctx, git, env, folder, b);
    if (!r) return base::errorf("vxm git save: {}", r.error().text());
    if (r->Same)
      return c.stdout_->write(fmt::format("Already saved: {} files in {}, nothing changed\n", r->Files, r->Path));
    return c.stdout_->write(fmt::format("Saved {} files to {}\n", r->Files, r->Path));
  }

  auto run = [&](const std::vector<std::string>& a) {
    std::vector<std::string> all = {"-C", folder};
    all.insert(all.end(), a.begin(), a.end());
    return gitRunIn(ctx, git, all, env);
  };
  // The whole repository is what goes, so it is the repository's top that is judged whole.
  auto top = run({"rev-parse", "--show-toplevel"});
  if (auto e = ownPlacesIn(!top.err && !top.out.empty() ? top.out : folder))
    return base::errorf("vxm git save: {}", e.text());
  if (top.err) {
    if (auto r = run({"init", "-q"}); r.err) return base::errorf("git init: {}", r.out);
    (void)run({"symbolic-ref", "HEAD", "refs/heads/main"});
    if (auto e = c.stdout_->write(fmt::format("Made {} a git repository.\n", folder))) return e;
  } else if (!top.out.empty()) {
    folder = top.out;
  }
  std::vector<std::string> who;
  if (run({"config", "user.email"}).out.empty()) who.insert(who.end(), {"-c", "user.email=" + acct.Email});
  if (run({"config", "user.name"}).out.empty()) {
    std::string name = acct.Name.empty() || acct.Name.starts_with("user_") ? acct.User : acct.Name;
    who.insert(who.end(), {"-c", "user.name=" + name});
  }
  // The commits here that the service does not have go with the new one, and a commit goes
  // whole: they are judged before anything is staged, so a refusal leaves the folder as it was.
  sentCommits sent;
  judgement judged;
  if (!run({"rev-parse", "--verify", "-q", "HEAD"}).err) {
    // The service's refs where the push goes; a repository the save is about to name is new, and
    // one that cannot be asked has nothing of this history as far as the judgement knows.
    std::vector<std::string> known;
    if (auto to = run({"remote", "get-url", "--push", "origin"}); !to.err && !to.out.empty())
      if (auto ls = gitRunIn(ctx, git, {"-C", folder, "ls-remote", to.out}, env, "", "", false); !ls.err)
        known = lsRemoteIds(ls.out);
    auto range = judgePushRange(ctx, judged, git, env, folder, "HEAD", known);
    if (!range) return base::errorf("vxm git save: {}", range.error().text());
    if (!range->kept.empty()) return base::errorf("vxm git save: {}", gitTrim(pushRefusal(*range)));
    sent.ids = std::move(range->commits);
    sent.base = std::move(range->base);
  }
  if (auto r = run({"add", "-A"}); r.err) return base::errorf("git add: {}", r.out);
  if (auto e = gitLeaveOutKept(c, ctx, judged, git, env, folder)) return e;
  bool committed = false;
  if (run({"diff", "--cached", "--quiet"}).err) {
    std::vector<std::string> commit = who;
    commit.insert(commit.end(),
                  {"commit", "-q", "-m", o.hasMessage ? o.message : "Save from Vexmoor, " + utcMinute(c)});
    if (auto r = run(commit); r.err) return base::errorf("git commit: {}", r.out);
    committed = true;
    sent.ids.insert(sent.ids.begin(), run({"rev-parse", "HEAD"}).out);
  }
  if (run({"rev-parse", "--verify", "-q", "HEAD"}).err)
    return base::errorf("vxm git save: nothing to save in {} (no files)", folder);
  std::string origin;
  if (auto r = run({"remote", "get-url", "origin"}); r.err || r.out.empty()) {
    std::string name = gitRepoSlug(!o.repo.empty() ? o.repo : fs::path(folder).filename().string());
    if (name.empty()) return base::newError("vxm git save: name the repository with --repo NAME");
    origin = trimSlash(acct.Base) + "/" + acct.User + "/" + name + ".git";
    if (auto a = run({"remote", "add", "origin", origin}); a.err) return base::errorf("git remote add: {}", a.out);
  } else {
    origin = r.out;
  }
  // The summary reads only the commits, so it is made while the push sends them: counting the
  // lines of a large commit costs as much as a good part of its push.
  std::string summary;
  {
    std::jthread summing([&] {
      auto show = [&](const std::vector<std::string>& a) { return run(a).out; };
      summary = gitSavedChanges(show, committed, sent);
    });
    if (gitRunShown(ctx, git, {"-C", folder, "push", "-u", "origin", "HEAD"}, env, *c.stdout_, *c.stderr_))
      return base::errorf("git push to {} failed (above)", origin);
  }
  std::string saved = run({"remote", "get-url", "--push", "origin"}).out;
  if (saved.empty()) saved = origin;
  saved = gitStripDotGit(gitExpandVxm(saved, acct));
  if (auto e = c.stdout_->write("Saved: " + saved + "\n")) return e;
  if (auto e = c.stdout_->write(summary)) return e;
  if (!o.project.empty()) {
    std::string base = trimSlash(acct.Base), rest = saved;
    if (saved.starts_with(base)) {
      rest = saved.substr(base.size());
      if (rest.starts_with('/')) rest.erase(0, 1);
    }
    if (std::count(rest.begin(), rest.end(), '/') == 1)
      return projectLinkCmd(c, ctx, "attach", {rest, "--to", o.project});
    return base::errorf("vxm git save: saved, but {} is not on your Vexmoor git, so it cannot be attached to {}", saved,
                        o.project);
  }
  return {};
}

}  // namespace

std::string gitRepoSlug(std::string_view text) {
  std::string out;
  bool run = false;
  for (char ch : text) {
    bool ok = std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    if (ok) {
      out += ch;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  size_t b = out.find_first_not_of("-."), e = out.find_last_not_of("-.");
  if (b == std::string::npos) return {};
  out = out.substr(b, e - b + 1);
  return out.substr(0, 60);
}

std::string gitExpandVxm(const std::string& address, const gitAcct& a) {
  const std::string base = trimSlash(a.Base);
  if (address.starts_with("vxm:" + a.User + "/"))
    return base + "/" + a.User + "/" + address.substr(4 + a.User.size() + 1);
  if (address.starts_with("vxm:") && !address.substr(4).starts_with("//"))
    return base + "/" + a.User + "/" + address.substr(4);
  return address;
}

bool gitSaveArgs(const std::vector<std::string>& args) {
  int folders = 0;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-m" || a == "--message" || a == "--repo" || a == "--project" || a == "--into") {
      if (i + 1 >= args.size()) return false;
      i++;
      continue;
    }
    if (a.starts_with("--message=") || a.starts_with("--repo=") || a.starts_with("--project=") ||
        a.starts_with("--into="))
      continue;
    if (a.starts_with("-") || !isDir(a)) return false;
    if (++folders > 1) return false;
  }
  return true;
}

namespace {

// git's own stat line from the counts ("3 files changed, 10 insertions(+)").
std::string statLine(size_t files, int64_t ins, int64_t del) {
  if (files == 0) return {};
  std::string s = fmt::format("{} file{} changed", files, files == 1 ? "" : "s");
  if (ins || !del) s += fmt::format(", {} insertion{}(+)", ins, ins == 1 ? "" : "s");
  if (del || !ins) s += fmt::format(", {} deletion{}(-)", del, del == 1 ? "" : "s");
  return s;
}

// The stat line and the changes of a diff (`ask`: "show ... HEAD" or "diff FROM HEAD") for
// whoever asked: each hunk's place and up to 60 changed lines, every binary file, then a count of
// the rest. The counts come from one `--numstat`, and only the files the first 60 lines lie in
// (and the binary ones) are read as patches: a large commit costs one count of its lines, not a
// patch of it all.
std::pair<std::string, std::string> changesOf(const std::function<std::string(const std::vector<std::string>&)>& git,
                                              const std::vector<std::string>& ask, const std::string& more) {
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"--literal-pathspecs"};
    a.insert(a.end(), ask.begin(), ask.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // "ADDED\tDELETED\tPATH", or for a rename "ADDED\tDELETED\t" and the two paths; "-" for binary.
  std::vector<std::string> parts = gitSplit(git(with({"--no-color", "--numstat", "-z"})), '\0');
  size_t files = 0;
  int64_t ins = 0, del = 0, lines = 0;
  bool whole = true;
  std::vector<std::string> pick = {"--"};
  for (size_t i = 0; i < parts.size(); i++) {
    std::vector<std::string> f = gitSplit(gitTrim(parts[i]), '\t');
    if (f.size() < 3) continue;
    std::vector<std::string> paths = {f[2]};
    if (f[2].empty() && i + 2 < parts.size()) paths = {parts[i + 1], parts[i + 2]}, i += 2;
    files++;
    const bool binary = f[0] == "-" || f[1] == "-";
    const int64_t a = binary ? 0 : std::strtoll(f[0].c_str(), nullptr, 10),
                  d = binary ? 0 : std::strtoll(f[1].c_str(), nullptr, 10);
    ins += a;
    del += d;
    if (binary || lines < 60) {
      pick.insert(pick.end(), paths.begin(), paths.end());
      lines += a + d;
    } else {
      whole = false;
    }
  }
  std::vector<std::string> patchArgs = {"--no-color", "-U0", "--no-ext-diff"};
  if (!whole) patchArgs.insert(patchArgs.end(), pick.begin(), pick.end());
  std::string out, file;
  int64_t shown = 0;
  auto nameOf = [&](const std::string& rest, const char* prefix) {
    if (rest == "/dev/null") return;
    file = rest.starts_with(prefix) ? rest.substr(2) : rest;
  };
  for (const auto& line : gitSplit(git(with(patchArgs)), '\n')) {
    if (line.starts_with("+++ ")) {
      nameOf(line.substr(4), "b/");
    } else if (line.starts_with("--- ")) {
      nameOf(line.substr(4), "a/");
    } else if (line.starts_with("Binary files ")) {
      out += line + "\n";
    } else if (line.starts_with("@@")) {
      if (shown < 60) {
        size_t end = line.find("@@", 2);
        out += file + " " + gitTrim(line.substr(2, end == std::string::npos ? std::string::npos : end - 2)) + "\n";
      }
    } else if ((line.starts_with("+") || line.starts_with("-")) && shown < 60) {
      out += "  " + line + "\n";
      shown++;
    }
  }
  if (ins + del > shown) out += fmt::format("  ({} more changed lines; {})\n", ins + del - shown, more);
  return {statLine(files, ins, del), out};
}

}  // namespace

std::string gitSavedChanges(const std::function<std::string(const std::vector<std::string>&)>& git, bool committed,
                            const sentCommits& sent) {
  const std::string head = git({"log", "-1", "--format=%h %an"});
  const std::string shortHead = head.substr(0, head.find(' '));
  if (sent.ids.size() > (committed ? 1u : 0u)) {
    // The push sent more than a new commit: every one of them is named, and the changes shown
    // are those of them all together.
    constexpr size_t kNamed = 20;
    const std::string from = sent.base.empty() ? git({"hash-object", "-t", "tree", "/dev/null"}) : sent.base;
    std::string out = fmt::format("{}Sent {} commits the service did not have, newest first:\n",
                                  committed ? "" : "Nothing new to commit. ", sent.ids.size());
    std::vector<std::string> log = {"log", "--no-walk=unsorted", "--format=  %h %an: %s"};
    for (size_t i = 0; i < sent.ids.size() && i < kNamed; i++) log.push_back(sent.ids[i]);
    out += git(log) + "\n";
    const std::string range = sent.base.empty() ? "git log " + shortHead : "git log " + sent.base.substr(0, 12) + "..";
    if (sent.ids.size() > kNamed) out += fmt::format("  and {} more ({})\n", sent.ids.size() - kNamed, range);
    auto [stat, changes] = changesOf(git, {"diff", from, "HEAD"}, "git diff " + from.substr(0, 12) + " HEAD");
    out += "All together: " + stat + "\n" + changes;
    return out + "Every change above is in these commits; when you say what was sent, name each one.\n";
  }
  if (!committed) return "Nothing new to commit; the last commit is " + head + ".\n";
  auto [stat, changes] = changesOf(git, {"show", "--format=", "HEAD"}, "git show " + shortHead);
  return "Commit " + head + ": " + stat + "\n" + changes +
         "Every change above is in this commit; when you say what was sent, name each one.\n";
}

base::Error gitCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args) {
  const std::string git = plat::lookPath("git");
  if (git.empty()) return base::newError("git is not installed on this computer (macOS: xcode-select --install)");
  if (args.empty() || args[0] == "-h" || args[0] == "help" || args[0] == "--help") return c.stdout_->write(kGitHelp);
  auto acct = gitAccountAny(c, ctx);
  if (!acct) return acct.error();
  // Numbered after the count the environment already has, so a layer before ours (the chat
  // commands' relay) stays in force.
  const std::vector<std::string> env = gitCommandEnv(c, runEnvironment(), *acct);
  const std::string& verb = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "env") {
    bool cmd = false;
    for (const auto& a : rest) {
      if (a == "--") break;
      cmd = cmd || a == "--cmd";
    }
    std::string out;
    for (const auto& e : gitEnvFor(gitHelper(c), {}, *acct)) {
      size_t eq = e.find('=');
      std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      out += cmd ? "set \"" + name + "=" + value + "\"\n"
                 : "export " + name + "=" + (value.empty() ? std::string() : shQuote(value)) + "\n";
    }
    return c.stdout_->write(out);
  }
  if (verb == "save" || (verb == "push" && gitSaveArgs(rest))) return gitSave(c, ctx, git, env, *acct, rest);
  if (verb == "sync") {
    std::string folder = ".", project;
    if (rest.size() == 1) project = rest[0];
    if (rest.size() == 2) folder = rest[0], project = rest[1];
    if (project.starts_with("vxm:")) project.erase(0, 4);
    if (!hxRepoNameOK(project))
      return base::newError(
          "vxm git sync [DIR] OWNER/NAME: make DIR a checkout of that project (clone, or adopt a folder that is not a "
          "repo, changing no file) and pull");
    base::Error aerr;
    std::string abs = absolute(folder, aerr);
    if (aerr) return aerr;
    auto [line, err] = hxSyncDir(ctx, git, env, abs, trimSlash(acct->Base) + "/" + project + ".git", project);
    (void)c.stdout_->write(line + "\n");
    return err;
  }
  // The command word after git's own options ("-C DIR", "-c NAME=VALUE", "--no-pager"...).
  size_t at = 0;
  while (at < args.size() && args[at].starts_with("-")) at += args[at] == "-C" || args[at] == "-c" ? 2 : 1;
  if (at < args.size() && args[at] == "push")
    if (auto e = gitJudgePush(ctx, git, env, args, at)) return e;
  return gitRunShown(ctx, git, args, env, *c.stdout_, *c.stderr_);
}

}  // namespace vxm
