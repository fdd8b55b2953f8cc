// A folder brought up to date with a project's repository on the service's git: cloned when
// empty, pulled when it is a checkout of the project, adopted when it holds files but no git
// folder, left alone when it is a checkout of something else.
#include "git/sync.h"

#include <re2/re2.h>

#include <filesystem>
#include <optional>

#include "base/text.h"
#include "core/procs.h"
#include "gitrun.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

std::string hxTrim(std::string_view s) { return gitTrim(s); }
std::vector<std::string> hxSplitAt(std::string_view s, char sep) { return gitSplit(s, sep); }

// The last line of a failed step's output, at most 160 bytes.
std::string errLine(const std::string& out) {
  // Trimmed before the search, so a closing newline does not make the last line empty: "x\nfatal:
  // y\n" gives "fatal: y".
  std::string t = hxTrim(out);
  size_t nl = t.rfind('\n');
  std::string last = hxTrim(nl == std::string::npos ? t : t.substr(nl + 1));
  return last.substr(0, 160);
}

// Compares canonical paths, so links and dots in either spelling do not matter. A path that cannot
// be resolved matches nothing.
bool sameDir(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  auto ra = std::filesystem::canonical(a, e1), rb = std::filesystem::canonical(b, e2);
  return !e1 && !e2 && ra == rb;
}

}  // namespace

// Runs git on `folder` through -C, which leaves this process's own working folder alone. The pair
// is the output and the error; callers read a set `second` as failure and often quote `first` as
// the reason.
std::pair<std::string, base::Error> gitRunDir(const base::Context& ctx, const std::string& git,
                                              const std::vector<std::string>& env, const std::string& folder,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-C", folder};
  all.insert(all.end(), args.begin(), args.end());
  // A git that hangs (a server that never answers) is ended by the sync's limit.
  gitOut r = gitRunIn(ctx, git, all, env);
  return {std::move(r.out), std::move(r.err)};
}

// Exactly one slash, with up to 64 characters before it and 100 after. Neither part may begin with
// a dot or a dash: "a/b.c" passes, "a/.b" and "-a/b" do not.
bool hxRepoNameOK(std::string_view repo) {
  static const re2::RE2 re(R"re(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}$)re");
  return re2::RE2::FullMatch(re2::StringPiece(repo.data(), repo.size()), re);
}

// Keeps the last two path parts: "HOST/o/r.git/" loses the slash, then ".git", and gives "o/r".
// The slash has to go first or ".git" would not be at the end. An address with fewer than two
// parts comes back whole.
std::string hxRepoOf(std::string_view address) {
  std::string a = hxTrim(address);
  if (a.ends_with("/")) a.pop_back();
  a = gitStripDotGit(a);
  std::vector<std::string> parts = hxSplitAt(a, '/');
  if (parts.size() < 2) return a;
  return parts[parts.size() - 2] + "/" + parts.back();
}

bool hxSameRepo(std::string_view address, std::string_view repo) {
  return base::lower(hxRepoOf(address)) == base::lower(repo);
}

// Rounds down within each unit: 119 seconds is "1 min", just under 48 hours is "47 h", and 48
// hours is "2 days".
std::string hxAgo(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 3600 / 24) + " days";
}

// Tries three sources in turn: the HEAD the remote reports, then the fetched main or master, then
// the first other fetched branch. The last two see only what a fetch has already brought, so
// callers fetch first. An empty result means no branch was found.
std::string hxRemoteBranch(const hxGitRun& git) {
  if (auto [out, err] = git({"ls-remote", "--symref", "origin", "HEAD"}); !err)
    for (const auto& l : hxSplitAt(out, '\n'))
      if (l.starts_with("ref: refs/heads/")) {
        // 16 is the length of "ref: refs/heads/"; "ref: refs/heads/dev", a tab and "HEAD" gives
        // "dev".
        std::string rest = l.substr(16);
        return rest.substr(0, rest.find_first_of(" \t"));
      }
  for (const char* b : {"main", "master"})
    if (!git({"rev-parse", "--verify", "-q", std::string("origin/") + b}).second) return b;
  auto [out, err] = git({"for-each-ref", "--format=%(refname:short)", "refs/remotes/origin/"});
  for (const auto& l : hxSplitAt(out, '\n')) {
    std::string t = hxTrim(l);
    // The remote's HEAD entry can shorten to "origin/HEAD" or to plain "origin"; neither is a
    // branch, so both are passed over.
    if (t.starts_with("origin/")) t = t.substr(7);
    if (!t.empty() && t != "HEAD" && t != "origin") return t;
  }
  return {};
}

