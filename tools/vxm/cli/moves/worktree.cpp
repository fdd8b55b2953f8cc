// The source's side of an agent session's work tree: every git step runs as an argument list
// with a time limit, the snapshot goes through a private index so the person's index and files
// never change, and the bundle carries only what the other device may lack.
#include <algorithm>
#include <cctype>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agents/claudeaccts.h"
#include "base/files.h"
#include "base/text.h"
#include "core/procs.h"
#include "core/settings.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "moves/agentmove.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {

namespace {

constexpr size_t kStderrShown = 400;
// The most untracked names one `git add` is given.
constexpr size_t kPathspecRun = 2000;

// Keeps error texts short: {"add", "-u", "--", "."} with n = 3 shows as "add -u --".
std::string joinFirst(const std::vector<std::string>& args, size_t n) {
  std::string out;
  for (size_t i = 0; i < args.size() && i < n; i++) out += (i ? " " : "") + args[i];
  return out;
}

// Full git object ids only: 40 digits for SHA-1, 64 for SHA-256. A shortened id or a name such as
// HEAD fails.
bool isHex(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads on to the end even past the limit and drops the surplus, so a writer on a pipe is never
// left blocked. A read error ends the text just as the end of the file does.
std::string readFd(int fd, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = plat::readSome(fd, buf);
    if (r.err || r.n <= 0) break;
    if (out.size() < limit) out.append(buf, std::min(static_cast<size_t>(r.n), limit - out.size()));
  }
  return out;
}

}  // namespace

// Runs one program to its end or to the limit. Success is an empty err; a failed run may still
// carry what it printed in `out`, since the failure is added to the same result.
xdRun runCmdTimeout(std::chrono::seconds limit, const std::string& dir, const std::vector<std::string>& extraEnv,
                    const std::string& program, const std::vector<std::string>& args) {
  xdRun res;
  auto fail = [&](const std::string& what, const std::string& stderrText) {
    std::string shown(base::trimSpace(stderrText));
    if (shown.size() > kStderrShown) shown.resize(kStderrShown);
    res.err = base::newError(program + " " + joinFirst(args, 3) + ": " + what + " " + shown);
    return res;
  };
  command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = dir;
  if (!extraEnv.empty()) cmd.env = envSet(runEnvironment(), extraEnv);
  jobProc(cmd);
  auto devnull = plat::openFd("/dev/null", plat::oflags::read);
  // Errors go to a file because only stdout is drained while the program runs. A second pipe could
  // fill up and leave the program and this reader waiting for each other.
  auto errFile = plat::openScratchFile();
  plat::Pipe out;
  if (!devnull || !errFile || plat::makePipe(out)) return fail("could not start", "");
  cmd.stdinFd = devnull->get();
  cmd.stderrFd = errFile->get();
  cmd.stdoutFd = out.write.get();
  base::Error started = cmd.start();
  // The parent's copy of the write end must be closed, or the read below would never come to the
  // end of the output.
  out.write.reset();
  if (started) return fail(started.text(), "");

  // The whole process group goes at the limit: git's helpers (a transport, a pager) with it.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, killed = false;
  std::jthread watch([&] {
    std::unique_lock lk(mu);
    // wait_for gives false only if the time ran out with `done` still unset, so a stray wake-up
    // does not kill the program.
    if (!cv.wait_for(lk, limit, [&] { return done; })) {
      killed = true;
      plat::killGroup(cmd.proc.pid, plat::sigKill);
    }
  });
  // Read before waiting: a program with more output than the pipe holds cannot exit until someone
  // reads it. At the limit the kill closes the group's ends of the pipe, which ends this read too.
  res.out = readFd(out.read.get(), SIZE_MAX);
  auto code = cmd.wait();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  // After the join `killed` can be read without the lock.
  watch.join();
  res.out = std::string(base::trimSpace(res.out));
  (void)plat::rewindFd(errFile->get());
  std::string stderrText = readFd(errFile->get(), kStderrShown * 4);
  // Checked before the exit code, so a run that was cut off is reported as a timeout and not as
  // whatever status the kill left.
  if (killed) return fail("killed at the limit of " + std::to_string(limit.count()) + " s", stderrText);
  if (!code) return fail(code.error().text(), stderrText);
  if (*code != 0) return fail("exit status " + std::to_string(*code), stderrText);
  return res;
}

