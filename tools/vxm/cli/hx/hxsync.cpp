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
#include "git/sync.h"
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

}  // namespace

namespace {

// Makes a checkout of the project use the person's git login.
void checkoutLogin(const base::Context& ctx, const std::string& git, const std::string& folder,
                   const std::string& remote, const gitAcct& a, const std::string& helper) {
  std::vector<std::string> env = envSet(plat::environment(), {"GIT_TERMINAL_PROMPT=0"});
  auto run = [&](const std::vector<std::string>& args) { return gitRunDir(ctx, git, env, folder, args); };
  auto origin = run({"remote", "get-url", "origin"});
  if (origin.second || gitStripDotGit(origin.first) != gitStripDotGit(remote)) return;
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
  // The settings every git run of ours gets, as `vxm git save` has them (the trusted roots too).
  const std::vector<std::string> env = gitCommandEnv(*cl, plat::environment(), *acct);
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
