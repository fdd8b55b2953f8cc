// `vxm git-setup`: lasting settings in the person's git configuration (the credential helper
// for the service's git address, the "vxm:" remote rule and, for a login of its own folder, the
// person's identity), so that plain git reaches the service's git with no token handling.
#include <filesystem>

#include "base/text.h"
#include "core/client.h"
#include "core/login.h"
#include "core/procs.h"
#include "core/settings.h"
#include "git/account.h"
#include "git/git.h"
#include "gitrun.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

// `args` picks the configuration that git reads and writes. An empty `file` stands for the global
// one, and gitSetup tells the two cases apart by that.
gitScope gitConfigScope(const settings& s) {
  if (!scopedConfigOf(s)) return {{"--global"}, ""};
  std::string file = configDirOf(s) + "/gitconfig";
  return {{"--file", file}, file};
}

base::Error gitSetup(client& c, const base::Context& ctx) {
  auto say = [&](const std::string& line) { (void)c.stdout_->write("Git:     " + line + "\n"); };
  const std::string git = plat::lookPath("git");
  // A missing git, like a server without git below, is told to the person but returned as no
  // error, so the caller can carry on.
  if (git.empty()) {
    say("git is not installed here; after installing it run: vxm git-setup");
    return {};
  }
  account a;
  if (auto r = me(c, ctx, a); !r) return r.error();
  auto b = gitBaseOf(a.git_url);
  if (!b) {
    say("this server has no Vexmoor git");
    return {};
  }
  const std::string& base = *b;
  std::string exe = plat::executablePath();
  if (exe.empty()) return base::newError("the path of this program cannot be had");
  std::error_code ec;
  // If the path cannot be made canonical, the one found above is kept.
  if (auto real = std::filesystem::canonical(exe, ec); !ec) exe = real.string();
  for (char& ch : exe)
    if (ch == '\\') ch = '/';
  const gitScope scope = gitConfigScope(c.settings);
  // git config does not create missing folders for --file, so the folder has to be there before
  // the first change.
  if (!scope.file.empty())
    if (plat::SysError e = plat::makeFolders(configDirOf(c.settings), 0700))
      return base::errorf("create {}: {}", configDirOf(c.settings), e.text());
  const std::vector<std::string> env = runEnvironment();
  auto config = [&](std::vector<std::string> scopeArgs, const std::vector<std::string>& args) {
    // Puts the words in git's order: scope {"--global"} with {"--get", "user.name"} runs `git
    // config --global --get user.name`. The scope is taken by value, so scope.args stays as it was
    // for the next call.
    scopeArgs.insert(scopeArgs.begin(), "config");
    scopeArgs.insert(scopeArgs.end(), args.begin(), args.end());
    return gitRunIn(ctx, git, scopeArgs, env);
  };
  auto change = [&](const std::vector<std::string>& args) -> base::Error {
    auto r = config(scope.args, args);
    if (r.err) return base::errorf("git config {}: {} {}", args.empty() ? "" : args[0], r.err.text(), r.out);
    return {};
  };
  std::string helper;
  if (scope.file.empty()) {
    // Pinned to this login's service: a helper that followed VEXMOOR_URL of whatever shell git
    // runs in would hand this service's token to another.
    helper = "!VEXMOOR_URL=" + shQuote(c.server) + " " + shQuote(exe) + " git-credential";
  } else {
    // GIT_CONFIG_GLOBAL makes git read this file in place of the global one, so the identity is
    // copied over. A value already in the file is kept, and one missing from both is skipped.
    for (const char* key : {"user.name", "user.email"}) {
      if (!config({"--file", scope.file}, {"--get", key}).out.empty()) continue;
      auto global = config({"--global"}, {"--get", key});
      if (global.err || global.out.empty()) continue;
      if (base::Error e = change({key, global.out})) return e;
    }
    helper = "!VEXMOOR_URL=" + shQuote(c.server) + " " + shQuote(exe) + " --config-dir " +
             shQuote(configDirOf(c.settings)) + " git-credential";
  }
  // git applies a helper under this key only to addresses that match `base`. Old entries go first
  // so that repeated runs do not pile up; git fails when there are none, so that result is
  // ignored.
  const std::string key = "credential." + base + ".helper";
  (void)change({"--unset-all", key});
  // An empty helper clears the helpers git has gathered from earlier configuration. It must be
  // added before the real one, or it would clear that too.
  if (base::Error e = change({"--add", key, ""})) return e;
  if (base::Error e = change({"--add", key, helper})) return e;
  // Without an account name there is no address for "vxm:" to stand for, so only the helper is set
  // in this run.
  if (a.git_user.empty()) {
    say(base +
        " (credential helper set; your git account is still being made: run vxm git-setup again in a minute "
        "for vxm:NAME)");
    return {};
  }
  // git prints the variable name in lower case, hence "insteadof" here although it is written as
  // insteadOf below.
  auto rules = config(scope.args, {"--get-regexp", "^url\\..*\\.insteadof$"});
  for (const auto& line : gitSplit(rules.out, '\n')) {
    // Each line is the key, a space and the value. Only "vxm:" rules are removed, so other
    // shorthands under the same key stay and no older rule competes with the new one.
    size_t sp = line.find(' ');
    if (sp != std::string::npos && line.substr(sp + 1) == "vxm:")
      (void)change({"--unset-all", line.substr(0, sp), "^vxm:$"});
  }
  // git swaps the prefix for the address: with base B and user U, "vxm:NAME" becomes B/U/NAME.
  if (base::Error e = change({"--add", "url." + base + "/" + a.git_user + "/.insteadOf", "vxm:"})) return e;
  say("git push vxm:NAME / git clone vxm:NAME = " + base + "/" + a.git_user + "/NAME (credential helper set for " +
      base + ")");
  if (!scope.file.empty())
    say("for this login only, in " + scope.file +
        " (your ~/.gitconfig is unchanged); use it with GIT_CONFIG_GLOBAL=" + scope.file);
  return {};
}

}  // namespace vxm
