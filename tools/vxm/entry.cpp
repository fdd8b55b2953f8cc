#include <atomic>
#include <chrono>

#include "base/tasks.h"
#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/settings.h"
#include "shell.h"
#include "core/crash.h"
#include "git/git.h"
#include "hosttools/contain.h"
#include "plat/fd.h"
#include "plat/signals.h"
#include "runner/runner.h"

namespace vxm {

namespace {

int hiddenRole(const std::string& role, const std::vector<std::string>& args) {
  if (role == "__runner-probe") return runnerProbeMain(args);
  return gitCredRelayMain(args);
}

}  // namespace

int vxmMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The connector lives for days: what its starter left open (a pipe whose end the starter
  // waits for) is closed before anything of its own is opened.
  for (size_t i = 0; i + 1 < args.size() && args[i] != "--"; i++)
    if (args[i] == "remote" && args[i + 1] == "daemon") {
      plat::closeInherited();
      break;
    }
  plat::ignoreSigpipe();
  installFeatures();

  if (!args.empty() && args[0] == "__contain")
    return containHelperMain(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && (args[0] == "__git-cred-relay" || args[0] == "__runner-probe"))
    return hiddenRole(args[0], std::vector<std::string>(args.begin() + 1, args.end()));

  // The environment's settings are read here, once; the run and its children use this value.
  settings run = settingsFromEnv();
  args = takeConfigDir(std::move(args), run);
  // `vxm desk never-ask --account EMAIL` names whose setting it is, not the login to run on.
  bool ownAccount = args.size() > 1 && args[0] == "desk" && args[1] == "never-ask";
  auto [account, rest] = ownAccount ? std::pair{std::string(), args} : takeAccount(std::move(args));
  args = std::move(rest);
  if (base::Error e = pickAccount(args.empty() ? "" : args[0], account, serviceAddress(), run)) {
    (void)plat::writeAll(2, "vxm: " + e.text() + "\n");
    return 2;
  }
  fixRunSettings(std::move(run));

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto c = newClient();

  // The signal watcher runs until the process ends: a Ctrl-C that cancels the command must
  // not stop it, so its group is its own. A command that only prints what the program holds
  // has nothing to cancel or clean up: it keeps the default dispositions (a signal ends it at
  // once). The others catch the signals from the start, but the thread that acts on them starts
  // only when the command first watches its context: most runs (a stored token, a relay) never
  // do and would pay a thread for nothing. A signal that came in while nothing watched is
  // handled at the end, as the thread would have handled it then.
  base::TaskGroup watcher;
  int sigfd = answersAtOnce(args) ? -1 : plat::watchTerminationSignals();
  auto onSignal = [cl = c.get(), cancel = cancel](int sig) {
    if (sig == plat::sigInt) {
      cl->interrupt(cancel);
    } else {
      signalCode().store(128 + sig);
      cancel();
    }
  };
  enum { unwatched, watching, ended };
  std::atomic<int> watch{unwatched};
  if (sigfd >= 0) {
    ctx.onFirstWatch([&watcher, &watch, sigfd, onSignal] {
      int was = unwatched;
      if (!watch.compare_exchange_strong(was, watching)) return;
      watcher.go([sigfd, onSignal](const base::Context& wctx) {
        for (;;) {
          int fds[2] = {sigfd, wctx.fd()};
          if (plat::pollReadable(fds, -1) != 0) return;
          char b;
          auto r = plat::readSome(sigfd, {&b, 1});
          if (r.err || r.n == 0) return;
          onSignal(static_cast<unsigned char>(b));
        }
      });
    });
  }

  auto crashReport = startCrashLog(*c, ctx);
  int code = dispatch(*c, ctx, std::move(args));
  // A report under way gets a moment to finish, so that one the service took is marked sent
  // (its file removed) before the next run can see it.
  if (crashReport) crashReport->waitFor(std::chrono::seconds(2));
  cancel();
  crashReport.reset();
  c->tasks->stop();
  int was = unwatched;
  if (sigfd >= 0 && watch.compare_exchange_strong(was, ended)) {
    const int fds[1] = {sigfd};
    char b;
    while (plat::pollReadable(fds, 0) == 0) {
      auto r = plat::readSome(sigfd, {&b, 1});
      if (r.err || r.n == 0) break;
      onSignal(static_cast<unsigned char>(b));
    }
  }
  int sig = signalCode().load();
  watcher.stop();
  return (sig != 0 && code != 0) ? sig : code;
}

}  // namespace vxm
