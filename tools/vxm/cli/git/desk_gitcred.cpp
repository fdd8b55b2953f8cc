// The credential relay of one chat command: git in the command asks a tiny helper of this
// program, which forwards the request over a private local socket; the desk host asks the
// person's own git (never prompting) and sends the answer back. Only https requests for a few
// public code hosts are answered, each asked afresh with just its protocol and host.
#include <filesystem>
#include <set>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/client.h"
#include "core/procs.h"
#include "git/git.h"
#include "gitrun.h"
#include "hosttools/contain.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/unixsock.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kRequestMax = 8192;
constexpr size_t kAnswerMax = 65536;
constexpr int kConnDeadlineMs = 25000;

const std::set<std::string>& gitCredHosts() {
  static const std::set<std::string> hosts = {"github.com",   "gist.github.com", "gitlab.com",        "bitbucket.org",
                                              "codeberg.org", "dev.azure.com",   "ssh.dev.azure.com", "huggingface.co"};
  return hosts;
}

// The value of the last line of the key; (value, whether any line had it).
std::pair<std::string, bool> lastValue(std::string_view req, std::string_view key) {
  std::string v;
  bool had = false;
  for (const auto& raw : gitSplit(req, '\n')) {
    std::string line = gitTrim(raw);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (line.substr(0, eq) == key) {
      v = line.substr(eq + 1);
      had = true;
    }
  }
  return {v, had};
}

// Reads until the peer closes its writing half, `limit` bytes have come, or the deadline.
std::string readUpTo(int fd, size_t limit, std::chrono::steady_clock::time_point until) {
  std::string got;
  char buf[4096];
  while (got.size() < limit) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    int fds[] = {fd};
    if (plat::pollReadable(fds, left) != 0) break;
    auto r = plat::readSome(fd, std::span<char>(buf, std::min(sizeof buf, limit - got.size())));
    if (r.err || r.n == 0) break;
    got.append(buf, static_cast<size_t>(r.n));
  }
  return got;
}

std::string defaultFill(const base::Context& ctx, const std::string& request) {
  const std::string git = plat::lookPath("git");
  if (git.empty()) return {};
  auto [limited, cancel] = base::withTimeout(ctx, 20s);
  std::vector<std::string> env;
  for (const auto& e : plat::environment())
    if (!e.starts_with("GIT_CONFIG_") && !e.starts_with("VXM_GITCRED_")) env.push_back(e);
  env.insert(env.end(), {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=", "GCM_INTERACTIVE=never"});
  auto r = gitRunIn(limited, git, {"credential", "fill"}, env, "", request, false);
  cancel();
  return r.err ? std::string() : r.out + "\n";
}

void serve(plat::Fd conn, const base::Context& ctx, const std::shared_ptr<hxGitCredOwn>& own, bool codeHosts) {
  // Only this user's processes may ask: the socket's mode says so, the peer's uid makes sure.
  if (plat::peerUid(conn.get()) != plat::ownUid()) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnDeadlineMs);
  std::string req = readUpTo(conn.get(), kRequestMax + 1, until);
  // A url line would let git read protocol and host from it instead of the lines checked.
  if (req.size() > kRequestMax || lastValue(req, "url").second) return;
  // The service's own git is answered from the starter's login, which the command cannot see.
  if (own) {
    std::string answer;
    {
      std::lock_guard lk(own->mu);
      answer = gitCredAnswer(*own->c, ctx, req);
    }
    if (!answer.empty()) {
      (void)plat::writeAll(conn.get(), answer);
      return;
    }
  }
  if (!codeHosts || !hxGitCredOK(req)) return;
  // Asked afresh with what was checked: nothing else of the request reaches the person's git.
  std::string ask = "protocol=https\nhost=" + hxGitCredHost(req) + "\n";
  if (auto [user, had] = lastValue(req, "username");
      had && !user.empty() && user.find_first_of("\r\n") == std::string::npos)
    ask += "username=" + user + "\n";
  ask += "\n";
  std::string answer = gitCredFill(ctx, ask);
  if (!answer.empty()) (void)plat::writeAll(conn.get(), answer);
}

}  // namespace

std::function<std::string(const base::Context&, const std::string&)> gitCredFill = defaultFill;

std::string hxGitCredHost(std::string_view request) { return base::lower(lastValue(request, "host").first); }

bool hxGitCredOK(std::string_view request) {
  // A url line would let git read protocol and host from it instead of the lines checked.
  if (lastValue(request, "url").second) return false;
  if (lastValue(request, "protocol").first != "https") return false;
  return gitCredHosts().count(hxGitCredHost(request)) > 0;
}

