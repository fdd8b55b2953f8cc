// Picking the project a command means, reading its remote addresses, wording the service's
// refusals, and the project token of a host with no login.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/settings.h"
#include "git/account.h"
#include "git/project.h"
#include "git/sync.h"
#include "gitrun.h"
#include "plat/fs.h"

namespace vxm {

namespace {

constexpr std::string_view kWhich = "which project? -R OWNER/PROJECT (or run it in a clone of one)";

// The result is a view into the caller's text, so that text must outlive it. A string of slashes
// alone gives an empty view.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Equal first and last positions mean exactly one slash: "a/b" goes on to hxRepoNameOK, while "a"
// and "a/b/c" stop here.
bool projectNameOK(std::string_view project) {
  return project.find('/') != std::string_view::npos && project.find('/') == project.rfind('/') &&
         hxRepoNameOK(project);
}

// The two halves are escaped apart so that the slash between them stays a path separator: "a/b"
// gives "/api/git/a/b". A name without a slash becomes a single segment.
std::string projectBase(std::string_view project) {
  size_t slash = project.find('/');
  if (slash == std::string_view::npos) return "/api/git/" + base::pathSegmentEscape(project);
  return "/api/git/" + base::pathSegmentEscape(project.substr(0, slash)) + "/" +
         base::pathSegmentEscape(project.substr(slash + 1));
}

// Turns a remote address into OWNER/NAME, or gives "" when it names no project here. Without
// `gitBase` only the service's own hosts are recognised; with it, addresses under that base are
// too.
std::string issueProjectOf(std::string_view url, std::string_view gitBase) {
  // A "vxm:USER/NAME" remote names the repository on the service's git as it stands.
  if (base::hasPrefix(url, "vxm:")) {
    std::string_view rest = trimSlashes(url.substr(4));
    if (rest.size() > 4 && base::hasSuffix(rest, ".git")) rest.remove_suffix(4);
    return projectNameOK(rest) ? std::string(rest) : std::string();
  }
  auto p = base::urlRead(url);
  if (!p || p->host.empty()) return {};
  std::string path = p->path;
  bool ours = base::lower(p->host).find("vexmoor") != std::string::npos;
  if (!ours && !gitBase.empty()) {
    // Under the git account's base: the same scheme, host and port, and the path below its own.
    auto b = base::urlRead(gitBase);
    if (!b || b->host.empty() || b->scheme != p->scheme || base::lower(b->host) != base::lower(p->host) ||
        b->port != p->port)
      return {};
    std::string_view below = trimSlashes(b->path);
    std::string_view rest = trimSlashes(path);
    if (!below.empty()) {
      // The base path must end where a path segment ends. With the base path "git", "git/o/n"
      // leaves "/o/n", but "gitx/o/n" shares only the letters and is refused.
      if (!base::hasPrefix(rest, below) || (rest.size() > below.size() && rest[below.size()] != '/')) return {};
      rest.remove_prefix(below.size());
    }
    path = std::string(rest);
    ours = true;
  }
  if (!ours) return {};
  // The parts are views into `path`, which must not change from here on. Only the first two are
  // used, so "o/n.git" and "o/n/issues" both come out as "o/n".
  std::vector<std::string_view> parts;
  std::string_view rest = trimSlashes(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 2) return {};
  std::string_view name = parts[1];
  if (name.size() >= 4 && base::hasSuffix(name, ".git")) name.remove_suffix(4);
  std::string out = std::string(parts[0]) + "/" + std::string(name);
  return projectNameOK(out) ? out : std::string();
}

// Tries -R or --repo first, then the environment, then the clone's origin. The last two sources
// are callbacks so that their work is done only when the earlier ones gave nothing. The returned
// words are those the command still has to read.
base::Result<projectPick> issueProjectWith(const std::vector<std::string>& words, std::string_view envProject,
                                           const std::function<std::string()>& origin,
                                           const std::function<std::string()>& gitBase) {
  for (size_t i = 0; i + 1 < words.size(); i++) {
    if (words[i] != "-R" && words[i] != "--repo") continue;
    std::string value(trimSlashes(words[i + 1]));
    // A malformed -R ends the search with an error, so a typo cannot quietly fall through to
    // another project. A malformed environment value is passed over instead.
    if (!projectNameOK(value)) return std::unexpected(base::newError("-R takes OWNER/PROJECT"));
    projectPick p{value, {}};
    // Drops the option and its value and keeps the rest in order: [a, -R, o/p, --json] gives
    // project "o/p" and [a, --json].
    for (size_t j = 0; j < words.size(); j++)
      if (j != i && j != i + 1) p.words.push_back(words[j]);
    return p;
  }
  if (std::string env(trimSlashes(envProject)); projectNameOK(env)) return projectPick{env, words};
  if (origin) {
    std::string url = origin();
    if (!url.empty()) {
      std::string p = issueProjectOf(url);
      // The git account is looked up only when the address was not recognised by itself.
      if (p.empty() && gitBase) p = issueProjectOf(url, gitBase());
      if (!p.empty()) return projectPick{p, words};
    }
  }
  return std::unexpected(base::newError(std::string(kWhich)));
}

base::Result<projectPick> issueProject(client& c, const base::Context& ctx, const std::vector<std::string>& words) {
  // A failing git, as outside a clone or without an origin remote, gives "", which ends in the
  // "which project?" message and not in git's own error. The lambdas hold references, which is
  // fine because they run only during this call.
  auto origin = [&ctx]() -> std::string {
    gitOut r = gitRunIn(ctx, "git", {"remote", "get-url", "origin"}, runEnvironment(), "", "", false);
    return r.err ? std::string() : r.out;
  };
  auto gitBase = [&c, &ctx]() -> std::string {
    auto a = gitAccountAny(c, ctx);
    return a ? a->Base : std::string();
  };
  return issueProjectWith(words, plat::getEnv("VXM_PROJECT"), origin, gitBase);
}

// Rewords errors from the service and leaves any other kind as it is. The fixed sentences for 401
// and 404 come before the service's own message; then the message is preferred to the code, and
// with neither the original error is returned.
base::Error issueErr(const base::Error& err) {
  const auto* a = base::as<apiError>(err);
  if (!a) return err;
  if (a->Status == 401) return base::newError("sign in first: vxm login");
  if (a->Status == 404) return base::newError("no such project or issue (or it is private and you are not in it)");
  if (!a->Message.empty()) return base::newError(a->Message);
  if (!a->Code.empty()) return base::newError(a->Code);
  return err;
}

base::Error useProjectTokenFileAt(client& c, const std::string& path) {
  // A token is short; a bigger file is not one, and reading it whole would only cost memory.
  auto text = base::readFile(path, 64 << 10);
  if (!text) return base::errorf("VXM_GIT_TOKEN_FILE: {}", text.error());
  std::string token(base::trimSpace(*text));
  // `token` is a string of its own, so wiping the file's text leaves it whole. The wipe comes
  // before the prefix check so that it also happens when the token is refused.
  base::wipe(*text);
  if (token.size() < kProjectTokenPrefix.size() || !base::hasPrefix(token, kProjectTokenPrefix))
    return base::errorf("VXM_GIT_TOKEN_FILE: not an {} token", kProjectTokenPrefix);
  // The client is changed only after all checks have passed, so a failed call leaves its earlier
  // token and source in place.
  c.fixedToken = std::move(token);
  c.fixedFrom = "VXM_GIT_TOKEN_FILE";
  return {};
}

base::Error useProjectTokenFile(client& c) {
  std::string path = plat::getEnv("VXM_GIT_TOKEN_FILE");
  // An unset or empty variable is no error: the client keeps its usual sign-in.
  if (path.empty()) return {};
  return useProjectTokenFileAt(c, path);
}

// Returns the words that are neither options nor option values, up to a "--"; what follows that
// mark is left out. With "--role" as a valued option, [a, --role, read, --json, b] gives [a, b].
// Words with a single dash are kept, which is why issueProject has to take out -R first.
std::vector<std::string> wordsPositional(const std::vector<std::string>& words,
                                         std::initializer_list<std::string_view> valueOpts) {
  std::vector<std::string> out;
  size_t end = 0;
  while (end < words.size() && words[end] != "--") end++;
  for (size_t i = 0; i < end; i++) {
    const std::string& w = words[i];
    bool valued = false;
    for (auto o : valueOpts)
      if (w == o) valued = true;
    if (valued) {
      // Steps over the value; if the option was the last word, the loop simply ends.
      i++;
      continue;
    }
    if (base::hasPrefix(w, "--")) continue;
    out.push_back(w);
  }
  return out;
}

// The first occurrence decides, and a "--" ends the search and is never taken as a value. The
// "--opt=value" form does not match.
std::optional<std::string> wordsValue(const std::vector<std::string>& words, std::string_view opt) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == "--") return std::nullopt;
    if (words[i] == opt) {
      if (i + 1 >= words.size() || words[i + 1] == "--") return std::nullopt;
      return words[i + 1];
    }
  }
  return std::nullopt;
}

bool wordsSwitch(const std::vector<std::string>& words, std::string_view name) {
  for (const auto& w : words) {
    if (w == "--") return false;
    if (w == name) return true;
  }
  return false;
}

// Splits the words of `project rm` into names and a reason, so [a, --why, old, b] gives [a, b] and
// "old". Other words starting with "-" are dropped, as is a --why with nothing after it. If the
// reason is given twice, the later one stays.
std::pair<std::vector<std::string>, std::string> rmArgs(const std::vector<std::string>& args) {
  std::vector<std::string> names;
  std::string why;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--why" && i + 1 < args.size()) {
      why = args[++i];
    } else if (base::hasPrefix(a, "--why=")) {
      why = a.substr(6);
    } else if (!base::hasPrefix(a, "-")) {
      names.push_back(a);
    }
  }
  return {names, why};
}

}  // namespace vxm