xdRun xdGit(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            std::chrono::seconds limit) {
  // With no prompt, git fails at once where it would ask for a sign-in that nobody can type. The
  // fixed names let commit-tree work on a computer where the person never set a git identity.
  std::vector<std::string> env = {"GIT_TERMINAL_PROMPT=0", "GIT_AUTHOR_NAME=Vexmoor",
                                  "GIT_AUTHOR_EMAIL=xd@vexmoor.invalid", "GIT_COMMITTER_NAME=Vexmoor",
                                  "GIT_COMMITTER_EMAIL=xd@vexmoor.invalid"};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return runCmdTimeout(limit, dir, env, "git", args);
}

// Empty lines in the middle are kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b". A carriage return before the newline is removed.
std::vector<std::string> xdOutLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

// Kilobytes round up, so a 1-byte file shows as 1 KB and 1500 bytes as 2 KB; larger sizes keep one
// decimal, as 1572864 gives 1.5 MB.
std::string xdHumanBytes(int64_t n) {
  char buf[64];
  if (n >= 1073741824) std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / 1073741824.0);
  else if (n < 1048576) std::snprintf(buf, sizeof buf, "%lld KB", static_cast<long long>((n + 1023) / 1024));
  else std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  return buf;
}

std::string xdRealPath(const std::string& path) {
  // A path that cannot be resolved is only tidied as text, with no links followed. Trailing
  // slashes go, so two spellings of one folder compare equal.
  if (auto r = plat::resolvePath(path)) return *r;
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Sorts the untracked files into those that travel, those refused for size and those kept home by
// rule. extraEnv must name the same index the files will be added to, because that index decides
// what counts as untracked.
base::Result<xdPlan> xdUntrackedPlan(const std::string& dir, const std::vector<std::string>& extraEnv) {
  auto listed = xdGit(dir, {"ls-files", "-z", "--others", "--exclude-standard"}, extraEnv);
  if (listed.err) return std::unexpected(listed.err);
  // Files are weighed by their top-level folder, so "build/a/x" and "build/y" both count under
  // "build/", and a file at the root is its own group. A folder's files within the size limit thus
  // go together or stay together.
  struct group {
    std::string name;
    std::vector<std::string> files, tooBig;
    int64_t size = 0;
  };
  std::vector<group> groups;
  std::map<std::string, size_t> index;
  xdPlan plan;
  judgement judged;
  std::string_view rest = listed.out;
  while (!rest.empty()) {
    size_t cut = rest.find('\0');
    std::string path(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (path.empty()) continue;
    // A secret is never weighed: it must not crowd out files that may travel.
    if (std::string why = judged.keptHomeWhy(dir + "/" + path); !why.empty()) {
      plan.kept.push_back(path + " (" + why + ")");
      continue;
    }
    size_t slash = path.find('/');
    std::string name = slash == std::string::npos ? path : path.substr(0, slash + 1);
    auto [it, fresh] = index.emplace(name, groups.size());
    if (fresh) groups.push_back(group{.name = name});
    group& g = groups[it->second];
    plat::FileInfo fi;
    // A file that cannot be looked up counts as 0 bytes and stays in the plan.
    int64_t size = plat::statPath(dir + "/" + path, false, fi) ? 0 : static_cast<int64_t>(fi.size);
    if (size > kXdUntrackedFileMax) {
      g.tooBig.push_back(path);
    } else {
      g.files.push_back(path);
      g.size += size;
    }
  }
  // Smallest first lets many small groups travel before one large folder uses up the room. Equal
  // sizes keep git's order.
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) { return a.size < b.size; });
  int64_t total = 0;
  for (const auto& g : groups) {
    for (const auto& p : g.tooBig) plan.refused.push_back(p + " (over " + xdHumanBytes(kXdUntrackedFileMax) + ")");
    if (g.files.empty()) continue;
    // With a limit of 100 and groups of 10, 30 and 70, the first two travel and the third, which
    // would make 110, is refused. The loop goes on so that each later group is reported as well.
    if (total + g.size > kXdUntrackedTotalMax) {
      plan.refused.push_back(g.name + " (" + xdHumanBytes(g.size) + " in " + std::to_string(g.files.size()) +
                             " files)");
      continue;
    }
    plan.files.insert(plan.files.end(), g.files.begin(), g.files.end());
    total += g.size;
  }
  return plan;
}

