// The desktop app's "Bring my code": a folder brought into a project in a worker of its own,
// over git when git is on this computer, else by upload to the service; progress lines and one
// final answer go back to the app.
#include "core/client.h"
#include "core/loginstore.h"
#include "core/settings.h"
#include "deskhost/host.h"
#include "git/account.h"
#include "git/git.h"
#include "hosttools/hosttools.h"
#include "hxcmd.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBring = "h.hx.bring";

// A text member, empty when missing or of another type.
std::string textOf(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return {};
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool signedIn(const client& c) {
  if (!c.fixedToken.empty()) return true;
  return c.store && c.store->load(c.server).has_value();
}

}  // namespace

void hxBring(deskHost& h, const nlohmann::json& msg) {
  const std::string id = textOf(msg, "id"), dir = textOf(msg, "dir"), project = textOf(msg, "project");
  std::shared_ptr<client> cl;
  {
    std::lock_guard lk(h.mu);
    cl = h.acctCli ? h.acctCli : std::shared_ptr<client>(h.c.copy());
  }
  auto fail = [&h, id](const std::string& error) {
    ojson m;
    m["t"] = kBring;
    m["id"] = id;
    m["done"] = true;
    m["ok"] = false;
    m["error"] = error;
    h.send(std::move(m));
  };
  if (!signedIn(*cl)) {
    fail("sign in to Vexmoor first");
    return;
  }
  // The system would read such a name only up to its NUL: another folder than the one named.
  if (auto checked = pathTextOK(dir) ? base::Result<std::string>(dir) : bringFolderOf(dir); !checked) {
    fail(checked.error().text());
    return;
  }
  bool started = h.tasks.go([&h, cl, id, dir, project, fail](const base::Context& hostCtx) {
    auto [ctx, cancel] = base::withTimeout(hostCtx, 600s);
    auto progress = [&h, id](const std::string& line) {
      ojson m;
      m["t"] = kBring;
      m["id"] = id;
      m["line"] = line;
      h.send(std::move(m));
    };
    base::Result<bringResult> r;
    bool upload = false;
    auto t0 = std::chrono::steady_clock::now();
    if (auto [git, found] = gitUsable(); found) {
      auto acct = gitAccountAny(*cl, ctx);
      if (!acct) {
        r = std::unexpected(acct.error());
      } else {
        std::vector<std::string> env = gitCommandEnv(*cl, plat::environment(), *acct);
        t0 = std::chrono::steady_clock::now();
        bringOpts o;
        o.acct = &*acct;
        o.into = project;
        o.progress = progress;
        r = gitSaveInto(ctx, git, env, dir, o);
      }
    } else {
      upload = true;
      r = bringUpload(*cl, ctx, dir, project, progress);
    }
    cancel();
    if (!r) {
      fail(r.error().text());
      return;
    }
    ojson m;
    m["t"] = kBring;
    m["id"] = id;
    m["done"] = true;
    m["ok"] = true;
    m["files"] = r->Files;
    m["path"] = r->Path;
    m["same"] = r->Same;
    m["commit"] = r->Commit;
    m["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (upload) m["via"] = "upload";
    h.send(std::move(m));
  });
  if (!started) fail("the desktop helper is stopping");
}

}  // namespace vxm
