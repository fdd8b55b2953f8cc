// A group chat's project folder brought up to date with the project's repository before its
// commands run: cloned when empty, pulled when it is a checkout of the project, adopted when
// it holds files but no git folder, left alone when it is a checkout of something else. The
// outcome is one "project folder:" line for the chat's model.
#include <re2/re2.h>

#include <condition_variable>
#include <filesystem>

#include "core/client.h"
#include "core/procs.h"
#include "deskhost/host.h"
#include "base/text.h"
#include "hxcmd.h"
#include "git/account.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr auto kSyncLimit = 180s;
constexpr auto kSyncAgain = 20s;

struct pendingSync {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

struct syncState {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> lastStart;
  std::map<std::string, std::string> waiting;
  std::map<std::string, std::shared_ptr<pendingSync>> pending;
};

syncState& syncs() {
  static syncState s;
  return s;
}

// The last line of a failed step's output, at most 160 bytes.
std::string errLine(const std::string& out) {
  std::string t = hxTrim(out);
  size_t nl = t.rfind('\n');
  std::string last = hxTrim(nl == std::string::npos ? t : t.substr(nl + 1));
  return last.substr(0, 160);
}

bool sameDir(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  auto ra = std::filesystem::canonical(a, e1), rb = std::filesystem::canonical(b, e2);
  return !e1 && !e2 && ra == rb;
}

std::string stripGit(std::string s) {
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

// Runs git with "-C folder" and the environment under the context; (trimmed output, error).
std::pair<std::string, base::Error> runGit(const base::Context& ctx, const std::string& git,
                                           const std::vector<std::string>& env, const std::string& folder,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-C", folder};
  all.insert(all.end(), args.begin(), args.end());
  command c = quietCommandContext(ctx, git, all);
  c.env = env;
  plat::Pipe p;
  if (auto e = plat::makePipe(p)) return {"", base::errorf("pipe: {}", e.text())};
  auto nullIn = plat::openFd("/dev/null", plat::oflags::read);
  if (nullIn) c.stdinFd = nullIn->get();
  c.stdoutFd = c.stderrFd = p.write.get();
  if (auto e = c.start()) return {"", e};
  p.write.reset();
  std::string out;
  char buf[8192];
  for (;;) {
    // A git that hangs (a server that never answers) is ended by the sync's limit in `wait`.
    int fds[] = {p.read.get(), ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) break;
    auto r = plat::readSome(p.read.get(), buf);
    if (r.err || r.n == 0) break;
    if (out.size() < (1 << 20)) out.append(buf, static_cast<size_t>(r.n));
  }
  auto code = c.wait();
  if (!code) return {hxTrim(out), code.error()};
  if (*code != 0) return {hxTrim(out), base::errorf("git {} exited {}", args.empty() ? "" : args[0], *code)};
  return {hxTrim(out), {}};
}

}  // namespace

bool hxRepoNameOK(std::string_view repo) {
  static const re2::RE2 re(R"re(^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}/[A-Za-z0-9_][A-Za-z0-9_.-]{0,99}$)re");
  return re2::RE2::FullMatch(re2::StringPiece(repo.data(), repo.size()), re);
}

std::string hxRepoOf(std::string_view address) {
  std::string a = hxTrim(address);
  if (a.ends_with("/")) a.pop_back();
  a = stripGit(a);
  std::vector<std::string> parts = hxSplitAt(a, '/');
  if (parts.size() < 2) return a;
  return parts[parts.size() - 2] + "/" + parts.back();
}

bool hxSameRepo(std::string_view address, std::string_view repo) {
  return base::lower(hxRepoOf(address)) == base::lower(repo);
}

std::string hxAgo(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 3600 / 24) + " days";
}

std::string hxRemoteBranch(const hxGitRun& git) {
  if (auto [out, err] = git({"ls-remote", "--symref", "origin", "HEAD"}); !err)
    for (const auto& l : hxSplitAt(out, '\n'))
      if (l.starts_with("ref: refs/heads/")) {
        std::string rest = l.substr(16);
        return rest.substr(0, rest.find_first_of(" \t"));
      }
  for (const char* b : {"main", "master"})
    if (!git({"rev-parse", "--verify", "-q", std::string("origin/") + b}).second) return b;
  auto [out, err] = git({"for-each-ref", "--format=%(refname:short)", "refs/remotes/origin/"});
  for (const auto& l : hxSplitAt(out, '\n')) {
    std::string t = hxTrim(l);
    if (t.starts_with("origin/")) t = t.substr(7);
    if (!t.empty() && t != "HEAD" && t != "origin") return t;
  }
  return {};
}

