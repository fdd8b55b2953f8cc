// Bringing a folder into a project over git: the folder's files become a subfolder of the
// project's repository in one new commit on its default branch, made in a temporary bare
// repository with two index files and only the project's newest commit fetched. The person's
// folder is read, never changed (no ".git" is made in it).
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "core/procs.h"
#include "git/account.h"
#include "git/git.h"
#include "gitrun.h"
#include "hosttools/judge.h"
#include "savejudge.h"
#include "hosttools/hosttools.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kIntoFiles = 5000;
constexpr int64_t kIntoBytes = int64_t(300) << 20;

std::string trimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

bool contains(const std::string& hay, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (hay.find(w) != std::string::npos) return true;
  return false;
}

// git quotes the places it names ('https://host/owner/project.git/'); a project's or host's
// name must not read as git's verdict, so those spans are left out of the looking.
std::string unquoted(const std::string& text) {
  std::string out;
  bool in = false;
  for (char c : text) {
    if (c == '\'') {
      in = !in;
      out += ' ';
    } else if (!in) {
      out += c;
    }
  }
  return out;
}

// The reason of a ref's status line (" ! [rejected]  SRC -> DST (fetch first)"), whose source
// is an object id: only the flag, the bracket and the reason are git's verdict.
bool refRejected(const std::string& line, std::string& bracket, std::string& reason) {
  if (!line.starts_with(" ! [")) return false;
  size_t close = line.find(']', 4);
  size_t open = line.rfind(" (");
  if (close == std::string::npos || open == std::string::npos || open < close || !line.ends_with(")")) return false;
  bracket = line.substr(4, close - 4);
  reason = line.substr(open + 2, line.size() - open - 3);
  return true;
}

}  // namespace

gitVerdict gitVerdictOf(const std::string& out) {
  // An HTTP status as git words it: "The requested URL returned error: 403", "HTTP 404",
  // "error: 403 while accessing".
  static const re2::RE2 status(R"re((?:returned error: |\bhttp |^(?:error|fatal): )(40[34])\b)re");
  bool raced = false, noWrite = false, noProject = false, unreachable = false;
  for (std::string line : gitSplit(out, '\n')) {
    if (line.ends_with('\r')) line.pop_back();
    std::string bracket, reason;
    if (refRejected(line, bracket, reason)) {
      if ((bracket == "rejected" && contains(reason, {"fetch first", "non-fast-forward", "stale info"})) ||
          (bracket == "remote rejected" &&
           contains(reason, {"failed to update ref", "cannot lock ref", "failed to lock", "incorrect old value"})))
        raced = true;
      continue;
    }
    // The service's words, and git's own errors; hints and progress say nothing of the verdict.
    std::string low = base::lower(line);
    if (!low.starts_with("remote: ") && !low.starts_with("fatal: ") && !low.starts_with("error: ")) continue;
    low = unquoted(low);
    std::string code;
    if (re2::RE2::PartialMatch(low, status, &code)) (code == "403" ? noWrite : noProject) = true;
    if (contains(low, {"permission", "denied", "not allowed", "but not push"})) noWrite = true;
    if (contains(low, {"not found", "does not exist"})) noProject = true;
    if (contains(low, {"could not resolve", "unable to access"})) unreachable = true;
  }
  if (raced) return gitVerdict::raced;
  if (noWrite) return gitVerdict::noWrite;
  if (noProject) return gitVerdict::noProject;
  if (unreachable) return gitVerdict::unreachable;
  return gitVerdict::other;
}

namespace {

std::string utcMinute() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf) + "Z";
}

// The temporary folder, removed on every way out.
struct scratch {
  std::string dir;
  ~scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The walk's left-out paths that stay out whatever they hold (folders and links); a file it left
// out by its name alone is left to the judgement of what git reads, like every other file.
std::vector<keptFile> walkLeftOut(const std::string& root, const std::vector<keptFile>& left) {
  std::vector<keptFile> out;
  for (const keptFile& k : left) {
    std::error_code ec;
    if (k.path.ends_with('/') || fs::is_symlink(root + "/" + k.path, ec)) out.push_back(k);
  }
  return out;
}

}  // namespace

std::string firstLine(std::string_view text) {
  std::string t = gitTrim(text);
  t = t.substr(0, t.find('\n'));
  t = gitTrim(t);
  if (t.size() <= 200) return t;
  size_t cut = 200;
  // Back to the start of a code point: a continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) cut--;
  return t.substr(0, cut);
}

base::Error bringGitErr(const std::string& out, const std::string& project) {
  switch (gitVerdictOf(out)) {
    case gitVerdict::noWrite:
      return base::errorf("no write: you can read {} but not write it (ask its owner for write)", project);
    case gitVerdict::noProject: return base::errorf("no project {} on your Vexmoor git", project);
    case gitVerdict::unreachable: return base::errorf("could not reach Vexmoor git: {}", firstLine(out));
    case gitVerdict::raced: return base::newError("the project changed while your folder was sent; try again");
    case gitVerdict::other: break;
  }
  return base::errorf("git: {}", firstLine(out));
}