// Writes the work tree as a git tree, and with `commit` also as a commit under a ref of its own.
// HEAD, the branch and the person's index are not changed.
base::Result<xdSnap> xdSnapshot(const std::string& dir, const std::string& sid, bool commit) {
  auto idx = xdGit(dir, {"rev-parse", "--git-path", "index"});
  if (idx.err) return std::unexpected(idx.err);
  // git may answer with a path relative to the folder it ran in, so anything not absolute is
  // joined to `dir`.
  std::string indexPath = !idx.out.empty() && idx.out[0] == '/' ? idx.out : dir + "/" + idx.out;
  auto tmp = plat::makeTempDir(plat::tempDir() + "/vxm-xd-index-");
  if (!tmp) return std::unexpected(base::newError("temporary index: " + tmp.error().text()));
  // Removes the temporary folder on each way out, errors included, and ignores a failed removal.
  struct remover {
    std::string dir;
    ~remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } gone{*tmp};
  // Starting from a copy of the person's index matters: it lists the tracked files, and `add -u`
  // updates only those.
  std::string tmpIndex = *tmp + "/index";
  // Without an index (a repository with no commit yet) git begins from an empty one there.
  if (plat::FileInfo fi; !plat::statPath(indexPath, true, fi))
    if (auto err = copyFileTo(indexPath, tmpIndex)) return std::unexpected(err);
  std::vector<std::string> env = {"GIT_INDEX_FILE=" + tmpIndex};
  // Tracked files travel as they are: their bytes are in the repository that goes along, and
  // leaving a change out would only show the file changed back where the session lands.
  if (auto r = xdGit(dir, {"add", "-u", "--", "."}, env); r.err) return std::unexpected(r.err);
  auto plan = xdUntrackedPlan(dir, env);
  if (!plan) return std::unexpected(plan.error());
  // git weighs every path it walks against every pathspec, and keeps a few KiB for each, so
  // one add of tens of thousands of names costs time and memory by their product; a few
  // thousand per run keep both near a plain `git add -A`.
  for (size_t from = 0; from < plan->files.size(); from += kPathspecRun) {
    // With 4500 names the runs take 2000, 2000 and 500. Going through a file also avoids the
    // system's limit on argument length, and the mark before each name makes git take a file
    // called "*.c" as that one file and not as a pattern.
    std::string spec;
    for (size_t i = from; i < plan->files.size() && i < from + kPathspecRun; i++)
      spec += ":(literal)" + plan->files[i] + '\0';
    std::string specPath = tmpIndex + ".spec";
    if (auto err = base::writeFileAtomic(specPath, spec, 0600)) return std::unexpected(err);
    if (auto r = xdGit(dir, {"add", "--pathspec-from-file=" + specPath, "--pathspec-file-nul"}, env); r.err)
      return std::unexpected(r.err);
  }
  auto tree = xdGit(dir, {"write-tree"}, env);
  if (tree.err) return std::unexpected(tree.err);
  // The refused and kept names travel with the result so the caller can tell the person what
  // stayed behind.
  xdSnap snap{.tree = tree.out, .refused = plan->refused, .kept = plan->kept};
  if (!commit) return snap;
  std::vector<std::string> mk = {"commit-tree", snap.tree, "-m", "vexmoor xd: work tree of session " + sid};
  // The commit's parent is HEAD, which ties the snapshot to the history it was made on. In a
  // repository with no commit yet the lookup fails and the snapshot has no parent.
  if (auto head = xdGit(dir, {"rev-parse", "--verify", "-q", "HEAD"}); !head.err && !head.out.empty()) {
    mk.push_back("-p");
    mk.push_back(head.out);
  }
  auto made = xdGit(dir, mk);
  if (made.err) return std::unexpected(made.err);
  snap.commit = made.out;
  // The ref keeps git from pruning the commit and gives xdBundle a name to pack. A later snapshot
  // of the same session moves it.
  if (auto r = xdGit(dir, {"update-ref", std::string(kXdRefPrefix) + sid, snap.commit}); r.err)
    return std::unexpected(r.err);
  return snap;
}

// Takes sign-in data out of a remote's address before it goes into the manifest. Over http or
// https the whole part before the host goes; for other schemes the user name stays, since ssh
// needs it, and only what follows its colon goes. An address without "://" comes back as it is.
std::string xdOriginClean(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::string kind = base::lower(url.substr(0, scheme));
  size_t hostAt = scheme + 3;
  size_t end = url.find_first_of("/?#", hostAt);
  std::string auth = url.substr(hostAt, end == std::string::npos ? std::string::npos : end - hostAt);
  // The last "@" is the one before the host, as a password may hold one itself. The search stays
  // within the part before the first "/", "?" or "#", so an "@" in the path does not count.
  size_t at = auth.rfind('@');
  if (at == std::string::npos) return url;
  std::string user = auth.substr(0, at), host = auth.substr(at + 1);
  std::string tail = end == std::string::npos ? "" : url.substr(end);
  if (kind == "http" || kind == "https") return url.substr(0, hostAt) + host + tail;
  if (size_t colon = user.find(':'); colon != std::string::npos) user.resize(colon);
  return url.substr(0, hostAt) + user + "@" + host + tail;
}

