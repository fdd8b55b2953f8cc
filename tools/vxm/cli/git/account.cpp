// The person's service git account, its credential helper, the git settings in the environment,
// the command shims and the lasting settings of the person's global git config.
#include "git/account.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "base/tls.h"
#include "core/client.h"
#include "core/login.h"
#include "core/loginstore.h"
#include "core/procs.h"
#include "core/settings.h"
#include "gitrun.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

// Git hands the helper text to a shell even on Windows, so its paths are written with forward
// slashes there.
std::string slashes(std::string s) {
  for (char& ch : s)
    if (ch == '\\') ch = '/';
  return s;
}

// Seconds since the epoch, from the client's own clock when one is set, otherwise from the system
// clock.
int64_t nowSeconds(const client& c) {
  auto t = c.now ? c.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Saving is best effort: when the folder or the file can't be written the caller still has its
// account, and a later gitAccount asks the service again. The folder and the file are open to
// their owner alone.
void keep(const client& c, const gitAcct& a) {
  nlohmann::ordered_json j;
  j["server"] = a.Server;
  j["base"] = a.Base;
  j["user"] = a.User;
  j["name"] = a.Name;
  j["email"] = a.Email;
  j["at"] = a.At;
  const std::string dir = configDirOf(c.settings);
  if (plat::makeFolders(dir, 0700)) return;
  (void)base::writeFileAtomic(gitAcctPath(c), j.dump(), 0600);
}

// A missing key and a value that is not a string both read as empty, so a damaged file doesn't
// throw here.
std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The four settings, in the order git must see them: the empty helper first.
std::vector<std::pair<std::string, std::string>> settingsOf(const std::string& helper, const gitAcct& a) {
  // An empty helper makes git forget the helpers listed before it, so only ours is asked for this
  // base. Of the two rules git takes the longest match: for the user ann, "vxm:site" becomes
  // BASE/ann/site, and "vxm:ann/site" becomes the same address rather than BASE/ann/ann/site.
  return {
      {"credential." + a.Base + ".helper", ""},
      {"credential." + a.Base + ".helper", helper},
      {"url." + a.Base + "/" + a.User + "/.insteadOf", "vxm:"},
      {"url." + a.Base + "/" + a.User + "/.insteadOf", "vxm:" + a.User + "/"},
  };
}

// Two refreshes of one process (the start's and an account's) must not both add.
std::mutex& globalMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string gitAcctPath(const client& c) { return configDirOf(c.settings) + "/git-account.json"; }

std::optional<std::string> gitBaseOf(const std::string& gitURL) {
  std::string b = gitURL;
  while (b.ends_with("/")) b.pop_back();
  if (!b.starts_with("https://") && !b.starts_with("http://")) return std::nullopt;
  // The URL library reads "https:///git" as the host "git"; an address with an empty authority
  // (or only a user or a port in it) names no host.
  const size_t from = b.find("://") + 3;
  // With no delimiter after the host the count is huge, and substr stops at the end of the string.
  std::string authority = b.substr(from, b.find_first_of("/?#", from) - from);
  // The last "@" ends the user part, so "me@:8080" leaves ":8080", which is refused as having no
  // host.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty() || authority[0] == ':') return std::nullopt;
  auto u = base::urlRead(b);
  if (!u || u->host.empty()) return std::nullopt;
  return b;
}

// Reads what keep wrote, without the network. The time in "at" is read but not judged, so an old
// account still counts.
std::optional<gitAcct> gitAccountKept(const client& c) {
  auto d = base::readFile(gitAcctPath(c), 1 << 20);
  if (!d) return std::nullopt;
  auto j = base::jsonParse(*d);
  if (!j || !j->is_object()) return std::nullopt;
  gitAcct a;
  a.Server = textOf(*j, "server");
  a.Base = textOf(*j, "base");
  a.User = textOf(*j, "user");
  a.Name = textOf(*j, "name");
  a.Email = textOf(*j, "email");
  if (auto at = j->find("at"); at != j->end() && at->is_number_integer()) a.At = at->get<int64_t>();
  auto b = gitBaseOf(a.Base);
  // An account kept for another server must not be used here, and the settings can't be built
  // without a base and a user.
  if (a.Server != c.server || !b || a.User.empty()) return std::nullopt;
  a.Base = *b;
  return a;
}

// Unless fresh is set, a usable kept account answers first, even when the client has no login
// store or HTTP. Otherwise the service is asked and a complete answer replaces the kept file.
base::Result<gitAcct> gitAccount(client& c, const base::Context& ctx, bool fresh) {
  if (!fresh)
    if (auto a = gitAccountKept(c)) return *a;
  if (!c.store || !c.http) return std::unexpected(errNotSignedIn);
  account me_;
  if (auto r = me(c, ctx, me_); !r) return std::unexpected(r.error());
  auto b = gitBaseOf(me_.git_url);
  if (!b) return std::unexpected(base::newError("this server has no Vexmoor git"));
  // Nothing is kept in this state, so the next call asks again.
  if (me_.git_user.empty())
    return std::unexpected(base::newError("your git account is still being made; try again in a minute"));
  gitAcct a{c.server, *b, me_.git_user, me_.user, me_.email, nowSeconds(c)};
  keep(c, a);
  return a;
}

// Without a usable kept account the first call already goes on to the service, so the second is
// one more try, and its error is the one returned.
base::Result<gitAcct> gitAccountAny(client& c, const base::Context& ctx) {
  auto a = gitAccount(c, ctx, false);
  if (!a) a = gitAccount(c, ctx, true);
  return a;
}

// The leading "!" makes git run the text as a shell command, which is why each variable part is
// quoted. Git adds the operation, such as "get", after the last word.
std::string gitHelperFor(const std::string& server, const std::string& exe, const std::string& configDir) {
  return "!VEXMOOR_URL=" + shQuote(server) + " " + shQuote(slashes(exe)) + " --config-dir " +
         shQuote(slashes(configDir)) + " git-credential";
}

std::string gitHelper(const client& c) { return gitHelperFor(c.server, vxmExe(), configDirOf(c.settings)); }

// Returns only the additions, numbered on from the entries env already carries so that those stay
// in force. With GIT_CONFIG_COUNT=2 the new keys are 2 to 5 and the count becomes 6.
std::vector<std::string> gitEnvFor(const std::string& helper, const std::vector<std::string>& env, const gitAcct& a) {
  int64_t n = 0;
  for (const auto& e : env)
    if (e.starts_with("GIT_CONFIG_COUNT=")) {
      std::string v = e.substr(17);
      // A count that is empty, not all digits or longer than eight characters is taken as 0; the
      // length limit keeps stoll in range.
      n = !v.empty() && v.size() < 9 && base::allDigits(v) ? std::stoll(v) : 0;
    }
  std::vector<std::string> out;
  auto pairs = settingsOf(helper, a);
  for (size_t i = 0; i < pairs.size(); i++) {
    std::string k = std::to_string(n + static_cast<int64_t>(i));
    out.push_back("GIT_CONFIG_KEY_" + k + "=" + pairs[i].first);
    out.push_back("GIT_CONFIG_VALUE_" + k + "=" + pairs[i].second);
  }
  // The 4 is the number of pairs in settingsOf and must change with it. This entry stays last
  // because gitWithRoots looks for it there.
  out.push_back("GIT_CONFIG_COUNT=" + std::to_string(n + 4));
  return out;
}

std::vector<std::string> gitWithRoots(std::vector<std::string> set, const gitAcct& a) {
  // git keeps to libcurl's built-in roots; those the person named count for the service's git
  // as they do for every other call to the service.
  base::TrustRoots roots = base::trustRootsFromEnv();
  std::vector<std::pair<std::string, std::string>> extra;
  if (!roots.file.empty()) extra.emplace_back("http." + a.Base + "/.sslCAInfo", roots.file);
  if (!roots.dir.empty()) extra.emplace_back("http." + a.Base + "/.sslCAPath", roots.dir);
  if (extra.empty() || set.empty() || !set.back().starts_with("GIT_CONFIG_COUNT=")) return set;
  // The old count is the first free number: from 6, a file and a folder take 6 and 7, and the new
  // count is 8.
  int64_t n = std::stoll(set.back().substr(17));
  set.pop_back();
  for (const auto& [k, v] : extra) {
    set.push_back("GIT_CONFIG_KEY_" + std::to_string(n) + "=" + k);
    set.push_back("GIT_CONFIG_VALUE_" + std::to_string(n) + "=" + v);
    n++;
  }
  set.push_back("GIT_CONFIG_COUNT=" + std::to_string(n));
  return set;
}

std::vector<std::string> gitCommandEnv(const client& c, const std::vector<std::string>& env, const gitAcct& a) {
  std::vector<std::string> set = gitWithRoots(gitEnvFor(gitHelper(c), env, a), a);
  // Added after gitWithRoots, which leaves the set unchanged unless the count is its last entry.
  set.push_back(kNoPrompt);
  return envSet(env, set);
}

// Uses the kept account alone, so it never waits for the network; without one it adds nothing.
std::vector<std::string> deskGitEnv(const client& c, const std::vector<std::string>& env) {
  auto a = gitAccountKept(c);
  if (!a) return {};
  return gitEnvFor(gitHelper(c), env, *a);
}

std::vector<std::string> gitScopedEnv(const settings& s) {
  if (!scopedConfigOf(s) || !plat::getEnv("GIT_CONFIG_GLOBAL").empty()) return {};
  std::string file = configDirOf(s) + "/gitconfig";
  plat::FileInfo fi;
  // GIT_CONFIG_GLOBAL replaces the person's usual global config, so it is set only when the file
  // is there.
  if (plat::statPath(file, true, fi) || fi.type == plat::FileType::directory) return {};
  return {"GIT_CONFIG_GLOBAL=" + file};
}

std::string deskBinDir(const client& c) { return configDirOf(c.settings) + "/bin"; }

// A VEXMOOR_CONFIG_DIR already set at run time wins over the folder and server written into the
// script. The prefix goes in unquoted, so it must be a plain word.
std::string deskShimText(const client& c, const std::string& prefix) {
  const std::string exe = shQuote(vxmExe());
  const std::string words = prefix.empty() ? "" : prefix + " ";
  return "#!/bin/sh\nif [ -n \"${VEXMOOR_CONFIG_DIR:-}\" ]; then exec " + exe + " " + words +
         "\"$@\"; fi; VEXMOOR_URL=" + shQuote(c.server) + "; export VEXMOOR_URL; exec " + exe + " --config-dir " +
         shQuote(configDirOf(c.settings)) + " " + words + "\"$@\"\n";
}

void deskWriteShim(const client& c) {
  const std::string bin = deskBinDir(c);
  for (const auto& [name, prefix] : {std::pair{"vxm", ""}, std::pair{"project", "project"}}) {
    const std::string path = bin + "/" + name, text = deskShimText(c, prefix);
    // A shim that already has the right text is left untouched.
    if (auto had = base::readFile(path, 1 << 16); had && *had == text) continue;
    if (plat::makeFolders(bin, 0700)) return;
    (void)base::writeFileAtomic(path, text, 0700);
  }
}

void deskGitGlobal(client& c, const base::Context& ctx, const gitAcct& a) {
  const std::string git = plat::lookPath("git");
  if (git.empty()) return;
  std::lock_guard own(globalMu());
  // The login lock also keeps another process's refresh from adding the same entries.
  (void)withLockIn(configDirOf(c.settings), [&]() -> base::Error {
    const std::vector<std::string> env = runEnvironment();
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"config", "--global"});
      return gitRunIn(ctx, git, args, env);
    };
    const std::string key = "credential." + a.Base + ".helper";
    // A helper already set for this base ends the work, so repeated refreshes add nothing.
    if (auto r = run({"--get-all", key}); !r.err && !r.out.empty()) return {};
    // Git prints section and variable names in lower case, hence "insteadof". It also fails when
    // nothing matches, so only the output is looked at.
    auto rules = run({"--get-regexp", "^url\\..*\\.insteadof$"});
    for (const auto& line : gitSplit(rules.out, '\n')) {
      size_t sp = line.find(' ');
      // Any existing rule for "vxm:" stops the whole set, even one that leads to another user or
      // base.
      if (sp != std::string::npos && line.substr(sp + 1).starts_with("vxm:")) return {};
    }
    std::vector<std::pair<std::string, std::string>> added;
    for (const auto& [k, v] : settingsOf(gitHelper(c), a)) {
      // The pairs share keys two by two, so each value is added; a plain set would replace the one
      // before it.
      if (run({"--add", k, v}).err) {
        // Half a set of rules would keep every later refresh from adding the rest.
        for (auto it = added.rbegin(); it != added.rend(); ++it)
          (void)run({"--fixed-value", "--unset", it->first, it->second});
        return {};
      }
      added.emplace_back(k, v);
    }
    return {};
  });
}

void deskGitRefresh(client& c, const base::Context& ctx) {
  if (plat::getEnv("VXM_NO_GIT_SETUP") == "1") return;
  // One limit of 20 seconds covers both the account request and the git config runs.
  auto [limited, cancel] = base::withTimeout(ctx, 20s);
  auto a = gitAccount(c, limited, true);
  if (a) {
    deskWriteShim(c);
    deskGitGlobal(c, limited, *a);
  }
  cancel();
}

}  // namespace vxm