// Describes work that exists only here: changed or untracked files, and commits the upstream
// lacks. It returns an empty string when there is neither, so hxSyncDir can append the result to
// its line as it is.
std::string hxLocalOnly(const hxGitRun& git, const std::string& folder) {
  // One or two status letters, then the path. Leading space is optional, so " M a.txt" and "M
  // a.txt" both give "a.txt".
  static const re2::RE2 changed(R"re(^\s*[MADRCU?!]{1,2}\s+(.+)$)re");
  auto [st, _] = git({"status", "--porcelain", "--untracked-files=normal"});
  std::vector<std::string> paths;
  std::optional<std::filesystem::file_time_type> newest;
  for (const auto& l : hxSplitAt(st, '\n')) {
    std::string p;
    if (!re2::RE2::FullMatch(l, changed, &p)) continue;
    p = hxTrim(p);
    // A rename is listed as "old -> new"; only the new name is there to look at.
    if (size_t arrow = p.find(" -> "); arrow != std::string::npos) p = p.substr(arrow + 4);
    while (!p.empty() && p.front() == '"') p.erase(0, 1);
    while (!p.empty() && p.back() == '"') p.pop_back();
    paths.push_back(p);
    std::error_code ec;
    auto t = std::filesystem::last_write_time(folder + "/" + p, ec);
    // A deleted file has no time to read, so it counts as changed but has no say in which is
    // newest.
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  // Counts commits on HEAD that the upstream does not have. With no upstream git fails and the
  // count stays 0.
  auto [cnt, err] = git({"rev-list", "--count", "@{u}..HEAD"});
  int64_t unpushed = 0;
  // Digits only and at most 11 of them, so stoll can neither throw nor overflow.
  if (!err && !cnt.empty() && cnt.find_first_not_of("0123456789") == std::string::npos && cnt.size() < 12)
    unpushed = std::stoll(cnt);
  std::vector<std::string> parts;
  if (!paths.empty()) {
    std::string p = std::to_string(paths.size()) + " file(s) changed here and not in the project: ";
    // Names at most four files: with six changed, the count says 6 and the list ends in ", ...".
    for (size_t i = 0; i < paths.size() && i < 4; i++) p += (i ? ", " : "") + paths[i];
    if (paths.size() > 4) p += ", ...";
    if (newest) {
      auto age =
          std::chrono::duration_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() - *newest);
      // A file time ahead of the clock would give a negative age; it is shown as 0 s.
      p += " (newest changed " + hxAgo(std::max(age, 0s)) + " ago)";
    }
    parts.push_back(p);
  }
  if (unpushed > 0) parts.push_back(std::to_string(unpushed) + " commit(s) here not pushed");
  if (parts.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) joined += (i ? "; " : "") + parts[i];
  return ". NEWER HERE than the project: " + joined + ". `vxm git save` here sends them as this person's commit";
}