bool xdOriginOK(std::string_view url) {
  // git reads "<transport>::<address>" as a helper program to run ("ext::" runs a command);
  // a "::" further on is an address's own (an IPv6 host in brackets).
  size_t scheme = 0;
  while (scheme < url.size() && (std::isalnum(static_cast<unsigned char>(url[scheme])) || url[scheme] == '+' ||
                                 url[scheme] == '-' || url[scheme] == '.'))
    scheme++;
  // A leading "-" would be read by git as an option.
  if (url.empty() || url[0] == '-' || url.substr(scheme, 2) == "::") return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  std::string low = base::lower(url);
  // The lengths 8 and 6 are those of the two prefixes, so a bare prefix with nothing after it
  // fails.
  if (base::hasPrefix(low, "https://") || base::hasPrefix(low, "ssh://")) return url.size() > (low[0] == 'h' ? 8 : 6);
  // The scp-like form: user@host:path, with no scheme and a host that is not a drive letter.
  if (url.find("://") != std::string_view::npos) return false;
  size_t at = url.find('@'), colon = url.find(':');
  // There must be a user before the "@" and at least one character of host before the ":". In
  // "git@h:x" the "@" is at 3 and the colon at 5, which just passes; "git@:x" has it at 4 and
  // fails.
  if (at == std::string_view::npos || colon == std::string_view::npos || at == 0 || colon < at + 2) return false;
  // A "/" ahead of the colon makes it a local path.
  return url.find('/') == std::string_view::npos || url.find('/') > colon;
}

// Follows git's own rules for branch names and also refuses "HEAD" and a leading "-", which git
// commands would take for something other than a branch.
bool xdBranchOK(std::string_view name) {
  if (name.empty() || name[0] == '-' || name == "@" || name == "HEAD") return false;
  if (name.front() == '/' || name.back() == '/' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("@{") != std::string_view::npos)
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  // Checks each part between slashes: "a/b" gives "a", then "b", and then `pos` is 4, past the
  // size of 3, and the loop ends.
  for (size_t pos = 0; pos <= name.size();) {
    size_t cut = name.find('/', pos);
    if (cut == std::string_view::npos) cut = name.size();
    std::string_view step = name.substr(pos, cut - pos);
    if (step.empty() || step[0] == '.' || base::hasSuffix(step, ".lock")) return false;
    pos = cut + 1;
  }
  return true;
}

// Checks the values that parse only checked for type. The session id becomes part of a ref name,
// so its characters are limited and ".." is refused. Ids of commits and trees may be empty but not
// malformed.
base::Error xdCheckFacts(const xdLiftInfo& info) {
  base::Error bad = base::newError("bad move manifest");
  if (info.Sid.empty() || info.Provider.empty() || info.Sid.find("..") != std::string::npos) return bad;
  for (unsigned char c : info.Sid)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return bad;
  for (const std::string* id : {&info.Head, &info.Snap, &info.Tree, &info.First})
    if (!id->empty() && !isHex(*id)) return bad;
  if (!info.Branch.empty() && !xdBranchOK(info.Branch)) return bad;
  // A manifest that names a repository must also name the snapshot taken from it.
  if (!info.Root.empty() && info.Snap.empty()) return bad;
  return {};
}

