#include "core/client.h"

#include <algorithm>
#include <filesystem>

#include "base/ctxio.h"
#include "base/files.h"
#include "base/text.h"
#include "core/links.h"
#include "core/loginstore.h"
#include "core/settings.h"
#include "plat/fs.h"

namespace vxm {

// The service's own address. A setting of the build; VEXMOOR_URL overrides it.
const char* const defaultServer = "https://vexmoor.com";

std::string serviceAddress() {
  std::string u = plat::getEnv("VEXMOOR_URL");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u.empty() ? std::string(defaultServer) : u;
}

std::pair<std::string, std::string> envToken() {
  std::string t(base::trimSpace(plat::getEnv("VEXMOOR_TOKEN")));
  if (!t.empty()) return {t, "VEXMOOR_TOKEN"};
  std::string file = plat::getEnv("VEXMOOR_TOKEN_FILE");
  if (!file.empty()) {
    if (auto body = base::readFile(file, 1 << 20)) {
      std::string_view v = base::trimSpace(*body);
      v = base::trimSpace(v.substr(0, v.find('\n')));
      if (!v.empty()) return {std::string(v), "VEXMOOR_TOKEN_FILE"};
    }
  }
  return {};
}

std::unique_ptr<client> newClientWith(std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                                      std::shared_ptr<base::Writer> err) {
  auto c = std::make_unique<client>();
  c->server = serviceAddress();
  c->http = std::make_shared<httpClient>();
  c->settings = runSettings();
  c->store = storeOf(c->settings);
  c->stdin_ = std::move(in);
  c->stdout_ = std::move(out);
  c->stderr_ = std::move(err);
  c->openBrowser = openBrowser;
  c->sleep = [](const base::Context& ctx, base::Clock::duration d) { return base::sleepContext(ctx, d); };
  c->now = [] { return std::chrono::system_clock::now(); };
  std::tie(c->fixedToken, c->fixedFrom) = envToken();
  c->tasks = std::make_shared<base::TaskGroup>();
  return c;
}

std::unique_ptr<client> newClient() {
  // Standard input is read only when it is readable, so a reader whose owner has stopped
  // leaves the next line to whoever reads next.
  return newClientWith(std::make_shared<base::FdCtxReader>(0), std::make_shared<base::FdWriter>(1),
                       std::make_shared<base::FdWriter>(2));
}

std::unique_ptr<client> client::copy() const {
  auto c = std::make_unique<client>();
  c->server = server;
  c->http = http;
  c->store = store;
  c->stdin_ = stdin_;
  c->stdout_ = stdout_;
  c->stderr_ = stderr_;
  c->openBrowser = openBrowser;
  c->sleep = sleep;
  c->now = now;
  c->lineIntr.store(lineIntr.load());
  c->fixedToken = fixedToken;
  c->fixedFrom = fixedFrom;
  c->tasks = tasks;
  c->loginJSON = loginJSON;
  c->failFast = failFast;
  c->settings = settings;
  return c;
}

std::unique_ptr<client> forAccountDir(const client& c, const std::string& dir) {
  auto clean = [](const std::string& p) {
    std::string s = std::filesystem::path(p).lexically_normal().string();
    while (s.size() > 1 && s.ends_with('/')) s.pop_back();
    return s;
  };
  if (dir.empty() || clean(dir) == clean(configDirOf(c.settings))) return nullptr;
  auto n = std::make_unique<client>();
  n->server = c.server;
  n->http = c.http;
  n->stdin_ = c.stdin_;
  n->stdout_ = c.stdout_;
  n->stderr_ = c.stderr_;
  n->openBrowser = c.openBrowser;
  n->sleep = c.sleep;
  n->now = c.now;
  n->failFast = c.failFast;
  n->tasks = c.tasks;
  n->settings = c.settings;
  n->settings.configDir = dir;
  n->store = storeForDir(dir, n->settings);
  return n;
}

std::vector<std::string> takeConfigDir(std::vector<std::string> args, settings& s) {
  if (args.empty()) return args;
  const std::string& first = args[0];
  if (first == "--config-dir" && args.size() > 1 && !args[1].empty()) {
    s.configDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (base::hasPrefix(first, "--config-dir=") && first.size() > 13) {
    s.configDir = first.substr(13);
    args.erase(args.begin());
  }
  return args;
}

std::string flagValue(const std::vector<std::string>& args, const std::string& name, const std::string& def) {
  const std::string eq = name + "=";
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == name && i + 1 < args.size()) return args[i + 1];
    if (base::hasPrefix(args[i], eq)) return args[i].substr(eq.size());
  }
  return def;
}

std::atomic<int>& signalCode() {
  static std::atomic<int> code{0};
  return code;
}

void client::interrupt(const base::CancelFunc& cancel) {
  if (intrQueue* q = lineIntr.load()) {
    q->trySend(intrToken{});
    return;
  }
  // The code first: the command may end as soon as its context does, and the exit must find
  // the interrupt's code already there (read after it, it could find none and say 1).
  int zero = 0;
  signalCode().compare_exchange_strong(zero, 130);
  cancel();
}

}  // namespace vxm