std::string hxLocalOnly(const hxGitRun& git, const std::string& folder) {
  static const re2::RE2 changed(R"re(^\s*[MADRCU?!]{1,2}\s+(.+)$)re");
  auto [st, _] = git({"status", "--porcelain", "--untracked-files=normal"});
  std::vector<std::string> paths;
  std::optional<std::filesystem::file_time_type> newest;
  for (const auto& l : hxSplitAt(st, '\n')) {
    std::string p;
    if (!re2::RE2::FullMatch(l, changed, &p)) continue;
    p = hxTrim(p);
    if (size_t arrow = p.find(" -> "); arrow != std::string::npos) p = p.substr(arrow + 4);
    while (!p.empty() && p.front() == '"') p.erase(0, 1);
    while (!p.empty() && p.back() == '"') p.pop_back();
    paths.push_back(p);
    std::error_code ec;
    auto t = std::filesystem::last_write_time(folder + "/" + p, ec);
    if (!ec && (!newest || t > *newest)) newest = t;
  }
  auto [cnt, err] = git({"rev-list", "--count", "@{u}..HEAD"});
  int64_t unpushed = 0;
  if (!err && !cnt.empty() && cnt.find_first_not_of("0123456789") == std::string::npos && cnt.size() < 12)
    unpushed = std::stoll(cnt);
  std::vector<std::string> parts;
  if (!paths.empty()) {
    std::string p = std::to_string(paths.size()) + " file(s) changed here and not in the project: ";
    for (size_t i = 0; i < paths.size() && i < 4; i++) p += (i ? ", " : "") + paths[i];
    if (paths.size() > 4) p += ", ...";
    if (newest) {
      auto age =
          std::chrono::duration_cast<std::chrono::seconds>(std::filesystem::file_time_type::clock::now() - *newest);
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

std::pair<std::string, base::Error> hxSyncDir(const base::Context& ctx, const std::string& gitProg,
                                              const std::vector<std::string>& env, const std::string& folder,
                                              const std::string& remote, const std::string& repo) {
  if (auto e = plat::makeFolders(folder, 0755)) {
    base::Error err = base::errorf("mkdir {}: {}", folder, e.text());
    return {"project folder: " + err.text(), err};
  }
  hxGitRun git = [&](const std::vector<std::string>& args) { return runGit(ctx, gitProg, env, folder, args); };
  auto value = [&](const std::vector<std::string>& args) { return git(args).first; };
  auto fail = [](std::string line, const std::pair<std::string, base::Error>& r) {
    return std::pair{std::move(line), r.second};
  };
  if (auto [top, err] = git({"rev-parse", "--show-toplevel"}); !err && sameDir(top, folder)) {
    std::string origin = value({"remote", "get-url", "origin"});
    if (!hxSameRepo(origin, repo))
      return {"project folder: " + folder + " is a checkout of " + hxRepoOf(origin) + ", not of the project " + repo +
                  "; left as it is",
              {}};
    std::string head = value({"rev-parse", "--short=7", "HEAD"});
    if (git({"rev-parse", "--abbrev-ref", "@{u}"}).second) {
      auto f = git({"fetch", "-q", "origin"});
      if (f.second)
        return fail("project folder: could not reach " + repo + " (" + errLine(f.first) +
                        "); this is the copy here, at " + head,
                    f);
      if (std::string b = hxRemoteBranch(git); !b.empty()) git({"branch", "-q", "--set-upstream-to", "origin/" + b});
    }
    if (auto p = git({"pull", "--ff-only", "-q"}); p.second)
      return {"project folder: did not pull " + repo + " (" + errLine(p.first) + "); this is the copy here, at " +
                  head + hxLocalOnly(git, folder),
              {}};
    std::string now = value({"rev-parse", "--short=7", "HEAD"});
    if (now == head) return {"project folder: up to date with " + repo + " at " + head + hxLocalOnly(git, folder), {}};
    return {"project folder: pulled " + repo + " " + head + ".." + now + hxLocalOnly(git, folder), {}};
  }
  std::error_code ec;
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
    if (branch.empty())
      return {"project folder: " + folder + " is now a git folder with origin " + repo +
                  " (the project has no commits yet; send these files to start it)",
              {}};
    git({"checkout", "-q", "-B", branch});
    if (auto r = git({"reset", "-q", "origin/" + branch}); r.second)
      return fail("project folder: could not adopt " + folder + " (" + errLine(r.first) + ")", r);
    git({"branch", "-q", "--set-upstream-to", "origin/" + branch});
    std::vector<std::string> missing;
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
  if (auto r = git({"clone", "-q", remote, "."}); r.second)
    return fail("project folder: could not get " + repo + " into " + folder + " (" + errLine(r.first) + ")", r);
  std::string head = value({"rev-parse", "--short=7", "HEAD"});
  // An empty clone's HEAD names no commit: rev-parse then prints the word itself back.
  if (!head.empty() && head.find_first_not_of("0123456789abcdef") == std::string::npos)
    return {"project folder: " + folder + " is now a checkout of " + repo + " at " + head, {}};
  return {"project folder: " + folder + " is now a checkout of " + repo + " (the project has no commits yet)", {}};
}

namespace {

// Makes a checkout of the project use the person's git login.
void checkoutLogin(const base::Context& ctx, const std::string& git, const std::string& folder,
                   const std::string& remote, const gitAcct& a, const std::string& helper) {
  std::vector<std::string> env = envSet(plat::environment(), {"GIT_TERMINAL_PROMPT=0"});
  auto run = [&](const std::vector<std::string>& args) { return runGit(ctx, git, env, folder, args); };
  auto origin = run({"remote", "get-url", "origin"});
  if (origin.second || stripGit(origin.first) != stripGit(remote)) return;
  std::string key = "credential." + a.Base + ".helper";
  if (run({"config", "--local", "--get-all", key}).first.ends_with(helper)) return;
  if (run({"config", "user.email"}).first.empty() && !a.Email.empty())
    run({"config", "--local", "user.email", a.Email});
  if (run({"config", "user.name"}).first.empty()) {
    std::string name = a.Name.empty() || a.Name.starts_with("user_") ? a.User : a.Name;
    if (!name.empty()) run({"config", "--local", "user.name", name});
  }
  run({"config", "--local", "--unset-all", key});
  run({"config", "--local", "--add", key, ""});
  run({"config", "--local", "--add", key, helper});
}

}  // namespace

std::string hxSync(deskHost& h, const std::string& chat, const std::string& folder, const std::string& repo) {
  if (!hxRepoNameOK(repo)) return {};
  auto& st = syncs();
  {
    std::lock_guard lk(st.mu);
    std::string key = chat + '\0' + folder;
    auto now = std::chrono::steady_clock::now();
    if (auto it = st.lastStart.find(key); it != st.lastStart.end() && now - it->second < kSyncAgain) return {};
    st.lastStart[key] = now;
  }
  std::string git = plat::lookPath("git");
  if (git.empty())
    return "project folder: git is not installed on this computer, so " + folder + " was not brought up to date with " +
           repo;
  auto [ctx, cancel] = base::withTimeout(h.ctx, kSyncLimit);
  std::unique_ptr<client> cl;
  {
    std::lock_guard lk(h.mu);
    cl = (h.acctCli ? *h.acctCli : h.c).copy();
  }
  auto acct = gitAccountAny(*cl, ctx);
  if (!acct) {
    cancel();
    return "project folder: not brought up to date with " + repo + " (" + acct.error().text() + ")";
  }
  std::string helper = gitHelper(*cl);
  std::vector<std::string> env = plat::environment();
  std::vector<std::string> set = gitEnvFor(helper, env, *acct);
  set.push_back(kNoPrompt);
  env = envSet(env, set);
  std::string base = acct->Base;
  while (base.ends_with("/")) base.pop_back();
  std::string remote = base + "/" + repo + ".git";
  auto [line, err] = hxSyncDir(ctx, git, env, folder, remote, repo);
  if (!err) checkoutLogin(ctx, git, folder, remote, *acct, helper);
  cancel();
  return line;
}

void hxSyncGranted(deskHost& h, const std::string& chat, const std::string& folder, const std::string& repo) {
  if (!hxGroupChat(chat) || !hxRepoNameOK(repo)) return;
  auto p = std::make_shared<pendingSync>();
  {
    std::lock_guard lk(syncs().mu);
    syncs().pending[chat] = p;
  }
  h.tasks.go([&h, chat, folder, repo, p](const base::Context&) {
    std::string line = hxSync(h, chat, folder, repo);
    if (!line.empty()) {
      std::lock_guard lk(syncs().mu);
      syncs().waiting[chat] = line;
    }
    std::lock_guard lk(p->mu);
    p->done = true;
    p->cv.notify_all();
  });
}

std::string hxSyncTake(deskHost&, const std::string& chat) {
  auto& st = syncs();
  std::shared_ptr<pendingSync> p;
  {
    std::lock_guard lk(st.mu);
    if (auto it = st.pending.find(chat); it != st.pending.end()) p = it->second;
  }
  if (p) {
    std::unique_lock lk(p->mu);
    p->cv.wait_for(lk, kSyncLimit, [&] { return p->done; });
  }
  std::lock_guard lk(st.mu);
  if (p)
    if (auto it = st.pending.find(chat); it != st.pending.end() && it->second == p) st.pending.erase(it);
  std::string line;
  if (auto it = st.waiting.find(chat); it != st.waiting.end()) {
    line = it->second;
    st.waiting.erase(it);
  }
  return line;
}

}  // namespace vxm