// Fills in the repository's facts and takes the snapshot. A folder outside any repository is no
// error: Root stays empty and nothing else is set. Cwd and Sid must be set before the call.
base::Error xdRepoInfo(xdLiftInfo& info) {
  auto top = xdGit(info.Cwd, {"rev-parse", "--show-toplevel"});
  if (top.err || top.out.empty()) return {};
  info.Root = top.out;
  // Both paths are resolved, since the folder may have been reached through a link. The "/" in the
  // prefix test keeps "/w/app2" from counting as inside "/w/app".
  std::string realRoot = xdRealPath(info.Root), realCwd = xdRealPath(info.Cwd);
  if (realCwd == realRoot) info.Rel = ".";
  else if (base::hasPrefix(realCwd, realRoot + "/")) info.Rel = realCwd.substr(realRoot.size() + 1);
  const std::string& root = info.Root;
  if (auto h = xdGit(root, {"rev-parse", "--verify", "-q", "HEAD"}); !h.err) info.Head = h.out;
  // Fails when HEAD is detached, which leaves Branch empty.
  if (auto b = xdGit(root, {"symbolic-ref", "-q", "--short", "HEAD"}); !b.err) info.Branch = b.out;
  if (!info.Head.empty()) {
    if (auto f = xdGit(root, {"rev-list", "--max-parents=0", "HEAD"}); !f.err) {
      // A history can have several first commits. Taking the smallest id gives the same answer
      // whatever order git lists them in.
      for (const auto& line : base::fields(f.out))
        if (info.First.empty() || line < info.First) info.First = line;
    }
  }
  if (auto o = xdGit(root, {"remote", "get-url", "origin"}); !o.err) info.Origin = xdOriginClean(o.out);
  auto snap = xdSnapshot(root, info.Sid, true);
  if (!snap) return snap.error();
  info.Snap = snap->commit;
  info.Tree = snap->tree;
  if (!snap->refused.empty()) {
    std::string note = "untracked files too big to move stayed here: ";
    // Names at most 8: with 11 refused, the note ends in "and 3 more".
    for (size_t i = 0; i < snap->refused.size() && i < 8; i++) note += (i ? ", " : "") + snap->refused[i];
    if (snap->refused.size() > 8) note += " and " + std::to_string(snap->refused.size() - 8) + " more";
    info.NotMoved.push_back(note);
  }
  if (!snap->kept.empty()) {
    std::string note = "untracked files that may not leave this computer stayed here: ";
    for (size_t i = 0; i < snap->kept.size() && i < 8; i++) note += (i ? ", " : "") + snap->kept[i];
    if (snap->kept.size() > 8) note += " and " + std::to_string(snap->kept.size() - 8) + " more";
    info.NotMoved.push_back(note);
  }
  return {};
}

// Packs the session's ref, so xdRepoInfo must have made it first. The snapshot's parent is HEAD,
// which brings commits not yet pushed along.
base::Result<std::string> xdBundle(const xdLiftInfo& info, const std::string& dir) {
  std::string path = dir + "/work.bundle";
  std::vector<std::string> args = {"bundle", "create", "-q", path, std::string(kXdRefPrefix) + info.Sid};
  auto tracking = xdGit(info.Root, {"for-each-ref", "--format=%(refname)", "refs/remotes/origin/"});
  // Commits that origin's tracking branches already reach are left out, as the other device can
  // fetch those from origin. With no such branches the bundle holds the whole history.
  if (!tracking.err && !tracking.out.empty()) {
    args.push_back("--not");
    args.push_back("--remotes=origin");
  }
  if (auto r = xdGit(info.Root, args); r.err) return std::unexpected(r.err);
  return path;
}

nlohmann::ordered_json xdLiftInfo::json() const {
  nlohmann::ordered_json o;
  o["provider"] = Provider;
  o["sid"] = Sid;
  o["cwd"] = Cwd;
  // Empty texts are left out, and parse reads a missing key as empty, so a manifest survives the
  // trip both ways.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  opt("root", Root);
  opt("rel", Rel);
  opt("head", Head);
  opt("branch", Branch);
  opt("snap", Snap);
  opt("tree", Tree);
  opt("first", First);
  opt("origin", Origin);
  opt("model", Model);
  opt("mode", Mode);
  o["running"] = Running;
  if (!NotMoved.empty()) o["not_moved"] = NotMoved;
  opt("from", From);
  if (Size > 0) o["size"] = Size;
  return o;
}

// A missing or null key keeps its default and unknown keys are ignored, but a key of the wrong
// type fails the whole manifest. Only types and a negative size are checked here; xdCheckFacts
// judges the contents.
base::Result<xdLiftInfo> xdLiftInfo::parse(const nlohmann::json& v) {
  auto bad = [] { return std::unexpected(base::newError("bad move manifest")); };
  if (!v.is_object()) return bad();
  xdLiftInfo f;
  struct {
    const char* key;
    std::string* into;
  } texts[] = {{"provider", &f.Provider}, {"sid", &f.Sid},     {"cwd", &f.Cwd},       {"root", &f.Root},
               {"rel", &f.Rel},           {"head", &f.Head},   {"branch", &f.Branch}, {"snap", &f.Snap},
               {"tree", &f.Tree},         {"first", &f.First}, {"origin", &f.Origin}, {"model", &f.Model},
               {"mode", &f.Mode},         {"from", &f.From}};
  for (const auto& t : texts) {
    auto it = v.find(t.key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return bad();
    *t.into = it->get<std::string>();
  }
  if (auto it = v.find("running"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad();
    f.Running = it->get<bool>();
  }
  if (auto it = v.find("size"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) return bad();
    f.Size = it->get<int64_t>();
  }
  if (auto it = v.find("not_moved"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& n : *it) {
      if (!n.is_string()) return bad();
      f.NotMoved.push_back(n.get<std::string>());
    }
  }
  return f;
}

}  // namespace vxm