std::pair<std::string, bool> gitUsable() {
  std::string g = plat::lookPath("git");
  return {g, !g.empty()};
}

bool bringTargetOK(std::string_view target) {
  static const re2::RE2 re(
      R"re(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}(/[A-Za-z0-9_][A-Za-z0-9_. -]{0,99})?$)re");
  return re2::RE2::FullMatch(re2::StringPiece(target.data(), target.size()), re);
}

base::Result<bringResult> gitSaveInto(const base::Context& ctx, const std::string& git,
                                      const std::vector<std::string>& env, const std::string& folder,
                                      const bringOpts& o) {
  auto progress = [&](const std::string& line) {
    if (o.progress) o.progress(line);
  };
  if (!bringTargetOK(o.into))
    return std::unexpected(base::errorf("vxm git save --into: {} is not OWNER/PROJECT", base::quote(o.into)));
  std::vector<std::string> parts = gitSplit(o.into, '/');
  const std::string project = parts[0] + "/" + parts[1];
  const gitAcct& acct = *o.acct;
  std::string sub = parts.size() > 2 ? gitTrim(parts[2]) : acct.User;
  if (sub.empty() || sub.find("..") != std::string::npos)
    return std::unexpected(base::newError("vxm git save --into: no folder name"));
  const std::string remote = trimSlash(acct.Base) + "/" + project + ".git";
  auto checked = bringFolderOf(folder);
  if (!checked) return std::unexpected(checked.error());
  const std::string abs = *checked;
  if (auto e = ownPlacesIn(abs)) return std::unexpected(e);
  std::error_code ec;
  // A wrong pick is refused from a walk of names and sizes, before git reads a byte of it.
  std::vector<keptFile> leftOut;
  judgement judged;
  {
    auto [files, total, err] = readBringFolder(abs, {kIntoFiles, kIntoBytes, false, &leftOut, &judged});
    if (err)
      return std::unexpected(base::errorf("{} has {} files ({} MB): pick the folder with just the code", abs,
                                          files.size() + 1, total >> 20));
  }

  scratch tmp;
  auto made = plat::makeTempDir(plat::tempDir() + "/vxm-bring-");
  if (!made) return std::unexpected(base::errorf("make a temporary folder: {}", made.error().text()));
  tmp.dir = *made;
  const std::string g = tmp.dir + "/g", wt = tmp.dir + "/wt", src = tmp.dir + "/src.idx", out = tmp.dir + "/out.idx";
  if (plat::SysError e = plat::makeFolders(wt, 0700))
    return std::unexpected(base::errorf("mkdir {}: {}", wt, e.text()));
  enum class at { none, folder, scratchTree };
  auto run = [&](at where, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> all = {"--git-dir=" + g};
    std::vector<std::string> e = env;
    if (where == at::folder) {
      all.push_back("--work-tree=" + abs);
      e.push_back("GIT_INDEX_FILE=" + src);
    } else if (where == at::scratchTree) {
      all.push_back("--work-tree=" + wt);
      e.push_back("GIT_INDEX_FILE=" + out);
    }
    all.insert(all.end(), args.begin(), args.end());
    return gitRunIn(ctx, git, all, e, "", input);
  };
  if (auto r = run(at::none, {"init", "-q", "--bare"}); r.err)
    return std::unexpected(base::errorf("git init: {}", r.out));
  // What the walk left out for what it is (a second repository, a link leading out) stays out
  // of git's reading, each by its own path; every file git then reads is judged below.
  std::vector<keptFile> named = walkLeftOut(abs, leftOut);
  if (!plat::makeFolders(g + "/info", 0700)) {
    std::string ex(bringIgnoreDefaults);
    for (const auto& k : named) {
      ex += "/";
      for (char ch : k.path) {
        if (std::string_view("*?[\\").find(ch) != std::string_view::npos) ex += '\\';
        ex += ch;
      }
      ex += "\n";
    }
    (void)base::writeFileAtomic(g + "/info/exclude", ex, 0600);
  }
  bringResult res;
  res.Path = project + "/" + sub + "/";
  progress("Reading " + fs::path(abs).filename().string() + " ...");
  std::string tree;
  {
    auto a = run(at::folder, {"add", "-A", "--", "."});
    if (a.err) return std::unexpected(base::errorf("reading the folder: {}", a.out));
    auto listed = gitRunList(ctx, git, {"--git-dir=" + g, "--work-tree=" + abs, "ls-files", "-z"}, [&] {
      auto e = env;
      e.push_back("GIT_INDEX_FILE=" + src);
      return e;
    }());
    if (listed.err) return std::unexpected(base::errorf("reading the folder: {}", listed.err.text()));
    std::vector<keptFile> kept = keptHomeOf(judged, abs, nulSplit(listed.out));
    if (!kept.empty()) {
      std::string gone;
      for (const auto& k : kept) gone += k.path + '\0';
      if (auto r = run(at::folder, {"update-index", "-z", "--force-remove", "--stdin"}, gone); r.err)
        return std::unexpected(base::errorf("reading the folder: {}", r.out));
      named.insert(named.end(), kept.begin(), kept.end());
      std::sort(named.begin(), named.end(), [](const keptFile& a, const keptFile& b) { return a.path < b.path; });
    }
    for (const auto& k : named) progress(leftOutLine(k));
    auto w = run(at::folder, {"write-tree"});
    if (w.err) return std::unexpected(base::errorf("reading the folder: {}", w.out));
    tree = w.out;
  }
  int64_t files = 0, total = 0;
  for (const auto& line : gitSplit(run(at::none, {"ls-tree", "-r", "-l", tree}).out, '\n')) {
    if (gitTrim(line).empty()) continue;
    files++;
    auto f = base::fields(line);
    if (f.size() > 3 && !f[3].empty() && f[3].size() < 19 && base::allDigits(f[3])) total += std::stoll(f[3]);
  }
  if (files == 0) return std::unexpected(base::errorf("{} has no files to save", abs));
  if (files > kIntoFiles || total > kIntoBytes)
    return std::unexpected(
        base::errorf("{} has {} files ({} MB): pick the folder with just the code", abs, files, total >> 20));
  res.Files = files;
  std::string message = o.message;
  static const re2::RE2 headRe(R"re(ref: refs/heads/(\S+)\s+HEAD)re");
  for (int attempt = 0; attempt < 2; attempt++) {
    progress(fmt::format("Sending {} files to {} ...", files, res.Path));
    auto ls = run(at::none, {"ls-remote", "--symref", remote, "HEAD"});
    if (ls.err) return std::unexpected(bringGitErr(ls.out, project));
    std::string branch;
    if (!re2::RE2::PartialMatch(ls.out, headRe, &branch)) branch = "main";
    std::string tip;
    auto f = run(at::none, {"fetch", "-q", "--depth=1", "--no-tags", remote, "refs/heads/" + branch});
    if (f.err) {
      if (f.out.find("couldn't find remote ref") == std::string::npos)
        return std::unexpected(bringGitErr(f.out, project));
    } else {
      tip = run(at::none, {"rev-parse", "FETCH_HEAD"}).out;
    }
    std::filesystem::remove(out, ec);
    std::string oldTree;
    if (!tip.empty()) {
      oldTree = run(at::none, {"rev-parse", tip + "^{tree}"}).out;
      if (auto r = run(at::scratchTree, {"read-tree", tip}); r.err)
        return std::unexpected(base::errorf("git read-tree: {}", r.out));
      auto lsf = run(at::scratchTree, {"ls-files", "-z", "--", sub + "/"});
      if (!lsf.out.empty())
        if (auto r = run(at::scratchTree, {"update-index", "-z", "--force-remove", "--stdin"}, lsf.out + '\0'); r.err)
          return std::unexpected(base::errorf("git update-index: {}", r.out));
    }
    if (auto r = run(at::scratchTree, {"read-tree", "--prefix=" + sub + "/", tree}); r.err)
      return std::unexpected(base::errorf("git read-tree: {}", r.out));
    auto nt = run(at::scratchTree, {"write-tree"});
    if (nt.err) return std::unexpected(base::errorf("git write-tree: {}", nt.out));
    if (nt.out == oldTree) {
      res.Same = true;
      return res;
    }
    if (message.empty())
      message = "Bring " + fs::path(abs).filename().string() + " into " + sub + "/ (" + utcMinute() + ")";
    std::vector<std::string> ct = {"--git-dir=" + g, "commit-tree", nt.out, "-m", message};
    if (!tip.empty()) ct.insert(ct.end(), {"-p", tip});
    const std::string name = acct.Name.empty() ? acct.User : acct.Name;
    auto cenv = env;
    cenv.insert(cenv.end(), {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + acct.Email, "GIT_COMMITTER_NAME=" + name,
                             "GIT_COMMITTER_EMAIL=" + acct.Email});
    auto commit = gitRunIn(ctx, git, ct, cenv, "", "", false);
    if (commit.err) return std::unexpected(base::errorf("git commit-tree: {}", commit.out));
    auto push = run(at::none, {"push", "-q", remote, commit.out + ":refs/heads/" + branch});
    if (!push.err) {
      res.Commit = commit.out;
      return res;
    }
    // Another push came first: once more from the project's new tip. git's own first line of a
    // rejection names the remote, not what happened, so the verdict says it.
    if (gitVerdictOf(push.out) == gitVerdict::raced && attempt == 0) continue;
    return std::unexpected(bringGitErr(push.out, project));
  }
  return std::unexpected(base::newError("git: the push did not go through"));
}

}  // namespace vxm