std::unique_ptr<hxGitCred> hxGitCredStart(const base::Context& ctx, std::unique_ptr<client> own) {
  const bool codeHosts = plat::getEnv("VXM_GITCRED_TEST") == "1";
  if (!codeHosts && !own) return nullptr;
  // A folder of its own, which only the command it was made for is shown: every other command
  // (another chat's, a group chat's, a share's) finds nothing to connect to.
  const std::string dir = containRelayFolder();
  if (dir.empty()) return nullptr;
  const std::string path = dir + "/gitcred-" + base::encodeHex(base::randomBytes(6)) + ".sock";
  auto fd = plat::unixListen(path);
  std::error_code ec;
  if (!fd) {
    std::filesystem::remove_all(dir, ec);
    return nullptr;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  auto r = std::unique_ptr<hxGitCred>(new hxGitCred());
  r->dir_ = dir;
  r->sock_ = path;
  r->codeHosts_ = codeHosts;
  r->fd_ = fd->release();
  std::shared_ptr<hxGitCredOwn> asOwn;
  if (own) {
    // What the answer notes goes nowhere: the command's git hears only the answer or nothing.
    own->stdout_ = own->stderr_ = std::make_shared<base::BufferWriter>();
    asOwn = std::make_shared<hxGitCredOwn>();
    asOwn->c = std::move(own);
  }
  r->tasks_ = std::make_unique<base::TaskGroup>();
  int lfd = r->fd_;
  base::TaskGroup* group = r->tasks_.get();
  r->tasks_->go([lfd, ctx, group, asOwn, codeHosts](const base::Context& stop) {
    for (;;) {
      int fds[] = {lfd, stop.fd()};
      if (plat::pollReadable(fds, -1) != 0 || stop.err()) return;
      auto conn = plat::unixAccept(lfd);
      if (!conn) return;
      auto shared = std::make_shared<plat::Fd>(std::move(*conn));
      group->go(
          [shared, ctx, asOwn, codeHosts](const base::Context&) { serve(std::move(*shared), ctx, asOwn, codeHosts); });
    }
  });
  return r;
}

hxGitCred::~hxGitCred() { close(); }

void hxGitCred::close() {
  std::call_once(once_, [this] {
    if (tasks_) tasks_->stop();
    if (fd_ >= 0) plat::Fd(fd_).reset();
    fd_ = -1;
    (void)plat::removeFile(sock_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  });
}

std::vector<std::string> hxGitCred::apply(std::vector<std::string> env) const {
  // For the service's own git alone, git keeps its helpers: the service's one asks here.
  const std::string shown = "VXM_CONTAIN_RELAY=" + dir_;
  if (!codeHosts_) return envSet(env, {"VXM_GITCRED_SOCK=" + sock_, shown});
  const std::string exe = plat::executablePath();
  if (exe.empty()) return env;
  int64_t n = 0;
  for (const auto& e : env)
    if (e.starts_with("GIT_CONFIG_COUNT=")) {
      std::string v = e.substr(17);
      n = !v.empty() && v.size() < 9 && base::allDigits(v) ? std::stoll(v) : 0;
    }
  return envSet(env, {"VXM_GITCRED_SOCK=" + sock_, shown, "GIT_CONFIG_KEY_" + std::to_string(n) + "=credential.helper",
                      "GIT_CONFIG_VALUE_" + std::to_string(n) + "=",
                      "GIT_CONFIG_KEY_" + std::to_string(n + 1) + "=credential.helper",
                      "GIT_CONFIG_VALUE_" + std::to_string(n + 1) + "=!" + shQuote(exe) + " __git-cred-relay",
                      "GIT_CONFIG_COUNT=" + std::to_string(n + 2)});
}

std::vector<std::string> hxGitCredApply(const hxGitCred* r, std::vector<std::string> env) {
  return r ? r->apply(std::move(env)) : env;
}

namespace {

// The relay as the host tools hold a command's helpers.
struct toolsGitRelay final : hostOpenBroker {
  std::unique_ptr<hxGitCred> relay;
  std::vector<std::string> env(std::vector<std::string> list) const override { return relay->apply(std::move(list)); }
};

}  // namespace

void installToolsGitRelay() {
  installHostGitRelay([](const hostTools& t, const base::Context& ctx) -> std::shared_ptr<hostOpenBroker> {
    auto own = t.login();
    if (!own) return nullptr;
    auto r = std::make_shared<toolsGitRelay>();
    r->relay = hxGitCredStart(ctx, std::move(own));
    return r->relay ? r : nullptr;
  });
}

int gitCredRelayMain(const std::vector<std::string>& args) {
  auto readIn = [](size_t limit) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto r = plat::readSome(0, buf);
      if (r.err || r.n == 0) break;
      if (got.size() < limit) got.append(buf, std::min(static_cast<size_t>(r.n), limit - got.size()));
    }
    return got;
  };
  if (args.empty() || args[0] != "get") {
    (void)readIn(0);
    return 0;
  }
  // One byte past the limit goes along, so the relay can tell a request that is too long.
  std::string req = readIn(kRequestMax + 1);
  const std::string sock = plat::getEnv("VXM_GITCRED_SOCK");
  if (sock.empty()) return 0;
  (void)plat::writeAll(1, gitCredAsk(sock, req));
  return 0;
}

std::string gitCredAsk(const std::string& sock, const std::string& request) {
  auto conn = plat::unixConnect(sock, 3000);
  if (!conn) return {};
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnDeadlineMs);
  if (plat::writeAll(conn->get(), request).err) return {};
  (void)plat::shutdownWrite(conn->get());
  return readUpTo(conn->get(), kAnswerMax, until);
}

}  // namespace vxm