// Returns the line to show and an error. The error is set when the folder cannot be made, fetched
// into, adopted or cloned into. A checkout of another project and a pull that did not go through
// give a line with an empty error, because the copy here is still usable.
std::pair<std::string, base::Error> hxSyncDir(const base::Context& ctx, const std::string& gitProg,
                                              const std::vector<std::string>& env, const std::string& folder,
                                              const std::string& remote, const std::string& repo) {
  if (auto e = plat::makeFolders(folder, 0755)) {
    base::Error err = base::errorf("mkdir {}: {}", folder, e.text());
    return {"project folder: " + err.text(), err};
  }
  hxGitRun git = [&](const std::vector<std::string>& args) { return gitRunDir(ctx, gitProg, env, folder, args); };
  auto value = [&](const std::vector<std::string>& args) { return git(args).first; };
  auto fail = [](std::string line, const std::pair<std::string, base::Error>& r) {
    return std::pair{std::move(line), r.second};
  };
  // git also answers from a subfolder of some larger checkout. Only when the top level is this
  // very folder is it treated as a checkout.
  if (auto [top, err] = git({"rev-parse", "--show-toplevel"}); !err && sameDir(top, folder)) {
    // Checked before any fetch or pull, so a checkout of something else is not touched.
    std::string origin = value({"remote", "get-url", "origin"});
    if (!hxSameRepo(origin, repo))
      return {"project folder: " + folder + " is a checkout of " + hxRepoOf(origin) + ", not of the project " + repo +
                  "; left as it is",
              {}};
    std::string head = value({"rev-parse", "--short=7", "HEAD"});
    // `second` is set here when the branch has no upstream. A plain pull needs one, so the remote
    // is fetched and its branch set as upstream first.
    if (git({"rev-parse", "--abbrev-ref", "@{u}"}).second) {
      auto f = git({"fetch", "-q", "origin"});
      if (f.second)
        return fail("project folder: could not reach " + repo + " (" + errLine(f.first) +
                        "); this is the copy here, at " + head,
                    f);
      if (std::string b = hxRemoteBranch(git); !b.empty()) git({"branch", "-q", "--set-upstream-to", "origin/" + b});
    }
    // With --ff-only a diverged history makes the pull fail instead of creating a merge commit
    // here.
    if (auto p = git({"pull", "--ff-only", "-q"}); p.second)
      return {"project folder: did not pull " + repo + " (" + errLine(p.first) + "); this is the copy here, at " +
                  head + hxLocalOnly(git, folder),
              {}};
    std::string now = value({"rev-parse", "--short=7", "HEAD"});
    if (now == head) return {"project folder: up to date with " + repo + " at " + head + hxLocalOnly(git, folder), {}};
    return {"project folder: pulled " + repo + " " + head + ".." + now + hxLocalOnly(git, folder), {}};
  }
  std::error_code ec;
  // A folder that cannot be listed leaves `ec` set and goes on to the clone, which git refuses for
  // a folder that is not empty.
  bool hasEntries = std::filesystem::directory_iterator(folder, ec) != std::filesystem::directory_iterator();
  if (!ec && hasEntries) {
    if (auto r = git({"init", "-q"}); r.second)
      return fail("project folder: could not adopt " + folder + " (" + errLine(r.first) + ")", r);
    git({"remote", "add", "origin", remote});
    if (auto r = git({"fetch", "-q", "origin"}); r.second)
      return fail("project folder: " + folder + " is now a git folder, but " + repo + " could not be fetched (" +
                      errLine(r.first) + ")",
                  r);
    std::string branch = hxRemoteBranch(git);
    // The fetch has just succeeded, so finding no branch means that the project has no commits.
    if (branch.empty())
      return {"project folder: " + folder + " is now a git folder with origin " + repo +
                  " (the project has no commits yet; send these files to start it)",
              {}};
    git({"checkout", "-q", "-B", branch});
    // A mixed reset moves the branch and the index to the project's commit but leaves the files on
    // disk alone. From here on, git sees the person's files as changes against the project.
    if (auto r = git({"reset", "-q", "origin/" + branch}); r.second)
      return fail("project folder: could not adopt " + folder + " (" + errLine(r.first) + ")", r);
    git({"branch", "-q", "--set-upstream-to", "origin/" + branch});
    std::vector<std::string> missing;
    // Files in the index but not on disk are the ones the project has and this folder lacks.
    // Checking out just these cannot overwrite a file that is here. If the project has a and b,
    // and the folder an edited a and its own c, then b is added, and a and c are counted as
    // differing.
    for (const auto& l : hxSplitAt(value({"ls-files", "--deleted"}), '\n'))
      if (!hxTrim(l).empty()) missing.push_back(hxTrim(l));
    int added = 0;
    if (!missing.empty()) {
      std::vector<std::string> args = {"checkout", "-q", "--"};
      args.insert(args.end(), missing.begin(), missing.end());
      if (!git(args).second) added = static_cast<int>(missing.size());
    }
    int differing = 0;
    for (const auto& l : hxSplitAt(value({"status", "--porcelain"}), '\n'))
      if (!hxTrim(l).empty()) differing++;
    std::string line = "project folder: adopted " + folder + " as a checkout of " + repo + " at " +
                       value({"rev-parse", "--short=7", "HEAD"}) + "; no file in it was changed";
    if (added >= 1) line += "; the project's " + std::to_string(added) + " files it did not have were added";
    if (differing >= 1)
      line += "; " + std::to_string(differing) +
              " files differ from the project (send them with Bring my code or vxm git save)";
    return {line, {}};
  }
  // Cloning into "." works because this branch is reached with an empty folder.
  if (auto r = git({"clone", "-q", remote, "."}); r.second)
    return fail("project folder: could not get " + repo + " into " + folder + " (" + errLine(r.first) + ")", r);
  std::string head = value({"rev-parse", "--short=7", "HEAD"});
  // An empty clone's HEAD names no commit: rev-parse then prints the word itself back.
  if (!head.empty() && head.find_first_not_of("0123456789abcdef") == std::string::npos)
    return {"project folder: " + folder + " is now a checkout of " + repo + " at " + head, {}};
  return {"project folder: " + folder + " is now a checkout of " + repo + " (the project has no commits yet)", {}};
}

std::string gitStripDotGit(std::string s) {
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

}  // namespace vxm
